// The file-system toolkit's system calls on Windows. Paths go to the system as UTF-16 in the
// extended-length form; files are opened in binary mode, shared for deletion and not
// inherited, and held as C runtime descriptors over their handles. A rename, replace or
// delete that another program's open handle blocks (the game holding its mods, a scanner
// reading a new file) is tried again for about two seconds before it fails with a message
// that says what to do.
#include "app/contenthash.h"
#include "app/fs.h"
#include "app/winsys.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace corvane {

namespace {

// The tries of a blocked rename, replace or delete, and the pause before the second; each
// pause is three times the one before (50, 150, 450, 1350 ms: about two seconds in all).
constexpr int kInUseTries = 5;
constexpr DWORD kFirstPauseMs = 50;

// Empty unless SetInUseRetryHookForTests sets it, and an empty function there takes it away again.
// retryBlocked calls it after a blocked try, just before the pause. No lock guards it, so it has
// to be set while no other thread is renaming or deleting.
std::function<void()> inUseRetryHook;

// CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null, so unique_ptr runs this
// deleter for it too; the test keeps it away from CloseHandle. For the same reason users of
// UniqueHandle compare get() with INVALID_HANDLE_VALUE instead of testing the pointer for null.
struct HandleClose {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
    }
  }
};

using UniqueHandle = std::unique_ptr<void, HandleClose>;

// A search handle has to be ended by the system's FindClose, not by CloseHandle, hence a second
// deleter. The leading "::" below is needed because the struct's own name hides the system
// function.
struct FindClose {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE) {
      ::FindClose(h);
    }
  }
};

using FindHandle = std::unique_ptr<void, FindClose>;

// For calls that leave their error in GetLastError. The code is passed in as a value, so the
// caller has to read it before another system call can overwrite it.
Error systemError(std::string_view what, const std::string& path, DWORD code) {
  return Error{fmt::format("{} {}: {}", what, path, SystemErrorText(code))};
}

// The counterpart of systemError for C runtime calls, whose failures are errno values; the two
// number ranges must not be mixed up.
Error crtError(std::string_view what, std::string_view path, int err) {
  return Error{fmt::format("{} {}: {}", what, path, std::strerror(err))};
}

Error badPath(const std::string& path) {
  return Error{fmt::format("{}: not a valid path", path)};
}

// Both separators count, so "mods/a\b.zip" gives "b.zip". A path without a separator comes back
// whole, and one that ends in a separator gives an empty string.
std::string baseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The second code is what Windows answers when a parent folder is absent, so both mean that
// nothing is at the path.
bool missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The errno nearest to a Windows error code, for the calls whose contract gives an errno.
int errnoFor(DWORD code) {
  switch (code) {
  case 0:
    return 0;
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  // A name the system cannot accept cannot belong to an existing file, so it counts as not found.
  case ERROR_INVALID_NAME:
  case ERROR_BAD_NETPATH:
    return ENOENT;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  // All three codes that `blocked` knows become EACCES, so an errno alone no longer tells an open
  // file from a lack of permission.
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    return EACCES;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return ENOSPC;
  case ERROR_NOT_SAME_DEVICE:
    return EXDEV;
  case ERROR_DIRECTORY:
    return ENOTDIR;
  case ERROR_DIR_NOT_EMPTY:
    return ENOTEMPTY;
  case ERROR_FILENAME_EXCED_RANGE:
    return ENAMETOOLONG;
  case ERROR_TOO_MANY_OPEN_FILES:
    return EMFILE;
  default:
    return EIO;
  }
}

// Access denied is ambiguous: it can come from an open handle or from permissions. It is retried
// like the others, so a plain permission failure also takes the full two seconds; heldOpen sorts
// the two apart afterwards, for the message.
bool blocked(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION
         || code == ERROR_LOCK_VIOLATION;
}

// Runs `call`, a system call that returns FALSE and sets the last error on failure, again
// while another program's handle blocks it: 0, or the last error code.
DWORD retryBlocked(const std::function<BOOL()>& call) {
  // `call` can run up to kInUseTries times, so it must be harmless to repeat after a failure.
  DWORD pause = kFirstPauseMs;
  for (int attempt = 1;; ++attempt) {
    if (call()) {
      return 0;
    }
    // Read at once, since the hook and Sleep below may change the last error.
    const DWORD code = ::GetLastError();
    // An error that waiting cannot cure returns on the first try. The fifth blocked try returns
    // here too, without a pause after it, so there are four pauses for five tries.
    if (!blocked(code) || attempt == kInUseTries) {
      return code;
    }
    if (inUseRetryHook) {
      inUseRetryHook();
    }
    ::Sleep(pause);
    pause *= 3;
  }
}

// Whether another program holds `path` open without letting it be deleted or renamed. Access
// denied is also what a file's permissions say; asking for delete access alone tells the two
// apart.
bool heldOpen(const std::wstring& path) {
  // Sharing everything keeps this probe from causing a conflict by itself: a sharing violation
  // then means that some other handle was opened without sharing deletion.
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, and
  // FILE_FLAG_OPEN_REPARSE_POINT makes the probe look at a link itself and not at its target.
  UniqueHandle h(::CreateFileW(
      path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // A refusal because of permissions gives access denied here as well, which is not counted, so
  // the result is false. When the probe opens, its handle closes on return.
  return h.get() == INVALID_HANDLE_VALUE
         && (::GetLastError() == ERROR_SHARING_VIOLATION
             || ::GetLastError() == ERROR_LOCK_VIOLATION);
}

// The error of a rename or delete that failed with `code`: the "in use" message when another
// program holds one of `paths` open, the system's words otherwise.
Error blockedError(std::string_view what,
                   const std::string& shown,
                   DWORD code,
                   std::initializer_list<const std::wstring*> paths) {
  // A sharing or lock code proves an open handle by itself; the paths are probed just for access
  // denied, and the probing stops at the first one found held. The message names `shown` whichever
  // of the paths it was.
  bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
  for (const std::wstring* path : paths) {
    held = held || (code == ERROR_ACCESS_DENIED && heldOpen(*path));
  }
  if (held) {
    return InUseError(shown);
  }
  return systemError(what, shown, code);
}

// The cause alone, for errors whose caller names the path: "it is in use ..." when another
// program holds `path` open, the system's words otherwise.
Error inUseCause(const std::wstring& path, DWORD code) {
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION
      || (code == ERROR_ACCESS_DENIED && heldOpen(path))) {
    // "it" stands where InUseError expects the path, so the caller can put the path in front
    // without naming it twice.
    return InUseError("it");
  }
  return Error{SystemErrorText(code)};
}

// Describes the entry itself, so for a link these are the link's attributes. On failure the result
// is INVALID_FILE_ATTRIBUTES and the last error still holds the reason, which several callers read
// straight afterwards.
DWORD attributesOf(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str());
}

