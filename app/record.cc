/*
 * Keeps one run's install record in step with the files it lands, backs up and removes, so that
 * the next run can pick up after a kill. Load reads the saved record and folds a left journal into
 * it, StartJournal opens the journal for this run's events, and Finish saves the whole record
 * before the journal goes. Landing and forgetting a file append the event first and then change
 * the rows in memory under mutex_. Failures are only marked as they happen; Target applies the
 * marks to a copy of the published tree, SettleTrees to the tree itself.
 */
#include "app/record.h"

#include "app/log.h"
#include "app/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

namespace corvane {

namespace {

// Goes down one level per key and gives null at the first key that is missing; empty keys give the
// root itself. The result points into the tree, so it holds only while that node stays where it
// is.
const FileEntry* findEntry(const FileEntry& root, const EntryKeys& keys) {
  const FileEntry* node = &root;
  for (const std::string& key : keys) {
    const auto it = node->Children.find(key);
    if (it == node->Children.end()) {
      return nullptr;
    }
    node = &it->second;
  }
  return node;
}

// The size test comes first so that std::equal can't run past the end of `keys`. {a, b, c} starts
// with {a, b}, and so does {a, b} itself, but {a} does not.
bool startsWith(const EntryKeys& keys, const EntryKeys& prefix) {
  return keys.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), keys.begin());
}

// Every regular file below `folder`, never through a link, leaving out the record folder.
void listFiles(const std::string& folder, std::vector<std::string>& out) {
  std::vector<std::string> names;
  // A folder that can't be listed adds nothing and raises no error; the files found elsewhere
  // still count.
  if (FolderNames(folder, names)) {
    return;
  }
  for (const std::string& name : names) {
    // Backups are kept in the record folder, so going into it would offer them for backing up
    // again.
    if (name == kRecordFolder) {
      continue;
    }
    const std::string path = folder + "/" + name;
    if (IsFolder(path)) {
      listFiles(path, out);
    } else if (StatStamp(path)) {
      out.push_back(path);
    }
  }
}

}  // namespace

// recordDir_ is joined from the member, as the parameter has been moved from by then; installPath_
// must therefore stay declared before it. stamp_ is made once, so that the backups of a run share
// one stamp.
RecordRun::RecordRun(Kind kind,
                     std::string installPath,
                     std::array<std::string, 2> folders,
                     std::chrono::system_clock::time_point started)
    : kind_(kind),
      installPath_(std::move(installPath)),
      recordDir_(JoinPath({installPath_, kRecordFolder})),
      folders_(std::move(folders)),
      stamp_(BackupStamp(started)) {}

InstallLock::Outcome RecordRun::Lock(Error& error) {
  return lock_.Acquire(recordDir_, error);
}

// The order matters: the record is read first, then the journal's events are folded over it.
// Either failure sets recordUnreadable_, which the backup rule is told of. A record that fails to
// load is also reset, so no half-read rows are used, while a failing journal leaves the loaded
// rows in place.
Result RecordRun::Load(std::array<FileEntry*, 2> installed, bool& folded) {
  std::vector<std::string> refused;
  if (Result err = LoadRecord(recordDir_, record_, &refused)) {
    record_ = InstallRecord{};
    recordUnreadable_ = true;
    return err;
  }
  // Kept apart from record_.exists, which Finish sets to true: later steps must still know whether
  // a record was there when the run began.
  hadRecord_ = record_.exists;
  std::vector<JournalEvent> events;
  if (Result err = ReadJournal(recordDir_, events)) {
    recordUnreadable_ = true;
    return err;
  }
  folded = !events.empty();
  folded_ = FoldJournal(events, installed, record_);
  // Rows that lead out of their tree's folder never came from a run: every step would act
  // on a file that is not the pack's.
  for (const std::string& path : refused) {
    Warnf("Ignoring a row of the install record that leads out of its folder: {}", path);
  }
  for (Root root : kRoots) {
    for (const std::string& path : folded_.refused[static_cast<size_t>(root)]) {
      Warnf("Ignoring a row of the install record that leads out of its folder: {}", path);
    }
  }
  record_.Settle([this](Root root) { return folders_[static_cast<size_t>(root)]; });
  return std::nullopt;
}

