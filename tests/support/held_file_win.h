#pragma once
// Windows test fixtures: a file held open as another program holds it, and a file read back.
// Windows builds only.

#include "app/fs.h"
#include "app/winsys.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

namespace corvane::testing_support {

struct HandleClose {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
    }
  }
};

using UniqueHandle = std::unique_ptr<void, HandleClose>;

// Opens `path` as the game opens its mod jars: reading, with others allowed to read and
// write but not to delete or rename it.
inline UniqueHandle HoldOpen(const std::string& path) {
  return UniqueHandle(::CreateFileW(SystemPath(path)->c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The bytes of the file at `path`; a failure to read it fails the test.
inline std::string ReadBack(const std::string& path) {
  std::string out;
  EXPECT_FALSE(ReadWholeFile(path, out)) << path;
  return out;
}

}  // namespace corvane::testing_support