// INVALID_FILE_ATTRIBUTES has all its bits set and so passes this test. Callers rule it out first
// or go on to isLinkAt, which finds no entry and says no.
bool isReparse(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether the entry at `path` is a symbolic link or a junction: other reparse points (a cloud
// file's placeholder, a deduplicated file) are files and folders like any other.
bool isLinkAt(const std::wstring& path) {
  // The attributes tell just that there is a reparse point, not which kind. The kind is in
  // dwReserved0 of a directory search, and that field has a meaning only when the reparse
  // attribute is set, hence the order of the tests.
  WIN32_FIND_DATAW data{};
  FindHandle find(
      ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  return find.get() != INVALID_HANDLE_VALUE && isReparse(data.dwFileAttributes)
         && (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK
             || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

// The first test is needed because INVALID_FILE_ATTRIBUTES has the directory bit set like all
// others. A link to a folder also counts as a directory here, so callers that want a real folder
// add the isLinkAt test.
bool isDirectory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Whether `path` leads to a folder, through links.
bool leadsToFolder(const std::wstring& path) {
  // An access of 0 asks for no right to the contents, which is enough to read attributes. Without
  // FILE_FLAG_OPEN_REPARSE_POINT the open follows links, so a link whose target is gone fails to
  // open and gives false.
  UniqueHandle h(::CreateFileW(path.c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  return h.get() != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h.get(), &info)
         && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A read-only file cannot be replaced or deleted on Windows, where POSIX systems only ask the
// folder: the bit goes first. Gives back the attributes it changed, 0 when none.
DWORD clearReadOnly(const std::wstring& path) {
  // The whole old attribute set is returned so that the caller can put it back if its own step
  // fails. With read-only and archive set (0x21), 0x20 is written and 0x21 returned. A result of 0
  // also covers a missing entry and a failed change: in neither case is there anything to restore.
  const DWORD attributes = attributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return 0;
  }
  const DWORD rest = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  // When read-only was the one attribute, nothing is left, and "no attributes" is written to the
  // system as FILE_ATTRIBUTE_NORMAL.
  if (!::SetFileAttributesW(path.c_str(), rest == 0 ? FILE_ATTRIBUTE_NORMAL : rest)) {
    return 0;
  }
  return attributes;
}

// Moves `from` to `to`, replacing a file there when `replace` says so: 0, or the error code.
DWORD moveEntry(const std::wstring& from, const std::wstring& to, bool replace) {
  // Copying is not allowed by either set of flags, so a move between volumes fails with
  // ERROR_NOT_SAME_DEVICE, which MoveOnto turns into a copy. Write-through makes the call wait
  // until the move has reached the disk.
  const DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH : 0;
  // A move that may not replace must leave the entry at `to` as it is, its read-only bit included.
  const DWORD readOnly = replace ? clearReadOnly(to) : 0;
  const DWORD code = retryBlocked([&] { return ::MoveFileExW(from.c_str(), to.c_str(), flags); });
  // The old file is still at `to` after a failure, so it gets its bit back. After a success
  // nothing is restored, because the moved file brings its own attributes along.
  if (code != 0 && readOnly != 0) {
    (void)::SetFileAttributesW(to.c_str(), readOnly);
  }
  return code;
}

// Deletes the file or empty folder (a link to a folder included, never what it leads to) at
// `path` whose attributes are `attributes`: 0, or the error code.
DWORD deleteEntry(const std::wstring& path, DWORD attributes) {
  const DWORD readOnly = clearReadOnly(path);
  const DWORD code = retryBlocked([&] {
    // Windows has separate calls for folders and files. A link to a folder or a junction carries
    // the directory bit, and RemoveDirectoryW then takes away the link alone. A folder with
    // entries fails with ERROR_DIR_NOT_EMPTY, which is not retried.
    return isDirectory(attributes) ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
  });
  if (code != 0 && readOnly != 0) {
    (void)::SetFileAttributesW(path.c_str(), readOnly);
  }
  return code;
}

// Opens `path` as a descriptor in binary mode; an invalid one with the error code in `code`.
UniqueFd openFile(const std::wstring& path,
                  DWORD access,
                  DWORD disposition,
                  DWORD flags,
                  int crtFlags,
                  DWORD& code) {
  // Sharing deletion lets other handles rename or delete the file while the descriptor is open.
  // `flags` carries both file attributes and open flags, as CreateFileW takes them in one
  // argument. `code` is written just on failure, so callers judge by Valid() and not by `code`.
  HANDLE h =
      ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    code = ::GetLastError();
    return UniqueFd();
  }
  // From here on the descriptor owns the handle, and closing the descriptor closes both. That is
  // why the handle is not kept in a UniqueHandle.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags | _O_NOINHERIT);
  // The handle still belongs to this function when no descriptor could be made, so it is closed by
  // hand. The runtime reports this failure through errno and not through GetLastError, hence the
  // fixed code.
  if (fd < 0) {
    code = ERROR_TOO_MANY_OPEN_FILES;
    ::CloseHandle(h);
    return UniqueFd();
  }
  return UniqueFd(fd);
}

int64_t unixNanoseconds(FILETIME time) {
  // FILETIME counts 100 ns from 1601; this many of them lie before 1970.
  constexpr int64_t kEpochOffset = 116444736000000000;
  // The two halves are joined as unsigned so that the shift cannot run into a sign bit. One second
  // after the start of 1970 is 116444736010000000 ticks: less the offset that is 10000000, times
  // 100 gives 1000000000 ns. Times before 1970 come out negative.
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return (ticks - kEpochOffset) * 100;
}

// A fresh name for `templ`, whose last six characters are the "XXXXXX" to fill.
std::string randomName(const std::string& templ) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator for each thread, seeded on its first use, so threads need no lock. The name is
  // not guaranteed to be free: callers create or rename with a call that fails on a taken name,
  // and then ask for another.
  thread_local std::minstd_rand random(std::random_device{}());
  std::string name = templ;
  // `templ` must have at least six characters, or the subtraction wraps round. For "a-XXXXXX",
  // eight characters long, the positions 2 to 7 are filled.
  for (size_t i = name.size() - 6; i < name.size(); ++i) {
    name[i] = kChars[random() % kChars.size()];
  }
  return name;
}

// Creates a new file under a fresh name from `templ`, which `name` then holds; errors show it
// as `shown`.
Result createTempFile(const std::string& templ,
                      const std::string& shown,
                      DWORD access,
                      DWORD flags,
                      std::string& name,
                      UniqueFd& out) {
  DWORD code = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = randomName(templ);
    std::optional<std::wstring> sys = SystemPath(candidate);
    if (!sys) {
      return badPath(templ);
    }
    // CREATE_NEW checks for the name and creates the file in one step, so two programs that draw
    // the same name cannot both get it.
    out = openFile(*sys, access, CREATE_NEW, flags, 0, code);
    if (out.Valid()) {
      name = std::move(candidate);
      return std::nullopt;
    }
    // Only a taken name is worth another draw; a full disk or a missing folder would fail the same
    // way 100 times. If all the draws are taken, the message after the loop reports that code.
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  return systemError("create", shown, code);
}

// Names are added to whatever `names` already holds, in the order the system gives them. When
// reading breaks off midway, those found so far stay in `names` beside the returned error, and
// removeAt makes use of them.
Result listNames(const std::wstring& folder,
                 const std::string& shown,
                 std::vector<std::wstring>& names) {
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = folder + L"\\*";
  FindHandle find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (find.get() == INVALID_HANDLE_VALUE) {
    return systemError("read", shown, ::GetLastError());
  }
  do {
    const std::wstring_view name = data.cFileName;
    // These two stand for the folder itself and its parent; passing them on would make removeAt
    // walk into itself and upwards.
    if (name != L"." && name != L"..") {
      names.emplace_back(name);
    }
  } while (::FindNextFileW(find.get(), &data));
  // FindNextFileW returns FALSE both at the end and on an error, and the last error is what tells
  // them apart. It has to be read before `find` closes.
  if (const DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES) {
    return systemError("read", shown, code);
  }
  return std::nullopt;
}

// Deletes `path` with everything beneath it, never entering a link or junction; errors show
// it as `shown`. A missing entry counts as deleted.
Result removeAt(const std::wstring& path, const std::string& shown) {
  // Works from the leaves up and goes on after a failure, so as much as possible is removed, while
  // the first error is the one returned.
  const DWORD attributes = attributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    return missing(code) ? std::nullopt : std::optional(systemError("stat", shown, code));
  }
  Result first;
  // A link to a folder skips this block and is deleted as a single entry below. A folder with
  // another kind of reparse point, such as a cloud placeholder, is entered like a plain one.
  if (isDirectory(attributes) && !(isReparse(attributes) && isLinkAt(path))) {
    std::vector<std::wstring> names;
    // The names are read in full before the first deletion, so the search is not running over a
    // folder that is changing. If reading failed, the names already found are still removed.
    first = listNames(path, shown, names);
    for (const std::wstring& name : names) {
      Result err = removeAt(path + L"\\" + name, shown + "\\" + NarrowText(name));
      if (err && !first) {
        first = std::move(err);
      }
    }
  }
  // After a child has failed, the folder is not empty and its own deletion fails as well; that
  // error is dropped in favour of the child's, which names the real cause. An entry that vanished
  // in the meantime counts as deleted.
  if (const DWORD code = deleteEntry(path, attributes); code != 0 && !missing(code) && !first) {
    first = blockedError("remove", shown, code, {&path});
  }
  return first;
}

}  // namespace

void SetInUseRetryHookForTests(std::function<void()> hook) {
  inUseRetryHook = std::move(hook);
}

// Gives a stamp for files, and nothing for a folder, a link, a missing entry or a path that cannot
// be converted. Size and time are filled in here; the hash is added by AtomicFile::Commit, which
// has it from writing.
std::optional<FileStamp> StatStamp(const std::string& path) {
  std::optional<std::wstring> sys = SystemPath(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!sys || !::GetFileAttributesExW(sys->c_str(), GetFileExInfoStandard, &data)
      || isDirectory(data.dwFileAttributes)
      || (isReparse(data.dwFileAttributes) && isLinkAt(*sys))) {
    return std::nullopt;
  }
  // The size comes in two 32-bit halves: a high part of 1 and a low part of 0 make 4294967296
  // bytes. The widening has to come before the shift.
  return FileStamp{
      .size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
      .mtimeNs = unixNanoseconds(data.ftLastWriteTime),
  };
}

std::optional<uint64_t> OpenFileSize(int fd) {
  LARGE_INTEGER size{};
  // The handle is borrowed from the descriptor and must not be closed here. Asking for the size
  // leaves the file position where it is.
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || !::GetFileSizeEx(h, &size)) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(size.QuadPart);
}

Result UniqueFd::Close() {
  if (fd_ < 0) {
    return std::nullopt;
  }
  // The object gives up the number before _close runs, so that even after a failed close it does
  // not hold a number the runtime may have handed out again.
  int fd = Release();
  if (::_close(fd) != 0) {
    return Error{std::string("close: ") + std::strerror(errno)};
  }
  return std::nullopt;
}

// Windows has no creation mask: a file's mode is its read-only bit alone.
FileMode ProcessUmask() {
  return 0;
}

Result OpenScratchFile(UniqueFd& out) {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  // On success the length leaves out the terminating null. If the buffer is too small the call
  // returns the size it needs, which is larger than MAX_PATH, and `folder` then holds nothing
  // usable.
  if (length == 0 || length > MAX_PATH) {
    return systemError("find", "the temporary folder", ::GetLastError());
  }
  // GetTempPathW ends its result in a backslash, so the name is appended directly.
  // "corvane-XXXXXX" has 14 characters, which are cut off again below so that an error names the
  // folder alone.
  const std::string templ = NarrowText(std::wstring_view(folder, length)) + "corvane-XXXXXX";
  std::string name;
  // Deleted when its last handle closes, which is the nearest Windows has to a file with no
  // name.
  return createTempFile(templ, "a temporary file in " + templ.substr(0, templ.size() - 14),
                        GENERIC_READ | GENERIC_WRITE | DELETE,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, name, out);
}

Result WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    // _write returns an int, so a single request has to stay below 2 GiB. A body of 2.5 GiB goes
    // out as 1, 1 and 0.5 GiB when each write is taken in full.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
    const int n = ::_write(fd, data.data(), chunk);
    if (n < 0) {
      if (what.empty()) {
        return Error{fmt::format("write: {}", std::strerror(errno))};
      }
      return crtError("write", what, errno);
    }
    // A write may take less than it was given; the rest goes out in the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

Result WriteAllAt(int fd, std::string_view data, uint64_t offset, std::string_view what) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    return crtError("write", what, EBADF);
  }
  while (!data.empty()) {
    // A write with its own offset: the file's position is not shared state between threads.
    OVERLAPPED at{};
    // The system takes the offset in two halves. An offset of 5 GiB, 5368709120, becomes a high
    // part of 1 and a low part of 1073741824.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD wrote = 0;
    const auto want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), want, &wrote, &at)) {
      return systemError("write", std::string(what), ::GetLastError());
    }
    // Data and offset have to advance by the same amount, or a short write would leave a gap or
    // overwrite what was just written.
    data.remove_prefix(wrote);
    offset += wrote;
  }
  return std::nullopt;
}

