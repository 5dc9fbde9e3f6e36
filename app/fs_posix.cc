// The file-system toolkit's system calls on POSIX systems.
#include "app/contenthash.h"
#include "app/fs.h"
#include "app/paths.h"

#include <dirent.h>
#include <fcntl.h>
#if !defined(CORVANE_PORTABLE_FS)
#include <linux/fs.h>
#endif
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane {

namespace {

// Carries out the toolkit's file operations with POSIX calls, telling failures as a Result with
// the system's words, or as an errno or empty value where callers branch on the cause. Writing
// goes through AtomicFile: Open() picks a nameless or a hidden named file, Commit() sets owner and
// mode, syncs if asked and gives it the destination's name, and Discard() clears up.
// CopyFileWithMode, and through it MoveOnto across file systems, use the same path. Trees are
// deleted by removeAt and removeContents calling each other, relative to open folder descriptors.
struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A folder's listing from fdopendir; closes its descriptor.
using DirList = std::unique_ptr<DIR, DirClose>;

// For buffers the C library takes from malloc, such as realpath's result, which delete must not
// release.
struct FreeDelete {
  void operator()(char* p) const { ::free(p); }
};

// The errno comes in as a value, so a caller can save it before a cleanup call overwrites it, as
// MoveAside does around rmdir.
Error errnoError(std::string_view what, const std::string& path, int err) {
  return Error{fmt::format("{} {}: {}", what, path, std::strerror(err))};
}

// The names inside the open folder `dirFd` (shown as `shown`), "." and ".." left out.
[[nodiscard]] Result listNames(int dirFd,
                               const std::string& shown,
                               std::vector<std::string>& names) {
  // The listing gets a descriptor of its own, so `dirFd` stays open for the removals.
  UniqueFd listFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!listFd.Valid()) {
    return errnoError("open", shown, errno);
  }
  // fdopendir takes the descriptor over only when it succeeds. Until then listFd closes it;
  // afterwards listFd must let go, or it would be closed twice.
  DirList dir(::fdopendir(listFd.Get()));
  if (!dir) {
    return errnoError("open", shown, errno);
  }
  (void)listFd.Release();
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) {
        return errnoError("read", shown, errno);
      }
      return std::nullopt;
    }
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
}

[[nodiscard]] Result removeAt(int dirFd, const std::string& name, const std::string& shown);

// Deletes what it can inside the open folder `dirFd` (shown as `shown`); returns the first
// failure met.
[[nodiscard]] Result removeContents(int dirFd, const std::string& shown) {
  // The names are gathered before the first removal, because whether readdir still returns an
  // entry removed during the listing is unspecified.
  std::vector<std::string> names;
  if (Result err = listNames(dirFd, shown, names)) {
    return err;
  }
  Result first;
  for (const std::string& name : names) {
    Result err = removeAt(dirFd, name, shown + "/" + name);
    if (err && !first) {
      first = std::move(err);
    }
  }
  return first;
}

// Deletes `name` in the folder `dirFd` (AT_FDCWD: a path) with everything beneath it, never
// following a link; errors show it as `shown`. A missing entry counts as deleted.
Result removeAt(int dirFd, const std::string& name, const std::string& shown) {
  struct stat st {};

  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    return errnoError("stat", shown, errno);
  }
  Result first;
  int unlinkFlags = 0;
  if (S_ISDIR(st.st_mode)) {
    unlinkFlags = AT_REMOVEDIR;
    // O_NOFOLLOW: a folder swapped for a link since the stat is not entered.
    UniqueFd folder(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    first = folder.Valid() ? removeContents(folder.Get(), shown) : errnoError("open", shown, errno);
  }
  // This runs even after a failure inside the folder. The folder is then usually not empty, and
  // the earlier failure is kept because it names the real cause. ENOENT means that someone else
  // removed the entry first, which counts as done.
  if (::unlinkat(dirFd, name.c_str(), unlinkFlags) != 0 && errno != ENOENT && !first) {
    first = errnoError("remove", shown, errno);
  }
  return first;
}

}  // namespace

namespace {

std::string baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<FileStamp> stampOf(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  // The seconds are widened before the multiplication, so it cannot overflow a 32-bit time type: 2
  // s and 5 ns give 2'000'000'005. The hash is left for the caller, and Commit() fills it in.
  return FileStamp{
      .size = static_cast<uint64_t>(st.st_size),
      .mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
  };
}

}  // namespace

