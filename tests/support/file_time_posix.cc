/*
 * Reads and sets modification times through stat and utimensat; a failed call fails the test
 * without stopping it.
 */
#include "tests/support/file_time.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace corvane::testing_support {

int64_t WriteTimeNs(const std::string& path) {
  struct stat st {};

  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void SetWriteTimeNs(const std::string& path, int64_t ns) {
  // The first entry is the access time, left as it is. In the second, 1'500'000'000 ns splits into
  // 1 s and 500'000'000 ns.
  const struct timespec times[2] = {
      {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
      {.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000},
  };
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0)
      << path << ": " << std::strerror(errno);
}

}  // namespace corvane::testing_support
