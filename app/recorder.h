#pragma once
// What the file tree walks tell the install record: what lands, fails and goes, and the
// questions they ask it on the way; and a recorder that keeps nothing, for walks without a
// record.

#include "app/error.h"
#include "app/files.h"
#include "app/fs.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// Hears from a walk (completions on worker threads included, so every call is thread-safe)
// and answers it. `root` is the tree the walk visits; `keys` name the entry from its root.
class Recorder {
 public:
  virtual ~Recorder() = default;

  // Whether files land one by one through BeforeLanding; when false the walk commits files
  // and moves unpacked folders in without asking.
  virtual bool HearsLandings() const = 0;

  // A file is about to land at `dest`, put there by the entry at `owner`; an error stops it
  // from landing.
  [[nodiscard]] virtual Result BeforeLanding(Root root,
                                             const EntryKeys& owner,
                                             const std::string& dest,
                                             const FileStamp& stamp,
                                             bool replacing) = 0;

  // Takes the pack's file at `path` off the disk. A missing file fails unless `missingOk`.
  [[nodiscard]] virtual Result RemovePackFile(Root root,
                                              const std::string& path,
                                              bool missingOk) = 0;

  // The folder is about to be deleted whole; with `unknownToo` every file in it that is not
  // the pack's own as it landed is the player's.
  virtual void BeforeFolderDeletion(Root root, const std::string& folder, bool unknownToo) = 0;

  // The files the entry at `owner` landed, as absolute paths; nothing when the recorder
  // cannot say, and the walk then deletes the entry's folder whole.
  virtual std::optional<std::vector<std::string>> FilesOf(Root root,
                                                          const EntryKeys& owner) const = 0;

  // The entry at `keys` is installed as `entry` (a directory: its own fields).
  virtual void Installed(Root root, const EntryKeys& keys, const FileEntry& entry) = 0;

  // The entry at `keys` failed.
  virtual void Failed(Root root, const EntryKeys& keys) = 0;

  // The removal of the entry at `keys` starts, and ends with it gone.
  virtual void Removing(Root root, const EntryKeys& keys) = 0;
  virtual void Removed(Root root, const EntryKeys& keys) = 0;

  // Whether an earlier run had started removing the entry at `keys`.
  virtual bool WasBeingRemoved(Root root, const EntryKeys& keys) const = 0;

  // A folder deleted whole: the entries of the target tree inside it, but the one at `keys`,
  // are to be installed again.
  virtual void NoteFolderDeleted(Root root, const std::string& folder, const EntryKeys& keys) = 0;
  virtual std::vector<std::pair<std::string, EntryKeys>> TakeDeletedFolders(Root root) = 0;

  // The tree the walk is to have put on disk once it is done.
  virtual FileEntry Target(Root root) const = 0;

  // The record's own folder, which a folder deletion keeps with the saved copy beside it;
  // empty when there is none.
  virtual const std::string& RecordDir() const = 0;
};

// Keeps nothing: files land and folders go as the walk asks, and nothing is put back.
class NullRecorder : public Recorder {
 public:
  bool HearsLandings() const override { return false; }

  [[nodiscard]] Result BeforeLanding(
      Root, const EntryKeys&, const std::string&, const FileStamp&, bool) override {
    return std::nullopt;
  }

  // Deletes the file.
  [[nodiscard]] Result RemovePackFile(Root root, const std::string& path, bool missingOk) override;

  void BeforeFolderDeletion(Root, const std::string&, bool) override {}

  std::optional<std::vector<std::string>> FilesOf(Root, const EntryKeys&) const override {
    return std::nullopt;
  }

  void Installed(Root, const EntryKeys&, const FileEntry&) override {}

  void Failed(Root, const EntryKeys&) override {}

  void Removing(Root, const EntryKeys&) override {}

  void Removed(Root, const EntryKeys&) override {}

  bool WasBeingRemoved(Root, const EntryKeys&) const override { return false; }

  void NoteFolderDeleted(Root, const std::string&, const EntryKeys&) override {}

  std::vector<std::pair<std::string, EntryKeys>> TakeDeletedFolders(Root) override { return {}; }

  FileEntry Target(Root) const override { return {}; }

  const std::string& RecordDir() const override { return recordDir_; }

 private:
  const std::string recordDir_;
};

}  // namespace corvane
