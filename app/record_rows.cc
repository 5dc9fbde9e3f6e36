/*
 * Turns an install record into lines of text and back, and uses its rows to tell whether a file on
 * disk is the pack's own as it landed. Saving streams the text in chunks into an atomic file;
 * loading parses it line by line into a fresh record that reaches the caller only when the whole
 * text parses. The row format also serves the journal, so changing it changes what both can read.
 * The backup rule rests on row matching, which compares size and time first and reads a hash only
 * when those settle nothing.
 */
#include "app/record_rows.h"

#include "app/paths.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>
#include <utility>

namespace corvane {

namespace {

// DecodeRecord compares the whole first line with this, so a changed header makes records already
// on disk unreadable.
constexpr std::string_view kRecordHeader = "corvane-record 1";
constexpr std::string_view kRecordFile = "record";
constexpr FileMode kRecordMode = 0644;

// An entry's keys as one word: "/" before each key, whose "\\", "/", space and line feed are
// escaped; the root is "-".
std::string encodeOwner(const EntryKeys& keys) {
  if (keys.empty()) {
    return "-";
  }
  // Escaping the space keeps the owner a single word for NextWord. The keys "a b" and "c/d" become
  // "/a\_b/c\sd", and a key that is itself "-" becomes "/-", distinct from the root.
  std::string out;
  for (const std::string& key : keys) {
    out += '/';
    for (char c : key) {
      switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\s";
        break;
      case ' ':
        out += "\\_";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
      }
    }
  }
  return out;
}

std::optional<EntryKeys> decodeOwner(std::string_view word) {
  EntryKeys keys;
  if (word == "-") {
    return keys;
  }
  // The leading slash guarantees that the first pass adds a key; without it keys.back() below
  // would run on an empty list.
  if (word.empty() || word[0] != '/') {
    return std::nullopt;
  }
  for (size_t i = 0; i < word.size(); ++i) {
    // A bare slash is always a separator here, since one inside a key was written as "\s"; "//"
    // therefore decodes to two empty keys.
    if (word[i] == '/') {
      keys.emplace_back();
      continue;
    }
    if (word[i] != '\\') {
      keys.back() += word[i];
      continue;
    }
    if (++i == word.size()) {
      return std::nullopt;
    }
    switch (word[i]) {
    case '\\':
      keys.back() += '\\';
      break;
    case 's':
      keys.back() += '/';
      break;
    case '_':
      keys.back() += ' ';
      break;
    case 'n':
      keys.back() += '\n';
      break;
    default:
      return std::nullopt;
    }
  }
  return keys;
}

// Accepts only text that is a number to its last character and fits T. "12x" returns false
// although `out` then holds 12, so callers must not use `out` after a failure.
template <typename T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
  return ec == std::errc() && ptr == end && !text.empty();
}

// Zero padding fixes the hash at 32 digits, which lets parseStamp cut it at the middle: high 1 and
// low 255 give fifteen zeros and "1", then fourteen zeros and "ff".
std::string formatStamp(const FileStamp& stamp) {
  return fmt::format("{:016x}{:016x} {} {}", stamp.hash.high, stamp.hash.low, stamp.size,
                     stamp.mtimeNs);
}

// Reads "HASH SIZE MTIME" off the front of `rest`.
bool parseStamp(std::string_view& rest, FileStamp& out) {
  const std::string_view hash = NextWord(rest);
  // The length test comes first so that both halves exist, and && keeps the words in written
  // order. A failure leaves `rest` partly consumed.
  return hash.size() == 32 && parseNumber(hash.substr(0, 16), out.hash.high, 16)
         && parseNumber(hash.substr(16), out.hash.low, 16) && parseNumber(NextWord(rest), out.size)
         && parseNumber(NextWord(rest), out.mtimeNs);
}

// Builds the record's text in `out`, handing it to `flush` whenever it holds at least
// `chunk` bytes, and once more at the end; a record of many rows never needs to be held
// whole.
[[nodiscard]] Result encodeRecord(const InstallRecord& record,
                                  std::string& out,
                                  size_t chunk,
                                  const std::function<Result(std::string&)>& flush) {
  out += kRecordHeader;
  out += '\n';
  out += fmt::format("side {}\n", record.side ? SideName(*record.side) : "-");
  out += fmt::format("rows {}\n", record.complete ? "complete" : "partial");
  // Leaving the line out means false, which is the field's default when the record is read back.
  if (record.folderExisted) {
    out += "folder existed\n";
  }
  for (Root root : kRoots) {
    for (const auto& [path, row] : record.Rows(root)) {
      out += RootLetter(root);
      out += ' ';
      out += FormatRow(row, path);
      out += '\n';
      // `flush` has to empty the buffer; otherwise the text already written would go out again
      // with the next row.
      if (out.size() >= chunk) {
        if (Result err = flush(out)) {
          return err;
        }
      }
    }
  }
  return flush(out);
}

}  // namespace

