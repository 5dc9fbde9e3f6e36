/*
 * Works on paths as text; AbsPath alone asks the system for the working folder. rootOf cuts a path
 * into a root, written with the style's own separator, and a rest that components splits into
 * names; CleanPath resolves those names and puts the text back together. The comparing functions
 * clean both sides first, then match roots and names one by one. Name lists are views into the
 * text they were cut from, so that text has to stay alive and unchanged while they are in use.
 */
#include "app/paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace corvane {

namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

char separatorOf(PathStyle style) {
  return style == PathStyle::Windows ? '\\' : '/';
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Windows names match when only the case of A to Z differs; other bytes have to be equal.
bool sameName(std::string_view a, std::string_view b, PathStyle style) {
  if (style == PathStyle::Posix || a.size() != b.size()) {
    return a == b;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

bool isDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Where a path starts: its root written out in the style's own form, whether ".." stops
// there, and how many characters of the path it takes, a separator after it included.
struct Root {
  std::string text;    // "" for a relative path
  bool fixed = false;  // ".." never climbs past it
  size_t length = 0;
};

// The end of the name that starts at `i`.
size_t nameEnd(std::string_view path, size_t i, PathStyle style) {
  while (i < path.size() && !isSeparator(path[i], style)) {
    ++i;
  }
  return i;
}

// The root of "\\server\share" from `i`, just past the leading marks: `prefix` is written
// before the server's name.
Root shareRoot(std::string_view path, size_t i, std::string prefix) {
  constexpr PathStyle style = PathStyle::Windows;
  const size_t serverEnd = nameEnd(path, i, style);
  Root root{.text = std::move(prefix), .fixed = true};
  root.text.append(path.substr(i, serverEnd - i));
  root.text.push_back('\\');
  size_t at = serverEnd;
  if (at < path.size()) {
    const size_t shareEnd = nameEnd(path, at + 1, style);
    root.text.append(path.substr(at + 1, shareEnd - at - 1));
    root.text.push_back('\\');
    at = shareEnd;
  }
  // "\\srv\pub\a" gives length 10 and "\\srv\pub" gives 9, both with the text "\\srv\pub\". The
  // length stays within the path because callers pass it to substr, which throws beyond the end.
  root.length = at < path.size() ? at + 1 : at;
  return root;
}

// Two leading separators have to be looked for before one, or "\\srv\pub" would read as a path on
// the current drive. Either separator is accepted, and the text comes out with "\".
Root windowsRoot(std::string_view path) {
  constexpr PathStyle style = PathStyle::Windows;
  const auto separatorAt = [&](size_t i) { return i < path.size() && isSeparator(path[i], style); };
  if (separatorAt(0) && separatorAt(1)) {
    if (path.size() > 2 && (path[2] == '?' || path[2] == '.') && separatorAt(3)) {
      // The extended forms: "\\?\C:\..." and "\\?\UNC\server\share\...".
      const std::string prefix = std::string("\\\\") + path[2] + "\\";
      const size_t end = nameEnd(path, 4, style);
      if (sameName(path.substr(4, end - 4), "UNC", style) && end < path.size()) {
        return shareRoot(path, end + 1, prefix + "UNC\\");
      }
      Root root{.text = prefix, .fixed = true};
      root.text.append(path.substr(4, end - 4));
      root.text.push_back('\\');
      root.length = end < path.size() ? end + 1 : end;
      return root;
    }
    return shareRoot(path, 2, "\\\\");
  }
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
    if (separatorAt(2)) {
      return Root{.text = std::string(path.substr(0, 2)) + "\\", .fixed = true, .length = 3};
    }
    // A drive without a separator is not fixed, so "C:..\a" keeps its ".."; dropping it would name
    // another folder.
    return Root{.text = std::string(path.substr(0, 2)), .fixed = false, .length = 2};
  }
  if (separatorAt(0)) {
    return Root{.text = "\\", .fixed = true, .length = 1};
  }
  return Root{};
}

Root rootOf(std::string_view path, PathStyle style) {
  if (style == PathStyle::Windows) {
    return windowsRoot(path);
  }
  if (!path.empty() && path.front() == '/') {
    return Root{.text = "/", .fixed = true, .length = 1};
  }
  return Root{};
}

// The names of `path` between its separators, empty ones left out.
std::vector<std::string_view> components(std::string_view path, PathStyle style) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    const size_t j = nameEnd(path, i, style);
    if (j > i) {
      out.push_back(path.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

// Names go onto a stack and ".." takes the last one off. In "a/../../b" the second ".." finds
// nothing to remove and is kept, giving "../b"; "/a/../../b" gives "/b", because a fixed root
// drops it.
std::string CleanPath(std::string_view path, PathStyle style) {
  if (path.empty()) {
    return ".";
  }
  const Root root = rootOf(path, style);
  std::vector<std::string_view> kept;
  for (std::string_view part : components(path.substr(root.length), style)) {
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!root.fixed) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }

  std::string out = root.text;
  for (size_t i = 0; i < kept.size(); ++i) {
    // The root text carries its own separator where it needs one. Adding one after "C:" would turn
    // "C:x" into "C:\x", another folder.
    if (i > 0) {
      out.push_back(separatorOf(style));
    }
    out.append(kept[i]);
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

// The root is a copy, but the names are views into `clean`, which the caller has to keep alive. A
// ".." is passed on as a name.
PathParts SplitCleanPath(std::string_view clean, PathStyle style) {
  Root root = rootOf(clean, style);
  PathParts parts{.root = std::move(root.text)};
  for (std::string_view name : components(clean.substr(root.length), style)) {
    if (name != ".") {
      parts.names.push_back(name);
    }
  }
  return parts;
}

// Cleaning comes after joining, so a ".." in a later part can remove names of an earlier one: "a"
// and "../b" give "b".
std::string JoinPath(std::initializer_list<std::string_view> parts, PathStyle style) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined.push_back(separatorOf(style));
    }
    joined.append(part);
  }
  if (joined.empty()) {
    return "";
  }
  return CleanPath(joined, style);
}

// Comparing whole names keeps "/a/bc" from counting as beneath "/a/b", which a text prefix test
// would allow.
bool IsWithin(std::string_view base, std::string_view path, PathStyle style) {
  const std::string cleanBase = CleanPath(base, style);
  const std::string cleanPath = CleanPath(path, style);
  const Root baseRoot = rootOf(cleanBase, style);
  const Root pathRoot = rootOf(cleanPath, style);
  if (!sameName(baseRoot.text, pathRoot.text, style)) {
    return false;
  }
  std::vector<std::string_view> b =
      components(std::string_view(cleanBase).substr(baseRoot.length), style);
  std::vector<std::string_view> p =
      components(std::string_view(cleanPath).substr(pathRoot.length), style);
  // An empty relative path cleans to ".", which would otherwise count as a name and match only
  // itself; with it cleared, base "." holds "x/y".
  if (b.size() == 1 && b[0] == ".") {
    b.clear();
  }
  if (p.size() == 1 && p[0] == ".") {
    p.clear();
  }
  if (p.size() < b.size()) {
    return false;
  }
  for (size_t i = 0; i < b.size(); ++i) {
    if (!sameName(b[i], p[i], style)) {
      return false;
    }
  }
  // A cleaned path keeps ".." only at its start, so any left past the base climbs out of it.
  for (size_t i = b.size(); i < p.size(); ++i) {
    if (p[i] == "..") {
      return false;
    }
  }
  return true;
}

// IsWithin has shown that the path starts with the names of the base, so skipping that many leaves
// the rest: base "/a/b" and path "/a/b/c/../d" give "d".
std::optional<std::string> RelativePath(std::string_view base,
                                        std::string_view path,
                                        PathStyle style) {
  if (!IsWithin(base, path, style)) {
    return std::nullopt;
  }
  const std::string cleanBase = CleanPath(base, style);
  const std::string cleanPath = CleanPath(path, style);
  std::vector<std::string_view> b =
      components(std::string_view(cleanBase).substr(rootOf(cleanBase, style).length), style);
  const std::vector<std::string_view> p =
      components(std::string_view(cleanPath).substr(rootOf(cleanPath, style).length), style);
  if (b.size() == 1 && b[0] == ".") {
    b.clear();
  }
  std::string out;
  for (size_t i = b.size(); i < p.size(); ++i) {
    if (p[i] == ".") {
      continue;
    }
    if (!out.empty()) {
      out += separatorOf(style);
    }
    out += p[i];
  }
  return out.empty() ? "." : out;
}

// Only the first name below the base counts: with base "/g" and the name "mods", "/g/Mods/x"
// matches and "/g/a/mods" does not.
bool IsBeneathNamed(std::string_view base,
                    std::string_view path,
                    const std::vector<std::string>& names,
                    PathStyle style) {
  if (!IsWithin(base, path, style)) {
    return false;
  }
  const std::string cleanBase = CleanPath(base, style);
  const std::string cleanPath = CleanPath(path, style);
  std::vector<std::string_view> b =
      components(std::string_view(cleanBase).substr(rootOf(cleanBase, style).length), style);
  std::vector<std::string_view> p =
      components(std::string_view(cleanPath).substr(rootOf(cleanPath, style).length), style);
  if (b.size() == 1 && b[0] == ".") {
    b.clear();
  }
  if (p.size() == 1 && p[0] == ".") {
    p.clear();
  }
  // The base itself has no name beneath it; leaving here also keeps the index below in range.
  if (p.size() <= b.size()) {
    return false;
  }
  // Without regard to case in either style: a POSIX file system may ignore it too.
  const std::string_view first = p[b.size()];
  return std::any_of(names.begin(), names.end(), [first](const std::string& name) {
    return sameName(first, name, PathStyle::Windows);
  });
}

// With the working folder "C:\a", "c:x" gives "C:\a\x", "D:x" gives "D:\x", "\x" gives "C:\x" and
// "x" gives "C:\a\x"; a path rooted at a drive or share ignores the folder.
std::string AbsPathFrom(std::string_view cwd, std::string_view path, PathStyle style) {
  const Root root = rootOf(path, style);
  if (style == PathStyle::Windows && !root.text.empty() && root.text != "\\" && !root.fixed) {
    // "D:x": against the working folder on its own drive, else against that drive's root.
    const Root cwdRoot = rootOf(cwd, style);
    const std::string_view rest = path.substr(root.length);
    if (cwdRoot.text.size() >= 2 && sameName(cwdRoot.text.substr(0, 2), root.text, style)) {
      return JoinPath({cwd, rest}, style);
    }
    return JoinPath({root.text + "\\", rest}, style);
  }
  if (style == PathStyle::Windows && root.text == "\\") {
    return JoinPath({rootOf(cwd, style).text, path.substr(root.length)}, style);
  }
  if (root.fixed) {
    return CleanPath(path, style);
  }
  return JoinPath({cwd, path}, style);
}

// The result is complete before it is assigned, so `path` may view the text of `out`.
Result AbsPath(std::string_view path, std::string& out) {
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) {
    return Error{"getcwd: " + ec.message()};
  }
  out = AbsPathFrom(cwd, path);
  return std::nullopt;
}

// The path is searched as given, before any cleaning, so a trailing separator counts: "a/b/" gives
// "a/b", while "a/b" gives "a". The search stops at the root, which keeps "/a" at "/".
std::string DirName(std::string_view path, PathStyle style) {
  const Root root = rootOf(path, style);
  size_t last = std::string_view::npos;
  for (size_t i = path.size(); i > root.length; --i) {
    if (isSeparator(path[i - 1], style)) {
      last = i - 1;
      break;
    }
  }
  if (last == std::string_view::npos) {
    return root.text.empty() ? "." : root.text;
  }
  return CleanPath(path.substr(0, last), style);
}

// Expects a cleaned path, since "a/b/" would give "". Without a separator the name starts after
// the root: "C:x" gives "x".
std::string BaseName(std::string_view path, PathStyle style) {
  const Root root = rootOf(path, style);
  size_t start = root.length;
  for (size_t i = path.size(); i > root.length; --i) {
    if (isSeparator(path[i - 1], style)) {
      start = i;
      break;
    }
  }
  return std::string(path.substr(std::min(start, path.size())));
}

}  // namespace corvane