std::optional<FileStamp> StatStamp(const std::string& path) {
  struct stat st {};

  if (::lstat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return stampOf(st);
}

std::optional<uint64_t> OpenFileSize(int fd) {
  struct stat st {};

  if (::fstat(fd, &st) != 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.st_size);
}

Result UniqueFd::Close() {
  if (fd_ < 0) {
    return std::nullopt;
  }
  // The number is given up before close and not tried again on failure. Linux frees the descriptor
  // even when close reports an error, so a second close could hit a file another thread has just
  // opened under that number.
  int fd = Release();
  if (::close(fd) != 0) {
    return Error{std::string("close: ") + std::strerror(errno)};
  }
  return std::nullopt;
}

FileMode ProcessUmask() {
  static std::once_flag once;
  static FileMode mask = 022;
  // The mask can be read only by setting it, so it is zero for a moment and then put back. Running
  // this once keeps two threads from taking each other's zero for the real mask; later changes to
  // the mask are not seen.
  std::call_once(once, [] {
    mask = ::umask(0);
    ::umask(mask);
  });
  return mask;
}

namespace {

// Shared by the whole process and set by RefuseUnnamedFilesForTests. Relaxed order is enough,
// since no other data is published through it.
std::atomic<bool> unnamedRefused{false};

#if !defined(CORVANE_PORTABLE_FS)
// Whether /proc/self/fd names this process's descriptors: linkat needs it to name an unnamed
// file without privileges.
bool procFdUsable() {
  // Looked up once and kept for the life of the process, so a /proc mounted later goes unnoticed.
  static const bool usable = [] {
    struct stat st {};

    return ::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
  }();
  return usable;
}
#endif

// Links the unnamed file `fd` in under a new hidden name beside `dest`, which `temp` then
// holds: 0, or the errno.
int linkUnderTempName(int fd, const std::string& dest, std::string& temp) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each thread has its own generator, so no lock is needed. The names need only be unlikely to
  // clash, since linking never replaces an existing entry.
  thread_local std::minstd_rand random(std::random_device{}());
  const std::string templ = TempSiblingTemplate(dest, "");
  // Only a taken name is worth another try; any other error would meet the next name too and is
  // returned at once. Six places with 62 characters each give about 57 billion endings, so a
  // hundred clashes in a row are hardly chance.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = templ;
    // The template ends in six X characters, the count in kTempRandom; they are overwritten here
    // because no mkstemp call fills them in.
    for (size_t i = name.size() - 6; i < name.size(); ++i) {
      name[i] = kChars[random() % kChars.size()];
    }
    const int err = LinkUnnamedFile(fd, name);
    if (err == 0) {
      temp = std::move(name);
      return 0;
    }
    if (err != EEXIST) {
      return err;
    }
  }
  return EEXIST;
}

}  // namespace

Result OpenScratchFile(UniqueFd& out) {
  std::error_code ec;
  // An error, such as a $TMPDIR that names no folder, leads to /tmp and not to a failure.
  std::string folder = std::filesystem::temp_directory_path(ec).string();
  if (ec) {
    folder = "/tmp";
  }
#if !defined(CORVANE_PORTABLE_FS)
  out = UniqueFd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (out.Valid()) {
    return std::nullopt;
  }
#endif
  // Without unnamed files: a named one, unlinked at once.
  std::string name = JoinPath({folder, "corvane-XXXXXX"});
  // mkostemp writes the chosen name into the string, which the unlink below needs. The file itself
  // lives on until its descriptor is closed.
  out = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
  if (!out.Valid()) {
    return errnoError("create a temporary file in", folder, errno);
  }
  ::unlink(name.c_str());
  return std::nullopt;
}

Result WriteAll(int fd, std::string_view data, std::string_view what) {
  // One write may take only part of the data: of 10 bytes with 4 taken, the next round sends the
  // last 6. After EINTR nothing was taken, so the same bytes go again. Empty data makes no call at
  // all.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (what.empty()) {
        return Error{fmt::format("write: {}", std::strerror(errno))};
      }
      return errnoError("write", std::string(what), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

Result EmptyFile(int fd, std::string_view what) {
  // Truncating does not move the position; without the seek, the next write would land at the old
  // offset and leave a gap of zeros before it.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    return errnoError("truncate", std::string(what), errno);
  }
  return std::nullopt;
}