Result EmptyFile(int fd, std::string_view what) {
  // Cutting the file leaves the position where it was. Without the seek, the next write would
  // start there and the bytes before it would read as zeros.
  if (::_chsize_s(fd, 0) != 0 || ::_lseeki64(fd, 0, SEEK_SET) != 0) {
    return crtError("truncate", what, errno);
  }
  return std::nullopt;
}

Result RewindFile(int fd, std::string_view what) {
  if (::_lseeki64(fd, 0, SEEK_SET) != 0) {
    return crtError("seek", what, errno);
  }
  return std::nullopt;
}

FdReader::int_type FdReader::underflow() {
  // Characters are still waiting in the buffer: the current one is returned without being
  // consumed, and the file is not read.
  if (gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  const int n = ::_read(fd_, buffer_.data(), static_cast<unsigned>(buffer_.size()));
  // The stream sees the same end of file for a failed read as for a real end, so the errno kept in
  // failure_ is the one way to tell them apart.
  if (n < 0) {
    failure_ = errno;
  }
  if (n <= 0) {
    return traits_type::eof();
  }
  // Each refill overwrites the buffer from its start, so characters from before it cannot be put
  // back.
  setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
  return traits_type::to_int_type(*gptr());
}

// Windows has no files without a name: the named temporary file beside the destination is
// always the way.
UniqueFd OpenUnnamedFile(const std::string&) {
  errno = ENOSYS;
  return UniqueFd();
}

int LinkUnnamedFile(int, const std::string&) {
  return ENOSYS;
}

// MoveFileExW without MOVEFILE_REPLACE_EXISTING never replaces: the one-step rename is there.
int RenameNoReplace(const std::string& from, const std::string& to) {
  std::optional<std::wstring> fromSys = SystemPath(from);
  std::optional<std::wstring> toSys = SystemPath(to);
  if (!fromSys || !toSys) {
    return EINVAL;
  }
  // The result is an errno value and errno itself is not set. moveEntry has already retried a
  // blocked move, so EACCES comes back after the whole wait.
  switch (const DWORD code = moveEntry(*fromSys, *toSys, false)) {
  case 0:
    return 0;
  case ERROR_ALREADY_EXISTS:
  case ERROR_FILE_EXISTS:
    return EEXIST;
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
    return ENOENT;
  default:
    return blocked(code) ? EACCES : EIO;
  }
}

bool UnnamedFilesBuilt() {
  return false;
}

// Unnamed files are not available here, so there is nothing to refuse: the argument is ignored and
// the destructor has nothing to put back.
RefuseUnnamedFilesForTests::RefuseUnnamedFilesForTests(bool) : before_(true) {}

RefuseUnnamedFilesForTests::~RefuseUnnamedFilesForTests() = default;

// Prepares a temporary file next to the destination; what is written goes there, and the
// destination stays as it is until Commit renames over it. Being in the same folder is what makes
// that a rename within one volume.
Result AtomicFile::Open(std::string dest, FileMode mode, LinkPolicy links, TempFile) {
  // The object may still hold an unfinished file from an earlier Open. It has to go before dest_
  // and temp_ are overwritten, or its name would be lost and the file left behind.
  Discard();
  dest_ = std::move(dest);
  std::optional<std::wstring> sys = SystemPath(dest_);
  if (!sys) {
    return badPath(dest_);
  }
  DWORD attributes = attributesOf(*sys);
  // Under any other policy a link at the destination is itself replaced by the finished file.
  if (links == LinkPolicy::WriteThrough && attributes != INVALID_FILE_ATTRIBUTES
      && isReparse(attributes)) {
    // This open follows the link, so the final path of the handle is the target's, through however
    // many links.
    UniqueHandle h(::CreateFileW(sys->c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    std::vector<wchar_t> target(32768);
    const DWORD length =
        h.get() == INVALID_HANDLE_VALUE
            ? 0
            : ::GetFinalPathNameByHandleW(h.get(), target.data(), static_cast<DWORD>(target.size()),
                                          FILE_NAME_NORMALIZED);
    // The length is 0 when the link leads nowhere or the query fails, and at least the buffer's
    // size when the path does not fit. In those cases dest_ keeps naming the link.
    if (length > 0 && length < target.size()) {
      dest_ = NarrowText(std::wstring_view(target.data(), length));
      // Read again, because what follows must judge the target and not the link.
      attributes = attributesOf(std::wstring(target.data(), length));
    }
  }
  replacing_ = attributes != INVALID_FILE_ATTRIBUTES && !isDirectory(attributes);
  // A file that is replaced keeps its own read-only state and `mode` is ignored; `mode` counts
  // just for a new file. The mask leaves the permission bits, so 0100644 becomes 0644.
  if (replacing_) {
    mode_ = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  } else {
    mode_ = mode & 0777;
  }
  // Read access too: a body written in parts is read back to be hashed in order.
  if (Result err =
          createTempFile(TempSiblingTemplate(dest_, ""), dest_, GENERIC_READ | GENERIC_WRITE,
                         FILE_ATTRIBUTE_NORMAL, temp_, fd_)) {
    return err;
  }
  // A fresh hasher for each body, as the same object can be opened again.
  hasher_ = std::make_unique<ContentHasher>();
  return std::nullopt;
}

// The steps run in a fixed order: flush, close, stamp, callback, read-only bit, rename. The
// destination is untouched until the last one. A failure on the way leaves temp_ set, so Discard
// still knows which file to delete.
Result AtomicFile::Commit(Durability durability, const BeforeRename& beforeRename) {
  if (!fd_.Valid()) {
    return Error{"write " + dest_ + ": file is not open"};
  }
  // Flushing needs the open descriptor, so it comes before the close. Done before the rename, it
  // keeps the destination from being replaced by a file whose contents are not yet on the disk.
  if (durability == Durability::Synced && ::_commit(fd_.Get()) != 0) {
    return crtError("sync", dest_, errno);
  }
  // Closing can report a write that failed late, so its result is checked before anything is
  // renamed.
  if (Result err = fd_.Close()) {
    return Error{"write " + dest_ + ": " + err->message};
  }
  std::optional<std::wstring> from = SystemPath(temp_);
  std::optional<std::wstring> to = SystemPath(dest_);
  if (!from || !to) {
    return badPath(dest_);
  }
  // The file system sets the last write time when the written file is closed, so the stamp
  // is taken after.
  if (beforeRename) {
    std::optional<FileStamp> stamp = StatStamp(temp_);
    if (!stamp) {
      return systemError("stat", dest_, ::GetLastError());
    }
    stamp->hash = hasher_->Digest();
    // The callback gets the size, time and hash of the finished file. An error from it cancels the
    // rename and is passed on as it is.
    if (Result err = beforeRename(*stamp)) {
      return err;
    }
  }
  // A rename carries the attributes along, so the bit is set on the temporary file and the
  // destination appears with it already in place. 0444 & 0222 is 0, which means read-only; 0644 &
  // 0222 is 0200, which leaves the file writable.
  if ((mode_ & 0222) == 0 && !::SetFileAttributesW(from->c_str(), FILE_ATTRIBUTE_READONLY)) {
    return systemError("chmod", dest_, ::GetLastError());
  }
  if (const DWORD code = moveEntry(*from, *to, true); code != 0) {
    // Both ends are probed: the old destination may be open in another program, and so may the new
    // temporary file.
    return blockedError("rename onto", dest_, code, {&*to, &*from});
  }
  // The temporary name no longer exists, so Discard must find nothing to delete.
  temp_.clear();
  return std::nullopt;
}

Result AtomicFile::commitUnnamed(const BeforeRename&, const std::optional<FileStamp>&) {
  return Error{"write " + dest_ + ": files without a name are not available on Windows"};
}

void AtomicFile::Discard() {
  unnamed_ = false;
  (void)fd_.Close();
  // The descriptor is closed first because Windows keeps a deleted file's name until its last
  // handle closes. deleteEntry also copes with the read-only bit that a failed Commit may have
  // set. Errors are ignored: there is nobody to report them to.
  if (!temp_.empty()) {
    if (std::optional<std::wstring> sys = SystemPath(temp_)) {
      (void)deleteEntry(*sys, attributesOf(*sys));
    }
    temp_.clear();
  }
}

namespace {

// A path in the extended-length form as the program names paths to the user: "\\?\C:\a" as
// "C:\a", "\\?\UNC\server\share" as "\\server\share".
std::string plainPath(const std::wstring& path) {
  // This form starts with the shorter prefix as well, so it has to be tested first; otherwise
  // "UNC\server\share" would come out. The 8 characters of the prefix give way to two backslashes.
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    return NarrowText(L"\\\\" + path.substr(8));
  }
  if (path.starts_with(L"\\\\?\\")) {
    return NarrowText(std::wstring_view(path).substr(4));
  }
  return NarrowText(path);
}

}  // namespace

Result MakeDirs(const std::string& path, FileMode) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    return badPath(path);
  }
  // The common case ends here. A link that leads to a folder is good enough.
  if (leadsToFolder(*sys)) {
    return std::nullopt;
  }
  // The parts after the root ("\\?\C:\" or "\\?\UNC\server\share\") are made one by one.
  size_t root = 4;
  // The drive, or the server and share, cannot be created as folders, so the loop starts behind
  // them. In "\\?\UNC\server\share\mods" the separators after server and share are at 14 and 20,
  // so root is 21. In "\\?\C:\mods" the colon is at 5 and root is 7.
  if (sys->compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    const size_t server = sys->find(L'\\', 8);
    const size_t share = server == std::wstring::npos ? server : sys->find(L'\\', server + 1);
    root = share == std::wstring::npos ? sys->size() : share + 1;
  } else if (sys->size() >= 7 && (*sys)[5] == L':') {
    root = 7;
  }
  // With "\\?\C:\a\b" the first round ends at 8 and makes "\\?\C:\a". The increment steps over the
  // separator, and the next round runs to the end at 10 and makes the whole path. Parents that
  // already exist fail with ERROR_ALREADY_EXISTS and are passed over.
  for (size_t end = root; end < sys->size(); ++end) {
    end = std::min(sys->find(L'\\', end), sys->size());
    const std::wstring part = sys->substr(0, end);
    if (!::CreateDirectoryW(part.c_str(), nullptr)) {
      const DWORD code = ::GetLastError();
      // A folder made meanwhile will do; a link that leads nowhere is no folder.
      if (code != ERROR_ALREADY_EXISTS || !leadsToFolder(part)) {
        // The last part is shown as the caller wrote it, a parent in its plain form. When
        // something that is not a folder is in the way, "already exists" would mislead, so the
        // error says that it is not a directory.
        return systemError("mkdir", end == sys->size() ? path : plainPath(part),
                           code == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : code);
      }
    }
  }
  return std::nullopt;
}

