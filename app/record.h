#pragma once
// RecordRun: one pack operation's use of the install record in <install>/.corvane, on the
// rooms of its rows, its journal, its backups and its lock.

#include "app/backups.h"
#include "app/error.h"
#include "app/files.h"
#include "app/fs.h"
#include "app/journal.h"
#include "app/lock.h"
#include "app/record_rows.h"
#include "app/recorder.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// One pack operation's use of the record: it takes the lock, folds in what a killed run left,
// hears from the walks what landed, failed and went (completions on worker threads included),
// keeps the player's files in the backups, and writes the record at the end. The trees it
// aims at start as the published ones; an entry that fails falls back to its installed form,
// or leaves the tree when it had none, so the saved copy describes what is on disk.
class RecordRun : public Recorder {
 public:
  using Kind = Overwrite;

  // `folders` holds each tree's folder, by Root.
  RecordRun(Kind kind,
            std::string installPath,
            std::array<std::string, 2> folders,
            std::chrono::system_clock::time_point started = std::chrono::system_clock::now());
  RecordRun(const RecordRun&) = delete;
  RecordRun& operator=(const RecordRun&) = delete;

  // Makes the record folder and takes its lock.
  InstallLock::Outcome Lock(Error& error);

  // Takes over a lock the caller has taken already, on this run's record folder.
  void AdoptLock(InstallLock lock) { lock_ = std::move(lock); }

  // Reads the record and folds a killed run's journal into it and into `installed` (the saved
  // copy's trees, by Root). Returns whether the journal held anything, so the caller saves the
  // folded copy before StartJournal. A record that cannot be read fails, and the run then
  // keeps every file it writes over or removes in the backups. A row whose path leads out of
  // its tree's folder is dropped with a warning.
  [[nodiscard]] Result Load(std::array<FileEntry*, 2> installed, bool& folded);

  const InstallRecord& Record() const { return record_; }

  // Removes the temporaries a killed run left in the record folder and in the folders the
  // trees and the record name.
  void CleanUp(std::array<const FileEntry*, 2> trees);

  // The side the record names from now on.
  void SetSide(Side side);

  // Notes whether the install folder held entries before this install, when no record was
  // read (a first install): what an earlier install noted stays.
  void NoteFolderExisted(bool heldEntries);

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
                                     bool replacing = true) override;

  // Takes the pack's file at `path` away: to the backups when it counts as the player's, else
  // deleted; the record forgets it. A missing file fails unless `missingOk`.
  [[nodiscard]] Result RemovePackFile(Root root, const std::string& path, bool missingOk) override;

  // Moves the files below `folder` that count as the player's (with `unknownToo`, every file
  // that is not the pack's own as it landed) to the backups before the folder is deleted
  // whole, and forgets the rows below it.
  void BeforeFolderDeletion(Root root, const std::string& folder, bool unknownToo = false) override;

  // The files the entry at `owner` landed, as absolute paths; nothing when the record cannot
  // say (no record, or a partial one without rows of that entry).
  std::optional<std::vector<std::string>> FilesOf(Root root, const EntryKeys& owner) const override;

  // The entry at `keys` is installed as `entry` (a directory: its own fields).
  void Installed(Root root, const EntryKeys& keys, const FileEntry& entry) override;

  // The entry at `keys` failed: it keeps its installed form, or leaves the tree.
  void Failed(Root root, const EntryKeys& keys) override;

  // The removal of the entry at `keys` starts, and ends with it gone.
  void Removing(Root root, const EntryKeys& keys) override;
  void Removed(Root root, const EntryKeys& keys) override;

  // Whether a killed run had started removing the entry at `keys`.
  bool WasBeingRemoved(Root root, const EntryKeys& keys) const override;

  // A folder deleted whole for want of rows: the entries of the target tree inside it, but
  // the one at `keys`, are installed again by the walk.
  void NoteFolderDeleted(Root root, const std::string& folder, const EntryKeys& keys) override;
  std::vector<std::pair<std::string, EntryKeys>> TakeDeletedFolders(Root root) override;

  // The tree the saved copy is to describe now: the published one with every entry that
  // failed back in its installed form, or left out when it had none.
  FileEntry Target(Root root) const override;

  // Turns the published trees given to SetTrees into Target's, in place, once no walk reads
  // them any more.
  void SettleTrees();

  // Writes the record (with `side`; `complete` when every file of the pack now has a row) and
  // ends the journal. The caller has saved the copy first. A journal write that failed during
  // the run was reported then, as one error line.
  [[nodiscard]] Result Finish(Side side, bool complete);

  const std::string& RecordDir() const override { return recordDir_; }

  bool HearsLandings() const override { return true; }

 private:
  std::string relative(Root root, const std::string& path) const;
  [[nodiscard]] Result backUp(Root root, const std::string& path, const std::string& rel);
  // Whether the file `there` at `path` is to be kept before it is written over or removed.
  // Takes the mutex; a file that must be hashed is read without it.
  bool keepsBackup(Root root,
                   const std::string& rel,
                   const std::string& path,
                   const FileStamp& there,
                   Overwrite overwrite) const;
  void forget(Root root, const std::string& rel);
  // Journals the event; the first write that fails is reported as an error line.
  void journal(const JournalEvent& event);
  // Puts the installed form of the entry at `keys` in `tree`, or takes the entry out when it
  // had none.
  void applyFailure(FileEntry& tree, Root root, const EntryKeys& keys) const;
  // Puts the installed form of each failed node below `node` (at `keys`) in its place.
  void settle(FileEntry& node, const FileEntry& published, Root root, EntryKeys& keys) const;
  // Makes `node`, the published tree or a copy of it, what the saved copy is to describe.
  void settleInto(FileEntry& node, Root root) const;

  // Set once at construction.
  const Kind kind_;
  const std::string installPath_;
  const std::string recordDir_;
  const std::array<std::string, 2> folders_;
  const std::string stamp_;

  // Used by the calling thread alone, before the walks start (Lock, Load) or after they end.
  InstallLock lock_;
  // Written by Load before the walks start, read-only while they run.
  bool hadRecord_ = false;  // the rule sees the record as it was when the run began
  bool recordUnreadable_ = false;
  Folded folded_;

  // Thread-safe on its own.
  Journal journal_;
  std::atomic<bool> journalFailed_ = false;  // its failure is reported once

  // Guards every member below it. Completions on worker threads reach these through the
  // public calls; nothing slow (a file read or a hash) runs while it is held, but the
  // record's own writes in SaveFolded and Finish.
  mutable std::mutex mutex_;
  InstallRecord record_;
  std::array<FileEntry*, 2> published_{};
  std::array<const FileEntry*, 2> installed_{};
  // What failed, by Root: the whole tree, nodes of the published tree (sorted when settled),
  // and keys the published tree does not have (an update's removals), in order.
  std::array<bool, 2> rootFailed_{};
  mutable std::array<std::vector<const FileEntry*>, 2> failedNodes_;
  std::array<std::vector<EntryKeys>, 2> failedElsewhere_;
  std::array<std::vector<std::pair<std::string, EntryKeys>>, 2> deleted_;
  // The owner of the rows landed last, which the next rows most likely share.
  std::array<SharedKeys, 2> lastOwner_;
};

}  // namespace corvane