Result RewindFile(int fd, std::string_view what) {
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return errnoError("seek", std::string(what), errno);
  }
  return std::nullopt;
}

FdReader::int_type FdReader::underflow() {
  // underflow may be called while characters are still unread; the current one is then returned
  // without touching the file.
  if (gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      failure_ = errno;
    }
    if (n <= 0) {
      return traits_type::eof();
    }
    // Each chunk overwrites the one before it, so a parser cannot put characters back across the
    // start of a chunk.
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
  }
}

int RenameNoReplace(const std::string& from, const std::string& to) {
#if defined(CORVANE_PORTABLE_FS)
  (void)from;
  (void)to;
  return ENOTSUP;
#else
  // The kernel checks and renames in one step. Looking at `to` first and renaming afterwards would
  // let a file made in between be overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  return errno;
#endif
}

bool UnnamedFilesBuilt() {
#if defined(CORVANE_PORTABLE_FS)
  return false;
#else
  return true;
#endif
}

#if defined(CORVANE_PORTABLE_FS)
UniqueFd OpenUnnamedFile(const std::string&) {
  errno = EOPNOTSUPP;
  return UniqueFd();
}

int LinkUnnamedFile(int, const std::string&) {
  return EOPNOTSUPP;
}
#else
UniqueFd OpenUnnamedFile(const std::string& folder) {
  if (unnamedRefused.load(std::memory_order_relaxed)) {
    errno = EOPNOTSUPP;
    return UniqueFd();
  }
  // Without /proc the file could be written but not given a name at the end, so it is refused now,
  // while AtomicFile::Open() can still turn to a named one.
  if (!procFdUsable()) {
    errno = ENOENT;
    return UniqueFd();
  }
  // O_EXCL must not be added: together with O_TMPFILE it forbids linking the file in later.
  return UniqueFd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
}

int LinkUnnamedFile(int fd, const std::string& path) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  // The /proc entry is a link to the open file. AT_SYMLINK_FOLLOW makes linkat name that file and
  // not the /proc link itself.
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  return errno;
}
#endif

RefuseUnnamedFilesForTests::RefuseUnnamedFilesForTests(bool refused)
    : before_(unnamedRefused.exchange(refused, std::memory_order_relaxed)) {}

RefuseUnnamedFilesForTests::~RefuseUnnamedFilesForTests() {
  unnamedRefused.store(before_, std::memory_order_relaxed);
}

Result AtomicFile::Open(std::string dest, FileMode mode, LinkPolicy links, TempFile temp) {
  // An object used again drops its unfinished temporary here, while temp_ still names it.
  Discard();
  dest_ = std::move(dest);

  struct stat link {};

  // The link is resolved before anything is created, so the temporary lands beside the real file.
  // When realpath fails, as for a link to nowhere, dest_ keeps the link's own path and the commit
  // replaces the link.
  if (links == LinkPolicy::WriteThrough && ::lstat(dest_.c_str(), &link) == 0
      && S_ISLNK(link.st_mode)) {
    if (char* resolved = ::realpath(dest_.c_str(), nullptr)) {
      dest_ = resolved;
      std::free(resolved);
    }
  }

  struct stat st {};

  // stat follows links, so under LinkPolicy::Replace a link to a regular file also counts as
  // replacing, and the mode and owner of the file it leads to are carried over.
  replacing_ = ::stat(dest_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (replacing_) {
    mode_ = st.st_mode & 07777;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
  } else {
    // The fchmod in Commit() ignores the umask, so it is taken off here: 0666 with a mask of 022
    // gives 0644.
    mode_ = mode & ~ProcessUmask() & 0777;
  }

  // A new file made without a name costs its folder one change at Commit, not two (the
  // named file's creation and its rename), and a killed run leaves nothing of it behind.
  // Where the file system refuses, or the folder is not there, the named file follows, and
  // its error is the one told.
  if (temp == TempFile::Unnamed && !replacing_) {
    fd_ = OpenUnnamedFile(DirName(dest_));
    if (fd_.Valid()) {
      unnamed_ = true;
      hasher_ = std::make_unique<ContentHasher>();
      return std::nullopt;
    }
  }

  std::string templ = TempSiblingTemplate(dest_, "");
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    return errnoError("create", dest_, errno);
  }
  fd_ = UniqueFd(fd);
  // Set only once the file exists, so Discard() does not unlink a name that was never created.
  temp_ = templ;
  hasher_ = std::make_unique<ContentHasher>();
  return std::nullopt;
}

