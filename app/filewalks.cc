// The install, update and remove walks over a pack's file tree: each entry becomes transfers,
// extractions and removals, and each failure one console line; with a record run, what lands,
// fails and goes is told to it.

#include "app/archive.h"
#include "app/files.h"
#include "app/fs.h"
#include "app/interrupt.h"
#include "app/log.h"
#include "app/names.h"
#include "app/paths.h"
#include "app/progress.h"
#include "app/record.h"
#include "app/transfers.h"
#include "app/version.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr std::string_view kSavedCopy = "corvane.json";

[[nodiscard]] Result errnoError(std::string_view what, const std::string& path, int err) {
  return Error{fmt::format("{} {}: {}", what, path, std::strerror(err))};
}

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
  options.stop = WritesStopToken();
  options.onMember = [&transfers, name](uint64_t done, uint64_t total) {
    transfers.Unpacking(name, done, total);
  };
  options.onStaged = options.onMember;
  return options;
}

// A type outside the walks' three does nothing; the line lets the pack's author see the typo.
// An empty type (a tree the definition lacks) is quiet.
void warnUnknownType(const FileEntry& entry, const std::string& name, const std::string& path) {
  if (!entry.Type.empty()) {
    Warnf("Skipping {0}: unknown type \"{1}\"", name.empty() ? path : name, entry.Type);
  }
}

bool knownType(const FileEntry& entry) {
  return entry.Type == "file" || entry.Type == "directory" || entry.Type == "zip-archive";
}

// The names at the top of the install folder that hold the program's own files: its saved
// copy and its record's folder. No entry or member of a pack may take them.
const std::vector<std::string>& ownNames() {
  static const std::vector<std::string> names = {std::string(kSavedCopy),
                                                 std::string(kRecordFolder)};
  return names;
}

// The path of `entry` under `key` beneath `path`, when the walk may touch it: inside its
// parent's folder, and none of the program's own files in the install folder `top` (empty for
// a tree outside it).
std::optional<std::string> allowedPath(const FileEntry& entry,
                                       const std::string& path,
                                       const std::string& key,
                                       const std::string& top) {
  std::optional<std::string> childPath = entry.path(path, key);
  if (childPath && !top.empty() && IsBeneathNamed(top, *childPath, ownNames())) {
    return std::nullopt;
  }
  return childPath;
}

// How many transfers installing `entry` at `path` makes: its files and archives that apply
// to `side` and lie inside their parents' folders.
uint64_t installFetches(const FileEntry& entry,
                        const std::string& path,
                        Side side,
                        const std::string& top) {
  if (!entry.checkSide(side)) {
    return 0;
  }
  if (entry.Downloads()) {
    return 1;
  }
  if (entry.Type != "directory") {
    return 0;
  }
  uint64_t fetches = 0;
  for (const auto& [key, child] : entry.Children) {
    if (const std::optional<std::string> childPath = allowedPath(child, path, key, top)) {
      fetches += installFetches(child, *childPath, side, top);
    }
  }
  return fetches;
}

// How many transfers updating `installed` at `path` to `published` makes, as the update walk
// goes: files and archives whose versions differ, an entry whose type changes installed
// afresh, and the new keys' installs.
uint64_t updateFetches(const FileEntry& installed,
                       const FileEntry& published,
                       const std::string& path,
                       Side side,
                       const std::string& top) {
  if (!installed.checkSide(side)) {
    return 0;
  }
  if (installed.Type != published.Type) {
    return installFetches(published, path, side, top);
  }
  if (installed.Downloads()) {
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
    if (next == published.Children.end() || !child.checkSide(side)) {
      continue;
    }
    const std::optional<std::string> childPath = allowedPath(child, path, key, top);
    const std::optional<std::string> newChildPath = allowedPath(next->second, path, key, top);
    if (childPath && newChildPath) {
      fetches += updateFetches(child, next->second, *newChildPath, side, top);
    }
  }
  for (const auto& [key, child] : published.Children) {
    if (installed.Children.contains(key)) {
      continue;
    }
    if (const std::optional<std::string> childPath = allowedPath(child, path, key, top)) {
      fetches += installFetches(child, *childPath, side, top);
    }
  }
  return fetches;
}

// What a transfer's body becomes in its entry's completion.
enum class Body {
  File,     // saved as it came
  Archive,  // unpacked
};