void RecordRun::CleanUp(std::array<const FileEntry*, 2> trees) {
  // The record and the state of the last run are written through temporaries beside them.
  (void)RemoveLeftTemporaries(recordDir_);
  // A set, because many rows and entries share a folder and one sweep of each is enough.
  std::set<std::string> folders;
  for (Root root : kRoots) {
    const std::string& base = folders_[static_cast<size_t>(root)];
    folders.insert(base);
    // The download and the staging folder of an archive unpacked straight into the tree's
    // folder sit beside it, among other packs' folders: only those named after it go.
    (void)RemoveLeftTemporaries(DirName(base), BaseName(base));
    for (const auto& [rel, row] : record_.Rows(root)) {
      folders.insert(DirName(JoinPath({base, rel})));
    }
    // A std::function rather than a plain lambda, since it calls itself for the children of a
    // directory.
    const std::function<void(const FileEntry&, const std::string&)> visit =
        [&](const FileEntry& entry, const std::string& path) {
          if (entry.Type == "zip-archive") {
            folders.insert(path);
            folders.insert(DirName(path));
          }
          if (entry.Type == "file") {
            folders.insert(DirName(path));
          }
          if (entry.Type != "directory") {
            return;
          }
          folders.insert(path);
          for (const auto& [key, child] : entry.Children) {
            // A child for which no path can be made is skipped, along with everything below it.
            if (std::optional<std::string> childPath = child.path(path, key)) {
              visit(child, *childPath);
            }
          }
        };
    // A missing tree adds no folders of its own; its base and the folders of its recorded files
    // are swept all the same.
    if (trees[static_cast<size_t>(root)] != nullptr) {
      visit(*trees[static_cast<size_t>(root)], base);
    }
  }
  for (const std::string& folder : folders) {
    (void)RemoveLeftTemporaries(folder);
  }
}

void RecordRun::SetSide(Side side) {
  std::lock_guard<std::mutex> hold(mutex_);
  record_.side = side;
}

// Counts only while there is no earlier record. On a later run the folder would hold the pack's
// own entries, and the answer saved by the first run must stand.
void RecordRun::NoteFolderExisted(bool heldEntries) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!hadRecord_) {
    record_.folderExisted = heldEntries;
  }
}

Result RecordRun::SaveFolded() const {
  // Written from the record itself: a copy of many rows would double them for the moment.
  std::lock_guard<std::mutex> hold(mutex_);
  return SaveRecord(recordDir_, record_);
}

// Needs Load to have run, since a killed run's start is taken from folded_. The start worked out
// here goes into the journal alone: folded_.began keeps its value, so this run's backup rule
// doesn't see it.
Result RecordRun::StartJournal() {
  if (Result err = journal_.Open(recordDir_)) {
    return err;
  }
  // A killed run's files carry on counting as its own until a run ends; the margin covers the
  // file system's coarser clock.
  constexpr int64_t kClockMarginNs = 2'000'000'000;
  int64_t began = folded_.began;
  // Zero means no killed run left a start. With the margin of two seconds, a run beginning at 10.5
  // s notes 8.5 s, so a file it writes that is stamped 10 s by a coarse clock still counts as
  // later.
  if (began == 0) {
    began = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count()
            - kClockMarginNs;
  }
  return journal_.Append(
      JournalEvent{.kind = JournalEvent::Kind::Began, .stamp = FileStamp{.mtimeNs = began}});
}

// Only the pointers are kept, so the trees must outlive their use here. Where a published tree is
// given, the installed one must be given too: settling reads it without a null check.
void RecordRun::SetTrees(std::array<FileEntry*, 2> published,
                         std::array<const FileEntry*, 2> installed) {
  std::lock_guard<std::mutex> hold(mutex_);
  published_ = published;
  installed_ = installed;
}

// With the base /g, the path /g gives "." and /g/mods/a.jar gives mods/a.jar.
std::string RecordRun::relative(Root root, const std::string& path) const {
  const std::string& base = folders_[static_cast<size_t>(root)];
  if (path == base) {
    return ".";
  }
  // A launcher version folder that moved with a new simple name keeps its old paths whole.
  if (!IsWithin(base, path)) {
    return path;
  }
  return path.substr(base.size() + 1);
}

