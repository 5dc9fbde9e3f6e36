// The install, update and remove walks over a pack's file tree: each entry becomes fetches,
// extractions and removals, each failure one console line, and what lands, fails and goes is
// told to the walk's recorder.

#include "app/filewalks.h"

#include "app/archive.h"
#include "app/fs.h"
#include "app/interrupt.h"
#include "app/log.h"
#include "app/names.h"
#include "app/paths.h"
#include "app/record_rows.h"
#include "app/version.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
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

constexpr FileMode kFolderMode = 0755;
constexpr std::string_view kSavedCopy = "corvane.json";
constexpr std::string_view kReserved = "the name is reserved for Corvane's own files";

// The cause `err` of the step `what` on `path`, with both named.
[[nodiscard]] Error stepError(std::string_view what, const std::string& path, const Error& err) {
  return Error{fmt::format("{} {}: {}", what, path, err.message)};
}

// Deletes a downloaded archive once it has been unpacked (or failed to be).
void removeTempArchive(AtomicFile& body) {
  if (Result err = RemoveFileIfPresent(body.TempPath())) {
    Warnf("Failed to remove temp archive file: {0}", *err);
  }
  body.Discard();
}

// Unpacking that shows its members on the walk's progress line.
UnzipOptions showingMembers(Fetcher& fetcher, const std::string& name) {
  UnzipOptions options;
  options.stop = WritesStopToken();
  options.onMember = [&fetcher, name](uint64_t done, uint64_t total) {
    fetcher.Unpacking(name, done, total);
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

// What a transfer's body becomes in its entry's completion.
enum class Body {
  File,     // saved as it came
  Archive,  // unpacked
};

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

// The fetcher of a walk that downloads nothing: a removal's.
class NoFetches : public Fetcher {
 public:
  void Fetch(std::string url,
             std::string,
             Done done,
             std::vector<std::string>,
             Expect,
             AfterDownload) override {
    AtomicFile none;
    done(Error{fmt::format("{}: a removal downloads nothing", url)}, none);
  }

  void ExpectFiles(uint64_t) override {}

  void Unpacking(std::string_view, uint64_t, uint64_t) override {}

  void Settle(const std::string&) override {}

  void Wait() override {}
};

// Whether a walk acts or only counts the fetches it would make.
enum class Mode {
  Act,
  Count,  // no line, no disk, no recorder: only the fetches are counted
};

// One entry of an update: the installed and the published entry under one key, where each
// lies, and how the lines and the recorder name it.
struct Step {
  const FileEntry& installed;
  const FileEntry& published;
  std::string path;     // the installed entry's
  std::string newpath;  // the published entry's
  std::string parent;   // the folder of the parent, which removals leave in place
  EntryKeys keys;
  std::string name;
};

// The walks of one tree: what they share, and the steps of each.
class Walk {
 public:
  // `top` is the install folder when the tree is rooted there, else empty.
  Walk(Fetcher& fetcher, const WalkContext& context, std::string top, Mode mode = Mode::Act)
      : fetcher_(fetcher),
        recorder_(context.recorder),
        root_(context.root),
        side_(context.side),
        top_(std::move(top)),
        counting_(mode == Mode::Count) {}

  // How many fetches the walk has made, or would have made when it counts.
  uint64_t Fetches() const { return fetches_; }

  // What the walk did with the entries it had to fetch or remove, once it is done.
  WalkTally Tally() const {
    return {.entries = fetches_ + removals_ + early_, .failed = failures_, .unparsed = unparsed_};
  }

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

  void Update(const Step& step);

  void Remove(const FileEntry& e,
              const std::string& path,
              const std::string& parent,
              const EntryKeys& keys,
              const std::string& name);

  // Installs again what folder deletions took from the target tree at `path`.
  void ReinstallDeleted(const std::string& path);

 private:
  bool acting() const { return !counting_; }

  void installed(const EntryKeys& keys, const FileEntry& e) { recorder_.Installed(root_, keys, e); }

  void failed(const EntryKeys& keys) { recorder_.Failed(root_, keys); }

  // The entry failed with a line of its own, as one of the entries the run had to fetch or
  // remove; `counted` when its fetch or removal is counted there already.
  void failedEntry(const EntryKeys& keys, bool counted = true) {
    failed(keys);
    ++failures_;
    if (!counted) {
      ++early_;
    }
  }

  // The child under `key` is left out, for the reason `why`.
  void refuse(const EntryKeys& keys, const std::string& key, std::string_view why) {
    if (acting()) {
      Errorf("Refusing {}: {}", key, why);
      failedEntry(childKeys(keys, key), false);
    }
  }

  // Built for Windows, the child under `key` that would land at `childPath` is refused when an
  // earlier name of `landed` differs from it only in case; true then.
  bool caseTwin(CaseFoldedNames& landed,
                const std::string& childPath,
                const EntryKeys& keys,
                const std::string& key) {
    if (!kWindowsNameRules) {
      return false;
    }
    const std::optional<std::string> earlier = landed.Add(childPath);
    if (!earlier) {
      return false;
    }
    if (acting()) {
      Errorf("Refusing {}: {} differs from {} only in case, and Windows keeps one file for both",
             key, childPath, *earlier);
      failedEntry(childKeys(keys, key), false);
    }
    return true;
  }

  // The child's path beneath `path`, or nothing after it is refused: a path that leaves its
  // parent's folder, or one of the program's own files.
  std::optional<std::string> placeChild(const FileEntry& child,
                                        const std::string& path,
                                        const EntryKeys& keys,
                                        const std::string& key) {
    std::optional<std::string> childPath = child.path(path, key);
    if (!childPath) {
      refuse(keys, key, child.refusal(key));
    } else if (!allowedPath(child, path, key, top_)) {
      refuse(keys, key, kReserved);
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

  // Hands a download to the fetcher, or counts it.
  void fetch(const std::string& url,
             const std::string& dest,
             Fetcher::Done done,
             std::vector<std::string> alsoTouches,
             const Expect& expect,
             AfterDownload after) {
    ++fetches_;
    if (acting()) {
      fetcher_.Fetch(url, dest, std::move(done), std::move(alsoTouches), expect, after);
    }
  }

  // Hands an archive's download to the fetcher, or counts it.
  void fetchArchive(const std::string& url,
                    const std::string& dest,
                    Fetcher::ArchiveDone done,
                    std::vector<std::string> alsoTouches,
                    const Expect& expect) {
    ++fetches_;
    if (acting()) {
      fetcher_.FetchArchive(url, dest, std::move(done), std::move(alsoTouches), expect);
    }
  }

  void settle(const std::string& path) {
    if (acting()) {
      fetcher_.Settle(path);
    }
  }

  void wait() {
    if (acting()) {
      fetcher_.Wait();
    }
  }

  // True once the run is interrupted: the entry starts nothing and keeps its installed form,
  // and what `visit` would fetch for it counts as not installed.
  bool stopping(const EntryKeys& keys, const std::function<void(Walk& count)>& visit) {
    if (counting_ || Interruption() == 0) {
      return false;
    }
    Walk count(fetcher_, WalkContext{.side = side_, .root = root_, .recorder = recorder_}, top_,
               Mode::Count);
    visit(count);
    NoteNotInstalled(static_cast<int>(count.Fetches()));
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
    Errorf("Failed to {0} {1}: {2}", step, name, shown(err));
    failedEntry(keys);
  }

  // A file another program holds open is named as the player finds it in the install folder
  // ("mods\jei.jar" on Windows), not by the long path the program took to it.
  Error shown(const Error& err) const {
    const std::optional<std::string> held = InUsePath(err);
    if (!held || top_.empty()) {
      return err;
    }
    const std::optional<std::string> relative = RelativePath(top_, *held);
    return relative ? InUseError(*relative) : err;
  }

  // Wraps the completion of the entry `name` at `keys`: an exception thrown inside becomes the
  // entry's failure line, "Failed to unzip" once an archive that arrived is being unpacked
  // and "Failed to download" otherwise, and the walk goes on as after any other failure.
  Fetcher::Done guarded(std::string name, Body body, EntryKeys keys, Fetcher::Done done) {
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
        failedEntry(keys);
      } catch (...) {
        Errorf("Failed to {0} {1}: {2}", step, name, "unknown exception");
        failedEntry(keys);
      }
    };
  }

  // The same for an archive's completion, which also gets its body's verdict.
  Fetcher::ArchiveDone guardedArchive(std::string name, EntryKeys keys, Fetcher::ArchiveDone done) {
    return [this, name = std::move(name), keys = std::move(keys), done = std::move(done)](
               Result error, AtomicFile& file, Fetcher::Verdict& verdict) {
      Fetcher::Done plain =
          guarded(name, Body::Archive, keys, [&done, &verdict](Result error, AtomicFile& file) {
            done(std::move(error), file, verdict);
          });
      plain(std::move(error), file);
    };
  }

  // An archive whose unpacking failed, or never began, with `err` (when given): when its body
  // failed its checks that is the entry's failure, told as the download's, or nothing when it
  // is fetched again; false when the body passed and the unpacking's failure is the entry's.
  bool failedChecks(const EntryKeys& keys, const std::string& name, Fetcher::Verdict& verdict) {
    Result bad = verdict.Wait();
    if (!bad) {
      return false;
    }
    if (!verdict.Retried()) {
      failedAt(keys, "download", name, *bad);
    }
    return true;
  }

  // Lands a downloaded file at `dest`, telling the recorder first when it hears landings.
  [[nodiscard]] Result commitFile(AtomicFile& body,
                                  const std::string& dest,
                                  const EntryKeys& keys) {
    if (!recorder_.HearsLandings()) {
      return body.Commit();
    }
    return body.Commit(Durability::Cached, [this, &body, &dest, &keys](const FileStamp& stamp) {
      return recorder_.BeforeLanding(root_, keys, dest, stamp, body.Replacing());
    });
  }

  MemberLanding memberLanding(const EntryKeys& keys) {
    if (!recorder_.HearsLandings()) {
      return {};
    }
    return [this, keys](const std::string& dest, const FileStamp& stamp, bool replacing) {
      return recorder_.BeforeLanding(root_, keys, dest, stamp, replacing);
    };
  }

  // The completion of a new file: it lands at `path`.
  void landFile(const FileEntry& e,
                const std::string& path,
                const EntryKeys& keys,
                const std::string& name,
                Result error,
                AtomicFile& body);
  // The completion of a new archive: it is unpacked into `path`.
  void unpackArchive(const FileEntry& e,
                     const std::string& path,
                     const EntryKeys& keys,
                     const std::string& name,
                     Result error,
                     AtomicFile& body,
                     Fetcher::Verdict& verdict);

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
  [[nodiscard]] Result placeEach(const std::string& stage,
                                 const std::string& dest,
                                 const std::map<std::string, FileStamp>& stamps,
                                 const EntryKeys& keys);

  // A directory over a directory: removals, then updates, then the new keys.
  void updateFolder(const Step& step);
  // A file or archive over one of its type: replaced when the versions differ.
  void updateDownload(const Step& step);
  // An entry whose type changes: the published one takes the installed one's place.
  void changeType(const Step& step);
  // The completion of a file that replaces the installed one of the same type.
  void replaceFile(const Step& step, Result error, AtomicFile& body);
  // The completion of a file that replaces an entry of another type.
  void replaceWithFile(const Step& step, Result error, AtomicFile& body);
  // Downloads the archive `step.published` to unpack over what the installed entry left.
  void fetchArchiveOver(const Step& step);
  void replaceWithArchive(const Step& step,
                          Result error,
                          AtomicFile& body,
                          Fetcher::Verdict& verdict);
  void reinstallWithin(const FileEntry& e,
                       const std::string& path,
                       const EntryKeys& keys,
                       const std::string& name,
                       const std::vector<std::pair<std::string, EntryKeys>>& deleted);

  Fetcher& fetcher_;
  Recorder& recorder_;
  const Root root_;
  const corvane::Side side_;
  const std::string top_;
  const bool counting_;
  uint64_t fetches_ = 0;
  uint64_t removals_ = 0;
  uint64_t early_ = 0;                  // entries that failed before their fetch
  std::atomic<uint64_t> failures_ = 0;  // completions count theirs on worker threads
  std::atomic<uint64_t> unparsed_ = 0;
  std::set<std::string> protected_;
};

void Walk::Install(const FileEntry& e,
                   const std::string& path,
                   const EntryKeys& keys,
                   const std::string& name) {
  if (!e.checkSide(side_)
      || stopping(keys, [&](Walk& count) { count.Install(e, path, keys, name); })) {
    return;
  }
  if (e.Type == "directory") {
    if (acting()) {
      Infof("Creating directory {}", name);
      if (Result err = MakeDirs(path, kFolderMode)) {
        Warnf("Failed to create {0}: {1}", name, *err);
        failed(keys);
      } else {
        installed(keys, e);
      }
    }
    CaseFoldedNames landed;
    for (const auto& [key, child] : e.Children) {
      if (!child.checkSide(side_)) {
        continue;
      }
      const std::optional<std::string> childPath = placeChild(child, path, keys, key);
      if (!childPath) {
        continue;
      }
      if (caseTwin(landed, *childPath, keys, key)) {
        continue;
      }
      Install(child, *childPath, childKeys(keys, key), key);
    }
  } else if (e.Type == "file") {
    if (acting()) {
      Infof("Downloading {0} v{1}", name, e.Version);
    }
    fetch(e.URL, path,
          guarded(name, Body::File, keys,
                  [this, &e, path, keys, name](Result error, AtomicFile& body) {
                    landFile(e, path, keys, name, std::move(error), body);
                  }),
          {}, e.Expected(), AfterDownload::Land);
  } else if (e.Type == "zip-archive") {
    if (acting()) {
      Infof("Downloading and unzipping {0} v{1}", name, e.Version);
      if (Result err = MakeDirs(path, kFolderMode)) {
        Warnf("Failed to create directory for {0}: {1}", name, *err);
        failedEntry(keys, false);
        return;
      }
    }
    fetchArchive(e.URL, JoinPath({path, "temp-archive.zip"}),
                 guardedArchive(name, keys,
                                [this, &e, path, keys, name](Result error, AtomicFile& body,
                                                             Fetcher::Verdict& verdict) {
                                  unpackArchive(e, path, keys, name, std::move(error), body,
                                                verdict);
                                }),
                 {path}, e.Expected());
  } else if (acting()) {
    warnUnknownType(e, name, path);
  }
}

void Walk::landFile(const FileEntry& e,
                    const std::string& path,
                    const EntryKeys& keys,
                    const std::string& name,
                    Result error,
                    AtomicFile& body) {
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
}

void Walk::unpackArchive(const FileEntry& e,
                         const std::string& path,
                         const EntryKeys& keys,
                         const std::string& name,
                         Result error,
                         AtomicFile& body,
                         Fetcher::Verdict& verdict) {
  if (error) {
    failedAt(keys, "download", name, *error);
    return;
  }
  // Unpacking straight from the temporary file keeps a member named "temp-archive.zip" from
  // overwriting the archive while it is being read. Its members stage while its checks finish.
  UnzipOptions options = showingMembers(fetcher_, name);
  options.landing = memberLanding(keys);
  options.reserved = reservedAt(path);
  // A body still arriving is read as its ranges come in; one the pack gives checks for commits
  // nothing before they have passed.
  options.arriving = verdict.Arriving();
  if (!options.arriving || !e.Expected().Empty()) {
    options.approve = [&verdict] { return verdict.Wait(); };
  }
  Result err = unzip(body.TempPath(), path, options);
  // Its file is written until the verdict is in.
  (void)verdict.Wait();
  removeTempArchive(body);
  if (err) {
    if (!failedChecks(keys, name, verdict)) {
      failedAt(keys, "unzip", name, *err);
    }
    return;
  }
  installed(keys, e);
}

Result Walk::removeArchiveFiles(const std::vector<std::string>& files,
                                const std::string& path,
                                const std::string& parent) {
  Result first;
  std::set<std::string> folders;
  for (const std::string& file : files) {
    // A member the player deleted is gone already, which is what removing it means.
    if (Result err = recorder_.RemovePackFile(root_, file, true); err && !first) {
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
      if (!RemoveEmptyFolder(folder)) {
        break;
      }
      folder = DirName(folder);
    }
  }
  if (path != parent && !protected_.contains(path)) {
    (void)RemoveEmptyFolder(path);
  }
  return first;
}

Result Walk::deleteFolder(const std::string& path, const EntryKeys& keys) {
  // The record's own files and the saved copy beside them stay.
  std::vector<std::string> keep;
  if (const std::string& recordDir = recorder_.RecordDir(); !recordDir.empty()) {
    keep = {recordDir, JoinPath({DirName(recordDir), kSavedCopy})};
  }
  recorder_.BeforeFolderDeletion(root_, path, false);
  Result err = removeTreeKeeping(path, keep);
  recorder_.NoteFolderDeleted(root_, path, keys);
  return err;
}

Result Walk::removeInstalled(const FileEntry& e,
                             const std::string& path,
                             const std::string& parent,
                             const EntryKeys& keys) {
  recorder_.Removing(root_, keys);
  if (e.Type == "zip-archive") {
    if (std::optional<std::vector<std::string>> files = recorder_.FilesOf(root_, keys)) {
      return removeArchiveFiles(*files, path, parent);
    }
    return deleteFolder(path, keys);
  }
  if (e.Type == "directory") {
    return deleteFolder(path, keys);
  }
  if (e.Type == "file") {
    return recorder_.RemovePackFile(root_, path, recorder_.WasBeingRemoved(root_, keys));
  }
  return std::nullopt;
}

void Walk::Remove(const FileEntry& e,
                  const std::string& path,
                  const std::string& parent,
                  const EntryKeys& keys,
                  const std::string& name) {
  if (counting_ || !e.checkSide(side_)) {
    return;
  }
  if (Interruption() != 0) {
    failed(keys);
    return;
  }
  // A target that is gone already has reached what the removal is for: the failure line is
  // still the run's, but the entry leaves the record so that the next run does not repeat it.
  if (e.Type == "directory" || e.Type == "zip-archive") {
    Infof("Removing {0}...", path);
    ++removals_;
    if (Result err = removeInstalled(e, path, parent, keys)) {
      Errorf("Failed to remove {0}: {1}", path, *err);
      ++failures_;
      if (!IsMissing(path)) {
        failed(keys);
        return;
      }
    }
  } else if (e.Type == "file") {
    Infof("Removing {0} v{1}...", name, e.Version);
    ++removals_;
    if (Result err = removeInstalled(e, path, parent, keys)) {
      Errorf("Failed to remove {0} ({2}): {1}", name, *err, path);
      ++failures_;
      if (!IsMissing(path)) {
        failed(keys);
        return;
      }
    }
  } else {
    return;
  }
  recorder_.Removed(root_, keys);
}

Result Walk::placeStaged(const std::string& stage,
                         const std::string& dest,
                         const std::map<std::string, FileStamp>& stamps,
                         const EntryKeys& keys) {
  if (recorder_.HearsLandings()) {
    return placeEach(stage, dest, stamps, keys);
  }
  // The staging folder becomes the destination itself when nothing is there yet.
  if (Result err = SetMode(stage, kFolderMode & ~ProcessUmask())) {
    return stepError("chmod", stage, *err);
  }
  return MoveInto(stage, dest);
}

Result Walk::placeEach(const std::string& stage,
                       const std::string& dest,
                       const std::map<std::string, FileStamp>& stamps,
                       const EntryKeys& keys) {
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
        if (const std::optional<FileMode> mode = ModeOf(from)) {
          if (Result err = SetMode(to, *mode & 07777)) {
            return stepError("chmod", to, *err);
          }
        }
      }
      if (Result err = placeEach(from, to, stamps, keys)) {
        return err;
      }
      continue;
    }
    const auto stamp = stamps.find(from);
    FileStamp landing =
        stamp != stamps.end() ? stamp->second : StatStamp(from).value_or(FileStamp{});
    if (Result err = recorder_.BeforeLanding(root_, keys, to, landing, true)) {
      return err;
    }
    if (Result err = RenamePath(from, to)) {
      return stepError("move into", to, *err);
    }
  }
  return std::nullopt;
}