Result AtomicFile::Commit(Durability durability, const BeforeRename& beforeRename) {
  if (!fd_.Valid()) {
    return Error{"write " + dest_ + ": file is not open"};
  }
  // Run through sudo, the program must not hand the launcher's file to root; without the
  // right to change the owner the file simply becomes this user's.
  if (replacing_) {
    (void)::fchown(fd_.Get(), uid_, gid_);
  }
  // The mode is set after the owner, because changing the owner can clear the set-id bits.
  if (::fchmod(fd_.Get(), mode_) != 0) {
    return errnoError("chmod", dest_, errno);
  }
  // The bytes are synced before the file gets the destination's name; the other way round, a crash
  // could leave that name on a file whose contents never reached the disk.
  if (durability == Durability::Synced && ::fsync(fd_.Get()) != 0) {
    return errnoError("sync", dest_, errno);
  }
  std::optional<FileStamp> stamp;
  if (beforeRename) {
    struct stat st {};

    // The size and time come from the open file after its last write. A rename changes neither, so
    // the stamp still fits the file once it is in place.
    if (::fstat(fd_.Get(), &st) != 0 || !(stamp = stampOf(st))) {
      return errnoError("stat", dest_, errno);
    }
    stamp->hash = hasher_->Digest();
  }
  if (unnamed_) {
    return commitUnnamed(beforeRename, stamp);
  }
  // Closed before the rename, because a write failure may show only at close, while the
  // destination is still the old file. Until the rename succeeds temp_ keeps the name, so the
  // destructor removes the file after any failure here.
  if (Result err = fd_.Close()) {
    return Error{"write " + dest_ + ": " + err->message};
  }
  if (beforeRename) {
    if (Result err = beforeRename(*stamp)) {
      return err;
    }
  }
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) {
    return errnoError("rename onto", dest_, errno);
  }
  // The name no longer belongs to this object; left set, it would be unlinked by the destructor.
  temp_.clear();
  return std::nullopt;
}

// The file is linked in before it is closed, so a failed close takes the new name away again.
// A destination that appeared since Open() is replaced as any other: the file gets a hidden
// name beside it and is renamed over it.
Result AtomicFile::commitUnnamed(const BeforeRename& beforeRename,
                                 const std::optional<FileStamp>& stamp) {
  // When the callback refuses, the file still has no name and goes with its descriptor.
  if (beforeRename) {
    if (Result err = beforeRename(*stamp)) {
      return err;
    }
  }
  int err = LinkUnnamedFile(fd_.Get(), dest_);
  if (err == 0) {
    unnamed_ = false;
    if (Result closed = fd_.Close()) {
      ::unlink(dest_.c_str());
      return Error{"write " + dest_ + ": " + closed->message};
    }
    return std::nullopt;
  }
  // linkat never replaces, so anything at the destination shows up as EEXIST, and only a rename
  // can take its place.
  if (err == EEXIST) {
    err = linkUnderTempName(fd_.Get(), dest_, temp_);
  }
  if (err != 0) {
    return errnoError("rename onto", dest_, err);
  }
  unnamed_ = false;
  // A failure from here on leaves temp_ set, so the hidden file is removed by Discard() and
  // whatever stands at the destination stays.
  if (Result closed = fd_.Close()) {
    return Error{"write " + dest_ + ": " + closed->message};
  }
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) {
    return errnoError("rename onto", dest_, errno);
  }
  temp_.clear();
  return std::nullopt;
}

