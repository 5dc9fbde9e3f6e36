#pragma once
// Expected paths written once in "/" form, read as the build's system writes them.

#include <string>
#include <string_view>

namespace corvane::testing_support {

// `path` with each "/" written as the system's separator ("\" on Windows).
inline std::string NativePath(std::string_view path) {
  std::string out(path);
#ifdef _WIN32
  for (char& c : out) {
    if (c == '/') {
      c = '\\';
    }
  }
#endif
  return out;
}

}  // namespace corvane::testing_support
