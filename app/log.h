#pragma once
// The console: one log line per call at a level, and yes/no questions answered on one line.

#include <fmt/format.h>

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// How a yes/no question is answered: by the user, or already by an option.
enum class Answer { Ask, Yes, No };

// Asks `prompt` and returns whether the answer is yes. With a preset answer the prompt is shown
// with that answer ("y" or "n") and nothing is read. An interrupted wait answers no; the caller
// sees the interruption through Interruption().
bool Confirm(Answer preset, std::string_view prompt);

// `text` with each control character written as "\x1b": C0 but tab, DEL, C1 (U+0080 to U+009F,
// or a lone byte 0x80 to 0x9F that is not part of a UTF-8 sequence). Every argument of a console
// line or prompt goes through it: names, addresses and messages come from definitions, servers
// and file names, and must not move the cursor, retitle the terminal or fake a line.
std::string EscapeControls(std::string_view text);

namespace detail {

// A console argument as it is shown: numbers as they are, anything else as its escaped text.
template <typename T>
decltype(auto) shown(T&& arg) {
  if constexpr (std::is_arithmetic_v<std::decay_t<T>>) {
    return std::forward<T>(arg);
  } else {
    return EscapeControls(fmt::format("{}", std::forward<T>(arg)));
  }
}

template <typename T>
using Shown = std::decay_t<decltype(shown(std::declval<T>()))>;

}  // namespace detail

// The format text is the program's own and is written as it is; the arguments are escaped.
// The format was checked against the shown arguments where the line was written.
template <typename... Args>
std::string FormatLine(fmt::format_string<detail::Shown<Args>...> format, Args&&... args) {
  return fmt::format(fmt::runtime(fmt::string_view(format)),
                     detail::shown(std::forward<Args>(args))...);
}

template <typename... Args>
void Infof(fmt::format_string<detail::Shown<Args>...> format, Args&&... args) {
  WriteLine(kInfoPrefix, FormatLine<Args...>(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Warnf(fmt::format_string<detail::Shown<Args>...> format, Args&&... args) {
  WriteLine(kWarnPrefix, FormatLine<Args...>(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Errorf(fmt::format_string<detail::Shown<Args>...> format, Args&&... args) {
  WriteLine(kErrorPrefix, FormatLine<Args...>(format, std::forward<Args>(args)...));
}

// Only writes: the caller stops its own work after it.
template <typename... Args>
void Fatalf(fmt::format_string<detail::Shown<Args>...> format, Args&&... args) {
  WriteLine(kFatalPrefix, FormatLine<Args...>(format, std::forward<Args>(args)...));
}

template <typename... Args>
std::string Inputf(fmt::format_string<detail::Shown<Args>...> format, Args&&... args) {
  return AskLine(FormatLine<Args...>(format, std::forward<Args>(args)...));
}

// Confirm with a prompt formatted as Inputf formats it.
template <typename... Args>
bool Confirmf(Answer preset, fmt::format_string<detail::Shown<Args>...> format, Args&&... args) {
  return Confirm(preset, FormatLine<Args...>(format, std::forward<Args>(args)...));
}

// How many error and fatal lines have been written since start-up: the program's exit status
// reports whether an action failed.
int FailureLines();

}  // namespace corvane