void AtomicFile::Discard() {
  // A nameless file is gone once its descriptor closes; a named one must be unlinked too. The
  // close error is dropped because the bytes are thrown away anyway, and a second call finds
  // nothing to do.
  unnamed_ = false;
  (void)fd_.Close();
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

Result MakeDirs(const std::string& path, FileMode mode) {
  const std::string clean = CleanPath(path);

  struct stat st {};

  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return std::nullopt;
    }
    return errnoError("mkdir", clean, ENOTDIR);
  }
  const std::string parent = DirName(clean);
  // With only "a" present, "a/b/c" first asks for "a/b", which asks for "a" and finds it; then b
  // and c are made on the way back. The comparison ends the recursion when DirName() gives its
  // argument back.
  if (parent != clean) {
    if (Result err = MakeDirs(parent, mode)) {
      return err;
    }
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno, while the error should tell why mkdir
    // failed.
    const int err = errno;
    // A folder made meanwhile will do; a link that leads nowhere is no folder.
    if (err != EEXIST || ::stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return errnoError("mkdir", clean, err);
    }
  }
  return std::nullopt;
}

Result ReadFileChunks(const std::string& path,
                      const std::function<Result(std::string_view)>& chunk,
                      Links links) {
  UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0)));
  if (!fd.Valid()) {
    return errnoError("open", path, errno);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errnoError("read", path, errno);
    }
    if (n == 0) {
      return std::nullopt;
    }
    // The view points into buf, which the next read overwrites, so the callback must copy what it
    // wants to keep. An empty file ends above without a single call.
    if (Result err = chunk(std::string_view(buf, static_cast<size_t>(n)))) {
      return err;
    }
  }
}

Result RemoveTree(const std::string& path) {
  // Only the last part of `path` is kept from being followed; links among the folders leading to
  // it resolve as usual.
  return removeAt(AT_FDCWD, path, path);
}

Result RemoveFile(const std::string& path) {
  std::error_code ec;
  // remove() answers false without an error when nothing is there, so that case gets its error
  // here.
  if (!std::filesystem::remove(path, ec) && !ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) {
    return Error{ec.message()};
  }
  return std::nullopt;
}

Result FolderNames(const std::string& folder, std::vector<std::string>& names) {
  std::error_code ec;
  // increment(ec) is used because ++ would throw. An error also turns the iterator into the end,
  // so ec has to be looked at again after the loop; names read before the error stay in `names`.
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    return Error{fmt::format("read {}: {}", folder, ec.message())};
  }
  return std::nullopt;
}

bool IsFolder(const std::string& path) {
  struct stat st {};

  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result LookUp(const std::string& path) {
  struct stat st {};

  if (::lstat(path.c_str(), &st) != 0) {
    return Error{std::strerror(errno)};
  }
  return std::nullopt;
}

bool IsMissing(const std::string& path) {
  struct stat st {};

  // ENOTDIR means a non-folder stands where the path needs a folder, so nothing can be there.
  // Other errors, such as a refused permission, leave the question open and give false.
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

Result RemoveFileIfPresent(const std::string& path, bool* missing) {
  if (missing != nullptr) {
    *missing = false;
  }
  if (::unlink(path.c_str()) != 0) {
    // Only ENOENT counts as missing here; ENOTDIR, which IsMissing() accepts, is returned as an
    // error.
    if (errno != ENOENT) {
      return Error{std::strerror(errno)};
    }
    if (missing != nullptr) {
      *missing = true;
    }
  }
  return std::nullopt;
}

bool RemoveEmptyFolder(const std::string& path) {
  return ::rmdir(path.c_str()) == 0;
}

Result RenamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error{std::strerror(errno)};
  }
  return std::nullopt;
}

Result OpenAppending(const std::string& path, FileMode mode, UniqueFd& out) {
  // O_APPEND moves each write to the current end of the file, even when another descriptor has
  // made it longer meanwhile.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                     static_cast<mode_t>(mode)));
  if (!fd.Valid()) {
    return errnoError("open", path, errno);
  }
  // `out` changes only on success; a descriptor it held before is closed by the assignment.
  out = std::move(fd);
  return std::nullopt;
}

std::optional<FileMode> ModeOf(const std::string& path) {
  struct stat st {};

  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return static_cast<FileMode>(st.st_mode & 07777);
}

Result SetMode(const std::string& path, FileMode mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Error{std::strerror(errno)};
  }
  return std::nullopt;
}

