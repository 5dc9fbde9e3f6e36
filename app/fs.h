#pragma once
// The file-system toolkit: the file descriptor owner, files written whole or not at all,
// folders made, read, removed without following links, and staged beside their destination
// before they are moved in.

#include "app/error.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The content-hash room's; fs only hands them on.
class ContentHasher;
struct FileStamp;

// A file's permission bits, as in a POSIX mode (0644); where the system has none they are
// kept for the record and otherwise ignored.
using FileMode = uint32_t;

// The size and modification time of the regular file at `path` (the hash stays empty);
// nothing for a missing file or one of another kind. Links are not followed.
std::optional<FileStamp> StatStamp(const std::string& path);

// Owns one file descriptor. Close() reports the error, because a failed close of a written
// file is a failed write.
class UniqueFd {
 public:
  UniqueFd() = default;

  explicit UniqueFd(int fd) : fd_(fd) {}

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}

  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int Get() const { return fd_; }

  bool Valid() const { return fd_ >= 0; }

  int Release();
  [[nodiscard]] Result Close();

 private:
  int fd_ = -1;
};

// The size of the open file `fd`; nothing when the system will not say.
std::optional<uint64_t> OpenFileSize(int fd);

// A scratch file with no name in the temporary folder ($TMPDIR, else /tmp), open for reading
// and writing; it goes with its descriptor.
[[nodiscard]] Result OpenScratchFile(UniqueFd& out);

// Writes all of `data` to `fd`; `what` names the file in the error, where an empty one
// leaves the name out.
[[nodiscard]] Result WriteAll(int fd, std::string_view data, std::string_view what);

// Empties the open file `fd` and moves to its start; `what` names the file in the error.
[[nodiscard]] Result EmptyFile(int fd, std::string_view what);

// Moves the open file `fd` back to its start; `what` names the file in the error.
[[nodiscard]] Result RewindFile(int fd, std::string_view what);

// Reads an open file from where it stands through a buffer, as a stream for parsers that take
// one; a failed read ends the stream and is kept in Failure().
class FdReader : public std::streambuf {
 public:
  explicit FdReader(int fd) : fd_(fd) {}

  // The errno of a failed read, 0 when none failed.
  int Failure() const { return failure_; }

 protected:
  int_type underflow() override;

 private:
  int fd_;
  int failure_ = 0;
  std::array<char, 64 * 1024> buffer_{};
};

// A mkstemp/mkdtemp template for a hidden temporary beside `path`:
// "DIR/.NAME.corvane-TAGXXXXXX", with NAME cut short so the whole stays a valid file name.
std::string TempSiblingTemplate(std::string_view path, std::string_view tag);

// The mark between a temporary's hidden name and its random characters, and their count.
inline constexpr std::string_view kTempMark = ".corvane-";
inline constexpr size_t kTempRandom = 6;

// True for the name of a temporary made from TempSiblingTemplate (".NAME.corvane-XXXXXX",
// with an optional tag such as "stage-" before the six characters).
bool IsLeftTemporary(std::string_view name);

// Removes the temporaries a killed run left directly inside `folder` (files and staging
// folders alike), with `onlyFor` only those made beside that name; returns how many went. A
// missing folder has none.
int RemoveLeftTemporaries(const std::string& folder, std::string_view onlyFor = {});

// Renames the folder `path` to a fresh hidden name beside it (TempSiblingTemplate with `tag`),
// returned in `aside`; on failure `path` stays where it was.
[[nodiscard]] Result MoveAside(const std::string& path, std::string_view tag, std::string& aside);

// The error for `path` (or "it", when the caller names the path), which another program holds
// open so that it cannot be replaced or deleted: "PATH is in use by another program (...)",
// saying what to do, of kind InUse.
Error InUseError(std::string_view path);

// The path an InUseError names; nothing for any other error.
std::optional<std::string> InUsePath(const Error& err);

// The process's file-creation mask, read once.
FileMode ProcessUmask();