char RootLetter(Root root) {
  return root == Root::Files ? 'f' : 'm';
}

std::optional<Root> RootFromLetter(std::string_view s) {
  if (s == "f") {
    return Root::Files;
  }
  if (s == "m") {
    return Root::MclVersion;
  }
  return std::nullopt;
}

// Paths stand last on their line, so only the line feed and the escape itself need escaping.
std::string EscapeRecordPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Gives nothing for a lone backslash at the end or an escape other than the two EscapeRecordPath
// writes, so damaged text is refused rather than guessed at.
std::optional<std::string> UnescapeRecordPath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) {
      return std::nullopt;
    }
    if (text[i] == '\\') {
      out += '\\';
    } else if (text[i] == 'n') {
      out += '\n';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Splits off the text before the next space.
std::string_view NextWord(std::string_view& rest) {
  const size_t space = rest.find(' ');
  // Without a space, find gives npos and substr takes all that is left. Two spaces in a row yield
  // an empty word, which the number and owner parsers reject.
  const std::string_view word = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return word;
}

// "HASH SIZE MTIME OWNER PATH", the path last because only it may hold spaces.
std::string FormatRow(const RecordRow& row, std::string_view path) {
  return fmt::format("{} {} {}", formatStamp(row.stamp), encodeOwner(row.owner),
                     EscapeRecordPath(path));
}

// Reads a row; an owner equal to the one `row` holds already stays shared with it.
bool ParseRow(std::string_view rest, RecordRow& row, std::string& path) {
  if (!parseStamp(rest, row.stamp)) {
    return false;
  }
  // The owner must be taken first: what then remains in `rest` is the whole path, spaces included.
  std::optional<EntryKeys> owner = decodeOwner(NextWord(rest));
  std::optional<std::string> unescaped = UnescapeRecordPath(rest);
  if (!owner || !unescaped) {
    return false;
  }
  // Assigning an equal owner would allocate a second copy of the keys and end the sharing.
  if (row.owner != *owner) {
    row.owner = std::move(*owner);
  }
  path = std::move(*unescaped);
  return true;
}

void InstallRecord::Settle(const std::function<std::string(Root)>& folder) {
  for (Root root : kRoots) {
    auto& earlierRows = earlier[static_cast<size_t>(root)];
    auto& current = Rows(root);
    for (const auto& [path, candidates] : earlierRows) {
      const auto row = current.find(path);
      const std::string full = JoinPath({folder(root), path});
      const std::optional<FileStamp> onDisk = StatStamp(full);
      // With no file to compare, or no current row to correct, the current rows stay as they are.
      if (!onDisk || row == current.end()) {
        continue;
      }
      std::vector<RecordRow> all = candidates;
      // The current row goes first, so it wins when an earlier row matches equally well.
      all.insert(all.begin(), row->second);
      const RecordRow* pick = nullptr;
      for (const RecordRow& c : all) {
        if (c.stamp.size == onDisk->size && c.stamp.mtimeNs == onDisk->mtimeNs) {
          pick = &c;
          break;
        }
      }
      ContentHash hash;
      // HashFile returns an error or nothing, so the negation means the hash was read. If neither
      // test finds a match, the current row stands.
      if (pick == nullptr && !HashFile(full, hash)) {
        for (const RecordRow& c : all) {
          if (c.stamp.hash == hash) {
            pick = &c;
            break;
          }
        }
      }
      if (pick != nullptr) {
        row->second = *pick;
      }
    }
    earlierRows.clear();
  }
}

bool IsRecordPath(std::string_view relPath) {
  // A NUL would end the path early in system calls that take C strings, so the path opened would
  // differ from the one checked.
  if (relPath.empty() || relPath.front() == '/' || relPath.find('\0') != std::string_view::npos) {
    return false;
  }
  // Any folder will do as the root: the check is made on the path's text alone.
  constexpr std::string_view kRoot = "/root";
  return IsWithin(kRoot, JoinPath({kRoot, relPath}));
}

Result DecodeRecord(std::string_view text, InstallRecord& out, std::vector<std::string>* refused) {
  InstallRecord record;
  record.exists = true;
  size_t lineNo = 0;
  RecordRow row;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Every line is written with its line feed, so a last line without one means the text was cut
    // short.
    if (end == std::string_view::npos) {
      return Error{"the record ends inside a line"};
    }
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++lineNo;
    const auto bad = [&] { return Error{fmt::format("line {} of the record is damaged", lineNo)}; };
    if (lineNo == 1) {
      if (line != kRecordHeader) {
        return Error{"not an install record"};
      }
      continue;
    }
    // NextWord also shortens `line`, which from here on holds only the value after the keyword.
    const std::string_view word = NextWord(line);
    if (word == "side") {
      if (line == "client") {
        record.side = Side::Client;
      } else if (line == "server") {
        record.side = Side::Server;
      } else if (line != "-") {
        return bad();
      }
      continue;
    }
    if (word == "rows") {
      if (line != "complete" && line != "partial") {
        return bad();
      }
      record.complete = line == "complete";
      continue;
    }
    if (word == "folder") {
      if (line != "existed") {
        return bad();
      }
      record.folderExisted = true;
      continue;
    }
    const std::optional<Root> root = RootFromLetter(word);
    std::string path;
    // The row before is kept for its owner, which the rows of one entry share.
    if (!root || !ParseRow(line, row, path)) {
      return bad();
    }
    // A path that leads outside costs only its own row; the rest of the record still loads.
    if (!IsRecordPath(path)) {
      if (refused != nullptr) {
        refused->push_back(std::move(path));
      }
      continue;
    }
    // When a path appears twice, the later line wins.
    record.Rows(*root).insert_or_assign(std::move(path), row);
  }
  if (lineNo == 0) {
    return Error{"the record is empty"};
  }
  out = std::move(record);
  return std::nullopt;
}

