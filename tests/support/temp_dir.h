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
// What Mode() shows for a file made with the permission bits `mode`: `mode` itself on POSIX;
// on Windows, which keeps only the read-only attribute, 0666, or 0444 without the owner's
// write bit.
unsigned ShownFileMode(unsigned mode);
// The system's words for a missing file, and for a path whose folder is missing, as the
// program's errors end: strerror(ENOENT) for both on POSIX.
std::string MissingFileText();
std::string MissingFolderText();
// The system's words for a folder that cannot be made or reached because a file stands in
// its place: strerror(ENOTDIR) on POSIX.
std::string NotAFolderText();
// Every path below `root`, relative and sorted, folders with a trailing "/".
std::vector<std::string> ListTree(const std::string& root);

}  // namespace corvane::testing_support
