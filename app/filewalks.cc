#include "app/archive.h"
#include "app/files.h"
#include "app/filewriter.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/transfers.h"
#include "app/version.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane {

namespace {

constexpr mode_t kFolderMode = 0755;

Result errnoError(std::string_view what, const std::string& path, int err) {
  return Error{fmt::format("{} {}: {}", what, path, std::strerror(err))};
}

// Deletes what it can inside the open folder `dirFd` (shown as `shown`), never following a
// link, and keeps the first failure in `first`.
void removeContents(int dirFd, const std::string& shown, Result& first) {
  const int listFd = ::dup(dirFd);
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (dir == nullptr) {
    if (!first) {
      first = errnoError("open", shown, errno);
    }
    if (listFd >= 0) {
      ::close(listFd);
    }
    return;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);

  for (const std::string& name : names) {
    const std::string childShown = shown + "/" + name;

    struct stat st {};

    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && !first) {
        first = errnoError("stat", childShown, errno);
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int childFd =
          ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (childFd >= 0) {
        removeContents(childFd, childShown, first);
        ::close(childFd);
      } else if (!first) {
        first = errnoError("open", childShown, errno);
      }
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
        first = errnoError("remove", childShown, errno);
      }
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT && !first) {
      first = errnoError("remove", childShown, errno);
    }
  }
}

// Deletes `path` with everything beneath it: whatever can go goes, links are deleted rather
// than followed, and a missing path counts as deleted. Returns the first failure met.
Result removeTree(const std::string& path) {
  struct stat st {};

  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    return errnoError("stat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return errnoError("remove", path, errno);
    }
    return std::nullopt;
  }
  Result first;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    removeContents(fd, path, first);
    ::close(fd);
  } else {
    first = errnoError("open", path, errno);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) {
    first = errnoError("remove", path, errno);
  }
  return first;
}

// Deletes the single file (or empty folder) at `path`; a missing one is a failure.
Result removeFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && !ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) {
    return Error{ec.message()};
  }
  return std::nullopt;
}

