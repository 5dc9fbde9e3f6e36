#pragma once
// The lock that keeps runs on one install folder apart: an exclusive lock on a file, held by
// its owner until it goes.

#include "app/error.h"

#include <cstdint>
#include <string>

namespace corvane {

// Holds an exclusive lock on <recordDir>/lock until destroyed (flock, or LockFileEx on
// Windows), taken without waiting.
class InstallLock {
 public:
  enum class Outcome { Held, Busy, Failed };

  InstallLock() = default;
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&& other) noexcept;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

  // Creates the record folder (not the folder around it) and takes the lock: Busy when
  // another run holds it, Failed (with `error`) when it cannot be made or taken, or when the
  // record folder or the lock file is a link, which is never followed.
  Outcome Acquire(const std::string& recordDir, Error& error);

  bool Held() const { return handle_ != kNone; }

  // Lets the lock go now.
  void Release();

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;  // a file descriptor, or a Windows HANDLE
};

}  // namespace corvane
