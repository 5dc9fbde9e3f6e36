#pragma once
// The install record in <install>/.corvane: a row for every file a walk landed, the journal
// of a run in progress, backups of the player's files, and the lock that keeps runs apart.

#include "app/contenthash.h"
#include "app/error.h"
#include "app/files.h"
#include "app/fs.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The record folder inside an install folder, and the saved copy beside it.
inline constexpr std::string_view kRecordFolder = ".corvane";

// An entry's keys, held once for all the rows of the files it landed: an archive's thousands
// of rows share one copy. Reads as the keys it holds, and compares by them.
class SharedKeys {
 public:
  SharedKeys() = default;

  SharedKeys(EntryKeys keys)  // NOLINT: implicit, as the keys it stands for
      : keys_(std::make_shared<const EntryKeys>(std::move(keys))) {}

  SharedKeys(std::initializer_list<std::string> keys) : SharedKeys(EntryKeys(keys)) {}

  const EntryKeys& Get() const {
    static const EntryKeys kNone;
    return keys_ ? *keys_ : kNone;
  }

  operator const EntryKeys&() const { return Get(); }  // NOLINT: implicit by design

  friend bool operator==(const SharedKeys& a, const SharedKeys& b) {
    return a.keys_ == b.keys_ || a.Get() == b.Get();
  }

  friend bool operator==(const SharedKeys& a, const EntryKeys& b) { return a.Get() == b; }

 private:
  std::shared_ptr<const EntryKeys> keys_;
};

// One landed file: how it landed, and the entry that put it there.
struct RecordRow {
  FileStamp stamp;
  SharedKeys owner;

  friend bool operator==(const RecordRow&, const RecordRow&) = default;
};

// The rows of both trees, by path relative to the tree's folder, and the side the pack was
// installed for.
struct InstallRecord {
  bool exists = false;  // read from disk, or to be written at the end of this run
  // Whether every file of the pack has a row: true once an install has run with a record.
  // A file without a row counts as the player's only then.
  bool complete = false;
  std::optional<Side> side;
  std::array<std::map<std::string, RecordRow>, 2> rows;
  // Rows a killed run had before it landed files over them: either the row or one of these
  // may describe the file on disk, until Settle() has looked.
  std::array<std::map<std::string, std::vector<RecordRow>>, 2> earlier;

  std::map<std::string, RecordRow>& Rows(Root root) { return rows[static_cast<size_t>(root)]; }

  const std::map<std::string, RecordRow>& Rows(Root root) const {
    return rows[static_cast<size_t>(root)];
  }

  // Keeps, for each path with earlier rows, the row that matches the file now at
  // `folder(root)/path` (by size and time, else by hash).
  void Settle(const std::function<std::string(Root)>& folder);
};

// Reads the record's text: a header, the side, then one line per row (SaveRecord writes it).
[[nodiscard]] Result DecodeRecord(std::string_view text, InstallRecord& out);

// Reads <recordDir>/record into `out`; a missing file leaves `out.exists` false and is no
// failure.
[[nodiscard]] Result LoadRecord(const std::string& recordDir, InstallRecord& out);

// Writes <recordDir>/record whole or not at all, synced before the rename.
[[nodiscard]] Result SaveRecord(const std::string& recordDir, const InstallRecord& record);

// Whether the file at a path is the pack's own as it landed: it has a row whose size and
// time, or else whose hash, are the file's (an earlier row of a killed run counts too).
// `onDisk` is the file's size and time; `hashOnDisk` reads its hash, and is called only when
// size and time differ from every row.
bool MatchesRow(const InstallRecord& record,
                Root root,
                const std::string& relPath,
                const FileStamp& onDisk,
                const std::function<std::optional<ContentHash>()>& hashOnDisk);