void Walk::fetchArchiveOver(const Step& step) {
  // The archive downloads beside the folder it replaces, whose parents must be there for it.
  if (acting()) {
    if (Result err = MakeDirs(DirName(step.newpath), kFolderMode)) {
      Warnf("Failed to create directory for {0}: {1}", step.name, *err);
      failedEntry(step.keys, false);
      return;
    }
  }
  fetchArchive(
      step.published.URL, step.newpath,
      guardedArchive(step.name, step.keys,
                     [this, step](Result error, AtomicFile& body, Fetcher::Verdict& verdict) {
                       replaceWithArchive(step, std::move(error), body, verdict);
                     }),
      {step.path}, step.published.Expected());
}

void Walk::replaceWithArchive(const Step& step,
                              Result error,
                              AtomicFile& body,
                              Fetcher::Verdict& verdict) {
  if (error) {
    failedAt(step.keys, "download", step.name, *error);
    return;
  }
  // The staging folder must survive the removal of the old entry: inside the new folder when
  // only the old archive's files go, else beside the folder that goes whole.
  const bool byRows =
      step.installed.Type == "zip-archive" && recorder_.FilesOf(root_, step.keys).has_value();
  std::string stageParent = DirName(step.newpath);
  if (byRows && IsFolder(step.newpath)) {
    stageParent = step.newpath;
  } else if (IsWithin(step.path, stageParent)) {
    stageParent = DirName(step.path);
  }
  StagingFolder staging;
  if (Result err = staging.Make(stageParent, step.newpath)) {
    (void)verdict.Wait();
    removeTempArchive(body);
    if (!failedChecks(step.keys, step.name, verdict)) {
      Warnf("Failed to create directory for {0}: {1}", step.name, *err);
      failedEntry(step.keys);
    }
    return;
  }
  const std::string& stage = staging.Path();
  std::mutex stampsMutex;
  std::map<std::string, FileStamp> stamps;
  UnzipOptions collect = showingMembers(fetcher_, step.name);
  // The staged members land at `newpath`: what it reserves, the stage does.
  collect.reserved = reservedAt(step.newpath);
  collect.landing = [&](const std::string& dest, const FileStamp& stamp, bool) {
    std::lock_guard<std::mutex> hold(stampsMutex);
    stamps[dest] = stamp;
    return Result();
  };
  // The whole archive stages privately while its checks finish (and its ranges arrive); the
  // installed entry stays until they have passed.
  collect.arriving = verdict.Arriving();
  Result err = unzip(body.TempPath(), stage, collect);
  (void)verdict.Wait();
  removeTempArchive(body);
  if (failedChecks(step.keys, step.name, verdict)) {
    return;
  }
  if (err) {
    failedAt(step.keys, "unzip", step.name, *err);
    return;
  }
  if (Result err = removeInstalled(step.installed, step.path, step.parent, step.keys)) {
    Warnf("Failed to remove directory at {0}: {1}", step.path, *err);
  }
  if (Result err = MakeDirs(step.newpath, kFolderMode)) {
    Warnf("Failed to create directory for {0}: {1}", step.name, *err);
    failedEntry(step.keys);
    return;
  }
  if (Result err = placeStaged(stage, step.newpath, stamps, step.keys)) {
    failedAt(step.keys, "unzip", step.name, *err);
    return;
  }
  installed(step.keys, step.published);
}

