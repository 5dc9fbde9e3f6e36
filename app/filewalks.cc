// The install, update and remove walks over a pack's file tree: each entry becomes transfers,
// extractions and removals, and each failure one console line.

#include "app/archive.h"
#include "app/files.h"
#include "app/fs.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/transfers.h"
#include "app/version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane {

namespace {

constexpr mode_t kFolderMode = 0755;

// Deletes a downloaded archive once it has been unpacked (or failed to be).
void removeTempArchive(AtomicFile& body) {
  if (::unlink(body.TempPath().c_str()) != 0 && errno != ENOENT) {
    Warnf("Failed to remove temp archive file: {0}", std::strerror(errno));
  }
  body.Discard();
}

// Unpacking that shows its members on the walk's progress line.
UnzipOptions showingMembers(Transfers& transfers, const std::string& name) {
  UnzipOptions options;
  options.onMember = [&transfers, name](uint64_t done, uint64_t total) {
    transfers.Unpacking(name, done, total);
  };
  return options;
}

// The end of an archive's install: the body has arrived (or failed), in a temporary file
// inside `path`.
void unpackDownloadedArchive(Transfers& transfers,
                             const std::string& name,
                             const std::string& path,
                             Result error,
                             AtomicFile& body) {
  if (error) {
    Errorf("Failed to download {0}: {1}", name, *error);
    return;
  }
  // Unpacking straight from the temporary file keeps a member named "temp-archive.zip" from
  // overwriting the archive while it is being read.
  if (Result err = unzip(body.TempPath(), path, showingMembers(transfers, name))) {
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
  if (Result err = RemoveFile(path)) {
    Warnf("Failed to remove file at {0}: {1}", path, *err);
  }
}

// The end of an archive's update: the new archive has arrived (or failed) beside `newpath`.
// The old folder at `path` goes only once the new one is unpacked.
void replaceDownloadedArchive(Transfers& transfers,
                              const std::string& name,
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
  StagingFolder stage;
  if (Result err = stage.Make(stageParent, newpath)) {
    Warnf("Failed to create directory for {0}: {1}", name, *err);
    return;
  }
  if (Result err = unzip(body.TempPath(), stage.Path(), showingMembers(transfers, name))) {
    Errorf("Failed to unzip {0}: {1}", name, *err);
    removeTempArchive(body);
    return;
  }
  removeTempArchive(body);

  if (Result err = RemoveTree(path)) {
    Warnf("Failed to remove directory at {0}: {1}", path, *err);
  }
  if (Result err = MakeDirs(newpath, kFolderMode)) {
    Warnf("Failed to create directory for {0}: {1}", name, *err);
    return;
  }
  ::chmod(stage.Path().c_str(), kFolderMode & ~ProcessUmask());
  if (Result err = MoveInto(stage.Path(), newpath)) {
    Errorf("Failed to unzip {0}: {1}", name, *err);
  }
}

// What a transfer's body becomes in its entry's completion.
enum class Body {
  File,     // saved as it came
  Archive,  // unpacked
};

// Wraps the completion of the entry `name`: an exception thrown inside becomes the entry's
// failure line, "Failed to unzip" once an archive that arrived is being unpacked and "Failed to
// download" otherwise, and the walk goes on as after any other failure.
Transfers::Done reportingThrows(std::string name, Body body, Transfers::Done done) {
  return [name = std::move(name), body, done = std::move(done)](Result error, AtomicFile& file) {
    const std::string_view step = body == Body::Archive && !error ? "unzip" : "download";
    try {
      done(std::move(error), file);
    } catch (const std::exception& e) {
      Errorf("Failed to {0} {1}: {2}", step, name, e.what());
    } catch (...) {
      Errorf("Failed to {0} {1}: {2}", step, name, "unknown exception");
    }
  };
}

// Where a child of a folder lies (`path`) and where its published version goes (`newpath`).
struct ChildPaths {
  std::string path;
  std::string newpath;
};

// The paths below `parentPath` of the child under `key`: of `installed` as it lies and of
// `published` as it is to lie (the same entry when nothing is replaced). Nothing when
// `installed` does not apply to `side`, nor, after the refusal line, when either path leaves
// the parent's folder.
std::optional<ChildPaths> childPaths(const FileEntry& installed,
                                     const FileEntry& published,
                                     const std::string& parentPath,
                                     const std::string& key,
                                     Side side) {
  if (!installed.checkSide(side)) {
    return std::nullopt;
  }
  std::optional<std::string> path = installed.path(parentPath, key);
  std::optional<std::string> newpath =
      &published == &installed ? path : published.path(parentPath, key);
  if (!path || !newpath) {
    Errorf("Refusing {}: its path leaves the folder of its parent", key);
    return std::nullopt;
  }
  return ChildPaths{std::move(*path), std::move(*newpath)};
}

// The update of a directory entry: its folder at `path` is made again if it went missing,
// removed keys go, kept keys are updated, new keys are installed, in that order.
void updateFolder(Transfers& transfers,
                  const FileEntry& installed,
                  const FileEntry& published,
                  const std::string& path,
                  const std::string& name,
                  Side side) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) {
    Infof("Creating directory {}", name);
    if (Result err = MakeDirs(path, kFolderMode)) {
      Warnf("Failed to create {0}: {1}", name, *err);
    }
  }
  // Removals go first, so a key that vanished cannot delete what an updated sibling puts in
  // its place.
  for (const auto& [key, child] : installed.Children) {
    if (published.Children.contains(key)) {
      continue;
    }
    if (const std::optional<ChildPaths> paths = childPaths(child, child, path, key, side)) {
      // What an earlier transfer is still writing there lands first, as in the walk's order.
      transfers.Settle(paths->path);
      child.Remove(paths->path, key, side);
    }
  }
  for (const auto& [key, child] : installed.Children) {
    const auto next = published.Children.find(key);
    if (next == published.Children.end()) {
      continue;
    }
    if (const std::optional<ChildPaths> paths = childPaths(child, next->second, path, key, side)) {
      child.updateWith(transfers, next->second, paths->path, paths->newpath, key, side);
    }
  }
  // Everything replaced or removed above lands before any new key is installed.
  transfers.Wait();
  for (const auto& [key, child] : published.Children) {
    if (installed.Children.contains(key)) {
      continue;
    }
    if (const std::optional<ChildPaths> paths = childPaths(child, child, path, key, side)) {
      child.installWith(transfers, paths->path, key, side);
    }
  }
}