void logRefused(const FileEntry& entry, const std::string& key) {
  Errorf("Refusing {}: {}", key, entry.refusal(key));
}

void logReserved(const std::string& key) {
  Errorf("Refusing {}: the name is reserved for Corvane's own files", key);
}

EntryKeys childKeys(const EntryKeys& keys, const std::string& key) {
  EntryKeys out = keys;
  out.push_back(key);
  return out;
}

bool startsWith(const EntryKeys& keys, const EntryKeys& prefix) {
  return keys.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), keys.begin());
}

// Deletes `path` with everything beneath it but the paths in `keep` (and the folders on the
// way to them).
[[nodiscard]] Result removeTreeKeeping(const std::string& path,
                                       const std::vector<std::string>& keep) {
  bool holdsKept = false;
  for (const std::string& k : keep) {
    if (IsWithin(path, k)) {
      holdsKept = true;
    }
  }
  if (!holdsKept) {
    return RemoveTree(path);
  }
  if (std::find(keep.begin(), keep.end(), path) != keep.end()) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  if (Result err = FolderNames(path, names)) {
    return err;
  }
  Result first;
  for (const std::string& name : names) {
    Result err = removeTreeKeeping(path + "/" + name, keep);
    if (err && !first) {
      first = err;
    }
  }
  return first;
}

// The walks of one tree: what they share, and the steps of each.
class Walk {
 public:
  // `top` is the install folder when the tree is rooted there, else empty.
  Walk(Transfers& transfers, RecordRun* run, Root root, corvane::Side side, std::string top)
      : transfers_(transfers), run_(run), root_(root), side_(side), top_(std::move(top)) {}

  // Folders of the published entries, which pruning the folders an archive leaves empty must
  // not take.
  void Protect(const FileEntry& entry, const std::string& path) {
    if (entry.Type != "directory" && entry.Type != "zip-archive") {
      return;
    }
    protected_.insert(path);
    if (entry.Type != "directory") {
      return;
    }
    for (const auto& [key, child] : entry.Children) {
      if (std::optional<std::string> childPath = allowedPath(child, path, key, top_)) {
        Protect(child, *childPath);
      }
    }
  }

  void Install(const FileEntry& e,
               const std::string& path,
               const EntryKeys& keys,
               const std::string& name);

  void Update(const FileEntry& installed,
              const FileEntry& published,
              const std::string& path,
              const std::string& newpath,
              const std::string& parent,
              const EntryKeys& keys,
              const std::string& name);

  void Remove(const FileEntry& e,
              const std::string& path,
              const std::string& parent,
              const EntryKeys& keys,
              const std::string& name);

  // Installs again what folder deletions took from the target tree `target` at `path`.
  void ReinstallDeleted(const FileEntry& target, const std::string& path);

 private:
  // The child's path beneath `path`, or nothing after the line that refuses it: a path that
  // leaves its parent's folder, or one of the program's own files.
  std::optional<std::string> placeChild(const FileEntry& child,
                                        const std::string& path,
                                        const std::string& key) const {
    std::optional<std::string> childPath = child.path(path, key);
    if (!childPath) {
      logRefused(child, key);
    } else if (!allowedPath(child, path, key, top_)) {
      logReserved(key);
      childPath.reset();
    }
    return childPath;
  }

  // What an archive unpacked at `path` may not name: the program's own files, when `path` is
  // the install folder.
  std::vector<std::string> reservedAt(const std::string& path) const {
    if (top_.empty() || CleanPath(path) != CleanPath(top_)) {
      return {};
    }
    return ownNames();
  }

  void installed(const EntryKeys& keys, const FileEntry& e) {
    if (run_ != nullptr) {
      run_->Installed(root_, keys, e);
    }
  }

  void failed(const EntryKeys& keys) {
    if (run_ != nullptr) {
      run_->Failed(root_, keys);
    }
  }

