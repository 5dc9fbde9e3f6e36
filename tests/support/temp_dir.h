#pragma once
// A fresh folder under the test temporary directory, removed with everything in it.

#include "tests/support/native_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace corvane::testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // The path of `rel` ("/" between its names) inside the folder, as the system writes it.
  std::string operator/(const std::string& rel) const { return NativePath(path_ + "/" + rel); }

 private:
  std::string path_;
};

// Whole-file helpers for fixtures.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);
// The permission bits of a path.
unsigned Mode(const std::string& path);
// Every path below `root`, relative and sorted, folders with a trailing "/".
std::vector<std::string> ListTree(const std::string& root);

}  // namespace corvane::testing_support