// Whether the file at a path counts as the player's: with a record, a file that has a row
// but does not match it, or (with a complete record) one without a row.
bool CountsAsPlayers(const InstallRecord& record,
                     Root root,
                     const std::string& relPath,
                     const FileStamp& onDisk,
                     const std::function<std::optional<ContentHash>()>& hashOnDisk);

// One step of a run, as the journal keeps it.
struct JournalEvent {
  enum class Kind {
    Landing,   // a file is about to land with `stamp`, put there by `keys`
    Gone,      // a file was removed
    Set,       // the entry at `keys` is now installed as `entry`
    Drop,      // the entry at `keys` is no longer installed
    Removing,  // the entry at `keys` is about to be removed
    Began,     // a run began at `stamp.mtimeNs`
  };

  Kind kind = Kind::Gone;
  Root root = Root::Files;
  std::string path;  // Landing, Gone: relative to the tree's folder
  FileStamp stamp;   // Landing
  EntryKeys keys;    // the entry's keys from the tree's root
  FileEntry entry;   // Set: the entry without its children when a directory
};

// One journal line for the event, with its own checksum and line feed.
std::string EncodeJournalLine(const JournalEvent& event);

// The events of a journal's text in order; a line that is torn or damaged (a run killed while
// it was written) is left out, and so is everything after it.
std::vector<JournalEvent> DecodeJournal(std::string_view text);

// Appends events to <recordDir>/journal. Rows (Landing, Gone) gather in memory and go out
// with the next entry event (Set, Drop, Removing, Began), which is written at once: a killed
// run loses at most the rows of entries it had not finished, which the next run does again,
// telling the files it left from the player's by their times (written since it began). Not
// synced: the downloads it describes are not either. Thread-safe.
class Journal {
 public:
  Journal() = default;
  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;

  // Starts an empty journal, the previous one's events being in the saved copy and the
  // record by now.
  [[nodiscard]] Result Open(const std::string& recordDir);

  [[nodiscard]] Result Append(const JournalEvent& event);

  // Writes out the rows gathered so far.
  [[nodiscard]] Result Flush();

  bool IsOpen() const { return fd_.Valid(); }

 private:
  [[nodiscard]] Result writeLocked(std::string_view text);

  UniqueFd fd_;
  std::string pending_;
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

// Reads the events of <recordDir>/journal; a missing journal has none.
[[nodiscard]] Result ReadJournal(const std::string& recordDir, std::vector<JournalEvent>& out);

// Removes <recordDir>/journal once its events are in the saved copy and the record.
[[nodiscard]] Result RemoveJournal(const std::string& recordDir);

// Puts `entry` at `keys` below `root`, creating missing directories on the way; a directory
// set over a directory keeps the children already there.
void SetEntry(FileEntry& root, const EntryKeys& keys, const FileEntry& entry);

// Takes the entry at `keys` out of the tree below `root`; a missing one is no change.
void DropEntry(FileEntry& root, const EntryKeys& keys);

// What a killed run left half done, found in its journal.
struct Folded {
  // When the killed run began (0: unknown): a file written since then without a matching row
  // is its, not the player's.
  int64_t began = 0;
  // Entries whose removal was under way: their files may already be gone.
  std::array<std::vector<EntryKeys>, 2> removing;
};

// Applies the events to the installed trees and the record, in order.
Folded FoldJournal(const std::vector<JournalEvent>& events,
                   std::array<FileEntry*, 2> trees,
                   InstallRecord& record);

// The backup folder's name for a run started at `when`: UTC as YYYYMMDDTHHMMSSZ.
std::string BackupStamp(std::chrono::system_clock::time_point when);

// <recordDir>/backups/<stamp>/<root>/<relPath>.
std::string BackupPath(std::string_view recordDir,
                       std::string_view stamp,
                       Root root,
                       std::string_view relPath);

// Moves the file `from` to `to`, creating its folders: a rename, or a copy (mode and times
// kept) and a removal where the two lie on different file systems. A file already at `to`
// is kept; the new one then gets a numbered name beside it, returned in `landedAt`.
[[nodiscard]] Result MoveToBackup(const std::string& from,
                                  const std::string& to,
                                  std::string& landedAt);

// Holds the install folder's lock (flock on <recordDir>/lock) until destroyed.
class InstallLock {
 public:
  enum class Outcome { Held, Busy, Failed };