  // How many files and archives below `published` an interrupted run leaves undone.
  int pending(const FileEntry* installed, const FileEntry& published) const {
    if (!published.checkSide(side_)) {
      return 0;
    }
    if (published.Type == "file" || published.Type == "zip-archive") {
      const bool same = installed != nullptr && installed->Type == published.Type
                        && installed->Version == published.Version;
      return same ? 0 : 1;
    }
    if (published.Type != "directory") {
      return 0;
    }
    int count = 0;
    for (const auto& [key, child] : published.Children) {
      const FileEntry* was = nullptr;
      if (installed != nullptr && installed->Type == "directory") {
        if (const auto it = installed->Children.find(key); it != installed->Children.end()) {
          was = &it->second;
        }
      }
      count += pending(was, child);
    }
    return count;
  }

  // True once the run is interrupted: the entry starts nothing, keeps its installed form and
  // counts what it leaves undone.
  bool stopping(const FileEntry* installed, const FileEntry& published, const EntryKeys& keys) {
    if (Interruption() == 0) {
      return false;
    }
    NoteNotInstalled(pending(installed, published));
    failed(keys);
    return true;
  }

  // A transfer or extraction that the interruption ended: no line of its own.
  bool abandoned(const EntryKeys& keys) {
    if (Interruption() == 0) {
      return false;
    }
    NoteNotInstalled();
    failed(keys);
    return true;
  }

  // The entry failed at `step` ("download", "unzip"): its line, unless the interruption
  // ended it.
  void failedAt(const EntryKeys& keys,
                std::string_view step,
                const std::string& name,
                const Error& err) {
    if (abandoned(keys)) {
      return;
    }
    Errorf("Failed to {0} {1}: {2}", step, name, err);
    failed(keys);
  }

  // Wraps the completion of the entry `name` at `keys`: an exception thrown inside becomes the
  // entry's failure line, "Failed to unzip" once an archive that arrived is being unpacked
  // and "Failed to download" otherwise, and the walk goes on as after any other failure.
  Transfers::Done guarded(std::string name, Body body, EntryKeys keys, Transfers::Done done) {
    return [this, name = std::move(name), body, keys = std::move(keys), done = std::move(done)](
               Result error, AtomicFile& file) {
      // An archive that arrived is not unpacked once the run is interrupted; the engine
      // discards what is not committed.
      if ((error || body == Body::Archive) && abandoned(keys)) {
        return;
      }
      const std::string_view step = body == Body::Archive && !error ? "unzip" : "download";
      try {
        done(std::move(error), file);
      } catch (const std::exception& e) {
        Errorf("Failed to {0} {1}: {2}", step, name, e.what());
        failed(keys);
      } catch (...) {
        Errorf("Failed to {0} {1}: {2}", step, name, "unknown exception");
        failed(keys);
      }
    };
  }

  // Lands a downloaded file at `dest`, telling the record first.
  [[nodiscard]] Result commitFile(AtomicFile& body,
                                  const std::string& dest,
                                  const EntryKeys& keys) {
    if (run_ == nullptr) {
      return body.Commit();
    }
    return body.Commit(Durability::Cached, [this, &body, &dest, &keys](const FileStamp& stamp) {
      return run_->BeforeLanding(root_, keys, dest, stamp, body.Replacing());
    });
  }

  MemberLanding memberLanding(const EntryKeys& keys) {
    if (run_ == nullptr) {
      return {};
    }
    return [this, keys](const std::string& dest, const FileStamp& stamp, bool replacing) {
      return run_->BeforeLanding(root_, keys, dest, stamp, replacing);
    };
  }

  [[nodiscard]] Result removeArchiveFiles(const std::vector<std::string>& files,
                                          const std::string& path,
                                          const std::string& parent);
  [[nodiscard]] Result deleteFolder(const std::string& path, const EntryKeys& keys);
  [[nodiscard]] Result removeInstalled(const FileEntry& e,
                                       const std::string& path,
                                       const std::string& parent,
                                       const EntryKeys& keys);
  [[nodiscard]] Result placeStaged(const std::string& stage,
                                   const std::string& dest,
                                   const std::map<std::string, FileStamp>& stamps,
                                   const EntryKeys& keys);
  // Downloads the archive `published` to unpack over what `installed` left at `path`.
  void fetchArchiveOver(const FileEntry& installed,
                        const FileEntry& published,
                        const std::string& path,
                        const std::string& newpath,
                        const std::string& parent,
                        const EntryKeys& keys,
                        const std::string& name);
  void replaceWithArchive(const FileEntry& installed,
                          const FileEntry& published,
                          const std::string& path,
                          const std::string& newpath,
                          const std::string& parent,
                          const EntryKeys& keys,
                          const std::string& name,
                          Result error,
                          AtomicFile& body);
  void changeType(const FileEntry& installed,
                  const FileEntry& published,
                  const std::string& path,
                  const std::string& newpath,
                  const std::string& parent,
                  const EntryKeys& keys,
                  const std::string& name);
  void reinstallWithin(const FileEntry& e,
                       const std::string& path,
                       const EntryKeys& keys,
                       const std::string& name,
                       const std::vector<std::pair<std::string, EntryKeys>>& deleted);

