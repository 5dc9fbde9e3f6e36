#pragma once
// Lexical path handling: joining, cleaning, the "lies within" check, and absolute paths.

#include "app/error.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Cleans a path as text: repeated separators fold, "." parts drop, ".." parts resolve
// against the part before them ("/.." is "/"), a trailing separator goes; "" cleans to ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; all parts empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> parts);

// True when `path` is `base` itself or lies beneath it, compared by cleaned components.
bool IsWithin(std::string_view base, std::string_view path);

// Whether `path` lies beneath `base` with a first component beneath it that is one of `names`
// but for the case of ASCII letters (as a file system that ignores case sees it), compared by
// cleaned components.
bool IsBeneathNamed(std::string_view base,
                    std::string_view path,
                    const std::vector<std::string>& names);

// Makes `path` absolute against the working directory and cleans it. On failure the error
// says why, and `out` is left as it was.
[[nodiscard]] Result AbsPath(std::string_view path, std::string& out);

// The folder part of a path: everything before the last separator, cleaned ("." when none).
std::string DirName(std::string_view path);

}  // namespace corvane
