// The file-system toolkit's portable half: temporary names, and what is built on the system
// calls in fs_posix.cc and fs_win.cc.
#include "app/fs.h"

#include "app/contenthash.h"

#include <cctype>
#include <memory>
#include <utility>
#include <vector>

namespace corvane {

namespace {

#ifdef _WIN32
// Builds and recognises the names of hidden temporaries, moves ownership of descriptors and
// half-written files between objects, and reads or writes whole files in one call.
// TempSiblingTemplate puts a temporary in its destination's own folder, and IsLeftTemporary
// accepts names of that same shape when leftovers are swept, so the two must change together.
// WriteFileAtomically takes an AtomicFile through Open, Write and Commit in that order; an early
// return leaves the cleanup to its destructor.
constexpr std::string_view kSeparators = "\\/";
#else
constexpr std::string_view kSeparators = "/";
#endif

constexpr std::string_view kInUse =
    " is in use by another program (is Minecraft running? close it and run the same command "
    "again)";

}  // namespace

Error InUseError(std::string_view path) {
  return Error{std::string(path) + std::string(kInUse), Error::Kind::InUse};
}

// The fixed ending is checked as well as the kind, so the path is whatever stands before it; an
// InUse error worded elsewhere gives nothing.
std::optional<std::string> InUsePath(const Error& err) {
  if (err.kind != Error::Kind::InUse || !std::string_view(err.message).ends_with(kInUse)) {
    return std::nullopt;
  }
  return err.message.substr(0, err.message.size() - kInUse.size());
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, assigning an object to itself would close its descriptor and leave it
  // empty.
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

// For "mods/a.jar" and the tag "stage-" this gives "mods/.a.jar.corvane-stage-XXXXXX"; a path with
// no separator gives a name relative to the current folder.
std::string TempSiblingTemplate(std::string_view path, std::string_view tag) {
  const size_t slash = path.find_last_of(kSeparators);
  const std::string dir(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // A name holds at most 255 bytes; the marks around the base take fewer than 55.
  constexpr size_t kMaxBase = 200;
  if (base.size() > kMaxBase) {
    base.resize(kMaxBase);
  }
  return dir + "." + base + std::string(kTempMark) + std::string(tag)
         + std::string(kTempRandom, 'X');
}

bool IsLeftTemporary(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') {
    return false;
  }
  // The last mark counts, because the base name may contain the mark itself.
  const size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark == 0) {
    return false;
  }
  const std::string_view rest = name.substr(mark + kTempMark.size());
  if (rest.size() < kTempRandom) {
    return false;
  }
  const std::string_view tag = rest.substr(0, rest.size() - kTempRandom);
  const std::string_view random = rest.substr(rest.size() - kTempRandom);
  for (char c : random) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  if (tag.empty()) {
    return true;
  }
  // ".a.corvane-stage-Ab12Cd" splits into the tag "stage-" and the random part "Ab12Cd"; a tag
  // without the closing dash is refused.
  if (tag.back() != '-') {
    return false;
  }
  for (char c : tag) {
    if (!(c >= 'a' && c <= 'z') && c != '-') {
      return false;
    }
  }
  return true;
}

AtomicFile::AtomicFile() = default;

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dest_(std::move(other.dest_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      hasher_(std::move(other.hasher_)),
      mode_(other.mode_),
      replacing_(other.replacing_),
      uid_(other.uid_),
      gid_(other.gid_),
      unnamed_(other.unnamed_) {
  // A moved-from string may still hold its text; clearing it keeps the other object's Discard()
  // from deleting the file that now belongs here.
  other.temp_.clear();
  other.unnamed_ = false;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // The temporary held so far goes first, as its name is lost once temp_ is overwritten.
    Discard();
    dest_ = std::move(other.dest_);
    temp_ = std::move(other.temp_);
    fd_ = std::move(other.fd_);
    hasher_ = std::move(other.hasher_);
    mode_ = other.mode_;
    replacing_ = other.replacing_;
    uid_ = other.uid_;
    gid_ = other.gid_;
    unnamed_ = other.unnamed_;
    other.temp_.clear();
    other.unnamed_ = false;
  }
  return *this;
}

AtomicFile::~AtomicFile() {
  Discard();
}

Result AtomicFile::Write(std::string_view data) {
  if (!fd_.Valid()) {
    return Error{"write " + dest_ + ": file is not open"};
  }
  // Open() sets hasher_ whenever it leaves fd_ valid, so the check above covers both.
  hasher_->Update(data);
  return WriteAll(fd_.Get(), data, dest_);
}

Result WriteFileAtomically(const std::string& dest,
                           std::string_view data,
                           FileMode mode,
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

Result ReadWholeFile(const std::string& path, std::string& out, Links links) {
  // Collected apart, so that a read failing halfway leaves `out` as the caller had it.
  std::string data;
  if (Result err = ReadFileChunks(
          path,
          [&](std::string_view chunk) -> Result {
            data.append(chunk);
            return std::nullopt;
          },
          links)) {
    return err;
  }
  out = std::move(data);
  return std::nullopt;
}

StagingFolder::~StagingFolder() {
  if (!path_.empty()) {
    // No caller is left to tell; a leftover is a hidden folder beside the tree, never a
    // change to the tree itself.
    (void)RemoveTree(path_);
  }
}

}  // namespace corvane