  Transfers& transfers_;
  RecordRun* run_;
  const Root root_;
  const corvane::Side side_;
  const std::string top_;
  std::set<std::string> protected_;
};

void Walk::Install(const FileEntry& e,
                   const std::string& path,
                   const EntryKeys& keys,
                   const std::string& name) {
  if (!e.checkSide(side_) || stopping(nullptr, e, keys)) {
    return;
  }
  if (e.Type == "directory") {
    Infof("Creating directory {}", name);
    if (Result err = MakeDirs(path, kFolderMode)) {
      Warnf("Failed to create {0}: {1}", name, *err);
      failed(keys);
    } else {
      installed(keys, e);
    }
    CaseFoldedNames landed;
    for (const auto& [key, child] : e.Children) {
      if (!child.checkSide(side_)) {
        continue;
      }
      const std::optional<std::string> childPath = placeChild(child, path, key);
      if (!childPath) {
        failed(childKeys(keys, key));
        continue;
      }
      if (kWindowsNameRules) {
        if (std::optional<std::string> earlier = landed.Add(*childPath)) {
          Errorf(
              "Refusing {}: {} differs from {} only in case, and Windows keeps one file for both",
              key, *childPath, *earlier);
          failed(childKeys(keys, key));
          continue;
        }
      }
      Install(child, *childPath, childKeys(keys, key), key);
    }
  } else if (e.Type == "file") {
    Infof("Downloading {0} v{1}", name, e.Version);
    transfers_.Fetch(e.URL, path,
                     guarded(name, Body::File, keys,
                             [this, &e, path, keys, name](Result error, AtomicFile& body) {
                               if (!error) {
                                 error = commitFile(body, path, keys);
                               }
                               if (error && abandoned(keys)) {
                                 return;
                               }
                               if (error) {
                                 failedAt(keys, "download", name, *error);
                                 return;
                               }
                               installed(keys, e);
                             }),
                     {}, e.Expected(), AfterDownload::Land);
  } else if (e.Type == "zip-archive") {
    Infof("Downloading and unzipping {0} v{1}", name, e.Version);
    if (Result err = MakeDirs(path, kFolderMode)) {
      Warnf("Failed to create directory for {0}: {1}", name, *err);
      failed(keys);
      return;
    }
    transfers_.Fetch(e.URL, JoinPath({path, "temp-archive.zip"}),
                     guarded(name, Body::Archive, keys,
                             [this, &e, path, keys, name](Result error, AtomicFile& body) {
                               if (error) {
                                 failedAt(keys, "download", name, *error);
                                 return;
                               }
                               // Unpacking straight from the temporary file keeps a member named
                               // "temp-archive.zip" from overwriting the archive while it is being
                               // read.
                               UnzipOptions options = showingMembers(transfers_, name);
                               options.landing = memberLanding(keys);
                               options.reserved = reservedAt(path);
                               Result err = unzip(body.TempPath(), path, options);
                               removeTempArchive(body);
                               if (err) {
                                 failedAt(keys, "unzip", name, *err);
                                 return;
                               }
                               installed(keys, e);
                             }),
                     {path}, e.Expected(), AfterDownload::Unpack);
  } else {
    warnUnknownType(e, name, path);
  }
}