void Walk::changeType(const Step& step) {
  const FileEntry& published = step.published;
  if (!knownType(published) || !published.checkSide(side_)) {
    if (acting() && published.checkSide(side_)) {
      warnUnknownType(published, step.name, step.newpath);
    }
    settle(step.path);
    Remove(step.installed, step.path, step.parent, step.keys, step.name);
    return;
  }
  if (acting()) {
    Infof("Replacing {0}: the {1} becomes a {2}", step.name, step.installed.Type, published.Type);
  }
  if (published.Type == "directory") {
    if (acting()) {
      fetcher_.Settle(step.path);
      if (Result err = removeInstalled(step.installed, step.path, step.parent, step.keys)) {
        Errorf("Failed to remove {0}: {1}", step.path, *err);
      }
    }
    Install(published, step.newpath, step.keys, step.name);
    return;
  }
  if (published.Type == "zip-archive") {
    fetchArchiveOver(step);
    return;
  }
  // A file: it is downloaded first, and the installed entry goes only once it is here.
  fetch(published.URL, step.newpath,
        guarded(step.name, Body::File, step.keys,
                [this, step](Result error, AtomicFile& body) {
                  replaceWithFile(step, std::move(error), body);
                }),
        {step.path}, published.Expected(), AfterDownload::Land);
}