  // Creates the record folder and takes the lock without waiting: Busy when another run
  // holds it, Failed (with `error`) when it cannot be made.
  Outcome Acquire(const std::string& recordDir, Error& error);

  bool Held() const { return fd_.Valid(); }

 private:
  UniqueFd fd_;
};

// True for the name of a temporary that a run makes beside a file (".NAME.corvane-XXXXXX",
// with an optional tag such as "stage-" before the six characters).
bool IsLeftTemporary(std::string_view name);

// Removes the temporaries a killed run left directly inside `folder` (files and staging
// folders alike), with `onlyFor` only those made beside that name; returns how many went. A
// missing folder has none.
int RemoveLeftTemporaries(const std::string& folder, std::string_view onlyFor = {});

}  // namespace corvane

namespace corvane {

// One pack operation's use of the record: it takes the lock, folds in what a killed run left,
// hears from the walks what landed, failed and went (completions on worker threads included),
// keeps the player's files in the backups, and writes the record at the end. The trees it
// aims at start as the published ones; an entry that fails falls back to its installed form,
// or leaves the tree when it had none, so the saved copy describes what is on disk.
class RecordRun {
 public:
  enum class Kind {
    Install,  // writing over a file that is not the pack's own keeps a backup
    Update,   // writing over or removing a file that counts as the player's keeps a backup
  };

  // `folders` holds each tree's folder, by Root.
  RecordRun(Kind kind,
            std::string installPath,
            std::array<std::string, 2> folders,
            std::chrono::system_clock::time_point started = std::chrono::system_clock::now());
  RecordRun(const RecordRun&) = delete;
  RecordRun& operator=(const RecordRun&) = delete;

  // Makes the record folder and takes its lock.
  InstallLock::Outcome Lock(Error& error);

  // Reads the record and folds a killed run's journal into it and into `installed` (the saved
  // copy's trees, by Root). Returns whether the journal held anything, so the caller saves the
  // folded copy before StartJournal.
  [[nodiscard]] Result Load(std::array<FileEntry*, 2> installed, bool& folded);

  const InstallRecord& Record() const { return record_; }

  // Removes the temporaries a killed run left in the folders the trees and the record name.
  void CleanUp(std::array<const FileEntry*, 2> trees);

  // The side the record names from now on.
  void SetSide(Side side);

  // Writes the record as folded, before StartJournal drops the journal it came from.
  [[nodiscard]] Result SaveFolded() const;

  // Starts this run's journal.
  [[nodiscard]] Result StartJournal();

  // The published trees this run aims at, and the installed ones an entry that fails falls
  // back to, by Root. Both stay with the caller, unchanged by it until SettleTrees, for as long
  // as the run lasts; failures are kept as marks on them rather than as a changed copy.
  void SetTrees(std::array<FileEntry*, 2> published, std::array<const FileEntry*, 2> installed);

  // A file is about to land at `dest`, put there by the entry at `owner`: first what is there
  // (when `replacing`) goes to the backups when this run's kind says so, then the row is
  // journalled.
  [[nodiscard]] Result BeforeLanding(Root root,
                                     const EntryKeys& owner,
                                     const std::string& dest,
                                     const FileStamp& stamp,
                                     bool replacing = true);

  // Takes the pack's file at `path` away: to the backups when it counts as the player's, else
  // deleted; the record forgets it. A missing file fails unless `missingOk`.
  [[nodiscard]] Result RemovePackFile(Root root, const std::string& path, bool missingOk);