Result Walk::removeArchiveFiles(const std::vector<std::string>& files,
                                const std::string& path,
                                const std::string& parent) {
  Result first;
  std::set<std::string> folders;
  for (const std::string& file : files) {
    // A member the player deleted is gone already, which is what removing it means.
    if (Result err = run_->RemovePackFile(root_, file, true); err && !first) {
      first = Error{fmt::format("remove {}: {}", file, err->message)};
    }
    folders.insert(DirName(file));
  }
  // Folders it leaves empty go, deepest first, up to the archive's own; never the folder of
  // its parent or of another entry.
  std::vector<std::string> order(folders.begin(), folders.end());
  std::sort(order.begin(), order.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (std::string folder : order) {
    while (IsWithin(path, folder) && folder != parent && !protected_.contains(folder)) {
      if (::rmdir(folder.c_str()) != 0) {
        break;
      }
      folder = DirName(folder);
    }
  }
  if (path != parent && !protected_.contains(path)) {
    (void)::rmdir(path.c_str());
  }
  return first;
}

Result Walk::deleteFolder(const std::string& path, const EntryKeys& keys) {
  if (run_ == nullptr) {
    return RemoveTree(path);
  }
  run_->BeforeFolderDeletion(root_, path);
  const std::string installPath = DirName(run_->RecordDir());
  Result err = removeTreeKeeping(path, {run_->RecordDir(), JoinPath({installPath, kSavedCopy})});
  run_->NoteFolderDeleted(root_, path, keys);
  return err;
}

Result Walk::removeInstalled(const FileEntry& e,
                             const std::string& path,
                             const std::string& parent,
                             const EntryKeys& keys) {
  if (run_ != nullptr) {
    run_->Removing(root_, keys);
  }
  if (e.Type == "zip-archive") {
    if (run_ != nullptr) {
      if (std::optional<std::vector<std::string>> files = run_->FilesOf(root_, keys)) {
        return removeArchiveFiles(*files, path, parent);
      }
    }
    return deleteFolder(path, keys);
  }
  if (e.Type == "directory") {
    return deleteFolder(path, keys);
  }
  if (e.Type == "file") {
    if (run_ != nullptr) {
      return run_->RemovePackFile(root_, path, run_->WasBeingRemoved(root_, keys));
    }
    return RemoveFile(path);
  }
  return std::nullopt;
}

void Walk::Remove(const FileEntry& e,
                  const std::string& path,
                  const std::string& parent,
                  const EntryKeys& keys,
                  const std::string& name) {
  if (!e.checkSide(side_)) {
    return;
  }
  if (Interruption() != 0) {
    failed(keys);
    return;
  }
  if (e.Type == "directory" || e.Type == "zip-archive") {
    Infof("Removing {0}...", path);
    if (Result err = removeInstalled(e, path, parent, keys)) {
      Errorf("Failed to remove {0}: {1}", path, *err);
      failed(keys);
      return;
    }
  } else if (e.Type == "file") {
    Infof("Removing {0} v{1}...", name, e.Version);
    if (Result err = removeInstalled(e, path, parent, keys)) {
      Errorf("Failed to remove {0} ({2}): {1}", name, *err, path);
      failed(keys);
      return;
    }
  } else {
    return;
  }
  if (run_ != nullptr) {
    run_->Removed(root_, keys);
  }
}

Result Walk::placeStaged(const std::string& stage,
                         const std::string& dest,
                         const std::map<std::string, FileStamp>& stamps,
                         const EntryKeys& keys) {
  if (run_ == nullptr) {
    return MoveInto(stage, dest);
  }
  std::vector<std::string> names;
  if (Result err = FolderNames(stage, names)) {
    return err;
  }
  for (const std::string& name : names) {
    const std::string from = stage + "/" + name;
    const std::string to = dest + "/" + name;
    if (IsFolder(from)) {
      if (!IsFolder(to)) {
        if (Result err = MakeDirs(to, kFolderMode)) {
          return err;
        }

        // The folder keeps the mode its member gave it.
        struct stat st {};

        if (::stat(from.c_str(), &st) == 0 && ::chmod(to.c_str(), st.st_mode & 07777) != 0) {
          return errnoError("chmod", to, errno);
        }
      }
      if (Result err = placeStaged(from, to, stamps, keys)) {
        return err;
      }
      continue;
    }
    const auto stamp = stamps.find(from);
    FileStamp landing =
        stamp != stamps.end() ? stamp->second : StatStamp(from).value_or(FileStamp{});
    if (Result err = run_->BeforeLanding(root_, keys, to, landing)) {
      return err;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return errnoError("move into", to, errno);
    }
  }
  return std::nullopt;
}

void Walk::fetchArchiveOver(const FileEntry& installed,
                            const FileEntry& published,
                            const std::string& path,
                            const std::string& newpath,
                            const std::string& parent,
                            const EntryKeys& keys,
                            const std::string& name) {
  // The archive downloads beside the folder it replaces, whose parents must be there for it.
  if (Result err = MakeDirs(DirName(newpath), kFolderMode)) {
    Warnf("Failed to create directory for {0}: {1}", name, *err);
    failed(keys);
    return;
  }
  transfers_.Fetch(published.URL, newpath,
                   guarded(name, Body::Archive, keys,
                           [this, &installed, &published, path, newpath, parent, keys, name](
                               Result error, AtomicFile& body) {
                             replaceWithArchive(installed, published, path, newpath, parent, keys,
                                                name, std::move(error), body);
                           }),
                   {path}, published.Expected(), AfterDownload::Unpack);
}

void Walk::replaceWithArchive(const FileEntry& installed,
                              const FileEntry& published,
                              const std::string& path,
                              const std::string& newpath,
                              const std::string& parent,
                              const EntryKeys& keys,
                              const std::string& name,
                              Result error,
                              AtomicFile& body) {
  if (error) {
    failedAt(keys, "download", name, *error);
    return;
  }
  // The staging folder must survive the removal of the old entry: inside the new folder when
  // only the old archive's files go, else beside the folder that goes whole.
  const bool byRows =
      installed.Type == "zip-archive" && run_ != nullptr && run_->FilesOf(root_, keys).has_value();
  std::string stageParent = DirName(newpath);
  if (byRows && IsFolder(newpath)) {
    stageParent = newpath;
  } else if (IsWithin(path, stageParent)) {
    stageParent = DirName(path);
  }
  StagingFolder staging;
  if (Result err = staging.Make(stageParent, newpath)) {
    Warnf("Failed to create directory for {0}: {1}", name, *err);
    failed(keys);
    removeTempArchive(body);
    return;
  }
  const std::string& stage = staging.Path();
  std::mutex stampsMutex;
  std::map<std::string, FileStamp> stamps;
  UnzipOptions collect = showingMembers(transfers_, name);
  // The staged members land at `newpath`: what it reserves, the stage does.
  collect.reserved = reservedAt(newpath);
  collect.landing = [&](const std::string& dest, const FileStamp& stamp, bool) {
    std::lock_guard<std::mutex> hold(stampsMutex);
    stamps[dest] = stamp;
    return Result();
  };
  Result err = unzip(body.TempPath(), stage, collect);
  removeTempArchive(body);
  if (err) {
    failedAt(keys, "unzip", name, *err);
    return;
  }
  if (Result err = removeInstalled(installed, path, parent, keys)) {
    Warnf("Failed to remove directory at {0}: {1}", path, *err);
  }
  if (Result err = MakeDirs(newpath, kFolderMode)) {
    Warnf("Failed to create directory for {0}: {1}", name, *err);
    failed(keys);
    return;
  }
  if (run_ == nullptr && ::chmod(stage.c_str(), kFolderMode & ~ProcessUmask()) != 0) {
    err = errnoError("chmod", stage, errno);
  } else {
    err = placeStaged(stage, newpath, stamps, keys);
  }
  if (err) {
    failedAt(keys, "unzip", name, *err);
    return;
  }
  this->installed(keys, published);
}

void Walk::changeType(const FileEntry& installed,
                      const FileEntry& published,
                      const std::string& path,
                      const std::string& newpath,
                      const std::string& parent,
                      const EntryKeys& keys,
                      const std::string& name) {
  if (!knownType(published) || !published.checkSide(side_)) {
    if (published.checkSide(side_)) {
      warnUnknownType(published, name, newpath);
    }
    transfers_.Settle(path);
    Remove(installed, path, parent, keys, name);
    return;
  }
  Infof("Replacing {0}: the {1} becomes a {2}", name, installed.Type, published.Type);
  if (published.Type == "directory") {
    transfers_.Settle(path);
    if (Result err = removeInstalled(installed, path, parent, keys)) {
      Errorf("Failed to remove {0}: {1}", path, *err);
    }
    Install(published, newpath, keys, name);
    return;
  }
  if (published.Type == "zip-archive") {
    fetchArchiveOver(installed, published, path, newpath, parent, keys, name);
    return;
  }
  // A file: it is downloaded first, and the installed entry goes only once it is here.
  transfers_.Fetch(published.URL, newpath,
                   guarded(name, Body::File, keys,
                           [this, &installed, &published, path, newpath, parent, keys, name](
                               Result error, AtomicFile& body) {
                             if (error) {
                               failedAt(keys, "download", name, *error);
                               return;
                             }
                             if (Result err = removeInstalled(installed, path, parent, keys)) {
                               Warnf("Failed to remove {0}: {1}", path, *err);
                             }
                             // What the player kept in a folder where the file goes moves to the
                             // backups.
                             if (IsFolder(newpath)) {
                               if (run_ != nullptr) {
                                 run_->BeforeFolderDeletion(root_, newpath, true);
                               }
                               (void)RemoveTree(newpath);
                             }
                             if (Result err = commitFile(body, newpath, keys)) {
                               failedAt(keys, "download", name, *err);
                               return;
                             }
                             this->installed(keys, published);
                           }),
                   {path}, published.Expected(), AfterDownload::Land);
}

void Walk::Update(const FileEntry& installed,
                  const FileEntry& published,
                  const std::string& path,
                  const std::string& newpath,
                  const std::string& parent,
                  const EntryKeys& keys,
                  const std::string& name) {
  if (!installed.checkSide(side_) || stopping(&installed, published, keys)) {
    return;
  }
  if (installed.Type != published.Type) {
    if (knownType(installed)) {
      changeType(installed, published, path, newpath, parent, keys, name);
    } else {
      Install(published, newpath, keys, name);
    }
    return;
  }
  if (installed.Type == "directory") {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
      Infof("Creating directory {}", name);
      if (Result err = MakeDirs(path, kFolderMode)) {
        Warnf("Failed to create {0}: {1}", name, *err);
      }
    }
    // Removals go first, so a key that vanished cannot delete what an updated sibling puts
    // in its place.
    for (const auto& [key, child] : installed.Children) {
      if (published.Children.contains(key) || !child.checkSide(side_)) {
        continue;
      }
      const std::optional<std::string> childPath = placeChild(child, path, key);
      if (!childPath) {
        failed(childKeys(keys, key));
        continue;
      }
      // What an earlier transfer is still writing there lands first, as in the walk's order.
      transfers_.Settle(*childPath);
      Remove(child, *childPath, path, childKeys(keys, key), key);
    }
    for (const auto& [key, child] : installed.Children) {
      const auto next = published.Children.find(key);
      if (next == published.Children.end() || !child.checkSide(side_)) {
        continue;
      }
      const std::optional<std::string> childPath = child.path(path, key);
      const std::optional<std::string> newChildPath = next->second.path(path, key);
      if (!childPath || !newChildPath) {
        logRefused(childPath ? next->second : child, key);
        failed(childKeys(keys, key));
        continue;
      }
      if (!allowedPath(child, path, key, top_) || !allowedPath(next->second, path, key, top_)) {
        logReserved(key);
        failed(childKeys(keys, key));
        continue;
      }
      Update(child, next->second, *childPath, *newChildPath, path, childKeys(keys, key), key);
    }
    // Everything replaced or removed above lands before any new key is installed.
    transfers_.Wait();
    for (const auto& [key, child] : published.Children) {
      if (installed.Children.contains(key) || !child.checkSide(side_)) {
        continue;
      }
      const std::optional<std::string> childPath = placeChild(child, path, key);
      if (!childPath) {
        failed(childKeys(keys, key));
        continue;
      }
      Install(child, *childPath, childKeys(keys, key), key);
    }
    return;
  }
  if (!knownType(installed)) {
    warnUnknownType(installed, name, path);
    return;
  }

  Result parseError;
  const int order = ParseAndCompare(published.Version, installed.Version, parseError);
  if (order == -2) {
    Errorf("Failed to parse version entry of {}", name);
    failed(keys);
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
    transfers_.Fetch(
        published.URL, newpath,
        guarded(name, Body::File, keys,
                [this, &published, path, newpath, keys, name](Result error, AtomicFile& body) {
                  if (error) {
                    failedAt(keys, "download", name, *error);
                    return;
                  }
                  if (path == newpath) {
                    // The commit's rename replaces the old file in one step; a missing one is
                    // still worth the warning.
                    struct stat st {};

                    if (::lstat(path.c_str(), &st) != 0) {
                      Warnf("Failed to remove file at {0}: {1}", path, std::strerror(errno));
                    }
                  }
                  if (Result err = commitFile(body, newpath, keys)) {
                    failedAt(keys, "download", name, *err);
                    return;
                  }
                  this->installed(keys, published);
                  if (path == newpath) {
                    return;
                  }
                  // Through a linked folder both paths may name the file that has just landed.
                  std::error_code ec;
                  if (std::filesystem::equivalent(path, newpath, ec) && !ec) {
                    return;
                  }
                  Result err =
                      run_ != nullptr ? run_->RemovePackFile(root_, path, false) : RemoveFile(path);
                  if (err) {
                    Warnf("Failed to remove file at {0}: {1}", path, *err);
                  }
                }),
        {path}, published.Expected(), AfterDownload::Land);
    return;
  }
  fetchArchiveOver(installed, published, path, newpath, parent, keys, name);
}