void Walk::replaceWithFile(const Step& step, Result error, AtomicFile& body) {
  if (error) {
    failedAt(step.keys, "download", step.name, *error);
    return;
  }
  if (Result err = removeInstalled(step.installed, step.path, step.parent, step.keys)) {
    Warnf("Failed to remove {0}: {1}", step.path, *err);
  }
  // What the player kept in a folder where the file goes moves to the backups.
  if (IsFolder(step.newpath)) {
    recorder_.BeforeFolderDeletion(root_, step.newpath, true);
    (void)RemoveTree(step.newpath);
  }
  if (Result err = commitFile(body, step.newpath, step.keys)) {
    failedAt(step.keys, "download", step.name, *err);
    return;
  }
  installed(step.keys, step.published);
}

void Walk::Update(const Step& step) {
  if (!step.installed.checkSide(side_)
      || stopping(step.keys, [&](Walk& count) { count.Update(step); })) {
    return;
  }
  if (step.installed.Type != step.published.Type) {
    if (knownType(step.installed)) {
      changeType(step);
    } else {
      Install(step.published, step.newpath, step.keys, step.name);
    }
    return;
  }
  if (step.installed.Type == "directory") {
    updateFolder(step);
    return;
  }
  if (!knownType(step.installed)) {
    if (acting()) {
      warnUnknownType(step.installed, step.name, step.path);
    }
    return;
  }
  updateDownload(step);
}

