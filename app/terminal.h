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

// Readies the console for the program's lines: UTF-8 text and colour codes. False when
// standard output is a console that cannot show colour codes (they would print as text);
// true elsewhere, pipes and files included.
bool PrepareConsole();

}  // namespace corvane
