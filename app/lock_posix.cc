/*
 * Implements both locks with flock on an open descriptor, which belongs to the open file and ends
 * when that is closed. Each Acquire keeps the descriptor in a UniqueFd until the lock is held and
 * only then passes it to the LockHandle, so a failed attempt leaves `handle_` unchanged. The
 * install lock reports a rival at once, while the folder lock waits for it.
 */
#include "app/fs.h"
#include "app/lock.h"
#include "app/paths.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane {

namespace {

constexpr std::string_view kLockFile = "lock";
constexpr mode_t kLockMode = 0644;
constexpr mode_t kFolderMode = 0755;

Error errnoError(std::string_view what, const std::string& path, int err) {
  return Error{fmt::format("{} {}: {}", what, path, std::strerror(err))};
}

}  // namespace

void LockHandle::Close() {
  // Resetting the handle makes a second call do nothing. Otherwise the destructor, running after
  // Release, could close a descriptor number since reused for another file.
  if (handle_ != kNone) {
    ::close(static_cast<int>(handle_));
    handle_ = kNone;
  }
}

InstallLock::Outcome InstallLock::Acquire(const std::string& recordDir, Error& error) {
  struct stat st {};

  // lstat examines the link itself, so a link to a folder is refused too. If another run creates
  // the folder between this check and mkdir, EEXIST is accepted.
  if (::lstat(recordDir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      error = Error{
          fmt::format("{} is not a folder{}", recordDir, S_ISLNK(st.st_mode) ? " but a link" : "")};
      return Outcome::Failed;
    }
  } else if (errno != ENOENT) {
    error = errnoError("stat", recordDir, errno);
    return Outcome::Failed;
  } else if (::mkdir(recordDir.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    error = errnoError("mkdir", recordDir, errno);
    return Outcome::Failed;
  }
  const std::string path = JoinPath({recordDir, kLockFile});
  // O_CLOEXEC keeps the descriptor out of programs this run starts, which could otherwise hold the
  // lock after the run has closed it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockMode));
  if (!fd.Valid()) {
    error = errnoError("open", path, errno);
    return Outcome::Failed;
  }
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    // With LOCK_NB this means that another open of the file holds the lock, an expected outcome
    // reported without setting `error`.
    if (errno == EWOULDBLOCK) {
      return Outcome::Busy;
    }
    error = errnoError("lock", path, errno);
    return Outcome::Failed;
  }
  // A record folder made a link meanwhile would have led the open elsewhere.
  if (IsLink(recordDir)) {
    error = Error{fmt::format("{} is not a folder but a link", recordDir)};
    return Outcome::Failed;
  }
  handle_ = LockHandle(fd.Release());
  return Outcome::Held;
}

Result FolderLock::Acquire(const std::string& folder) {
  // O_DIRECTORY makes the open fail on anything but a folder, and reading is enough because flock
  // needs no write access.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) {
    return errnoError("open", folder, errno);
  }
  // Other runs hold it for one edit of a small file: waiting is short.
  while (::flock(fd.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return errnoError("lock", folder, errno);
    }
  }
  handle_ = LockHandle(fd.Release());
  return std::nullopt;
}

}  // namespace corvane
