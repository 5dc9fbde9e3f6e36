#pragma once
// The locks that keep runs apart: an exclusive lock on an install folder's lock file, and one
// on a folder whose files runs of different packs share; each held by its owner until it goes.

#include "app/error.h"

#include <cstdint>
#include <string>
#include <utility>

namespace corvane {

// A lock's open file or folder (a file descriptor, or a Windows HANDLE), closed when it goes;
// Close() lives with each platform's lock.
class LockHandle {
 public:
  LockHandle() = default;

  explicit LockHandle(intptr_t handle) : handle_(handle) {}

  LockHandle(LockHandle&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

  LockHandle& operator=(LockHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
  }

  LockHandle(const LockHandle&) = delete;
  LockHandle& operator=(const LockHandle&) = delete;

  ~LockHandle() { Close(); }

  bool Valid() const { return handle_ != kNone; }

  void Close();

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;
};

// Holds an exclusive lock on <recordDir>/lock until destroyed (flock, or LockFileEx on
// Windows), taken without waiting.
class InstallLock {
 public:
  enum class Outcome { Held, Busy, Failed };

  InstallLock() = default;
  InstallLock(InstallLock&& other) noexcept = default;
  InstallLock& operator=(InstallLock&& other) noexcept = default;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock() = default;

  // Creates the record folder (not the folder around it) and takes the lock: Busy when
  // another run holds it, Failed (with `error`) when it cannot be made or taken, or when the
  // record folder or the lock file is a link, which is never followed.
  Outcome Acquire(const std::string& recordDir, Error& error);

  bool Held() const { return handle_.Valid(); }

  // Lets the lock go now.
  void Release() { handle_.Close(); }

 private:
  LockHandle handle_;
};

// Holds an exclusive lock on a folder itself until destroyed, waiting while another run holds
// it: runs of different packs that edit a file in the folder (the launcher's) keep apart, and
// what a killed run left beside that file can go without meeting a live run's temporary. On
// POSIX it is a flock on the folder opened read-only; on Windows a mutex named after the
// folder's identity, which the thread that took it must release.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept = default;
  FolderLock& operator=(FolderLock&& other) noexcept = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() = default;

  // Takes the lock on the existing folder `folder`, never through a link; an error when it
  // is missing, not a folder, or cannot be locked.
  [[nodiscard]] Result Acquire(const std::string& folder);

  bool Held() const { return handle_.Valid(); }

  void Release() { handle_.Close(); }

 private:
  LockHandle handle_;
};

}  // namespace corvane
