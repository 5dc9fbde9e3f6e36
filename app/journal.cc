/*
 * Turns the steps of a run into checksummed text lines, appends them to the journal file, and
 * replays them after a killed run. Writing goes through Journal: Open comes first, Append encodes
 * and gathers events, and Flush pushes out what is still held in memory under the same mutex.
 * Reading runs the other way: ReadJournal loads the text, DecodeJournal checks and decodes line by
 * line, and FoldJournal applies the events in order to the installed trees and the record. Encoder
 * and decoder share one set of kind words, so they must change together.
 */
#include "app/journal.h"

#include "app/json.h"
#include "app/packs.h"
#include "app/paths.h"

#include <fmt/format.h>

#include <xxhash.h>

#include <charconv>
#include <system_error>
#include <utility>

namespace corvane {

namespace {

constexpr std::string_view kJournalFile = "journal";
constexpr FileMode kRecordMode = 0644;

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

// Compares against kindWord, so each word is spelled in one place. A new kind must also join this
// list: without it its lines would be written but not decoded, and DecodeJournal would stop at the
// first of them.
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

// Appends to `out` as it goes, so a non-string key leaves the earlier ones behind; decodePayload
// then discards the whole event.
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

// The kind and root words are consumed first, and what remains of `payload` is read in the form
// that belongs to the kind. Anything malformed yields nullopt, never a partly filled event.
std::optional<JournalEvent> decodePayload(std::string_view payload) {
  JournalEvent event;
  const std::optional<JournalEvent::Kind> kind = kindFromWord(NextWord(payload));
  const std::optional<Root> root = RootFromLetter(NextWord(payload));
  if (!kind || !root) {
    return std::nullopt;
  }
  event.kind = *kind;
  event.root = *root;
  switch (event.kind) {
  case JournalEvent::Kind::Landing: {
    RecordRow row;
    if (!ParseRow(payload, row, event.path)) {
      return std::nullopt;
    }
    event.stamp = row.stamp;
    event.keys = std::move(row.owner);
    return event;
  }
  case JournalEvent::Kind::Began: {
    const char* end = payload.data() + payload.size();
    const auto [ptr, ec] = std::from_chars(payload.data(), end, event.stamp.mtimeNs);
    // The number must fill the whole rest of the line: for \"12x\" from_chars stops at the x,
    // `ptr` differs from `end`, and the line is refused.
    if (ec != std::errc() || ptr != end || payload.empty()) {
      return std::nullopt;
    }
    return event;
  }
  case JournalEvent::Kind::Gone: {
    std::optional<std::string> path = UnescapeRecordPath(payload);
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
    // The order of the tests matters: `contains` must come before json[\"keys\"], which on a
    // missing key would insert a null. An empty key list passes and means the tree's root itself.
    if (!ParseJson(payload, json, error) || !json.is_object() || !json.contains("keys")
        || !keysFromJson(json["keys"], event.keys)) {
      return std::nullopt;
    }
    // The entry goes through the definition's own decoder, digests checked as there.
    if (event.kind == JournalEvent::Kind::Set
        && (!json.contains("entry") || !json["entry"].is_object()
            || DecodeFileEntry(json["entry"].dump(), event.entry))) {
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

// Removes every equal key list, so an entry marked as being removed more than once is cleared in
// one go. Lists for its parents or children stay.
void eraseKeys(std::vector<EntryKeys>& list, const EntryKeys& keys) {
  std::erase(list, keys);
}

}  // namespace

// The payload is built in full first because the checksum in front covers all of it. A line feed
// ends the line, so none may appear inside; for keys AppendJsonString sees to that by escaping it.
std::string EncodeJournalLine(const JournalEvent& event) {
  std::string payload = fmt::format("{} {} ", kindWord(event.kind), RootLetter(event.root));
  switch (event.kind) {
  case JournalEvent::Kind::Landing:
    payload += FormatRow(RecordRow{.stamp = event.stamp, .owner = event.keys}, event.path);
    break;
  case JournalEvent::Kind::Gone:
    payload += EscapeRecordPath(event.path);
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
    const std::string_view sum = NextWord(line);
    // NextWord has taken the checksum off `line`, so the sum is computed over the same payload
    // that EncodeJournalLine hashed.
    if (sum != lineSum(line)) {
      break;
    }
    std::optional<JournalEvent> event = decodePayload(line);
    if (!event) {
      // Stops instead of skipping: the events are replayed in order, and a later one may build on
      // the one lost here.
      break;
    }
    events.push_back(std::move(*event));
  }
  return events;
}

// Takes no lock, so it has to finish before other threads append or flush.
Result Journal::Open(const std::string& recordDir) {
  const std::string path = JoinPath({recordDir, kJournalFile});
  return OpenAppending(path, kRecordMode, fd_);
}

Result Journal::Append(const JournalEvent& event) {
  constexpr size_t kPendingLimit = 1 << 16;
  // Encoded before the lock is taken, so threads do not wait for each other's formatting. The
  // order in the journal is the order in which they get the mutex.
  const std::string line = EncodeJournalLine(event);
  // Moving a Journal moves its mutex out too, so a moved-from one must not be appended to or
  // flushed.
  std::lock_guard<std::mutex> hold(*mutex_);
  if (!fd_.Valid()) {
    return Error{"the journal is not open"};
  }
  pending_ += line;
  const bool row =
      event.kind == JournalEvent::Kind::Landing || event.kind == JournalEvent::Kind::Gone;
  // Rows wait while fewer than 65536 bytes are pending; the row that reaches that size is written
  // along with those before it. An entry event skips the wait and goes out behind its rows in the
  // same text.
  if (row && pending_.size() < kPendingLimit) {
    return std::nullopt;
  }
  // `pending_` is emptied before the write, so after a failure the error is returned and these
  // lines are not tried again by a later call.
  return writeLocked(std::exchange(pending_, {}));
}

// With no open journal or nothing pending this succeeds, whereas Append on a journal that is not
// open is an error.
Result Journal::Flush() {
  std::lock_guard<std::mutex> hold(*mutex_);
  if (!fd_.Valid() || pending_.empty()) {
    return std::nullopt;
  }
  return writeLocked(std::exchange(pending_, {}));
}

// The caller holds `mutex_`, which keeps lines of different threads from mixing.
Result Journal::writeLocked(std::string_view text) {
  return WriteAll(fd_.Get(), text, "journal");
}

Result ReadJournal(const std::string& recordDir, std::vector<JournalEvent>& out) {
  const std::string path = JoinPath({recordDir, kJournalFile});
  std::string text;
  if (Result err = ReadWholeFile(path, text, Links::Refuse)) {
    // Only a failed read asks whether the file is missing. Any other failure is returned and
    // leaves `out` as it was.
    if (IsMissing(path)) {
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
  if (Result err = RemoveFileIfPresent(path)) {
    return Error{fmt::format("remove {}: {}", path, err->message)};
  }
  return std::nullopt;
}

void SetEntry(FileEntry& root, const EntryKeys& keys, const FileEntry& entry) {
  FileEntry* node = &root;
  // Walks every key but the last: for {a, b, c} it finds or creates a and b, and c is set below.
  // Writing `i + 1 <` keeps an empty list from wrapping around; then the root itself is the
  // target.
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
    // A Set event carries a directory without its children, so a plain assignment would wipe what
    // is installed below it. They are moved aside first and put back after.
    std::map<std::string, FileEntry> children = std::move(target->Children);
    *target = entry;
    target->Children = std::move(children);
    return;
  }
  *target = entry;
}

// Erasing the last key takes its whole subtree along. Parents left empty stay, and empty keys
// leave the root untouched.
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
    // The root's numeric value indexes `trees`, `earlier` and both lists of the result, so it must
    // be 0 or 1.
    const size_t r = static_cast<size_t>(event.root);
    auto& rows = record.Rows(event.root);
    auto& earlier = record.earlier[r];
    switch (event.kind) {
    case JournalEvent::Kind::Landing:
      if (!IsRecordPath(event.path)) {
        folded.refused[r].push_back(event.path);
        break;
      }
      // A Landing is logged before the file is in place, so the file on disk may still be the one
      // of the replaced row. With a recorded stamp 5 and landings 7 and 9, `earlier` gains 5 and 7
      // while `rows` holds 9.
      if (const auto row = rows.find(event.path); row != rows.end()) {
        earlier[event.path].push_back(row->second);
      }
      if (owner != event.keys) {
        owner = event.keys;
      }
      rows.insert_or_assign(event.path, RecordRow{.stamp = event.stamp, .owner = owner});
      break;
    case JournalEvent::Kind::Gone:
      // The file is gone, so neither its current row nor the replaced ones can match anything any
      // more.
      rows.erase(event.path);
      earlier.erase(event.path);
      break;
    case JournalEvent::Kind::Set:
      SetEntry(*trees[r], event.keys, event.entry);
      // The entry's state is settled again, so an earlier Removing for the same keys no longer
      // counts as half done. Drop does the same.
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
      // If the journal holds several starts, the last one wins.
      folded.began = event.stamp.mtimeNs;
      break;
    }
  }
  return folded;
}

}  // namespace corvane
