#include "app/record.h"

#include "app/fs.h"
#include "app/json.h"
#include "app/log.h"
#include "app/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>
#include <utility>

namespace corvane {

namespace {

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A folder's listing from opendir; closes its descriptor.
using DirList = std::unique_ptr<DIR, DirClose>;

constexpr std::string_view kRecordHeader = "corvane-record 1";
constexpr std::string_view kRecordFile = "record";
constexpr std::string_view kJournalFile = "journal";
constexpr std::string_view kLockFile = "lock";
constexpr std::string_view kTempMark = ".corvane-";
constexpr size_t kTempRandom = 6;  // the X's of a mkstemp template
constexpr mode_t kRecordMode = 0644;
constexpr mode_t kFolderMode = 0755;

std::string errnoText(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

char rootLetter(Root root) {
  return root == Root::Files ? 'f' : 'm';
}

std::optional<Root> rootFromLetter(std::string_view s) {
  if (s == "f") {
    return Root::Files;
  }
  if (s == "m") {
    return Root::MclVersion;
  }
  return std::nullopt;
}

// Paths stand last on their line, so only the line feed and the escape itself need escaping.
std::string escapePath(std::string_view path) {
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

std::optional<std::string> unescapePath(std::string_view text) {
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

// An entry's keys as one word: "/" before each key, whose "\\", "/", space and line feed are
// escaped; the root is "-".
std::string encodeOwner(const EntryKeys& keys) {
  if (keys.empty()) {
    return "-";
  }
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
  if (word.empty() || word[0] != '/') {
    return std::nullopt;
  }
  for (size_t i = 0; i < word.size(); ++i) {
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

// Splits off the text before the next space.
std::string_view nextWord(std::string_view& rest) {
  const size_t space = rest.find(' ');
  const std::string_view word = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return word;
}

template <typename T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
  return ec == std::errc() && ptr == end && !text.empty();
}

std::string formatStamp(const FileStamp& stamp) {
  return fmt::format("{:016x}{:016x} {} {}", stamp.hash.high, stamp.hash.low, stamp.size,
                     stamp.mtimeNs);
}

// "HASH SIZE MTIME OWNER PATH", the path last because only it may hold spaces.
std::string formatRow(const RecordRow& row, std::string_view path) {
  return fmt::format("{} {} {}", formatStamp(row.stamp), encodeOwner(row.owner), escapePath(path));
}

// Reads "HASH SIZE MTIME" off the front of `rest`.
bool parseStamp(std::string_view& rest, FileStamp& out) {
  const std::string_view hash = nextWord(rest);
  return hash.size() == 32 && parseNumber(hash.substr(0, 16), out.hash.high, 16)
         && parseNumber(hash.substr(16), out.hash.low, 16) && parseNumber(nextWord(rest), out.size)
         && parseNumber(nextWord(rest), out.mtimeNs);
}

// Reads a row; an owner equal to the one `row` holds already stays shared with it.
bool parseRow(std::string_view rest, RecordRow& row, std::string& path) {
  if (!parseStamp(rest, row.stamp)) {
    return false;
  }
  std::optional<EntryKeys> owner = decodeOwner(nextWord(rest));
  std::optional<std::string> unescaped = unescapePath(rest);
  if (!owner || !unescaped) {
    return false;
  }
  if (row.owner != *owner) {
    row.owner = std::move(*owner);
  }
  path = std::move(*unescaped);
  return true;
}

// A journal line's checksum: the low half of the payload's XXH3-64, as eight hex digits.
std::string lineSum(std::string_view payload) {
  return fmt::format("{:08x}", static_cast<uint32_t>(XXH3_64bits(payload.data(), payload.size())));
}

std::string_view kindWord(JournalEvent::Kind kind) {
  switch (kind) {
  case JournalEvent::Kind::Landing:
    return "landing";
  case JournalEvent::Kind::Gone:
    return "gone";
  case JournalEvent::Kind::Set:
    return "set";
  case JournalEvent::Kind::Drop:
    return "drop";
  case JournalEvent::Kind::Removing:
    return "removing";
  case JournalEvent::Kind::Began:
    return "began";
  }
  return "";
}

std::optional<JournalEvent::Kind> kindFromWord(std::string_view word) {
  for (JournalEvent::Kind kind :
       {JournalEvent::Kind::Landing, JournalEvent::Kind::Gone, JournalEvent::Kind::Set,
        JournalEvent::Kind::Drop, JournalEvent::Kind::Removing, JournalEvent::Kind::Began}) {
    if (kindWord(kind) == word) {
      return kind;
    }
  }
  return std::nullopt;
}

// The journal holds entries as AppendFileEntryJson writes them, so only those keys matter.
bool entryFromJson(const nlohmann::json& json, FileEntry& out) {
  if (!json.is_object()) {
    return false;
  }
  const std::pair<const char*, std::string*> texts[] = {
      {"type", &out.Type}, {"filename", &out.FileName}, {"version", &out.Version},
      {"side", &out.Side}, {"url", &out.URL},
  };
  for (const auto& [key, field] : texts) {
    const auto it = json.find(key);
    if (it == json.end()) {
      continue;
    }
    if (!it->is_string()) {
      return false;
    }
    *field = it->get<std::string>();
  }
  if (out.Downloads()) {
    const std::pair<const char*, std::string Expect::*> digests[] = {
        {"sha1", &Expect::sha1}, {"sha256", &Expect::sha256}, {"sha512", &Expect::sha512}};
    for (const auto& [key, field] : digests) {
      const auto it = json.find(key);
      if (it == json.end()) {
        continue;
      }
      if (!it->is_string()) {
        return false;
      }
      out.Checks.Edit().*field = it->get<std::string>();
    }
    if (const auto size = json.find("size"); size != json.end()) {
      if (!size->is_number_unsigned()) {
        return false;
      }
      out.Checks.Edit().size = size->get<uint64_t>();
    }
  }
  const auto children = json.find("children");
  if (children == json.end()) {
    return true;
  }
  if (!children->is_object()) {
    return false;
  }
  for (const auto& [key, child] : children->items()) {
    FileEntry entry;
    if (!entryFromJson(child, entry)) {
      return false;
    }
    out.Children.emplace(key, std::move(entry));
  }
  return true;
}

bool keysFromJson(const nlohmann::json& json, EntryKeys& out) {
  if (!json.is_array()) {
    return false;
  }
  for (const nlohmann::json& key : json) {
    if (!key.is_string()) {
      return false;
    }
    out.push_back(key.get<std::string>());
  }
  return true;
}

std::optional<JournalEvent> decodePayload(std::string_view payload) {
  JournalEvent event;
  const std::optional<JournalEvent::Kind> kind = kindFromWord(nextWord(payload));
  const std::optional<Root> root = rootFromLetter(nextWord(payload));
  if (!kind || !root) {
    return std::nullopt;
  }
  event.kind = *kind;
  event.root = *root;
  switch (event.kind) {
  case JournalEvent::Kind::Landing: {
    RecordRow row;
    if (!parseRow(payload, row, event.path)) {
      return std::nullopt;
    }
    event.stamp = row.stamp;
    event.keys = std::move(row.owner);
    return event;
  }
  case JournalEvent::Kind::Began:
    if (!parseNumber(payload, event.stamp.mtimeNs)) {
      return std::nullopt;
    }
    return event;
  case JournalEvent::Kind::Gone: {
    std::optional<std::string> path = unescapePath(payload);
    if (!path) {
      return std::nullopt;
    }
    event.path = std::move(*path);
    return event;
  }
  case JournalEvent::Kind::Set:
  case JournalEvent::Kind::Drop:
  case JournalEvent::Kind::Removing: {
    nlohmann::json json;
    std::string error;
    if (!ParseJson(payload, json, error) || !json.is_object() || !json.contains("keys")
        || !keysFromJson(json["keys"], event.keys)) {
      return std::nullopt;
    }
    if (event.kind == JournalEvent::Kind::Set
        && (!json.contains("entry") || !entryFromJson(json["entry"], event.entry))) {
      return std::nullopt;
    }
    return event;
  }
  }
  return std::nullopt;
}

FileEntry* findChild(FileEntry& parent, const std::string& key) {
  const auto it = parent.Children.find(key);
  return it == parent.Children.end() ? nullptr : &it->second;
}

void eraseKeys(std::vector<EntryKeys>& list, const EntryKeys& keys) {
  std::erase(list, keys);
}

Result copyFile(const std::string& from, const std::string& to) {
  struct stat st {};

  if (::lstat(from.c_str(), &st) != 0) {
    return Error{errnoText("stat", from)};
  }
  AtomicFile out;
  if (Result err = out.Open(to, st.st_mode & 07777)) {
    return err;
  }
  if (Result err = ReadFileChunks(from, [&](std::string_view chunk) { return out.Write(chunk); })) {
    return err;
  }
  if (Result err = out.Commit(Durability::Synced)) {
    return err;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return std::nullopt;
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
  for (Root root : kRoots) {
    for (const auto& [path, row] : record.Rows(root)) {
      out += rootLetter(root);
      out += ' ';
      out += formatRow(row, path);
      out += '\n';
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

void InstallRecord::Settle(const std::function<std::string(Root)>& folder) {
  for (Root root : kRoots) {
    auto& earlierRows = earlier[static_cast<size_t>(root)];
    auto& current = Rows(root);
    for (const auto& [path, candidates] : earlierRows) {
      const auto row = current.find(path);
      const std::string full = JoinPath({folder(root), path});
      const std::optional<FileStamp> onDisk = StatStamp(full);
      if (!onDisk || row == current.end()) {
        continue;
      }
      std::vector<RecordRow> all = candidates;
      all.insert(all.begin(), row->second);
      const RecordRow* pick = nullptr;
      for (const RecordRow& c : all) {
        if (c.stamp.size == onDisk->size && c.stamp.mtimeNs == onDisk->mtimeNs) {
          pick = &c;
          break;
        }
      }
      ContentHash hash;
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

Result DecodeRecord(std::string_view text, InstallRecord& out) {
  InstallRecord record;
  record.exists = true;
  size_t lineNo = 0;
  RecordRow row;
  while (!text.empty()) {
    const size_t end = text.find('\n');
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
    const std::string_view word = nextWord(line);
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
    const std::optional<Root> root = rootFromLetter(word);
    std::string path;
    // The row before is kept for its owner, which the rows of one entry share.
    if (!root || !parseRow(line, row, path)) {
      return bad();
    }
    record.Rows(*root).insert_or_assign(std::move(path), row);
  }
  if (lineNo == 0) {
    return Error{"the record is empty"};
  }
  out = std::move(record);
  return std::nullopt;
}

Result LoadRecord(const std::string& recordDir, InstallRecord& out) {
  const std::string path = JoinPath({recordDir, kRecordFile});
  std::string text;
  if (Result err = ReadWholeFile(path, text)) {
    if (!StatStamp(path) && errno == ENOENT) {
      out = InstallRecord{};
      return std::nullopt;
    }
    return err;
  }
  if (Result err = DecodeRecord(text, out)) {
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
  for (const FileStamp* c : candidates) {
    if (c->size == onDisk.size && c->mtimeNs == onDisk.mtimeNs) {
      return true;
    }
  }
  const std::optional<ContentHash> hash = hashOnDisk();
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

bool CountsAsPlayers(const InstallRecord& record,
                     Root root,
                     const std::string& relPath,
                     const FileStamp& onDisk,
                     const std::function<std::optional<ContentHash>()>& hashOnDisk) {
  if (!record.exists) {
    return false;
  }
  if (!record.Rows(root).contains(relPath)) {
    return record.complete;
  }
  return !MatchesRow(record, root, relPath, onDisk, hashOnDisk);
}

std::string EncodeJournalLine(const JournalEvent& event) {
  std::string payload = fmt::format("{} {} ", kindWord(event.kind), rootLetter(event.root));
  switch (event.kind) {
  case JournalEvent::Kind::Landing:
    payload += formatRow(RecordRow{.stamp = event.stamp, .owner = event.keys}, event.path);
    break;
  case JournalEvent::Kind::Gone:
    payload += escapePath(event.path);
    break;
  case JournalEvent::Kind::Began:
    payload += std::to_string(event.stamp.mtimeNs);
    break;
  case JournalEvent::Kind::Set:
  case JournalEvent::Kind::Drop:
  case JournalEvent::Kind::Removing:
    payload += "{\"keys\":[";
    for (size_t i = 0; i < event.keys.size(); ++i) {
      if (i > 0) {
        payload += ',';
      }
      AppendJsonString(payload, event.keys[i]);
    }
    payload += ']';
    if (event.kind == JournalEvent::Kind::Set) {
      payload += ",\"entry\":";
      AppendFileEntryJson(payload, event.entry);
    }
    payload += '}';
    break;
  }
  return fmt::format("{} {}\n", lineSum(payload), payload);
}

std::vector<JournalEvent> DecodeJournal(std::string_view text) {
  std::vector<JournalEvent> events;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      break;  // torn: the run ended while it wrote this line
    }
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::string_view sum = nextWord(line);
    if (sum != lineSum(line)) {
      break;
    }
    std::optional<JournalEvent> event = decodePayload(line);
    if (!event) {
      break;
    }
    events.push_back(std::move(*event));
  }
  return events;
}

Result Journal::Open(const std::string& recordDir) {
  const std::string path = JoinPath({recordDir, kJournalFile});
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, kRecordMode));
  if (!fd.Valid()) {
    return Error{errnoText("open", path)};
  }
  fd_ = std::move(fd);
  return std::nullopt;
}

Result Journal::Append(const JournalEvent& event) {
  constexpr size_t kPendingLimit = 1 << 16;
  const std::string line = EncodeJournalLine(event);
  std::lock_guard<std::mutex> hold(*mutex_);
  if (!fd_.Valid()) {
    return Error{"the journal is not open"};
  }
  pending_ += line;
  const bool row =
      event.kind == JournalEvent::Kind::Landing || event.kind == JournalEvent::Kind::Gone;
  if (row && pending_.size() < kPendingLimit) {
    return std::nullopt;
  }
  return writeLocked(std::exchange(pending_, {}));
}

Result Journal::Flush() {
  std::lock_guard<std::mutex> hold(*mutex_);
  if (!fd_.Valid() || pending_.empty()) {
    return std::nullopt;
  }
  return writeLocked(std::exchange(pending_, {}));
}

Result Journal::writeLocked(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_.Get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error{fmt::format("write journal: {}", std::strerror(errno))};
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

Result ReadJournal(const std::string& recordDir, std::vector<JournalEvent>& out) {
  const std::string path = JoinPath({recordDir, kJournalFile});
  std::string text;
  if (Result err = ReadWholeFile(path, text)) {
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
      out.clear();
      return std::nullopt;
    }
    return err;
  }
  out = DecodeJournal(text);
  return std::nullopt;
}

Result RemoveJournal(const std::string& recordDir) {
  const std::string path = JoinPath({recordDir, kJournalFile});
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error{errnoText("remove", path)};
  }
  return std::nullopt;
}

void SetEntry(FileEntry& root, const EntryKeys& keys, const FileEntry& entry) {
  FileEntry* node = &root;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    FileEntry* child = findChild(*node, keys[i]);
    if (child == nullptr) {
      FileEntry folder;
      folder.Type = "directory";
      child = &node->Children.emplace(keys[i], std::move(folder)).first->second;
    }
    node = child;
  }
  FileEntry* target = &root;
  if (!keys.empty()) {
    target = &node->Children[keys.back()];
  }
  if (entry.Type == "directory" && target->Type == "directory") {
    std::map<std::string, FileEntry> children = std::move(target->Children);
    *target = entry;
    target->Children = std::move(children);
    return;
  }
  *target = entry;
}

void DropEntry(FileEntry& root, const EntryKeys& keys) {
  if (keys.empty()) {
    return;
  }
  FileEntry* node = &root;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    node = findChild(*node, keys[i]);
    if (node == nullptr) {
      return;
    }
  }
  node->Children.erase(keys.back());
}

Folded FoldJournal(const std::vector<JournalEvent>& events,
                   std::array<FileEntry*, 2> trees,
                   InstallRecord& record) {
  Folded folded;
  SharedKeys owner;  // of the Landing rows last folded, which the next most likely share
  for (const JournalEvent& event : events) {
    const size_t r = static_cast<size_t>(event.root);
    auto& rows = record.Rows(event.root);
    auto& earlier = record.earlier[r];
    switch (event.kind) {
    case JournalEvent::Kind::Landing:
      if (const auto row = rows.find(event.path); row != rows.end()) {
        earlier[event.path].push_back(row->second);
      }
      if (owner != event.keys) {
        owner = event.keys;
      }
      rows.insert_or_assign(event.path, RecordRow{.stamp = event.stamp, .owner = owner});
      break;
    case JournalEvent::Kind::Gone:
      rows.erase(event.path);
      earlier.erase(event.path);
      break;
    case JournalEvent::Kind::Set:
      SetEntry(*trees[r], event.keys, event.entry);
      eraseKeys(folded.removing[r], event.keys);
      break;
    case JournalEvent::Kind::Drop:
      DropEntry(*trees[r], event.keys);
      eraseKeys(folded.removing[r], event.keys);
      break;
    case JournalEvent::Kind::Removing:
      folded.removing[r].push_back(event.keys);
      break;
    case JournalEvent::Kind::Began:
      folded.began = event.stamp.mtimeNs;
      break;
    }
  }
  return folded;
}

std::string BackupStamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string BackupPath(std::string_view recordDir,
                       std::string_view stamp,
                       Root root,
                       std::string_view relPath) {
  return JoinPath({recordDir, "backups", stamp, RootName(root), relPath});
}

Result MoveToBackup(const std::string& from, const std::string& to, std::string& landedAt) {
  if (Result err = MakeDirs(DirName(to), kFolderMode)) {
    return err;
  }
  std::string dest = to;
  for (int n = 1; ::access(dest.c_str(), F_OK) == 0 || errno != ENOENT; ++n) {
    dest = fmt::format("{}.{}", to, n);
  }
  if (::rename(from.c_str(), dest.c_str()) != 0) {
    if (errno != EXDEV) {
      return Error{errnoText("move to backup", from)};
    }
    if (Result err = copyFile(from, dest)) {
      return err;
    }
    if (::unlink(from.c_str()) != 0) {
      return Error{errnoText("remove", from)};
    }
  }
  landedAt = dest;
  return std::nullopt;
}

InstallLock::Outcome InstallLock::Acquire(const std::string& recordDir, Error& error) {
  if (Result err = MakeDirs(recordDir, kFolderMode)) {
    error = *err;
    return Outcome::Failed;
  }
  const std::string path = JoinPath({recordDir, kLockFile});
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kRecordMode));
  if (!fd.Valid()) {
    error = Error{errnoText("open", path)};
    return Outcome::Failed;
  }
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EWOULDBLOCK) {
      return Outcome::Busy;
    }
    error = Error{errnoText("lock", path)};
    return Outcome::Failed;
  }
  fd_ = std::move(fd);
  return Outcome::Held;
}

bool IsLeftTemporary(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') {
    return false;
  }
  const size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark == 0) {
    return false;
  }
  const std::string_view rest = name.substr(mark + kTempMark.size());
  if (rest.size() < kTempRandom) {
    return false;
  }
  const std::string_view tag = rest.substr(0, rest.size() - kTempRandom);
  const std::string_view random = rest.substr(rest.size() - kTempRandom);
  for (char c : random) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  if (tag.empty()) {
    return true;
  }
  if (tag.back() != '-') {
    return false;
  }
  for (char c : tag) {
    if (!(c >= 'a' && c <= 'z') && c != '-') {
      return false;
    }
  }
  return true;
}

int RemoveLeftTemporaries(const std::string& folder, std::string_view onlyFor) {
  DirList dir(::opendir(folder.c_str()));
  if (!dir) {
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(dir.get())) {
    const std::string_view name = ent->d_name;
    const bool mine =
        onlyFor.empty()
        || (name.size() > onlyFor.size() + 1 && name.substr(1, onlyFor.size()) == onlyFor
            && name.substr(1 + onlyFor.size()).starts_with(kTempMark));
    if (IsLeftTemporary(name) && mine) {
      names.emplace_back(name);
    }
  }
  dir.reset();
  int removed = 0;
  for (const std::string& name : names) {
    if (!RemoveTree(JoinPath({folder, name}))) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace corvane

namespace corvane {

namespace {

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

bool startsWith(const EntryKeys& keys, const EntryKeys& prefix) {
  return keys.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), keys.begin());
}

// Every regular file below `folder`, never through a link, leaving out the record folder.
void listFiles(const std::string& folder, std::vector<std::string>& out) {
  DirList dir(::opendir(folder.c_str()));
  if (!dir) {
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  while (dirent* ent = ::readdir(dir.get())) {
    const std::string_view name = ent->d_name;
    if (name != "." && name != ".." && name != kRecordFolder) {
      names.emplace_back(name, ent->d_type);
    }
  }
  dir.reset();
  for (const auto& [name, type] : names) {
    const std::string path = folder + "/" + name;

    struct stat st {};

    if (::lstat(path.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      listFiles(path, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(path);
    }
  }
}

}  // namespace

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

Result RecordRun::Load(std::array<FileEntry*, 2> installed, bool& folded) {
  if (Result err = LoadRecord(recordDir_, record_)) {
    return err;
  }
  hadRecord_ = record_.exists;
  std::vector<JournalEvent> events;
  if (Result err = ReadJournal(recordDir_, events)) {
    return err;
  }
  folded = !events.empty();
  folded_ = FoldJournal(events, installed, record_);
  record_.Settle([this](Root root) { return folders_[static_cast<size_t>(root)]; });
  return std::nullopt;
}

void RecordRun::CleanUp(std::array<const FileEntry*, 2> trees) {
  std::set<std::string> folders;
  for (Root root : kRoots) {
    const std::string& base = folders_[static_cast<size_t>(root)];
    folders.insert(base);
    // The download and the staging folder of an archive unpacked straight into the tree's
    // folder sit beside it, among other packs' folders: only those named after it go.
    const size_t slash = base.rfind('/');
    (void)RemoveLeftTemporaries(DirName(base),
                                slash == std::string::npos ? base : base.substr(slash + 1));
    for (const auto& [rel, row] : record_.Rows(root)) {
      folders.insert(DirName(JoinPath({base, rel})));
    }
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
            if (std::optional<std::string> childPath = child.path(path, key)) {
              visit(child, *childPath);
            }
          }
        };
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

Result RecordRun::SaveFolded() const {
  // Written from the record itself: a copy of many rows would double them for the moment.
  std::lock_guard<std::mutex> hold(mutex_);
  return SaveRecord(recordDir_, record_);
}

Result RecordRun::StartJournal() {
  if (Result err = journal_.Open(recordDir_)) {
    return err;
  }
  // A killed run's files carry on counting as its own until a run ends; the margin covers the
  // file system's coarser clock.
  constexpr int64_t kClockMarginNs = 2'000'000'000;
  int64_t began = folded_.began;
  if (began == 0) {
    began = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count()
            - kClockMarginNs;
  }
  return journal_.Append(
      JournalEvent{.kind = JournalEvent::Kind::Began, .stamp = FileStamp{.mtimeNs = began}});
}

void RecordRun::SetTrees(std::array<FileEntry*, 2> published,
                         std::array<const FileEntry*, 2> installed) {
  std::lock_guard<std::mutex> hold(mutex_);
  published_ = published;
  installed_ = installed;
}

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
  if (!journal_.IsOpen()) {
    return;
  }
  if (Result err = journal_.Append(event)) {
    std::lock_guard<std::mutex> hold(mutex_);
    journalFailed_ = true;
  }
}

Result RecordRun::backUp(Root root, const std::string& path, const std::string& rel) {
  std::string at;
  if (Result err = MoveToBackup(path, BackupPath(recordDir_, stamp_, root, rel), at)) {
    return Error{fmt::format("back up {}: {}", path, err->message)};
  }
  Warnf("Kept your copy of {0} in {1}", path, at);
  return std::nullopt;
}

bool RecordRun::keepsBackup(Root root,
                            const std::string& rel,
                            const std::string& path,
                            const FileStamp& there,
                            Kind kind) const {
  const auto hash = [&]() -> std::optional<ContentHash> {
    ContentHash h;
    if (HashFile(path, h)) {
      return std::nullopt;
    }
    return h;
  };
  std::lock_guard<std::mutex> hold(mutex_);
  // A killed run's journal may have lost the rows of files it landed last.
  if (folded_.began != 0 && there.mtimeNs >= folded_.began) {
    return false;
  }
  if (kind == Kind::Install) {
    return !MatchesRow(record_, root, rel, there, hash);
  }
  // The rule reads the record as the run found it: without one, nothing is the player's.
  if (!hadRecord_) {
    return false;
  }
  if (!record_.Rows(root).contains(rel)) {
    return record_.complete;
  }
  return !MatchesRow(record_, root, rel, there, hash);
}

void RecordRun::forget(Root root, const std::string& rel) {
  journal(JournalEvent{.kind = JournalEvent::Kind::Gone, .root = root, .path = rel});
  std::lock_guard<std::mutex> hold(mutex_);
  record_.Rows(root).erase(rel);
}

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
  if (there && keepsBackup(root, rel, path, *there, Kind::Update)) {
    if (Result err = backUp(root, path, rel)) {
      return err;
    }
    forget(root, rel);
    return std::nullopt;
  }
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      return Error{std::strerror(err)};
    }
    forget(root, rel);
    if (!missingOk) {
      return Error{std::strerror(err)};
    }
    return std::nullopt;
  }
  forget(root, rel);
  return std::nullopt;
}

void RecordRun::BeforeFolderDeletion(Root root, const std::string& folder, bool unknownToo) {
  std::vector<std::string> files;
  listFiles(folder, files);
  for (const std::string& path : files) {
    const std::string rel = relative(root, path);
    const std::optional<FileStamp> there = StatStamp(path);
    if (there && keepsBackup(root, rel, path, *there, unknownToo ? Kind::Install : Kind::Update)) {
      if (Result err = backUp(root, path, rel)) {
        Warnf("Failed to keep {0}: {1}", path, *err);
      }
    }
  }
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string prefix = relative(root, folder);
    for (const auto& [rel, row] : record_.Rows(root)) {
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
  return std::exchange(deleted_[static_cast<size_t>(root)], {});
}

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
  auto from = published.Children.begin();
  for (auto it = node.Children.begin(); it != node.Children.end();) {
    // Taken before `it` changes, which may be the same node.
    const FileEntry& mark = from->second;
    ++from;
    keys.push_back(it->first);
    if (std::binary_search(failed.begin(), failed.end(), &mark)) {
      if (const FileEntry* was = findEntry(*installed_[static_cast<size_t>(root)], keys)) {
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
    record_.complete = complete || (hadRecord_ && record_.complete);
    if (Result err = SaveRecord(recordDir_, record_)) {
      return err;
    }
  }
  return RemoveJournal(recordDir_);
}

}  // namespace corvane