void Walk::updateFolder(const Step& step) {
  const FileEntry& installed = step.installed;
  const FileEntry& published = step.published;
  const std::string& path = step.path;
  if (acting()) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
      Infof("Creating directory {}", step.name);
      if (Result err = MakeDirs(path, kFolderMode)) {
        Warnf("Failed to create {0}: {1}", step.name, *err);
      }
    }
  }
  // Removals go first, so a key that vanished cannot delete what an updated sibling puts
  // in its place.
  for (const auto& [key, child] : installed.Children) {
    if (published.Children.contains(key) || !child.checkSide(side_)) {
      continue;
    }
    const std::optional<std::string> childPath = placeChild(child, path, step.keys, key);
    if (!childPath) {
      continue;
    }
    // What an earlier transfer is still writing there lands first, as in the walk's order.
    settle(*childPath);
    Remove(child, *childPath, path, childKeys(step.keys, key), key);
  }
  // The names that land in the folder: the kept entries' first, then the new ones.
  CaseFoldedNames landed;
  for (const auto& [key, child] : installed.Children) {
    const auto next = published.Children.find(key);
    if (next == published.Children.end() || !child.checkSide(side_)) {
      continue;
    }
    const std::optional<std::string> childPath = child.path(path, key);
    const std::optional<std::string> newChildPath = next->second.path(path, key);
    if (!childPath || !newChildPath) {
      refuse(step.keys, key, (childPath ? next->second : child).refusal(key));
      continue;
    }
    if (!allowedPath(child, path, key, top_) || !allowedPath(next->second, path, key, top_)) {
      refuse(step.keys, key, kReserved);
      continue;
    }
    if (caseTwin(landed, *newChildPath, step.keys, key)) {
      continue;
    }
    Update(Step{.installed = child,
                .published = next->second,
                .path = *childPath,
                .newpath = *newChildPath,
                .parent = path,
                .keys = childKeys(step.keys, key),
                .name = key});
  }
  // Everything replaced or removed above lands before any new key is installed.
  wait();
  for (const auto& [key, child] : published.Children) {
    if (installed.Children.contains(key) || !child.checkSide(side_)) {
      continue;
    }
    const std::optional<std::string> childPath = placeChild(child, path, step.keys, key);
    if (!childPath || caseTwin(landed, *childPath, step.keys, key)) {
      continue;
    }
    Install(child, *childPath, childKeys(step.keys, key), key);
  }
}

