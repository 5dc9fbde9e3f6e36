#pragma once
// The journal of a run in progress, <install>/.corvane/journal: its events and their line
// form, the writer, and the fold of a killed run's events into the installed trees and the
// record.

#include "app/error.h"
#include "app/files.h"
#include "app/fs.h"
#include "app/record_rows.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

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
  // record by now; a link at its place is refused, never followed.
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

// Reads the events of <recordDir>/journal, never through a link; a missing journal has none.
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
  // Paths of rows left out because they lead out of their tree's folder.
  std::array<std::vector<std::string>, 2> refused;
};

// Applies the events to the installed trees and the record, in order. A row whose path leads
// out of its tree's folder is left out and named in the result.
Folded FoldJournal(const std::vector<JournalEvent>& events,
                   std::array<FileEntry*, 2> trees,
                   InstallRecord& record);

}  // namespace corvane