Result MergeInto(const std::string& src, const std::string& dst) {
  std::vector<std::string> names;
  if (Result err = FolderNames(src, names)) {
    return err;
  }
  for (const std::string& name : names) {
    const std::string from = src + "/" + name;
    const std::string to = dst + "/" + name;
    // When both sides have a real folder "config", the contents are joined, since rename cannot
    // replace a folder that is not empty. The emptied source folder stays behind. Other pairs go
    // to rename, which fails, and so ends the merge, when just one side is a folder.
    if (IsFolder(from) && IsFolder(to)) {
      if (Result err = MergeInto(from, to)) {
        return err;
      }
      continue;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return errnoError("move into", to, errno);
    }
  }
  return std::nullopt;
}

Result MoveInto(const std::string& stage, const std::string& dest) {
  if (::rename(stage.c_str(), dest.c_str()) == 0) {
    return std::nullopt;
  }
  const int err = errno;
  // POSIX lets rename report a destination folder with entries as either EEXIST or ENOTEMPTY, so
  // both lead to the merge. Any other cause is a real failure, and nothing has been moved yet.
  if ((err != EEXIST && err != ENOTEMPTY) || !IsFolder(dest)) {
    return errnoError("move into", dest, err);
  }
  return MergeInto(stage, dest);
}

Result StagingFolder::Make(const std::string& parent, std::string_view name) {
  if (!path_.empty()) {
    (void)RemoveTree(path_);
    path_.clear();
  }
  // Parent "inst" and name "packs/base" give "inst/.base.corvane-stage-XXXXXX".
  std::string templ = TempSiblingTemplate(parent + "/" + baseName(name), "stage-");
  if (::mkdtemp(templ.data()) == nullptr) {
    return errnoError("mkdir", templ, errno);
  }
  // Set only after mkdtemp succeeds, since the destructor removes whatever tree path_ names.
  path_ = std::move(templ);
  return std::nullopt;
}

int RemoveLeftTemporaries(const std::string& folder, std::string_view onlyFor) {
  DirList dir(::opendir(folder.c_str()));
  if (!dir) {
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(dir.get())) {
    const std::string_view name = ent->d_name;
    // With onlyFor "a.jar", ".a.jar.corvane-Ab12Cd" matches, while ".a.jar.old.corvane-Ab12Cd"
    // does not, because the mark must follow the name directly. The size test comes first, since
    // substr throws when it starts past the end.
    const bool mine =
        onlyFor.empty()
        || (name.size() > onlyFor.size() + 1 && name.substr(1, onlyFor.size()) == onlyFor
            && name.substr(1 + onlyFor.size()).starts_with(kTempMark));
    // The name alone decides, so a caller must know that no other run is still using a temporary
    // in this folder.
    if (IsLeftTemporary(name) && mine) {
      names.emplace_back(name);
    }
  }
  dir.reset();
  int removed = 0;
  for (const std::string& name : names) {
    // A Result holds a value only for an error, so an empty one means the whole tree went.
    if (!RemoveTree(JoinPath({folder, name}))) {
      ++removed;
    }
  }
  return removed;
}

Result MoveAside(const std::string& path, std::string_view tag, std::string& aside) {
  const std::string clean = CleanPath(path);
  std::string name = TempSiblingTemplate(clean, tag);
  // The name is taken by an empty folder first, which the rename then replaces.
  if (::mkdtemp(name.data()) == nullptr) {
    return errnoError("mkdtemp", name, errno);
  }
  if (::rename(clean.c_str(), name.c_str()) != 0) {
    const int err = errno;
    ::rmdir(name.c_str());
    return errnoError("rename", clean, err);
  }
  aside = std::move(name);
  return std::nullopt;
}

Result CopyFileWithMode(const std::string& from, const std::string& to) {
  struct stat st {};

  // Taken before the copy reads the file, so the access time passed on is the one from before that
  // read.
  if (::lstat(from.c_str(), &st) != 0) {
    return errnoError("stat", from, errno);
  }
  AtomicFile out;
  if (Result err = out.Open(to, st.st_mode & 0777)) {
    return err;
  }
  // Links::Refuse makes the open fail if `from` is a link, so the copy does not take its bytes
  // from somewhere else than the entry looked at above.
  if (Result err = ReadFileChunks(
          from, [&](std::string_view chunk) { return out.Write(chunk); }, Links::Refuse)) {
    return err;
  }
  if (Result err = out.Commit(Durability::Synced)) {
    return err;
  }
  // The order, access time then modification time, is the one utimensat expects. They are set
  // after the commit because writing gives the file new ones, and a failure is let go since the
  // contents are already in place.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return std::nullopt;
}