// The update of a file or archive entry lying at `path`: a different version replaces it,
// landing at `newpath`.
void updateLeaf(Transfers& transfers,
                const FileEntry& installed,
                const FileEntry& published,
                const std::string& path,
                const std::string& newpath,
                const std::string& name) {
  Result parseError;
  const int order = ParseAndCompare(published.Version, installed.Version, parseError);
  if (order == -2) {
    Errorf("Failed to parse version entry of {}", name);
    return;
  }
  if (order == 0) {
    return;
  }
  if (order > 0) {
    Infof("Updating {0} from v{1} to v{2}", name, installed.Version, published.Version);
  } else {
    Infof("Downgrading {0} from v{1} to v{2}", name, installed.Version, published.Version);
  }

  if (installed.Type == "file") {
    transfers.Fetch(published.URL, newpath,
                    reportingThrows(name, Body::File,
                                    [name, path, newpath](Result error, AtomicFile& body) {
                                      replaceDownloadedFile(name, path, newpath, std::move(error),
                                                            body);
                                    }),
                    {path}, published.Expected());
    return;
  }
  // The archive downloads beside the folder it replaces, whose parents must be there for it.
  if (Result err = MakeDirs(DirName(newpath), kFolderMode)) {
    Warnf("Failed to create directory for {0}: {1}", name, *err);
    return;
  }
  transfers.Fetch(
      published.URL, newpath,
      reportingThrows(name, Body::Archive,
                      [&transfers, name, path, newpath](Result error, AtomicFile& body) {
                        replaceDownloadedArchive(transfers, name, path, newpath, std::move(error),
                                                 body);
                      }),
      {path}, published.Expected(), AfterDownload::Unpack);
}

// A type outside the walks' three does nothing; the line lets the pack's author see the typo.
// An empty type (a tree the definition lacks) is quiet.
void warnUnknownType(const FileEntry& entry, const std::string& name, const std::string& path) {
  if (!entry.Type.empty()) {
    Warnf("Skipping {0}: unknown type \"{1}\"", name.empty() ? path : name, entry.Type);
  }
}