Result LoadRecord(const std::string& recordDir,
                  InstallRecord& out,
                  std::vector<std::string>* refused) {
  const std::string path = JoinPath({recordDir, kRecordFile});
  std::string text;
  if (Result err = ReadWholeFile(path, text, Links::Refuse)) {
    // Asked only after the read failed, so an absent record counts as a fresh start while other
    // failures reach the caller.
    if (IsMissing(path)) {
      out = InstallRecord{};
      return std::nullopt;
    }
    return err;
  }
  if (Result err = DecodeRecord(text, out, refused)) {
    return Error{fmt::format("{}: {}", path, err->message)};
  }
  return std::nullopt;
}

Result SaveRecord(const std::string& recordDir, const InstallRecord& record) {
  AtomicFile file;
  if (Result err = file.Open(JoinPath({recordDir, kRecordFile}), kRecordMode)) {
    return err;
  }
  constexpr size_t kWriteChunk = 1 << 16;
  std::string text;
  // Flushing happens after a row has crossed the chunk size, so the spare room lets a usual row
  // overshoot without a reallocation.
  text.reserve(kWriteChunk + 4096);
  if (Result err = encodeRecord(record, text, kWriteChunk, [&](std::string& out) {
        Result written = file.Write(out);
        out.clear();
        return written;
      })) {
    return err;
  }
  return file.Commit(Durability::Synced);
}

bool MatchesRow(const InstallRecord& record,
                Root root,
                const std::string& relPath,
                const FileStamp& onDisk,
                const std::function<std::optional<ContentHash>()>& hashOnDisk) {
  const auto& rows = record.Rows(root);
  const auto row = rows.find(relPath);
  if (row == rows.end()) {
    return false;
  }
  std::vector<const FileStamp*> candidates = {&row->second.stamp};
  const auto& earlier = record.earlier[static_cast<size_t>(root)];
  if (const auto more = earlier.find(relPath); more != earlier.end()) {
    for (const RecordRow& r : more->second) {
      candidates.push_back(&r.stamp);
    }
  }
  // Every candidate's size and time is tried before any hash, because hashing reads the whole
  // file.
  for (const FileStamp* c : candidates) {
    if (c->size == onDisk.size && c->mtimeNs == onDisk.mtimeNs) {
      return true;
    }
  }
  const std::optional<ContentHash> hash = hashOnDisk();
  // An unreadable file counts as not matching, which leads KeepsBackup to keep it.
  if (!hash) {
    return false;
  }
  for (const FileStamp* c : candidates) {
    if (c->hash == *hash) {
      return true;
    }
  }
  return false;
}

bool KeepsBackup(const PlayersRule& rule,
                 Overwrite overwrite,
                 Root root,
                 const std::string& relPath,
                 const FileStamp& onDisk,
                 const std::function<std::optional<ContentHash>()>& hashOnDisk) {
  if (rule.unreadable) {
    return true;
  }
  // The zero test matters: without it, a run that follows no killed one would take ordinary files
  // for its leftovers. With a start of 1000, a file stamped 1000 is not kept, while one stamped
  // 999 goes on to the rules below.
  if (rule.killedRunBegan != 0 && onDisk.mtimeNs >= rule.killedRunBegan) {
    return false;
  }
  // Stands in for a null record; having no rows, it makes an install keep whatever it would write
  // over.
  static const InstallRecord kNone;
  const InstallRecord& record = rule.record != nullptr ? *rule.record : kNone;
  if (overwrite == Overwrite::Install) {
    return !MatchesRow(record, root, relPath, onDisk, hashOnDisk);
  }
  if (!rule.hadRecord) {
    return false;
  }
  // A missing row proves something only in a complete record. In a partial one the file may be the
  // pack's, so an update does not keep it.
  if (!record.Rows(root).contains(relPath)) {
    return record.complete;
  }
  return !MatchesRow(record, root, relPath, onDisk, hashOnDisk);
}

}  // namespace corvane