void RecordRun::journal(const JournalEvent& event) {
  // Events that come before StartJournal are dropped without an error.
  if (!journal_.IsOpen()) {
    return;
  }
  if (Result err = journal_.Append(event)) {
    // The run goes on, but a kill from here on may lose what it did: said once.
    if (!journalFailed_.exchange(true)) {
      Errorf("Failed to write the install record's journal: {}", *err);
    }
  }
}

Result RecordRun::backUp(Root root, const std::string& path, const std::string& rel) {
  std::string at;
  // `at` receives the place where the copy ended up, which is the one the message names.
  if (Result err = MoveToBackup(path, recordDir_, BackupPath(recordDir_, stamp_, root, rel), at)) {
    return Error{fmt::format("back up {}: {}", path, err->message)};
  }
  Warnf("Kept your copy of {0} in {1}", path, at);
  return std::nullopt;
}

bool RecordRun::keepsBackup(Root root,
                            const std::string& rel,
                            const std::string& path,
                            const FileStamp& there,
                            Overwrite overwrite) const {
  // The rule runs under the mutex; when it needs the file's hash, the file is read without
  // it and the rule runs again with the hash at hand.
  std::optional<std::optional<ContentHash>> hashed;
  // Runs at most twice. The outer optional of `hashed` tells that hashing was tried, the inner one
  // whether it gave a hash. The second pass asks the rule again on the rows as they are by then,
  // as other threads may have changed them while the file was read.
  for (;;) {
    bool wantsHash = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const PlayersRule rule{.record = &record_,
                             .hadRecord = hadRecord_,
                             .unreadable = recordUnreadable_,
                             .killedRunBegan = folded_.began};
      const bool keep =
          KeepsBackup(rule, overwrite, root, rel, there, [&]() -> std::optional<ContentHash> {
            if (hashed) {
              return *hashed;
            }
            // The empty answer only lets the rule return; its verdict from this pass is thrown
            // away.
            wantsHash = true;
            return std::nullopt;
          });
      if (!wantsHash) {
        return keep;
      }
    }
    ContentHash h;
    // A file that can't be hashed still sets the outer optional, so the next pass answers with no
    // hash instead of looping forever.
    hashed = HashFile(path, h) ? std::optional<ContentHash>() : std::optional<ContentHash>(h);
  }
}

// The append happens before the mutex is taken, so nobody waits for the disk to read the rows. A
// path without a row is fine: the erase does nothing.
void RecordRun::forget(Root root, const std::string& rel) {
  journal(JournalEvent{.kind = JournalEvent::Kind::Gone, .root = root, .path = rel});
  std::lock_guard<std::mutex> hold(mutex_);
  record_.Rows(root).erase(rel);
}

// To be called before the new file is put at `dest`; `stamp` is the new file's. The player's copy
// is moved away first, and if that fails neither the journal nor the rows change. Without
// `replacing`, `dest` isn't looked at.
Result RecordRun::BeforeLanding(Root root,
                                const EntryKeys& owner,
                                const std::string& dest,
                                const FileStamp& stamp,
                                bool replacing) {
  const std::string rel = relative(root, dest);
  if (const std::optional<FileStamp> there =
          replacing ? StatStamp(dest) : std::optional<FileStamp>()) {
    if (keepsBackup(root, rel, dest, *there, kind_)) {
      if (Result err = backUp(root, dest, rel)) {
        return err;
      }
    }
  }
  journal(JournalEvent{.kind = JournalEvent::Kind::Landing,
                       .root = root,
                       .path = rel,
                       .stamp = stamp,
                       .keys = owner});
  std::lock_guard<std::mutex> hold(mutex_);
  // Files landing one after another for the same owner reuse one set of keys. Owners A, A, B, A
  // make three sets, not four.
  SharedKeys& shared = lastOwner_[static_cast<size_t>(root)];
  if (shared != owner) {
    shared = owner;
  }
  record_.Rows(root).insert_or_assign(rel, RecordRow{.stamp = stamp, .owner = shared});
  record_.earlier[static_cast<size_t>(root)].erase(rel);
  return std::nullopt;
}

