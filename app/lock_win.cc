#include "app/lock.h"

#include <fmt/format.h>

#include <windows.h>

#include <string>
#include <utility>

namespace corvane {

namespace {

// The UTF-16 form of a UTF-8 path, as the wide calls take it; empty when it is not UTF-8.
std::wstring widePath(const std::string& path) {
  if (path.empty()) {
    return {};
  }
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                      static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) {
    return {};
  }
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                        out.data(), n);
  return out;
}

std::string lastErrorText(DWORD code) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n > 0 ? std::string(text, n) : fmt::format("error {}", code);
  ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

Error winError(std::string_view what, const std::string& path, DWORD code) {
  return Error{fmt::format("{} {}: {}", what, path, lastErrorText(code))};
}

HANDLE asHandle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

void LockHandle::Close() {
  if (handle_ != kNone) {
    // A folder's lock is a mutex that this thread owns: released before it is closed. For a
    // lock file's handle the release fails and changes nothing.
    ::ReleaseMutex(asHandle(handle_));
    ::CloseHandle(asHandle(handle_));
    handle_ = kNone;
  }
}

InstallLock::Outcome InstallLock::Acquire(const std::string& recordDir, Error& error) {
  const std::wstring dir = widePath(recordDir);
  const std::string path = recordDir + "\\lock";
  const std::wstring file = widePath(path);
  if (dir.empty() || file.empty()) {
    error = Error{fmt::format("{} is not a valid UTF-8 path", recordDir)};
    return Outcome::Failed;
  }
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      error = winError("mkdir", recordDir, ::GetLastError());
      return Outcome::Failed;
    }
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0
             || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = Error{fmt::format("{} is not a folder", recordDir)};
    return Outcome::Failed;
  }
  // Opened as the reparse point itself, so a link planted there is seen rather than followed.
  HANDLE h =
      ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = winError("open", path, ::GetLastError());
    return Outcome::Failed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info)
      && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(h);
    error = Error{fmt::format("{} is a link", path)};
    return Outcome::Failed;
  }
  OVERLAPPED whole{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      return Outcome::Busy;
    }
    error = winError("lock", path, code);
    return Outcome::Failed;
  }
  handle_ = LockHandle(reinterpret_cast<intptr_t>(h));
  return Outcome::Held;
}

Result FolderLock::Acquire(const std::string& folder) {
  const std::wstring dir = widePath(folder);
  if (dir.empty()) {
    return Error{fmt::format("{} is not a valid UTF-8 path", folder)};
  }
  HANDLE h = ::CreateFileW(
      dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return winError("open", folder, ::GetLastError());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool isFolder = ::GetFileInformationByHandle(h, &info)
                        && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                        && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  ::CloseHandle(h);
  if (!isFolder) {
    return Error{fmt::format("{} is not a folder", folder)};
  }
  // A folder takes no range lock. Its identity (volume and file index, however the path is
  // spelt) names a mutex that every run in this session meets; a run that is killed while it
  // holds it abandons it, and the next one goes in.
  const std::wstring name =
      widePath(fmt::format("Local\\corvane-folder-{:08x}-{:08x}{:08x}", info.dwVolumeSerialNumber,
                           info.nFileIndexHigh, info.nFileIndexLow));
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) {
    return winError("lock", folder, ::GetLastError());
  }
  const DWORD waited = ::WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(mutex);
    return winError("lock", folder, code);
  }
  handle_ = LockHandle(reinterpret_cast<intptr_t>(mutex));
  return std::nullopt;
}

}  // namespace corvane