  // Moves the files below `folder` that count as the player's (with `unknownToo`, every file
  // that is not the pack's own as it landed) to the backups before the folder is deleted
  // whole, and forgets the rows below it.
  void BeforeFolderDeletion(Root root, const std::string& folder, bool unknownToo = false);

  // The files the entry at `owner` landed, as absolute paths; nothing when the record cannot
  // say (no record, or a partial one without rows of that entry).
  std::optional<std::vector<std::string>> FilesOf(Root root, const EntryKeys& owner) const;

  // The entry at `keys` is installed as `entry` (a directory: its own fields).
  void Installed(Root root, const EntryKeys& keys, const FileEntry& entry);

  // The entry at `keys` failed: it keeps its installed form, or leaves the tree.
  void Failed(Root root, const EntryKeys& keys);

  // The removal of the entry at `keys` starts, and ends with it gone.
  void Removing(Root root, const EntryKeys& keys);
  void Removed(Root root, const EntryKeys& keys);

  // Whether a killed run had started removing the entry at `keys`.
  bool WasBeingRemoved(Root root, const EntryKeys& keys) const;

  // A folder deleted whole for want of rows: the entries of the target tree inside it, but
  // the one at `keys`, are installed again by the walk.
  void NoteFolderDeleted(Root root, const std::string& folder, const EntryKeys& keys);
  std::vector<std::pair<std::string, EntryKeys>> TakeDeletedFolders(Root root);

  // The tree the saved copy is to describe now: the published one with every entry that
  // failed back in its installed form, or left out when it had none.
  FileEntry Target(Root root) const;

  // Turns the published trees given to SetTrees into Target's, in place, once no walk reads
  // them any more.
  void SettleTrees();

  // Writes the record (with `side`; `complete` when every file of the pack now has a row) and
  // ends the journal. The caller has saved the copy first.
  [[nodiscard]] Result Finish(Side side, bool complete);

  const std::string& RecordDir() const { return recordDir_; }

 private:
  std::string relative(Root root, const std::string& path) const;
  [[nodiscard]] Result backUp(Root root, const std::string& path, const std::string& rel);
  // Whether the file `there` at `path` is to be kept before it is written over or removed.
  bool keepsBackup(Root root,
                   const std::string& rel,
                   const std::string& path,
                   const FileStamp& there,
                   Kind kind) const;
  void forget(Root root, const std::string& rel);
  void journal(const JournalEvent& event);

  const Kind kind_;
  const std::string installPath_;
  const std::string recordDir_;
  const std::array<std::string, 2> folders_;
  const std::string stamp_;
  InstallLock lock_;
  Journal journal_;
  mutable std::mutex mutex_;
  InstallRecord record_;
  bool hadRecord_ = false;  // the rule sees the record as it was when the run began
  Folded folded_;
  // Puts the installed form of the entry at `keys` in `tree`, or takes the entry out when it
  // had none.
  void applyFailure(FileEntry& tree, Root root, const EntryKeys& keys) const;
  // Puts the installed form of each failed node below `node` (at `keys`) in its place.
  void settle(FileEntry& node, const FileEntry& published, Root root, EntryKeys& keys) const;
  // Makes `node`, the published tree or a copy of it, what the saved copy is to describe.
  void settleInto(FileEntry& node, Root root) const;

  std::array<FileEntry*, 2> published_{};
  std::array<const FileEntry*, 2> installed_{};
  // What failed, by Root: the whole tree, nodes of the published tree (sorted when settled),
  // and keys the published tree does not have (an update's removals), in order.
  std::array<bool, 2> rootFailed_{};
  mutable std::array<std::vector<const FileEntry*>, 2> failedNodes_;
  std::array<std::vector<EntryKeys>, 2> failedElsewhere_;
  std::array<std::vector<std::pair<std::string, EntryKeys>>, 2> deleted_;
  bool journalFailed_ = false;
  // The owner of the rows landed last, which the next rows most likely share.
  std::array<SharedKeys, 2> lastOwner_;
};

}  // namespace corvane
