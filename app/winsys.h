#pragma once
// What the Windows files of the operating-system rooms share: a path in the form the wide
// Windows calls take, and the system's words for an error code. Built on Windows only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The UTF-16 form of UTF-8 text; nothing when `utf8` is not valid UTF-8.
std::optional<std::wstring> WideText(std::string_view utf8);

// The UTF-8 form of UTF-16 text from the system.
std::string NarrowText(std::wstring_view text);

// `path` as a wide Windows call takes it: absolute (a relative path against the working
// folder), `/` turned into `\`, and in the extended-length form that passes MAX_PATH. Nothing
// when `path` is empty or not valid UTF-8.
std::optional<std::wstring> SystemPath(std::string_view path);

// The system's words for a Windows error code (a GetLastError() value), without the final
// full stop.
std::string SystemErrorText(unsigned long code);

// For tests: runs `hook` each time a rename, replace or delete that another program blocks
// waits to be tried again; an empty one removes it.
void SetInUseRetryHookForTests(std::function<void()> hook);

}  // namespace corvane
