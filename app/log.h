#pragma once
// The console: one log line per call at a level, and yes/no questions answered on one line.

#include <fmt/format.h>

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kInfoPrefix = "[Info] ";
inline constexpr std::string_view kWarnPrefix = "\x1b[33m[Warning] ";
inline constexpr std::string_view kErrorPrefix = "\x1b[31m[Error] ";
inline constexpr std::string_view kFatalPrefix = "\x1b[35m[Fatal] ";
inline constexpr std::string_view kNewline = "\x1b[0m\n";

// Points the console at other streams (tests); nullptr restores the standard ones.
void SetConsoleStreams(std::ostream* out, std::istream* in);

// With colour off, lines keep their prefixes ("[Warning] ") but lose every escape sequence.
// On by default.
void SetColor(bool on);

// Runs before every line the console writes, under the console's lock; a progress display
// uses it to clear itself. An empty function removes the hook.
void SetBeforeLineHook(std::function<void()> hook);

// Runs `fn` under the console's lock, so that what it writes to another stream (a progress
// display on standard error) never lands inside a line or a prompt.
void WithConsoleLock(const std::function<void()>& fn);

// Writes prefix, text and the colour reset with its line feed as one line. Thread-safe.
void WriteLine(std::string_view prefix, std::string_view text);

// Writes the prompt and one space, then returns the next input line with its line feed, or
// whatever was read before the input ended (possibly empty).
std::string AskLine(std::string_view prompt);

// True when an answer counts as yes: its first character is "y" or "Y".
bool IsYes(std::string_view answer);

template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  WriteLine(kInfoPrefix, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  WriteLine(kWarnPrefix, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  WriteLine(kErrorPrefix, fmt::format(format, std::forward<Args>(args)...));
}

// Only writes: the caller stops its own work after it.
template <typename... Args>
void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  WriteLine(kFatalPrefix, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
std::string Inputf(fmt::format_string<Args...> format, Args&&... args) {
  return AskLine(fmt::format(format, std::forward<Args>(args)...));
}

// How many error and fatal lines have been written since start-up: the program's exit status
// reports whether an action failed.
int FailureLines();

}  // namespace corvane
