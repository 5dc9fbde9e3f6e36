#include "app/fs.h"

#include "app/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corvane {

namespace {

std::string errnoText(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  (void)Close();
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result UniqueFd::Close() {
  if (fd_ < 0) {
    return std::nullopt;
  }
  int fd = Release();
  if (::close(fd) != 0) {
    return Error{std::string("close: ") + std::strerror(errno)};
  }
  return std::nullopt;
}

std::string TempSiblingTemplate(std::string_view path, std::string_view tag) {
  const size_t slash = path.rfind('/');
  const std::string dir(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // A name holds at most 255 bytes; the marks around the base take fewer than 55.
  constexpr size_t kMaxBase = 200;
  if (base.size() > kMaxBase) {
    base.resize(kMaxBase);
  }
  return dir + "." + base + ".corvane-" + std::string(tag) + "XXXXXX";
}

mode_t ProcessUmask() {
  static std::once_flag once;
  static mode_t mask = 022;
  std::call_once(once, [] {
    mask = ::umask(0);
    ::umask(mask);
  });
  return mask;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dest_(std::move(other.dest_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      mode_(other.mode_),
      replacing_(other.replacing_),
      uid_(other.uid_),
      gid_(other.gid_) {
  other.temp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Discard();
    dest_ = std::move(other.dest_);
    temp_ = std::move(other.temp_);
    fd_ = std::move(other.fd_);
    mode_ = other.mode_;
    replacing_ = other.replacing_;
    uid_ = other.uid_;
    gid_ = other.gid_;
    other.temp_.clear();
  }
  return *this;
}

AtomicFile::~AtomicFile() {
  Discard();
}

Result AtomicFile::Open(std::string dest, mode_t mode, LinkPolicy links) {
  Discard();
  dest_ = std::move(dest);

  struct stat link {};

  if (links == LinkPolicy::WriteThrough && ::lstat(dest_.c_str(), &link) == 0
      && S_ISLNK(link.st_mode)) {
    if (char* resolved = ::realpath(dest_.c_str(), nullptr)) {
      dest_ = resolved;
      std::free(resolved);
    }
  }

  struct stat st {};

  replacing_ = ::stat(dest_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (replacing_) {
    mode_ = st.st_mode & 07777;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
  } else {
    mode_ = mode & ~ProcessUmask() & 0777;
  }

  std::string templ = TempSiblingTemplate(dest_, "");
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    return Error{errnoText("create", dest_)};
  }
  fd_ = UniqueFd(fd);
  temp_ = templ;
  return std::nullopt;
}

Result AtomicFile::Write(std::string_view data) {
  if (!fd_.Valid()) {
    return Error{"write " + dest_ + ": file is not open"};
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_.Get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error{errnoText("write", dest_)};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

Result AtomicFile::Commit(Durability durability) {
  if (!fd_.Valid()) {
    return Error{"write " + dest_ + ": file is not open"};
  }
  // Run through sudo, the program must not hand the launcher's file to root; without the
  // right to change the owner the file simply becomes this user's.
  if (replacing_) {
    (void)::fchown(fd_.Get(), uid_, gid_);
  }
  if (::fchmod(fd_.Get(), mode_) != 0) {
    return Error{errnoText("chmod", dest_)};
  }
  if (durability == Durability::Synced && ::fsync(fd_.Get()) != 0) {
    return Error{errnoText("sync", dest_)};
  }
  if (Result err = fd_.Close()) {
    return Error{"write " + dest_ + ": " + err->message};
  }
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) {
    return Error{errnoText("rename onto", dest_)};
  }
  temp_.clear();
  return std::nullopt;
}

void AtomicFile::Discard() {
  (void)fd_.Close();
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

Result WriteFileAtomically(const std::string& dest,
                           std::string_view data,
                           mode_t mode,
                           LinkPolicy links) {
  AtomicFile file;
  if (Result err = file.Open(dest, mode, links)) {
    return err;
  }
  if (Result err = file.Write(data)) {
    return err;
  }
  return file.Commit(Durability::Synced);
}

Result MakeDirs(const std::string& path, mode_t mode) {
  const std::string clean = CleanPath(path);

  struct stat st {};

  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return std::nullopt;
    }
    errno = ENOTDIR;
    return Error{errnoText("mkdir", clean)};
  }
  const std::string parent = DirName(clean);
  if (parent != clean) {
    if (Result err = MakeDirs(parent, mode)) {
      return err;
    }
  }
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) {
    return Error{errnoText("mkdir", clean)};
  }
  return std::nullopt;
}

Result ReadFileChunks(const std::string& path,
                      const std::function<Result(std::string_view)>& chunk) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    return Error{errnoText("open", path)};
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error{errnoText("read", path)};
    }
    if (n == 0) {
      return std::nullopt;
    }
    if (Result err = chunk(std::string_view(buf, static_cast<size_t>(n)))) {
      return err;
    }
  }
}

Result ReadWholeFile(const std::string& path, std::string& out) {
  std::string data;
  if (Result err = ReadFileChunks(path, [&](std::string_view chunk) -> Result {
        data.append(chunk);
        return std::nullopt;
      })) {
    return err;
  }
  out = std::move(data);
  return std::nullopt;
}

}  // namespace corvane