void Walk::reinstallWithin(const FileEntry& e,
                           const std::string& path,
                           const EntryKeys& keys,
                           const std::string& name,
                           const std::vector<std::pair<std::string, EntryKeys>>& deleted) {
  if (!e.checkSide(side_)) {
    return;
  }
  bool inside = false;
  for (const auto& [folder, deleter] : deleted) {
    if (startsWith(keys, deleter)) {
      return;  // the entry that deleted the folder has been put back already
    }
    if (IsWithin(folder, path)) {
      inside = true;
    }
  }
  if (e.Type == "directory") {
    if (inside) {
      (void)MakeDirs(path, kFolderMode);
    }
    for (const auto& [key, child] : e.Children) {
      if (std::optional<std::string> childPath = allowedPath(child, path, key, top_)) {
        reinstallWithin(child, *childPath, childKeys(keys, key), key, deleted);
      }
    }
    return;
  }
  if (inside) {
    Install(e, path, keys, name);
  }
}

void Walk::ReinstallDeleted(const FileEntry& target, const std::string& path) {
  if (run_ == nullptr) {
    return;
  }
  const std::vector<std::pair<std::string, EntryKeys>> deleted = run_->TakeDeletedFolders(root_);
  if (deleted.empty()) {
    return;
  }
  reinstallWithin(target, path, {}, "", deleted);
  transfers_.Wait();
}

}  // namespace

