#include "app/paths.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace corvane {

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    if (j > i) {
      out.push_back(path.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view part : components(path)) {
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }

  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      out.push_back('/');
    }
    out.append(kept[i]);
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined.push_back('/');
    }
    joined.append(part);
  }
  if (joined.empty()) {
    return "";
  }
  return CleanPath(joined);
}

bool IsWithin(std::string_view base, std::string_view path) {
  const std::string cleanBase = CleanPath(base);
  const std::string cleanPath = CleanPath(path);
  if ((cleanBase.front() == '/') != (cleanPath.front() == '/')) {
    return false;
  }
  std::vector<std::string_view> b = components(cleanBase);
  std::vector<std::string_view> p = components(cleanPath);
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
    if (b[i] != p[i]) {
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

Result AbsPath(std::string_view path, std::string& out) {
  if (!path.empty() && path.front() == '/') {
    out = CleanPath(path);
    return std::nullopt;
  }
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) {
    return Error{"getcwd: " + ec.message()};
  }
  out = JoinPath({cwd, path});
  return std::nullopt;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return CleanPath(path.substr(0, slash));
}

}  // namespace corvane