// What a destination that is a symbolic link becomes.
enum class LinkPolicy {
  Replace,       // the link is replaced by the new file
  WriteThrough,  // the file the link leads to is replaced
};

// Whether Commit() waits for the bytes to reach the disk before the rename.
enum class Durability {
  Cached,  // downloads: a crash may lose the new file, never the rename's atomicity
  Synced,  // the program's own records and the launcher's file
};

// Whether an AtomicFile's temporary file has a name of its own before Commit().
enum class TempFile {
  Named,    // a hidden file beside the destination, readable at TempPath()
  Unnamed,  // where the file system allows, a file with no name until Commit() links it in
};

// Renames `from` to `to` in one step only when nothing is at `to`: 0, or the errno (EEXIST
// when something is there). Built with CORVANE_PORTABLE_FS it always fails with ENOTSUP, and
// callers take the way they take for a destination that is there.
int RenameNoReplace(const std::string& from, const std::string& to);

// Whether this build makes files with no name at all: not where CORVANE_PORTABLE_FS leaves
// the Linux-only calls out. A file system may still refuse them.
bool UnnamedFilesBuilt();

// Opens a file with no name (O_TMPFILE) for writing in the folder `folder`, mode 0600; an
// invalid descriptor with errno set when the file system or the process cannot give one.
UniqueFd OpenUnnamedFile(const std::string& folder);

// Gives the unnamed file `fd` the name `path`, never replacing anything: 0, or the errno
// (EEXIST when something is there already).
int LinkUnnamedFile(int fd, const std::string& path);

// For tests: while it lives, OpenUnnamedFile() gives no files when `refused` (as on a file
// system without them); the setting before it comes back when it goes. One at a time.
class RefuseUnnamedFilesForTests {
 public:
  explicit RefuseUnnamedFilesForTests(bool refused = true);
  ~RefuseUnnamedFilesForTests();
  RefuseUnnamedFilesForTests(const RefuseUnnamedFilesForTests&) = delete;
  RefuseUnnamedFilesForTests& operator=(const RefuseUnnamedFilesForTests&) = delete;

 private:
  bool before_;
};

// Writes a file through a temporary file in the destination's folder that replaces the
// destination only on Commit(). Until then the destination is untouched; an uncommitted
// temporary file is removed by the destructor, which never commits.
class AtomicFile {
 public:
  AtomicFile();
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Creates the temporary file for `dest`. The file that lands keeps the mode of the file it
  // replaces, or gets `mode` less the umask when `dest` does not exist yet. With
  // TempFile::Unnamed a new destination gets a file with no name, so TempPath() stays empty;
  // a replacement, or a file system without such files, gets a named one all the same.
  [[nodiscard]] Result Open(std::string dest,
                            FileMode mode,
                            LinkPolicy links = LinkPolicy::Replace,
                            TempFile temp = TempFile::Named);

  // Appends bytes to the temporary file, hashing them on the way.
  [[nodiscard]] Result Write(std::string_view data);

  // Runs just before the rename with the file's size, time and hash; an error from it stops
  // the commit, the destination untouched.
  using BeforeRename = std::function<Result(const FileStamp& stamp)>;

  // Closes the temporary file and renames it over the destination (an unnamed one is linked
  // in under the destination's name). A replaced file's owner and group are kept where this
  // process may set them.
  [[nodiscard]] Result Commit(Durability durability = Durability::Cached,
                              const BeforeRename& beforeRename = {});

  // Removes the temporary file now; the destination stays as it was.
  void Discard();

  // Between Open() and Commit() or Discard().
  bool IsOpen() const { return fd_.Valid(); }

  const std::string& Destination() const { return dest_; }

  // The named temporary file; empty for an unnamed one.
  const std::string& TempPath() const { return temp_; }

  // Whether a regular file stood at the destination when Open() ran.
  bool Replacing() const { return replacing_; }

