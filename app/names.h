#pragma once
// The names Windows cannot hold: device names, trailing dots and spaces, the characters it
// keeps for itself, and names that differ only in case within one folder. Pure text rules,
// so that they are tested on every system; the path rule and the unzip member checks apply
// them when the program is built for Windows.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane {

// Whether the name rules below stop what the program writes: on Windows only, so the Linux
// build keeps taking every name its file systems take.
#if defined(_WIN32)
inline constexpr bool kWindowsNameRules = true;
#else
inline constexpr bool kWindowsNameRules = false;
#endif

// Why Windows cannot hold the single name `name`, as a phrase ("CON.txt" is a device name on
// Windows); nothing when it can. "." and ".." pass: climbing is the path rule's concern.
std::optional<std::string> WindowsNameError(std::string_view name);

// The first name of the relative path `path` ("/" or "\" between names) that Windows cannot
// hold, and why; nothing when all can.
std::optional<std::string> WindowsPathError(std::string_view path);

// The names landing in one folder, to tell one that differs from an earlier one only in
// ASCII case: Windows would put the two in one file.
class CaseFoldedNames {
 public:
  // The earlier name that `name` differs from only in case, when there is one; `name` is
  // kept otherwise. The same name twice is no collision.
  std::optional<std::string> Add(std::string_view name);

 private:
  std::unordered_map<std::string, std::string> seen_;  // by the name in lower case
};

// The first two of `names` (the names of one folder's entries) that differ only in ASCII
// case, in their order: Windows would put them in one file.
std::optional<std::pair<std::string, std::string>> CaseCollision(
    const std::vector<std::string>& names);

}  // namespace corvane