Result ReadFileChunks(const std::string& path,
                      const std::function<Result(std::string_view)>& chunk,
                      Links links) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    return badPath(path);
  }
  // The link is refused with ELOOP, the errno POSIX systems give for an open that must not follow
  // links.
  if (links == Links::Refuse && isLinkAt(*sys)) {
    return crtError("open", path, ELOOP);
  }
  DWORD code = 0;
  UniqueFd fd =
      openFile(*sys, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, _O_RDONLY, code);
  if (!fd.Valid()) {
    return systemError("open", path, code);
  }
  // The buffer is reused for each read, so the view given to `chunk` holds good just for that
  // call; whoever needs the bytes later has to copy them. An empty file ends without a call to
  // `chunk`.
  std::vector<char> buf(65536);
  for (;;) {
    const int n = ::_read(fd.Get(), buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      return crtError("read", path, errno);
    }
    if (n == 0) {
      return std::nullopt;
    }
    // An error from the callback stops the reading and is returned unchanged.
    if (Result err = chunk(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return err;
    }
  }
}

Result FolderNames(const std::string& folder, std::vector<std::string>& names) {
  std::optional<std::wstring> sys = SystemPath(folder);
  if (!sys) {
    return badPath(folder);
  }
  std::vector<std::wstring> wide;
  if (Result err = listNames(*sys, folder, wide)) {
    return err;
  }
  for (const std::wstring& name : wide) {
    names.push_back(NarrowText(name));
  }
  return std::nullopt;
}