Result RecordRun::RemovePackFile(Root root, const std::string& path, bool missingOk) {
  const std::string rel = relative(root, path);
  const std::optional<FileStamp> there = StatStamp(path);
  // A file worth keeping is moved into the backups, which takes it out of the way as well as a
  // deletion would, so this ends in success.
  if (there && keepsBackup(root, rel, path, *there, Overwrite::Update)) {
    if (Result err = backUp(root, path, rel)) {
      return err;
    }
    forget(root, rel);
    return std::nullopt;
  }
  bool missing = false;
  if (Result err = RemoveFileIfPresent(path, &missing)) {
    return err;
  }
  // The row goes even when the file was already missing; only then is that reported, unless
  // `missingOk` allows it.
  forget(root, rel);
  if (missing && !missingOk) {
    return Error{std::strerror(ENOENT)};
  }
  return std::nullopt;
}

// Saves what the rule wants kept and drops the rows below `folder`; the deletion itself is left to
// the caller. A backup that fails is only warned of and doesn't stop the rest. `unknownToo` has
// the files judged as for an install instead of an update.
void RecordRun::BeforeFolderDeletion(Root root, const std::string& folder, bool unknownToo) {
  std::vector<std::string> files;
  listFiles(folder, files);
  for (const std::string& path : files) {
    const std::string rel = relative(root, path);
    const std::optional<FileStamp> there = StatStamp(path);
    if (there
        && keepsBackup(root, rel, path, *there,
                       unknownToo ? Overwrite::Install : Overwrite::Update)) {
      if (Result err = backUp(root, path, rel)) {
        Warnf("Failed to keep {0}: {1}", path, *err);
      }
    }
  }
  // Collected first and forgotten after the lock is released: forget takes the same mutex and
  // erases from the map being walked here.
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string prefix = relative(root, folder);
    for (const auto& [rel, row] : record_.Rows(root)) {
      // "." stands for the tree's own folder, so every row of that tree goes.
      if (prefix == "." || IsWithin(prefix, rel)) {
        gone.push_back(rel);
      }
    }
  }
  for (const std::string& rel : gone) {
    forget(root, rel);
  }
}

std::optional<std::vector<std::string>> RecordRun::FilesOf(Root root,
                                                           const EntryKeys& owner) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> files;
  for (const auto& [rel, row] : record_.Rows(root)) {
    if (row.owner == owner) {
      files.push_back(JoinPath({folders_[static_cast<size_t>(root)], rel}));
    }
  }
  // An empty list is an answer only from a complete record. Otherwise finding no rows proves
  // nothing, and nullopt says that the files aren't known.
  if (files.empty() && !(record_.exists && record_.complete)) {
    return std::nullopt;
  }
  return files;
}

void RecordRun::Installed(Root root, const EntryKeys& keys, const FileEntry& entry) {
  // A directory's children have events of their own; copying them would copy the subtree.
  journal(JournalEvent{.kind = JournalEvent::Kind::Set,
                       .root = root,
                       .keys = keys,
                       .entry = entry.Type == "directory" ? entry.WithoutChildren() : entry});
}

// A failure is marked in one of three ways: the whole tree for empty keys, the node's address if
// the published tree has the entry, or else the keys, as for an entry that only the installed tree
// holds. The addresses require that the published tree's nodes stay put until SettleTrees.
void RecordRun::Failed(Root root, const EntryKeys& keys) {
  std::lock_guard<std::mutex> hold(mutex_);
  const size_t r = static_cast<size_t>(root);
  if (published_[r] == nullptr) {
    return;
  }
  if (keys.empty()) {
    rootFailed_[r] = true;
  } else if (const FileEntry* node = findEntry(*published_[r], keys)) {
    failedNodes_[r].push_back(node);
  } else {
    failedElsewhere_[r].push_back(keys);
  }
}

void RecordRun::Removing(Root root, const EntryKeys& keys) {
  journal(JournalEvent{.kind = JournalEvent::Kind::Removing, .root = root, .keys = keys});
}

void RecordRun::Removed(Root root, const EntryKeys& keys) {
  journal(JournalEvent{.kind = JournalEvent::Kind::Drop, .root = root, .keys = keys});
}

// Answers from the journal that Load folded, not from this run's own Removing calls. With {mods}
// on the list, {mods, a} counts as well.
bool RecordRun::WasBeingRemoved(Root root, const EntryKeys& keys) const {
  const auto& list = folded_.removing[static_cast<size_t>(root)];
  for (const EntryKeys& k : list) {
    if (startsWith(keys, k)) {
      return true;
    }
  }
  return false;
}