void Walk::updateDownload(const Step& step) {
  Result parseError;
  const int order = ParseAndCompare(step.published.Version, step.installed.Version, parseError);
  if (order == -2) {
    if (acting()) {
      Errorf("Failed to parse version entry of {}", step.name);
      failed(step.keys);
      ++unparsed_;
    }
    return;
  }
  if (order == 0) {
    return;
  }
  if (acting()) {
    if (order > 0) {
      Infof("Updating {0} from v{1} to v{2}", step.name, step.installed.Version,
            step.published.Version);
    } else {
      Infof("Downgrading {0} from v{1} to v{2}", step.name, step.installed.Version,
            step.published.Version);
    }
  }
  if (step.installed.Type == "zip-archive") {
    fetchArchiveOver(step);
    return;
  }
  fetch(step.published.URL, step.newpath,
        guarded(step.name, Body::File, step.keys,
                [this, step](Result error, AtomicFile& body) {
                  replaceFile(step, std::move(error), body);
                }),
        {step.path}, step.published.Expected(), AfterDownload::Land);
}

void Walk::replaceFile(const Step& step, Result error, AtomicFile& body) {
  if (error) {
    failedAt(step.keys, "download", step.name, *error);
    return;
  }
  const bool inPlace = step.path == step.newpath;
  if (inPlace) {
    // The commit's rename replaces the old file in one step; a missing one is still worth
    // the warning.
    if (Result err = LookUp(step.path)) {
      Warnf("Failed to remove file at {0}: {1}", step.path, *err);
    }
  }
  if (Result err = commitFile(body, step.newpath, step.keys)) {
    failedAt(step.keys, "download", step.name, *err);
    return;
  }
  installed(step.keys, step.published);
  if (inPlace) {
    return;
  }
  // Through a linked folder both paths may name the file that has just landed.
  std::error_code ec;
  if (std::filesystem::equivalent(step.path, step.newpath, ec) && !ec) {
    return;
  }
  if (Result err = recorder_.RemovePackFile(root_, step.path, false)) {
    Warnf("Failed to remove file at {0}: {1}", step.path, *err);
  }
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

void Walk::ReinstallDeleted(const std::string& path) {
  const std::vector<std::pair<std::string, EntryKeys>> deleted =
      recorder_.TakeDeletedFolders(root_);
  if (deleted.empty()) {
    return;
  }
  // The target tree is what the reinstall puts back: read once the walk is done.
  const FileEntry target = recorder_.Target(root_);
  reinstallWithin(target, path, {}, "", deleted);
  fetcher_.Wait();
}

}  // namespace