 private:
  std::string dest_;
  std::string temp_;
  UniqueFd fd_;
  std::unique_ptr<ContentHasher> hasher_;
  FileMode mode_ = 0;
  bool replacing_ = false;
  uint32_t uid_ = 0;  // the replaced file's owner and group
  uint32_t gid_ = 0;
  bool unnamed_ = false;  // fd_ is a file with no name yet

  Result commitUnnamed(const BeforeRename& beforeRename, const std::optional<FileStamp>& stamp);
};

// Writes `data` to `dest` through an AtomicFile.
[[nodiscard]] Result WriteFileAtomically(const std::string& dest,
                                         std::string_view data,
                                         FileMode mode,
                                         LinkPolicy links = LinkPolicy::Replace);

// Creates `path` and every missing parent with `mode` (less the umask). An existing folder is
// no failure; anything else in the way, a link to nowhere included, is.
[[nodiscard]] Result MakeDirs(const std::string& path, FileMode mode);

// Whether a read opens a file at the end of a symbolic link.
enum class Links {
  Follow,
  Refuse,  // the program's own files: a link there fails the open (ELOOP)
};

// Reads a file in chunks, handing each to `chunk`; an error from it stops the read.
[[nodiscard]] Result ReadFileChunks(const std::string& path,
                                    const std::function<Result(std::string_view)>& chunk,
                                    Links links = Links::Follow);

// Reads a whole file.
[[nodiscard]] Result ReadWholeFile(const std::string& path,
                                   std::string& out,
                                   Links links = Links::Follow);

// Copies the regular file `from` to `to` through an AtomicFile, synced, with the permission
// bits of `from` (the set-id and sticky bits left out) and its times; `from` is opened
// without following a link.
[[nodiscard]] Result CopyFileWithMode(const std::string& from, const std::string& to);

// Reads up to `n` bytes of the open file `fd` at `offset`, whatever its position, which this
// may move: the count, 0 at the end, or -1 with errno set. Threads may read one file at once.
int64_t ReadAt(int fd, void* out, size_t n, uint64_t offset);

// Opens the regular file `path` for reading; an invalid descriptor when it is missing, cannot
// be opened or is something else.
UniqueFd OpenRegularFile(const std::string& path);

// Creates the file `path` for writing, mode 0600, never over anything: with NewName::Template
// `path` ends in "XXXXXX", which is filled in until the name is new. An invalid descriptor with
// errno set on failure.
enum class NewName {
  Exact,
  Template,
};

UniqueFd CreateNewFile(std::string& path, NewName name);

// Sets the permission bits of the open file `fd` as far as the system keeps them: 0, or the
// errno.
int SetOpenFileMode(int fd, FileMode mode);

// The size and modification time of the open file `fd` (the hash stays empty).
std::optional<FileStamp> OpenFileStamp(int fd);

// What a path names, as the toolkit tells kinds apart.
enum class PathKind {
  File,
  Folder,
  Link,
  Other,
};

struct PathInfo {
  PathKind kind = PathKind::Other;
  FileMode mode = 0;  // the permission bits
  uint64_t size = 0;
  uint32_t uid = 0;  // the owner and group, where the system has them
  uint32_t gid = 0;
};

// Describes what is at `path` in `out`, a link itself with Links::Refuse, what it leads to
// with Links::Follow: 0, or the errno (ENOENT when nothing is there).
int StatPath(const std::string& path, Links links, PathInfo& out);

// Makes the one folder `path` with `mode` (less the umask): 0, or the errno (EEXIST when
// something is there, ENOENT when its parent is missing).
int MakeFolder(const std::string& path, FileMode mode);

// Makes a new folder, mode 0700, from the template `templ` ending in "XXXXXX", which then
// holds its name; false with errno set.
bool MakeTempFolder(std::string& templ);

// The absolute path `path` resolves to with every link followed; nothing, errno set, when it
// cannot be resolved.
std::optional<std::string> RealPath(const std::string& path);

// The bytes this process may still write on the file system that holds `path`; nothing when
// the system will not say.
std::optional<uint64_t> FreeSpace(const std::string& path);