Result RemoveTree(const std::string& path) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    return badPath(path);
  }
  return removeAt(*sys, path);
}

// The errors give the cause without the path, which the caller adds. A missing file is an error
// here, while RemoveFileIfPresent takes it as success.
Result RemoveFile(const std::string& path) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    return Error{"not a valid path"};
  }
  const DWORD attributes = attributesOf(*sys);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Error{SystemErrorText(::GetLastError())};
  }
  if (const DWORD code = deleteEntry(*sys, attributes); code != 0) {
    return inUseCause(*sys, code);
  }
  return std::nullopt;
}

// A link to a folder is not a folder for this test, so callers do not walk through it;
// leadsToFolder is the test that follows links.
bool IsFolder(const std::string& path) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    return false;
  }
  const DWORD attributes = attributesOf(*sys);
  return isDirectory(attributes) && !(isReparse(attributes) && isLinkAt(*sys));
}

// Success means that an entry exists, whatever its kind. The link itself is looked at, so one
// whose target is gone is still found.
Result LookUp(const std::string& path) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    return Error{"not a valid path"};
  }
  if (attributesOf(*sys) == INVALID_FILE_ATTRIBUTES) {
    return Error{SystemErrorText(::GetLastError())};
  }
  return std::nullopt;
}

// True just when the system says that nothing is there. A path that cannot be converted or may not
// be looked at gives false, since that proves nothing about the entry.
bool IsMissing(const std::string& path) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys || attributesOf(*sys) != INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  const DWORD err = ::GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

