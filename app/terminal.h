#pragma once
// The console's terminal queries: whether a standard stream is a terminal, how wide it is,
// and a write that a signal handler may make.

#include <optional>
#include <string_view>

namespace corvane {

enum class StdStream {
  Output,
  Error,
};

// Whether `stream` is a terminal.
bool IsTerminal(StdStream stream);

// The width in columns of the terminal on `stream`; nothing when it is none or will not say.
std::optional<int> TerminalColumns(StdStream stream);

// Writes `bytes` to `stream` at once, past any buffer; what does not go is dropped. Safe in a
// signal handler.
void WriteUnbuffered(StdStream stream, std::string_view bytes);

}  // namespace corvane
