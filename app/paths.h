#pragma once
// Lexical path handling: joining, cleaning, the "lies within" check, and absolute paths, in
// the POSIX form and the Windows form (drive letters, `\`, UNC shares).

#include "app/error.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Which system's paths a function reads and writes. Posix: "/" separates, "/" alone is the
// root. Windows: "\" and "/" both separate and "\" is written; a path is rooted at a drive
// ("C:\"), at the current drive ("\"), or at a share ("\\server\share\", also in the
// extended forms "\\?\C:\" and "\\?\UNC\server\share\"); "C:" alone is relative to the
// drive's current folder. Names compare without regard to ASCII case on Windows.
enum class PathStyle {
  Posix,
  Windows,
};

#if defined(_WIN32)
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// Cleans a path as text: repeated separators fold, "." parts drop, ".." parts resolve
// against the part before them and never climb past a root ("/.." is "/"), a trailing
// separator goes unless it belongs to the root; "" cleans to ".".
std::string CleanPath(std::string_view path, PathStyle style = kNativePathStyle);

// A cleaned path cut into its root, written as CleanPath writes it ("/", "C:\", "\\server\share\",
// "C:", or "" for a relative path), and the names after it ("." has none).
struct PathParts {
  std::string root;
  std::vector<std::string_view> names;
};

PathParts SplitCleanPath(std::string_view clean, PathStyle style = kNativePathStyle);

// Joins the non-empty parts with the separator and cleans the result; all parts empty gives
// "". A later part never replaces the ones before it, even when it is rooted itself.
std::string JoinPath(std::initializer_list<std::string_view> parts,
                     PathStyle style = kNativePathStyle);

// True when `path` is `base` itself or lies beneath it, compared by cleaned components; a
// path under another root, or only one of the two rooted, never is.
bool IsWithin(std::string_view base, std::string_view path, PathStyle style = kNativePathStyle);

// The part of `path` beneath `base`, its names joined with the style's separator ("." for
// `base` itself); nothing when `path` does not lie within `base` (IsWithin).
std::optional<std::string> RelativePath(std::string_view base,
                                        std::string_view path,
                                        PathStyle style = kNativePathStyle);

// Whether `path` lies beneath `base` with a first component beneath it that is one of `names`
// but for the case of ASCII letters (as a file system that ignores case sees it), compared by
// cleaned components.
bool IsBeneathNamed(std::string_view base,
                    std::string_view path,
                    const std::vector<std::string>& names,
                    PathStyle style = kNativePathStyle);

// Makes `path` absolute against the working directory and cleans it. On failure the error
// says why, and `out` is left as it was.
[[nodiscard]] Result AbsPath(std::string_view path, std::string& out);

// `path` made absolute against the absolute folder `cwd`, cleaned. On Windows a path rooted
// at the current drive ("\x") takes the drive of `cwd`, and one relative to a drive ("D:x")
// is taken from that drive's root when it is not the drive of `cwd`.
std::string AbsPathFrom(std::string_view cwd,
                        std::string_view path,
                        PathStyle style = kNativePathStyle);

// The folder part of a path: everything before the last separator, cleaned ("." when none;
// the root when only the root is before it).
std::string DirName(std::string_view path, PathStyle style = kNativePathStyle);

// The last name of a cleaned path: what follows its last separator after the root ("" for a
// root alone; the whole path when it has no separator).
std::string BaseName(std::string_view path, PathStyle style = kNativePathStyle);

}  // namespace corvane