Result RemoveFileIfPresent(const std::string& path, bool* wasMissing) {
  if (wasMissing != nullptr) {
    *wasMissing = false;
  }
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    return Error{"not a valid path"};
  }
  const DWORD attributes = attributesOf(*sys);
  // A code of 0 means that the entry was found. From here on the one variable carries the outcome
  // of the lookup or, after it, of the deletion.
  DWORD code = attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : 0;
  if (code == 0) {
    // A real folder is refused even when it is empty. A link to a folder passes, and the link
    // alone is deleted.
    if (isDirectory(attributes) && !(isReparse(attributes) && isLinkAt(*sys))) {
      return Error{std::strerror(EISDIR)};
    }
    code = deleteEntry(*sys, attributes);
  }
  // A file that another program deletes between the lookup and the deletion counts as missing too,
  // so wasMissing becomes true. After an error wasMissing stays false.
  if (code != 0 && !missing(code)) {
    return attributes == INVALID_FILE_ATTRIBUTES ? Error{SystemErrorText(code)}
                                                 : inUseCause(*sys, code);
  }
  if (wasMissing != nullptr) {
    *wasMissing = code != 0;
  }
  return std::nullopt;
}

bool RemoveEmptyFolder(const std::string& path) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    return false;
  }
  const DWORD attributes = attributesOf(*sys);
  // RemoveDirectoryW refuses a folder that has entries, so there is no separate check for
  // emptiness that a new file could slip past. A link to a folder is left alone.
  return isDirectory(attributes) && !(isReparse(attributes) && isLinkAt(*sys))
         && deleteEntry(*sys, attributes) == 0;
}

Result RenamePath(const std::string& from, const std::string& to) {
  std::optional<std::wstring> fromSys = SystemPath(from);
  std::optional<std::wstring> toSys = SystemPath(to);
  if (!fromSys || !toSys) {
    return Error{"not a valid path"};
  }
  if (const DWORD code = moveEntry(*fromSys, *toSys, true); code != 0) {
    // inUseCause probes one path, so the source is tried first and the destination is the
    // fallback. This matters for access denied; a sharing code is reported as in use whichever
    // path is passed.
    return inUseCause(heldOpen(*fromSys) ? *fromSys : *toSys, code);
  }
  return std::nullopt;
}

// The file is made writable whatever `mode` says: a read-only one could not be emptied by the
// next open. Opened as a reparse point, a link planted after the check is replaced, never
// written through.
Result OpenAppending(const std::string& path, FileMode, UniqueFd& out) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    return badPath(path);
  }
  if (isLinkAt(*sys)) {
    return crtError("open", path, ELOOP);
  }
  DWORD code = 0;
  // CREATE_ALWAYS empties a file that is already there. FILE_APPEND_DATA without the general write
  // right makes the system put each write at the end of the file, wherever the descriptor's
  // position is.
  UniqueFd fd =
      openFile(*sys, FILE_APPEND_DATA, CREATE_ALWAYS,
               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, _O_WRONLY | _O_APPEND, code);
  if (!fd.Valid()) {
    return systemError("open", path, code);
  }
  out = std::move(fd);
  return std::nullopt;
}

// A folder's mode follows the zip format's reading of the attribute: 0777, or 0555 read-only.
std::optional<FileMode> ModeOf(const std::string& path) {
  std::optional<std::wstring> sys = SystemPath(path);
  // The path itself is looked at, so a link gives the mode of the link. A path that cannot be
  // converted is treated like a missing entry.
  const DWORD attributes = sys ? attributesOf(*sys) : INVALID_FILE_ATTRIBUTES;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return std::nullopt;
  }
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (isDirectory(attributes)) {
    return readOnly ? 0555 : 0777;
  }
  return readOnly ? 0444 : 0666;
}

// Only a file's read-only bit is kept: Windows reads the attribute on a folder as a mark for
// its view, not as a rule.
Result SetMode(const std::string& path, FileMode mode) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    return Error{"not a valid path"};
  }
  const DWORD attributes = attributesOf(*sys);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Error{SystemErrorText(::GetLastError())};
  }
  if (isDirectory(attributes)) {
    return std::nullopt;
  }
  // With archive set (0x20), mode 0444 gives 0x21, and mode 0644 turns 0x21 back into 0x20. If
  // read-only was alone (0x1) nothing is left, and FILE_ATTRIBUTE_NORMAL stands for that.
  DWORD wanted = (mode & 0222) == 0 ? attributes | FILE_ATTRIBUTE_READONLY
                                    : attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (wanted == 0) {
    wanted = FILE_ATTRIBUTE_NORMAL;
  }
  if (wanted != attributes && !::SetFileAttributesW(sys->c_str(), wanted)) {
    return Error{SystemErrorText(::GetLastError())};
  }
  return std::nullopt;
}

Result MergeInto(const std::string& src, const std::string& dst) {
  // All names are read before the first move, so the moves cannot disturb the listing. The first
  // failure ends the merge, and what has been moved by then stays in `dst`.
  std::vector<std::string> names;
  if (Result err = FolderNames(src, names)) {
    return err;
  }
  for (const std::string& name : names) {
    const std::string from = src + "\\" + name;
    const std::string to = dst + "\\" + name;
    // Two real folders of the same name are merged in turn, and the emptied source folder stays
    // behind. Anything else is moved as one entry and replaces a file of that name; a link to a
    // folder is moved as a link.
    if (IsFolder(from) && IsFolder(to)) {
      if (Result err = MergeInto(from, to)) {
        return err;
      }
      continue;
    }
    std::optional<std::wstring> fromSys = SystemPath(from);
    std::optional<std::wstring> toSys = SystemPath(to);
    if (!fromSys || !toSys) {
      return badPath(to);
    }
    if (const DWORD code = moveEntry(*fromSys, *toSys, true); code != 0) {
      return blockedError("move into", to, code, {&*toSys, &*fromSys});
    }
  }
  return std::nullopt;
}

Result MoveInto(const std::string& stage, const std::string& dest) {
  std::optional<std::wstring> from = SystemPath(stage);
  std::optional<std::wstring> to = SystemPath(dest);
  if (!from || !to) {
    return badPath(dest);
  }
  // When nothing is at `dest`, this one rename moves the whole stage at once, with no half-filled
  // folder to be seen in between. It must not replace, so that an existing folder shows up as an
  // error and is merged below.
  const DWORD code = moveEntry(*from, *to, false);
  if (code == 0) {
    return std::nullopt;
  }
  // An existing folder, empty or not, takes the entries one by one.
  if ((code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS && code != ERROR_ACCESS_DENIED)
      || !IsFolder(dest)) {
    return blockedError("move into", dest, code, {&*to, &*from});
  }
  return MergeInto(stage, dest);
}