// How many transfers installing `entry` at `path` makes: its files and archives that apply
// to `side` and lie inside their parents' folders.
uint64_t installFetches(const FileEntry& entry, const std::string& path, Side side) {
  if (!entry.checkSide(side)) {
    return 0;
  }
  if (entry.Type == "file" || entry.Type == "zip-archive") {
    return 1;
  }
  if (entry.Type != "directory") {
    return 0;
  }
  uint64_t fetches = 0;
  for (const auto& [key, child] : entry.Children) {
    if (const std::optional<std::string> childPath = child.path(path, key)) {
      fetches += installFetches(child, *childPath, side);
    }
  }
  return fetches;
}

// How many transfers updating `installed` at `path` to `published` makes, as updateWith
// walks them: kept files and archives whose versions differ, and the new keys' installs.
uint64_t updateFetches(const FileEntry& installed,
                       const FileEntry& published,
                       const std::string& path,
                       Side side) {
  if (!installed.checkSide(side)) {
    return 0;
  }
  if (installed.Type == "file" || installed.Type == "zip-archive") {
    Result parseError;
    const int order = ParseAndCompare(published.Version, installed.Version, parseError);
    return order == 0 || order == -2 ? 0 : 1;
  }
  if (installed.Type != "directory") {
    return 0;
  }
  uint64_t fetches = 0;
  for (const auto& [key, child] : installed.Children) {
    const auto next = published.Children.find(key);
    if (next == published.Children.end()) {
      continue;
    }
    const std::optional<std::string> childPath = child.path(path, key);
    if (childPath && next->second.path(path, key)) {
      fetches += updateFetches(child, next->second, *childPath, side);
    }
  }
  for (const auto& [key, child] : published.Children) {
    if (installed.Children.contains(key)) {
      continue;
    }
    if (const std::optional<std::string> childPath = child.path(path, key)) {
      fetches += installFetches(child, *childPath, side);
    }
  }
  return fetches;
}

}  // namespace

void FileEntry::Install(const std::string& path,
                        const std::string& name,
                        corvane::Side side,
                        const TransferSettings& settings) const {
  Transfers transfers(settings);
  transfers.ExpectFiles(installFetches(*this, path, side));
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
  transfers.ExpectFiles(updateFetches(*this, newEntry, path, side));
  updateWith(transfers, newEntry, path, newpath, name, side);
  transfers.Wait();
}

void FileEntry::Remove(const std::string& path, const std::string& name, corvane::Side side) const {
  if (!checkSide(side)) {
    return;
  }
  if (Type == "directory" || Type == "zip-archive") {
    Infof("Removing {0}...", path);
    if (Result err = RemoveTree(path)) {
      Errorf("Failed to remove {0}: {1}", path, *err);
    }
  } else if (Type == "file") {
    Infof("Removing {0} v{1}...", name, Version);
    if (Result err = RemoveFile(path)) {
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
      if (const std::optional<ChildPaths> paths = childPaths(child, child, path, key, side)) {
        child.installWith(transfers, paths->path, key, side);
      }
    }
  } else if (Type == "file") {
    Infof("Downloading {0} v{1}", name, Version);
    transfers.Fetch(URL, path,
                    reportingThrows(name, Body::File,
                                    [name](Result error, AtomicFile& body) {
                                      if (!error) {
                                        error = body.Commit();
                                      }
                                      if (error) {
                                        Errorf("Failed to download {0}: {1}", name, *error);
                                      }
                                    }),
                    {}, Expected());
  } else if (Type == "zip-archive") {
    Infof("Downloading and unzipping {0} v{1}", name, Version);
    if (Result err = MakeDirs(path, kFolderMode)) {
      Warnf("Failed to create directory for {0}: {1}", name, *err);
      return;
    }
    transfers.Fetch(URL, JoinPath({path, "temp-archive.zip"}),
                    reportingThrows(name, Body::Archive,
                                    [&transfers, name, path](Result error, AtomicFile& body) {
                                      unpackDownloadedArchive(transfers, name, path,
                                                              std::move(error), body);
                                    }),
                    {path}, Expected(), AfterDownload::Unpack);
  } else {
    warnUnknownType(*this, name, path);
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
    updateFolder(transfers, *this, newEntry, path, name, side);
  } else if (Type == "file" || Type == "zip-archive") {
    updateLeaf(transfers, *this, newEntry, path, newpath, name);
  } else {
    warnUnknownType(*this, name, path);
  }
}

}  // namespace corvane