WalkTally Install(const FileEntry& entry,
                  const std::string& path,
                  const std::string& name,
                  const WalkContext& context,
                  Fetcher& fetcher) {
  const std::string top = context.root == Root::Files ? path : "";
  // The progress line's figure comes from the walk itself, run once without acting.
  Walk count(fetcher, context, top, Mode::Count);
  count.Install(entry, path, {}, name);
  fetcher.ExpectFiles(count.Fetches());
  Walk walk(fetcher, context, top);
  walk.Install(entry, path, {}, name);
  fetcher.Wait();
  return walk.Tally();
}

WalkTally Update(const FileEntry& installed,
                 const FileEntry& published,
                 const std::string& path,
                 const std::string& newpath,
                 const std::string& name,
                 const WalkContext& context,
                 Fetcher& fetcher) {
  const Step root{.installed = installed,
                  .published = published,
                  .path = path,
                  .newpath = newpath,
                  .parent = path,
                  .keys = {},
                  .name = name};
  const std::string top = context.root == Root::Files ? newpath : "";
  Walk count(fetcher, context, top, Mode::Count);
  count.Update(root);
  fetcher.ExpectFiles(count.Fetches());
  Walk walk(fetcher, context, top);
  walk.Protect(published, path);
  walk.Update(root);
  fetcher.Wait();
  walk.ReinstallDeleted(path);
  return walk.Tally();
}

WalkTally Remove(const FileEntry& installed,
                 const std::string& path,
                 const std::string& name,
                 const WalkContext& context) {
  NoFetches none;
  Walk walk(none, context, context.root == Root::Files ? path : "");
  walk.Remove(installed, path, path, {}, name);
  return walk.Tally();
}

}  // namespace corvane