Result StagingFolder::Make(const std::string& parent, std::string_view name) {
  // The object keeps track of one folder, so an earlier one is removed before its name is
  // overwritten.
  if (!path_.empty()) {
    (void)RemoveTree(path_);
    path_.clear();
  }
  // baseName drops any folders in `name`, so the staging folder is made directly in `parent`.
  const std::string templ = TempSiblingTemplate(parent + "\\" + baseName(name), "stage-");
  DWORD code = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = randomName(templ);
    std::optional<std::wstring> sys = SystemPath(candidate);
    if (!sys) {
      return badPath(templ);
    }
    // Creating fails if the name is taken, so success means that this call made the folder. path_
    // is set just then and stays empty after an error.
    if (::CreateDirectoryW(sys->c_str(), nullptr)) {
      path_ = std::move(candidate);
      return std::nullopt;
    }
    code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  return systemError("mkdir", templ, code);
}

int RemoveLeftTemporaries(const std::string& folder, std::string_view onlyFor) {
  std::vector<std::string> names;
  // A folder that cannot be read counts as having no leftovers.
  if (FolderNames(folder, names)) {
    return 0;
  }
  int removed = 0;
  for (const std::string& name : names) {
    // With a filter, a name must be one leading character, then `onlyFor`, then kTempMark. For
    // "a.zip" that means more than 6 characters, "a.zip" at 1 to 5 and the mark from 6 on. The
    // length test comes first and keeps both substr calls in range.
    const bool mine =
        onlyFor.empty()
        || (name.size() > onlyFor.size() + 1 && name.substr(1, onlyFor.size()) == onlyFor
            && std::string_view(name).substr(1 + onlyFor.size()).starts_with(kTempMark));
    // RemoveTree runs last and just for names that pass both tests. It returns no error on
    // success, hence the negation; a leftover that cannot be removed is passed over and not
    // counted.
    if (IsLeftTemporary(name) && mine && !RemoveTree(folder + "\\" + name)) {
      ++removed;
    }
  }
  return removed;
}

Result MoveAside(const std::string& path, std::string_view tag, std::string& aside) {
  std::optional<std::wstring> from = SystemPath(path);
  if (!from) {
    return badPath(path);
  }
  const std::string templ = TempSiblingTemplate(path, tag);
  DWORD code = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = randomName(templ);
    std::optional<std::wstring> to = SystemPath(name);
    if (!to) {
      return badPath(name);
    }
    // Without flags the move fails on a taken name instead of replacing it, and another name is
    // drawn. `aside` is written just after a success.
    code = retryBlocked([&] { return ::MoveFileExW(from->c_str(), to->c_str(), 0); });
    if (code == 0) {
      aside = std::move(name);
      return std::nullopt;
    }
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
      break;
    }
  }
  // The new name does not exist yet, so the old path is the one another program can hold open.
  return blockedError("rename", path, code, {&*from});
}

Result CopyFileWithMode(const std::string& from, const std::string& to) {
  std::optional<std::wstring> fromSys = SystemPath(from);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!fromSys) {
    return badPath(from);
  }
  // Read before the copy is made, because the times are needed at the end and reading the source
  // may change its access time.
  if (!::GetFileAttributesExW(fromSys->c_str(), GetFileExInfoStandard, &data)) {
    return systemError("stat", from, ::GetLastError());
  }
  AtomicFile out;
  // The mode matters for a new file; if `to` exists, Open keeps that file's own read-only state.
  if (Result err = out.Open(to, (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666)) {
    return err;
  }
  if (Result err = ReadFileChunks(
          from, [&](std::string_view chunk) { return out.Write(chunk); }, Links::Refuse)) {
    return err;
  }
  if (Result err = out.Commit(Durability::Synced)) {
    return err;
  }
  // Destination() is asked instead of `to`, since Open can settle on another path. The times are
  // set after Commit, because writing and closing the copy would give it a fresh write time.
  if (std::optional<std::wstring> toSys = SystemPath(out.Destination())) {
    UniqueHandle h(::CreateFileW(toSys->c_str(), FILE_WRITE_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // Failing to set the times is not an error: the contents are already in place. The creation
    // time is left alone.
    if (h.get() != INVALID_HANDLE_VALUE) {
      (void)::SetFileTime(h.get(), nullptr, &data.ftLastAccessTime, &data.ftLastWriteTime);
    }
  }
  return std::nullopt;
}

bool IsLink(const std::string& path) {
  std::optional<std::wstring> sys = SystemPath(path);
  // The attribute test spares most paths the directory search. A missing entry passes it, as its
  // attributes have all bits set, but isLinkAt then finds nothing.
  return sys && isReparse(attributesOf(*sys)) && isLinkAt(*sys);
}

// Returns the bytes read, 0 at the end of the file, or -1 with errno set. One call reads at most 1
// GiB and may give less than was asked for, so a caller that needs all of `n` has to loop.
int64_t ReadAt(int fd, void* out, size_t n, uint64_t offset) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // A read with its own offset: the file's position is not shared state between threads.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(h, out, want, &got, &at)) {
    const DWORD code = ::GetLastError();
    // With an explicit offset, a read that starts at or past the end fails with this code instead
    // of reading 0 bytes. It is turned into the usual 0.
    if (code == ERROR_HANDLE_EOF) {
      return 0;
    }
    errno = errnoFor(code);
    return -1;
  }
  return got;
}

UniqueFd OpenRegularFile(const std::string& path) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    errno = ENOENT;
    return UniqueFd();
  }
  DWORD code = 0;
  UniqueFd fd = openFile(*sys, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_RDONLY, code);
  if (!fd.Valid()) {
    errno = errnoFor(code);
    return fd;
  }
  // The check is made on the open handle, so it speaks of what was really opened even if the path
  // has since come to mean something else.
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd.Get()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)
      || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    errno = EISDIR;
    return UniqueFd();
  }
  return fd;
}

UniqueFd CreateNewFile(std::string& path, NewName name) {
  UniqueFd fd;
  if (name == NewName::Template) {
    std::string made;
    if (createTempFile(path, path, GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL, made, fd)) {
      errno = EEXIST;
      return UniqueFd();
    }
    // The caller's template becomes the name that was made; after a failure it is unchanged.
    path = std::move(made);
    return fd;
  }
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    errno = ENOENT;
    return fd;
  }
  DWORD code = 0;
  // CREATE_NEW fails with EEXIST when the name is taken, so an existing file is not opened or
  // emptied.
  fd = openFile(*sys, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0, code);
  if (!fd.Valid()) {
    errno = errnoFor(code);
  }
  return fd;
}