bool isFolder(const std::string& path) {
  struct stat st {};

  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves the entries of the folder `src` into the existing folder `dst`, folder into folder,
// replacing what has the same name; stops at the first failure.
Result mergeInto(const std::string& src, const std::string& dst) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(src, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    return Error{fmt::format("read {}: {}", src, ec.message())};
  }
  for (const std::string& name : names) {
    const std::string from = src + "/" + name;
    const std::string to = dst + "/" + name;
    if (isFolder(from) && isFolder(to)) {
      if (Result err = mergeInto(from, to)) {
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

// Puts the unpacked folder `stage` in place at `dest`: a rename when `dest` is missing or
// empty, else its entries go in one by one, as an extraction over `dest` would leave them.
Result moveInto(const std::string& stage, const std::string& dest) {
  if (::rename(stage.c_str(), dest.c_str()) == 0) {
    return std::nullopt;
  }
  const int err = errno;
  if ((err != EEXIST && err != ENOTEMPTY) || !isFolder(dest)) {
    return errnoError("move into", dest, err);
  }
  return mergeInto(stage, dest);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes an empty folder named after `newpath` inside `parent` for unpacking into.
Result makeStage(const std::string& parent, const std::string& newpath, std::string& stage) {
  std::string templ = TempSiblingTemplate(parent + "/" + baseName(newpath), "stage-");
  if (::mkdtemp(templ.data()) == nullptr) {
    return errnoError("mkdir", templ, errno);
  }
  stage = templ;
  return std::nullopt;
}

// Deletes a downloaded archive once it has been unpacked (or failed to be).
void removeTempArchive(AtomicFile& body) {
  if (::unlink(body.TempPath().c_str()) != 0 && errno != ENOENT) {
    Warnf("Failed to remove temp archive file: {0}", std::strerror(errno));
  }
  body.Discard();
}

// The end of an archive's install: the body has arrived (or failed), in a temporary file
// inside `path`.
void unpackDownloadedArchive(const std::string& name,
                             const std::string& path,
                             Result error,
                             AtomicFile& body) {
  if (error) {
    Errorf("Failed to download {0}: {1}", name, *error);
    return;
  }
  // Unpacking straight from the temporary file keeps a member named "temp-archive.zip" from
  // overwriting the archive while it is being read.
  if (Result err = unzip(body.TempPath(), path)) {
    Errorf("Failed to unzip {0}: {1}", name, *err);
  }
  removeTempArchive(body);
}

// The end of a file's update: the new version has arrived (or failed) for `newpath`.
void replaceDownloadedFile(const std::string& name,
                           const std::string& path,
                           const std::string& newpath,
                           Result error,
                           AtomicFile& body) {
  if (error) {
    Errorf("Failed to download {0}: {1}", name, *error);
    return;
  }
  if (path == newpath) {
    // The commit's rename replaces the old file in one step; a missing one is still worth
    // the warning.
    struct stat st {};

    if (::lstat(path.c_str(), &st) != 0) {
      Warnf("Failed to remove file at {0}: {1}", path, std::strerror(errno));
    }
    if (Result err = body.Commit()) {
      Errorf("Failed to download {0}: {1}", name, *err);
    }
    return;
  }
  if (Result err = body.Commit()) {
    Errorf("Failed to download {0}: {1}", name, *err);
    return;
  }
  // Through a linked folder both paths may name the file that has just landed.
  std::error_code ec;
  if (std::filesystem::equivalent(path, newpath, ec) && !ec) {
    return;
  }
  if (Result err = removeFile(path)) {
    Warnf("Failed to remove file at {0}: {1}", path, *err);
  }
}

// The end of an archive's update: the new archive has arrived (or failed) beside `newpath`.
// The old folder at `path` goes only once the new one is unpacked.
void replaceDownloadedArchive(const std::string& name,
                              const std::string& path,
                              const std::string& newpath,
                              Result error,
                              AtomicFile& body) {
  if (error) {
    Errorf("Failed to download {0}: {1}", name, *error);
    return;
  }
  // The staging folder must survive the removal of the old folder.
  std::string stageParent = DirName(newpath);
  if (IsWithin(path, stageParent)) {
    stageParent = DirName(path);
  }
  std::string stage;
  if (Result err = makeStage(stageParent, newpath, stage)) {
    Warnf("Failed to create directory for {0}: {1}", name, *err);
    return;
  }
  if (Result err = unzip(body.TempPath(), stage)) {
    Errorf("Failed to unzip {0}: {1}", name, *err);
    removeTempArchive(body);
    (void)removeTree(stage);
    return;
  }
  removeTempArchive(body);

  if (Result err = removeTree(path)) {
    Warnf("Failed to remove directory at {0}: {1}", path, *err);
  }
  if (Result err = MakeDirs(newpath, kFolderMode)) {
    Warnf("Failed to create directory for {0}: {1}", name, *err);
    (void)removeTree(stage);
    return;
  }
  ::chmod(stage.c_str(), kFolderMode & ~ProcessUmask());
  if (Result err = moveInto(stage, newpath)) {
    Errorf("Failed to unzip {0}: {1}", name, *err);
  }
  (void)removeTree(stage);
}

void logRefused(const std::string& key) {
  Errorf("Refusing {}: its path leaves the folder of its parent", key);
}

}  // namespace

void FileEntry::Install(const std::string& path,
                        const std::string& name,
                        corvane::Side side,
                        const TransferSettings& settings) const {
  Transfers transfers(settings);
  installWith(transfers, path, name, side);
  transfers.Wait();
}

void FileEntry::Update(const FileEntry& newEntry,
                       const std::string& path,
                       const std::string& newpath,
                       const std::string& name,
                       corvane::Side side,
                       const TransferSettings& settings) const {
  Transfers transfers(settings);
  updateWith(transfers, newEntry, path, newpath, name, side);
  transfers.Wait();
}

void FileEntry::Remove(const std::string& path, const std::string& name, corvane::Side side) const {
  if (!checkSide(side)) {
    return;
  }
  if (Type == "directory" || Type == "zip-archive") {
    Infof("Removing {0}...", path);
    if (Result err = removeTree(path)) {
      Errorf("Failed to remove {0}: {1}", path, *err);
    }
  } else if (Type == "file") {
    Infof("Removing {0} v{1}...", name, Version);
    if (Result err = removeFile(path)) {
      Errorf("Failed to remove {0} ({2}): {1}", name, *err, path);
    }
  }
}

void FileEntry::installWith(Transfers& transfers,
                            const std::string& path,
                            const std::string& name,
                            corvane::Side side) const {
  if (!checkSide(side)) {
    return;
  }
  if (Type == "directory") {
    Infof("Creating directory {}", name);
    if (Result err = MakeDirs(path, kFolderMode)) {
      Warnf("Failed to create {0}: {1}", name, *err);
    }
    for (const auto& [key, child] : Children) {
      if (!child.checkSide(side)) {
        continue;
      }
      const std::optional<std::string> childPath = child.path(path, key);
      if (!childPath) {
        logRefused(key);
        continue;
      }
      child.installWith(transfers, *childPath, key, side);
    }
  } else if (Type == "file") {
    Infof("Downloading {0} v{1}", name, Version);
    transfers.Fetch(
        URL, path,
        [name](Result error, AtomicFile& body) {
          if (!error) {
            error = body.Commit();
          }
          if (error) {
            Errorf("Failed to download {0}: {1}", name, *error);
          }
        },
        {}, Expected());
  } else if (Type == "zip-archive") {
    Infof("Downloading and unzipping {0} v{1}", name, Version);
    if (Result err = MakeDirs(path, kFolderMode)) {
      Warnf("Failed to create directory for {0}: {1}", name, *err);
      return;
    }
    transfers.Fetch(
        URL, JoinPath({path, "temp-archive.zip"}),
        [name, path](Result error, AtomicFile& body) {
          unpackDownloadedArchive(name, path, std::move(error), body);
        },
        {path}, Expected());
  }
}

void FileEntry::updateWith(Transfers& transfers,
                           const FileEntry& newEntry,
                           const std::string& path,
                           const std::string& newpath,
                           const std::string& name,
                           corvane::Side side) const {
  if (!checkSide(side)) {
    return;
  }
  if (Type == "directory") {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
      Infof("Creating directory {}", name);
      (void)MakeDirs(path, kFolderMode);
    }
    // Removals go first, so a key that vanished cannot delete what an updated sibling puts
    // in its place.
    for (const auto& [key, child] : Children) {
      if (newEntry.Children.contains(key) || !child.checkSide(side)) {
        continue;
      }
      const std::optional<std::string> childPath = child.path(path, key);
      if (!childPath) {
        logRefused(key);
        continue;
      }
      // What an earlier transfer is still writing there lands first, as in the walk's order.
      transfers.Settle(*childPath);
      child.Remove(*childPath, key, side);
    }
    for (const auto& [key, child] : Children) {
      const auto published = newEntry.Children.find(key);
      if (published == newEntry.Children.end() || !child.checkSide(side)) {
        continue;
      }
      const std::optional<std::string> childPath = child.path(path, key);
      const std::optional<std::string> newChildPath = published->second.path(path, key);
      if (!childPath || !newChildPath) {
        logRefused(key);
        continue;
      }
      child.updateWith(transfers, published->second, *childPath, *newChildPath, key, side);
    }
    // Everything replaced or removed above lands before any new key is installed.
    transfers.Wait();
    for (const auto& [key, child] : newEntry.Children) {
      if (Children.contains(key) || !child.checkSide(side)) {
        continue;
      }
      const std::optional<std::string> childPath = child.path(path, key);
      if (!childPath) {
        logRefused(key);
        continue;
      }
      child.installWith(transfers, *childPath, key, side);
    }
    return;
  }
  if (Type != "file" && Type != "zip-archive") {
    return;
  }

  Result parseError;
  const int order = ParseAndCompare(newEntry.Version, Version, parseError);
  if (order == -2) {
    Errorf("Failed to parse version entry of {}", name);
    return;
  }
  if (order == 0) {
    return;
  }
  if (order > 0) {
    Infof("Updating {0} from v{1} to v{2}", name, Version, newEntry.Version);
  } else {
    Infof("Downgrading {0} from v{1} to v{2}", name, Version, newEntry.Version);
  }

  if (Type == "file") {
    transfers.Fetch(
        newEntry.URL, newpath,
        [name, path, newpath](Result error, AtomicFile& body) {
          replaceDownloadedFile(name, path, newpath, std::move(error), body);
        },
        {path}, newEntry.Expected());
    return;
  }
  // The archive downloads beside the folder it replaces, whose parents must be there for it.
  if (Result err = MakeDirs(DirName(newpath), kFolderMode)) {
    Warnf("Failed to create directory for {0}: {1}", name, *err);
    return;
  }
  transfers.Fetch(
      newEntry.URL, newpath,
      [name, path, newpath](Result error, AtomicFile& body) {
        replaceDownloadedArchive(name, path, newpath, std::move(error), body);
      },
      {path}, newEntry.Expected());
}

}  // namespace corvane