void FileEntry::Install(const std::string& path,
                        const std::string& name,
                        corvane::Side side,
                        const TransferSettings& settings,
                        RecordRun* run,
                        Root root) const {
  const std::unique_ptr<Progress> progress = Progress::OnTerminal();
  Transfers transfers(settings, progress.get());
  const std::string top = root == Root::Files ? path : "";
  transfers.ExpectFiles(installFetches(*this, path, side, top));
  Walk walk(transfers, run, root, side, top);
  walk.Install(*this, path, {}, name);
  transfers.Wait();
}

void FileEntry::Update(const FileEntry& newEntry,
                       const std::string& path,
                       const std::string& newpath,
                       const std::string& name,
                       corvane::Side side,
                       const TransferSettings& settings,
                       RecordRun* run,
                       Root root) const {
  const std::unique_ptr<Progress> progress = Progress::OnTerminal();
  Transfers transfers(settings, progress.get());
  const std::string top = root == Root::Files ? newpath : "";
  transfers.ExpectFiles(updateFetches(*this, newEntry, newpath, side, top));
  Walk walk(transfers, run, root, side, top);
  walk.Protect(newEntry, path);
  walk.Update(*this, newEntry, path, newpath, path, {}, name);
  transfers.Wait();
  if (run != nullptr) {
    // The target tree is what the reinstall puts back: read it once the walk is done.
    const FileEntry target = run->Target(root);
    walk.ReinstallDeleted(target, path);
  }
}

void FileEntry::Remove(const std::string& path,
                       const std::string& name,
                       corvane::Side side,
                       RecordRun* run,
                       Root root) const {
  TransferSettings settings;
  settings.jobs = 1;
  Transfers transfers(settings);
  Walk walk(transfers, run, root, side, root == Root::Files ? path : "");
  walk.Remove(*this, path, path, {}, name);
}

}  // namespace corvane