// Only the read-only bit is kept, as SetMode keeps it.
int SetOpenFileMode(int fd, FileMode mode) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  FILE_BASIC_INFO info{};
  // The whole record is read first because it is written back whole: the times go back as they
  // were and the attributes alone differ.
  if (h == INVALID_HANDLE_VALUE
      || !::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) {
    return EBADF;
  }
  const DWORD before = info.FileAttributes;
  info.FileAttributes = (mode & 0222) == 0 ? before | FILE_ATTRIBUTE_READONLY
                                           : before & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  // In this record a 0 would mean "leave the attributes as they are", so clearing a lone read-only
  // bit has to be written as FILE_ATTRIBUTE_NORMAL.
  if (info.FileAttributes == 0) {
    info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  }
  if (info.FileAttributes != before
      && !::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info)) {
    return errnoFor(::GetLastError());
  }
  return 0;
}

// Uses the same units as StatStamp, so the two can be compared to see whether a path still leads
// to the open file's state. The hash is not filled in.
std::optional<FileStamp> OpenFileStamp(int fd) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info{};
  if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info)) {
    return std::nullopt;
  }
  return FileStamp{
      .size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
      .mtimeNs = unixNanoseconds(info.ftLastWriteTime),
  };
}

int StatPath(const std::string& path, Links links, PathInfo& out) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    return ENOENT;
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(sys->c_str(), GetFileExInfoStandard, &data)) {
    return errnoFor(::GetLastError());
  }
  DWORD attributes = data.dwFileAttributes;
  uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // Returns an errno value and leaves errno alone. Other reparse points skip this block and are
  // described by their own attributes.
  if (isReparse(attributes) && isLinkAt(*sys)) {
    if (links == Links::Refuse) {
      out = PathInfo{.kind = PathKind::Link, .mode = 0777};
      return 0;
    }
    // What the link leads to, read through a handle that follows it.
    UniqueHandle h(::CreateFileW(sys->c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (h.get() == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h.get(), &info)) {
      return errnoFor(::GetLastError());
    }
    // These replace the link's own values, so the code below describes the target in the same way
    // as an entry reached directly.
    attributes = info.dwFileAttributes;
    size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (isDirectory(attributes)) {
    out = PathInfo{.kind = PathKind::Folder, .mode = readOnly ? 0555u : 0777u};
  } else {
    out = PathInfo{.kind = PathKind::File, .mode = readOnly ? 0444u : 0666u, .size = size};
  }
  return 0;
}

// A folder's mode is not kept: Windows reads the attribute on a folder as a mark for its view.
int MakeFolder(const std::string& path, FileMode) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    return ENOENT;
  }
  // The parent has to exist, and a folder that is already there gives EEXIST; MakeDirs is the one
  // that accepts both.
  return ::CreateDirectoryW(sys->c_str(), nullptr) ? 0 : errnoFor(::GetLastError());
}

bool MakeTempFolder(std::string& templ) {
  DWORD code = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = randomName(templ);
    std::optional<std::wstring> sys = SystemPath(candidate);
    if (!sys) {
      errno = ENOENT;
      return false;
    }
    if (::CreateDirectoryW(sys->c_str(), nullptr)) {
      // The template is overwritten with the real name just on success.
      templ = std::move(candidate);
      return true;
    }
    code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
      break;
    }
  }
  errno = errnoFor(code);
  return false;
}

std::optional<std::string> RealPath(const std::string& path) {
  std::optional<std::wstring> sys = SystemPath(path);
  if (!sys) {
    errno = ENOENT;
    return std::nullopt;
  }
  UniqueHandle h(::CreateFileW(sys->c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    errno = errnoFor(::GetLastError());
    return std::nullopt;
  }
  std::wstring real(MAX_PATH, L'\0');
  // A result that fits is the length without the null; one that does not is the size needed with
  // it. For a path of 300 characters the first call returns 301, the buffer grows to 301, and the
  // second returns 300, which is less than the size and ends the loop.
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(h.get(), real.data(), static_cast<DWORD>(real.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      errno = errnoFor(::GetLastError());
      return std::nullopt;
    }
    if (length < real.size()) {
      real.resize(length);
      break;
    }
    real.resize(length);
  }
  // The program's own paths are plain drive or UNC paths.
  return plainPath(real);
}

std::optional<uint64_t> FreeSpace(const std::string& path) {
  std::optional<std::wstring> sys = SystemPath(path);
  ULARGE_INTEGER free{};
  // The first figure is what this user may still fill, which a quota can make smaller than the
  // free space on the volume.
  if (!sys || !::GetDiskFreeSpaceExW(sys->c_str(), &free, nullptr, nullptr)) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(free.QuadPart);
}

bool HoldsOnlyFiles(const std::string& folder) {
  std::optional<std::wstring> sys = SystemPath(folder);
  if (!sys) {
    return false;
  }
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = *sys + L"\\*";
  FindHandle find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (find.get() == INVALID_HANDLE_VALUE) {
    return false;
  }
  do {
    const std::wstring_view name = data.cFileName;
    // In a do-while loop `continue` goes to the condition, so the next entry is still fetched.
    if (name == L"." || name == L"..") {
      continue;
    }
    // Any reparse point counts against the folder here, not just links, so a cloud placeholder
    // also gives false. An empty folder gives true.
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      return false;
    }
  } while (::FindNextFileW(find.get(), &data));
  // The loop also ends on a read error, and a folder that was not read to its end gives false.
  return ::GetLastError() == ERROR_NO_MORE_FILES;
}

void KeepOwner(const std::string&, const PathInfo&) {}

Result MoveOnto(const std::string& from, const std::string& to, bool* copied) {
  if (copied != nullptr) {
    *copied = false;
  }
  std::optional<std::wstring> fromSys = SystemPath(from);
  std::optional<std::wstring> toSys = SystemPath(to);
  if (!fromSys || !toSys) {
    return badPath(!fromSys ? from : to);
  }
  const DWORD code = moveEntry(*fromSys, *toSys, true);
  if (code == 0) {
    return std::nullopt;
  }
  if (code == ERROR_NOT_SAME_DEVICE) {
    // Tells the caller that `from` is still in place, since a copy does not remove it. It is set
    // before the copy starts, so it is true even if the copy fails.
    if (copied != nullptr) {
      *copied = true;
    }
    return CopyFileWithMode(from, to);
  }
  return blockedError("rename onto", to, code, {&*fromSys, &*toSys});
}

std::string SocketErrorText(long code) {
  // The ends of a connection that a player meets, in the words POSIX systems use; the system's
  // own sentences for the others.
  switch (code) {
  case WSAECONNREFUSED:
    return "connection refused";
  case WSAETIMEDOUT:
    return "connection timed out";
  case WSAECONNRESET:
    return "connection reset by peer";
  case WSAENETUNREACH:
    return "network is unreachable";
  case WSAEHOSTUNREACH:
    return "no route to host";
  default:
    break;
  }
  std::string text = SystemErrorText(static_cast<unsigned long>(code));
  if (!text.empty()) {
    // Lower case lets the system's sentence follow a colon like the fixed texts above. tolower is
    // undefined for negative values, which a plain char can have for bytes outside ASCII, hence
    // the cast to unsigned char.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace corvane
