/*
 * Reads and sets last-write times through a file handle, converting between nanoseconds since 1970
 * and the 100 ns ticks since 1601 that Windows uses. Both functions open the file with
 * openForTimes, and a failed open or call fails the test without stopping it.
 */
#include "app/winsys.h"
#include "tests/support/file_time.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace corvane::testing_support {

namespace {

// 100 ns intervals between 1601 and 1970.
constexpr int64_t kUnixEpoch = 116444736000000000;

// The file opened for its times, or an invalid handle.
HANDLE openForTimes(const std::string& path, DWORD access) {
  const std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    return INVALID_HANDLE_VALUE;
  }
  // Backup semantics lets a folder be opened too, and full sharing avoids barring other users of
  // the file.
  return ::CreateFileW(sys->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

int64_t WriteTimeNs(const std::string& path) {
  const HANDLE h = openForTimes(path, FILE_READ_ATTRIBUTES);
  FILETIME written{};
  EXPECT_TRUE(h != INVALID_HANDLE_VALUE && ::GetFileTime(h, nullptr, nullptr, &written))
      << path << ": " << SystemErrorText(::GetLastError());
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
  }
  const int64_t ticks =
      (static_cast<int64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  return (ticks - kUnixEpoch) * 100;
}

void SetWriteTimeNs(const std::string& path, int64_t ns) {
  const HANDLE h = openForTimes(path, FILE_WRITE_ATTRIBUTES);
  // The division drops what a tick cannot hold: 1234 ns becomes 12 ticks and reads back as 1200
  // ns.
  const int64_t ticks = ns / 100 + kUnixEpoch;
  const FILETIME written{.dwLowDateTime = static_cast<DWORD>(ticks),
                         .dwHighDateTime = static_cast<DWORD>(ticks >> 32)};
  EXPECT_TRUE(h != INVALID_HANDLE_VALUE && ::SetFileTime(h, nullptr, nullptr, &written))
      << path << ": " << SystemErrorText(::GetLastError());
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
  }
}

}  // namespace corvane::testing_support