void RecordRun::NoteFolderDeleted(Root root, const std::string& folder, const EntryKeys& keys) {
  std::lock_guard<std::mutex> hold(mutex_);
  deleted_[static_cast<size_t>(root)].emplace_back(folder, keys);
}

std::vector<std::pair<std::string, EntryKeys>> RecordRun::TakeDeletedFolders(Root root) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The exchange leaves an empty list behind, so a noted folder is handed out once.
  return std::exchange(deleted_[static_cast<size_t>(root)], {});
}

// Puts the entry back as it was installed, or takes it out if it wasn't. An entry whose removal
// failed thus returns to the tree.
void RecordRun::applyFailure(FileEntry& tree, Root root, const EntryKeys& keys) const {
  if (const FileEntry* was = findEntry(*installed_[static_cast<size_t>(root)], keys)) {
    // Whole, children included: a directory set over a directory would keep the target's.
    DropEntry(tree, keys);
    SetEntry(tree, keys, *was);
  } else {
    DropEntry(tree, keys);
  }
}

// `node` is `published` itself or a copy of it. An entry replaced by its installed form takes
// what failed below it along, whichever failed first, so only the outermost marked node
// counts.
void RecordRun::settle(FileEntry& node,
                       const FileEntry& published,
                       Root root,
                       EntryKeys& keys) const {
  const auto& failed = failedNodes_[static_cast<size_t>(root)];
  // The two child maps are walked in step, because the marks are addresses in `published` and a
  // copy's nodes have others. Both must hold the same keys when the walk begins.
  auto from = published.Children.begin();
  for (auto it = node.Children.begin(); it != node.Children.end();) {
    // Taken before `it` changes, which may be the same node.
    const FileEntry& mark = from->second;
    ++from;
    keys.push_back(it->first);
    // Needs the list sorted, which settleInto sees to.
    if (std::binary_search(failed.begin(), failed.end(), &mark)) {
      if (const FileEntry* was = findEntry(*installed_[static_cast<size_t>(root)], keys)) {
        // Replaced whole and not gone into, so marks further down have no effect.
        it->second = *was;
        ++it;
      } else {
        it = node.Children.erase(it);
      }
    } else {
      settle(it->second, mark, root, keys);
      ++it;
    }
    keys.pop_back();
  }
}

// The caller holds mutex_. A failed root outweighs all other marks. Those kept as keys come last,
// since they add or drop entries and would put the two maps of settle out of step.
void RecordRun::settleInto(FileEntry& node, Root root) const {
  const size_t r = static_cast<size_t>(root);
  if (rootFailed_[r]) {
    node = *installed_[r];
    return;
  }
  std::sort(failedNodes_[r].begin(), failedNodes_[r].end());
  EntryKeys keys;
  settle(node, *published_[r], root, keys);
  for (const EntryKeys& elsewhere : failedElsewhere_[r]) {
    applyFailure(node, root, elsewhere);
  }
}

// Shows the tree as it stands with the failures so far. The marks stay, so it can be asked again
// after more of them. Without a published tree the result is an empty entry.
FileEntry RecordRun::Target(Root root) const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (published_[static_cast<size_t>(root)] == nullptr) {
    return {};
  }
  FileEntry tree = *published_[static_cast<size_t>(root)];
  settleInto(tree, root);
  return tree;
}

void RecordRun::SettleTrees() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (Root root : kRoots) {
    const size_t r = static_cast<size_t>(root);
    if (published_[r] != nullptr) {
      settleInto(*published_[r], root);
    }
    // The marks must go once they are applied: settling may have erased or replaced the nodes they
    // point to.
    rootFailed_[r] = false;
    failedNodes_[r].clear();
    failedElsewhere_[r].clear();
  }
}

Result RecordRun::Finish(Side side, bool complete) {
  {
    // Written from the record itself: a copy of many rows would double them for the moment.
    std::lock_guard<std::mutex> hold(mutex_);
    record_.exists = true;
    record_.side = side;
    // Once complete, a record stays so: an incomplete run over a complete record still saves true.
    // hadRecord_ is asked because `exists` has just been set.
    record_.complete = complete || (hadRecord_ && record_.complete);
    if (Result err = SaveRecord(recordDir_, record_)) {
      return err;
    }
  }
  // Only after the record is saved: if saving fails, the journal is still there for the next Load
  // to fold.
  return RemoveJournal(recordDir_);
}

}  // namespace corvane
