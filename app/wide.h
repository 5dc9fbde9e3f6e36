#pragma once
// Text at the Windows boundary: UTF-8 inside the program, UTF-16 at every Windows call, and
// the extended-length form of a path that lets a Windows call pass MAX_PATH. Plain text
// work, so it builds and is tested everywhere.

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The UTF-16 form of UTF-8 text; nothing when `utf8` is not valid UTF-8 (a stray byte, an
// overlong form, a surrogate), so that no name turns into another one.
std::optional<std::u16string> Utf16(std::string_view utf8);

// The UTF-8 form of UTF-16 text. Windows names may hold unpaired surrogates; each becomes
// U+FFFD.
std::string Utf8(std::u16string_view utf16);

// The extended-length form of an absolute Windows path, separators as `\`: "C:\a" becomes
// "\\?\C:\a" and "\\server\share\a" becomes "\\?\UNC\server\share\a". "." and ".." parts
// are resolved and repeated separators folded first, since Windows passes the extended form
// on unchanged. A path already in that form, or one that is not absolute, is given back as
// it came.
std::string ExtendedLengthPath(std::string_view path);

}  // namespace corvane
