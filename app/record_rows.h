#pragma once
// The install record's rows in <install>/.corvane/record: a row for every file a walk landed,
// their line form (which the journal shares), and the rule that tells the player's files from
// the pack's.

#include "app/contenthash.h"
#include "app/error.h"
#include "app/files.h"
#include "app/fs.h"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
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
  // Whether the install folder held entries before the first install into it: an uninstall
  // then takes only the pack's files and the record folder out of it. Written only when
  // true, so the record of a folder this program made reads as it always did.
  bool folderExisted = false;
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

// Whether a relative path read from the record or the journal names a place beneath its
// tree's folder: not empty, not absolute, not climbing out once cleaned, and free of NUL.
bool IsRecordPath(std::string_view relPath);

// Reads the record's text: a header, the side, whether the folder held entries before, then
// one line per row (SaveRecord writes it).
// A row whose path leaves its tree's folder is left out and named in `refused`.
[[nodiscard]] Result DecodeRecord(std::string_view text,
                                  InstallRecord& out,
                                  std::vector<std::string>* refused = nullptr);

// Reads <recordDir>/record into `out`, never through a link; a missing file leaves
// `out.exists` false and is no failure. Rows refused as DecodeRecord refuses them are named
// in `refused`.
[[nodiscard]] Result LoadRecord(const std::string& recordDir,
                                InstallRecord& out,
                                std::vector<std::string>* refused = nullptr);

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

// What a run does before it writes over or removes a file.
enum class Overwrite {
  Install,  // an install: anything that is not the pack's own as it landed is kept
  Update,   // an update: only what counts as the player's is kept
};

// What the player's-file rule reads besides the file: the record as the run found it.
struct PlayersRule {
  const InstallRecord* record = nullptr;
  // Whether a record was read when the run began; without one, an update knows nothing.
  bool hadRecord = false;
  // Whether the record could not be read: nothing is known, so every file counts as the
  // player's.
  bool unreadable = false;
  // When a killed run began (0: none): a file written since then is its, not the player's,
  // because its journal may have lost the rows of the files it landed last.
  int64_t killedRunBegan = 0;
};

// Whether the file at `relPath` (size and time `onDisk`; `hashOnDisk` reads its hash when
// needed) is to go to the backups before it is written over or removed.
bool KeepsBackup(const PlayersRule& rule,
                 Overwrite overwrite,
                 Root root,
                 const std::string& relPath,
                 const FileStamp& onDisk,
                 const std::function<std::optional<ContentHash>()>& hashOnDisk);

// The line form of rows, shared with the journal: "HASH SIZE MTIME OWNER PATH".
char RootLetter(Root root);
std::optional<Root> RootFromLetter(std::string_view letter);
std::string EscapeRecordPath(std::string_view path);
std::optional<std::string> UnescapeRecordPath(std::string_view text);
std::string FormatRow(const RecordRow& row, std::string_view path);

// Reads a row; an owner equal to the one `row` holds already stays shared with it.
bool ParseRow(std::string_view rest, RecordRow& row, std::string& path);

// Splits off the text before the next space.
std::string_view NextWord(std::string_view& rest);

}  // namespace corvane