bool IsLink(const std::string& path) {
  struct stat st {};

  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

int64_t ReadAt(int fd, void* out, size_t n, uint64_t offset) {
  ssize_t got = 0;
  do {
    // pread leaves the descriptor's position alone, which is what lets threads share it.
    got = ::pread(fd, out, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

UniqueFd OpenRegularFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    return fd;
  }

  struct stat st {};

  // The kind is checked on the open descriptor and not on the path, so the file checked is the
  // very file the caller will read. The early return closes it.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return UniqueFd();
  }
  return fd;
}

UniqueFd CreateNewFile(std::string& path, NewName name) {
  if (name == NewName::Template) {
    return UniqueFd(::mkostemp(path.data(), O_CLOEXEC));
  }
  // O_EXCL fails on anything already at the path, even a link to nowhere. This descriptor is for
  // writing only, whereas the template way above opens for reading as well.
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

int SetOpenFileMode(int fd, FileMode mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

// Unlike stampOf(), this does not ask for a regular file; any descriptor fstat can describe gets a
// stamp.
std::optional<FileStamp> OpenFileStamp(int fd) {
  struct stat st {};

  if (::fstat(fd, &st) != 0) {
    return std::nullopt;
  }
  return FileStamp{
      .size = static_cast<uint64_t>(st.st_size),
      .mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
  };
}

int StatPath(const std::string& path, Links links, PathInfo& out) {
  struct stat st {};

  const int got = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // `out` has not been touched yet, so after an error it still holds what the caller put there.
  if (got != 0) {
    return errno;
  }
  out.kind = S_ISREG(st.st_mode)   ? PathKind::File
             : S_ISDIR(st.st_mode) ? PathKind::Folder
             : S_ISLNK(st.st_mode) ? PathKind::Link
                                   : PathKind::Other;
  out.mode = static_cast<FileMode>(st.st_mode & 07777);
  out.size = static_cast<uint64_t>(st.st_size);
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  return 0;
}

int MakeFolder(const std::string& path, FileMode mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

bool MakeTempFolder(std::string& templ) {
  return ::mkdtemp(templ.data()) != nullptr;
}

std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, FreeDelete> real(::realpath(path.c_str(), nullptr));
  if (!real) {
    return std::nullopt;
  }
  return std::string(real.get());
}

std::optional<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs fs {};

  if (::statvfs(path.c_str(), &fs) != 0) {
    return std::nullopt;
  }
  // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize: 1000
  // blocks of 4096 bytes are 4,096,000 bytes. Widening first keeps the product in 64 bits.
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// An empty folder gives true, as nothing in it fails the test.
bool HoldsOnlyFiles(const std::string& folder) {
  DirList dir(::opendir(folder.c_str()));
  if (!dir) {
    return false;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    unsigned char type = entry->d_type;
    // Some file systems do not fill in d_type, so the entry itself is looked up. Whatever is not a
    // regular file stays DT_UNKNOWN and fails the test below.
    if (type == DT_UNKNOWN) {
      struct stat st {};

      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
      }
      type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != DT_REG) {
      return false;
    }
  }
  return true;
}

void KeepOwner(const std::string& path, const PathInfo& like) {
  (void)::chown(path.c_str(), like.uid, like.gid);
}

Result MoveOnto(const std::string& from, const std::string& to, bool* copied) {
  if (copied != nullptr) {
    *copied = false;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) {
    return std::nullopt;
  }
  // Only EXDEV, a rename between file systems, is answered with a copy; any other failure would
  // not be cured by one.
  if (errno != EXDEV) {
    return errnoError("rename onto", to, errno);
  }
  // Set before the copy starts, so it tells which way was taken and not that the copy succeeded.
  if (copied != nullptr) {
    *copied = true;
  }
  return CopyFileWithMode(from, to);
}

std::string SocketErrorText(long code) {
  std::string text = std::strerror(static_cast<int>(code));
  if (!text.empty()) {
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace corvane