// True when the folder `folder` can be read and holds nothing but regular files.
bool HoldsOnlyFiles(const std::string& folder);

// Gives `path` the owner and group of `like` where this process may; systems without owners
// keep theirs.
void KeepOwner(const std::string& path, const PathInfo& like);

// Renames `from` over `to`, replacing a file there; across file systems (one mounted inside
// a folder) the bytes are copied with CopyFileWithMode instead, `from` left in place, and
// `copied` (when given) is set. The error names `to`.
[[nodiscard]] Result MoveOnto(const std::string& from,
                              const std::string& to,
                              bool* copied = nullptr);

// Whether `path` itself is a symbolic link.
bool IsLink(const std::string& path);

// Adds the names inside the folder `folder` to `names`, "." and ".." left out.
[[nodiscard]] Result FolderNames(const std::string& folder, std::vector<std::string>& names);

// Deletes `path` with everything beneath it. A link is deleted, never followed; whatever can
// go goes; a missing path counts as deleted. Returns the first failure met.
[[nodiscard]] Result RemoveTree(const std::string& path);

// Deletes the single file, link or empty folder at `path`; a missing one is a failure. The
// error gives only the cause: the caller names the path.
[[nodiscard]] Result RemoveFile(const std::string& path);

// Whether `path` is a folder itself, not a link to one.
bool IsFolder(const std::string& path);

// Nothing when something (a link not followed) is at `path`, else the cause it cannot be
// seen. The error gives only the cause.
[[nodiscard]] Result LookUp(const std::string& path);

// Whether nothing is at `path`: it, or a folder on the way to it, does not exist. A path that
// cannot be looked at is not missing.
bool IsMissing(const std::string& path);

// Deletes the file or link at `path`; a missing one is no failure, and sets `missing` when
// given. The error gives only the cause.
[[nodiscard]] Result RemoveFileIfPresent(const std::string& path, bool* missing = nullptr);

// Deletes `path` if it is an empty folder; whether it went.
bool RemoveEmptyFolder(const std::string& path);

// Renames `from` to `to`, replacing a file there. The error gives only the cause.
[[nodiscard]] Result RenamePath(const std::string& from, const std::string& to);

// Opens `path` for writing at its end, emptied first, made with `mode` (less the umask) when
// missing. A link there is never followed: the open fails (ELOOP). The error names the path.
[[nodiscard]] Result OpenAppending(const std::string& path, FileMode mode, UniqueFd& out);

// The system's words for the error a socket call ended with (an errno on POSIX, a Winsock
// code on Windows), as curl reports it, starting in lower case: "connection refused".
std::string SocketErrorText(long code);

// The permission bits of what `path` names, links followed; nothing when they cannot be read.
std::optional<FileMode> ModeOf(const std::string& path);

// Sets the permission bits of `path`, links followed, as far as the system keeps them. The
// error gives only the cause.
[[nodiscard]] Result SetMode(const std::string& path, FileMode mode);

// Moves the entries of the folder `src` into the existing folder `dst`, folder into folder,
// replacing what has the same name. Stops at the first failure; what has not moved yet stays
// in `src`.
[[nodiscard]] Result MergeInto(const std::string& src, const std::string& dst);

// Puts the folder `stage` in place at `dest`: one rename when `dest` is missing or an empty
// folder, else its entries go in one by one (MergeInto), as an extraction over `dest` would
// leave them.
[[nodiscard]] Result MoveInto(const std::string& stage, const std::string& dest);

// Owns an empty hidden folder made for building a tree before it is moved into place.
// Whatever is still there when the owner goes is removed with it.
class StagingFolder {
 public:
  StagingFolder() = default;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  // Makes the folder inside `parent`, named after the last part of `name`, with mode 0700,
  // removing one made before. On failure nothing is made and Path() stays empty.
  [[nodiscard]] Result Make(const std::string& parent, std::string_view name);

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace corvane
