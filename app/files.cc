/*
 * Works out where each entry of a file tree lands on disk, and writes entries out as JSON. A path
 * is built one level at a time: the entry's own part is chosen from its type, joined to the
 * parent's path and refused if it leaves that parent. When path() gives nothing, refusal() words
 * the reason from the same part, so both need the same `name`. Digests and size sit behind a
 * pointer that stays null until there is something to check.
 */
#include "app/files.h"

#include "app/json.h"
#include "app/names.h"
#include "app/paths.h"

namespace corvane {

std::string_view SideName(corvane::Side side) {
  // checkSide compares an entry's text with these words, so changing one changes which entries
  // match.
  return side == corvane::Side::Server ? "server" : "client";
}

std::string_view RootName(Root root) {
  return root == Root::Files ? "files" : "mcl-version";
}

// An Expect that checks nothing is dropped here, leaving the pointer null; Get then answers with
// an empty one.
EntryChecks::EntryChecks(Expect expect) {
  if (!expect.Empty()) {
    expect_ = std::make_unique<Expect>(std::move(expect));
  }
}

// Copies are deep: an Edit on one entry's checks never shows in another's.
EntryChecks::EntryChecks(const EntryChecks& other)
    : expect_(other.expect_ ? std::make_unique<Expect>(*other.expect_) : nullptr) {}

EntryChecks& EntryChecks::operator=(const EntryChecks& other) {
  if (this != &other) {
    expect_ = other.expect_ ? std::make_unique<Expect>(*other.expect_) : nullptr;
  }
  return *this;
}

const Expect& EntryChecks::Get() const {
  // Shared by every instance without checks, so a reference taken from Get before the first Edit
  // does not show what Edit changes.
  static const Expect kNone;
  return expect_ ? *expect_ : kNone;
}

Expect& EntryChecks::Edit() {
  if (!expect_) {
    expect_ = std::make_unique<Expect>();
  }
  return *expect_;
}

FileEntry FileEntry::WithoutChildren() const {
  // Fields not named here, the children among them, take their defaults, so no subtree is copied.
  return FileEntry{.Type = Type,
                   .FileName = FileName,
                   .Version = Version,
                   .Side = Side,
                   .URL = URL,
                   .Checks = Checks};
}

bool FileEntry::checkSide(corvane::Side side) const {
  // "both" is a spelled-out empty side.
  return Side.empty() || Side == "both" || Side == SideName(side);
}

namespace {

// What an entry under key `name` adds to its parent's path; empty when it lands at the
// parent's path itself.
std::string_view pathPart(const FileEntry& entry, std::string_view name) {
  if (entry.Type == "directory" || entry.Type == "zip-archive") {
    if (entry.FileName == "//") {
      return {};
    }
    // The view points into the entry or into `name`, and is valid only while they are.
    return entry.FileName.empty() ? name : std::string_view(entry.FileName);
  }
  if (entry.Type == "file") {
    if (!entry.FileName.empty()) {
      return entry.FileName;
    }
    // The last URL segment as written, query and fragment included.
    const size_t slash = entry.URL.rfind('/');
    // "a/b.jar?x=1" gives "b.jar?x=1"; a URL ending in a slash gives an empty part, which path()
    // turns into the parent's own path.
    return slash == std::string::npos ? std::string_view(entry.URL)
                                      : std::string_view(entry.URL).substr(slash + 1);
  }
  return {};
}

}  // namespace

std::optional<std::string> FileEntry::path(std::string_view parentPath,
                                           std::string_view name) const {
  const std::string_view part = pathPart(*this, name);
  if (part.empty()) {
    return std::string(parentPath);
  }
  // The system calls stop at a NUL byte, so "..\0x" would reach them as "..".
  if (part.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Built for Windows, a name it cannot hold is refused as a climb out is: it would land as
  // another file, or as a device.
  if (kWindowsNameRules && WindowsPathError(part)) {
    return std::nullopt;
  }
  std::string joined = JoinPath({parentPath, part});
  if (!IsWithin(parentPath, joined)) {
    return std::nullopt;
  }
  return joined;
}

std::string FileEntry::refusal(std::string_view name) const {
  if (kWindowsNameRules) {
    if (std::optional<std::string> why = WindowsPathError(pathPart(*this, name))) {
      return *why;
    }
  }
  // Nothing is tested again here: this is the answer for every other refusal, a NUL byte included.
  return "its path leaves the folder of its parent";
}

void AppendFileEntryJson(std::string& out, const FileEntry& entry) {
  // The type is written even when empty, so each later member can carry its own leading comma.
  out.append("{\"type\":");
  AppendJsonString(out, entry.Type);
  const std::pair<const char*, const std::string*> texts[] = {
      {",\"filename\":", &entry.FileName},
      {",\"version\":", &entry.Version},
      {",\"side\":", &entry.Side},
      {",\"url\":", &entry.URL},
  };
  for (const auto& [key, value] : texts) {
    if (!value->empty()) {
      out.append(key);
      AppendJsonString(out, *value);
    }
  }
  if (entry.Downloads()) {
    const std::pair<const char*, const std::string*> digests[] = {
        {",\"sha1\":", &entry.Expected().sha1},
        {",\"sha256\":", &entry.Expected().sha256},
        {",\"sha512\":", &entry.Expected().sha512},
    };
    for (const auto& [key, value] : digests) {
      if (!value->empty()) {
        out.append(key);
        AppendJsonString(out, *value);
      }
    }
    // A size of 0 is still written; only an unset one is left out.
    if (const std::optional<uint64_t> size = entry.Expected().size) {
      out.append(",\"size\":").append(std::to_string(*size));
    }
  }
  if (!entry.Children.empty()) {
    out.append(",\"children\":{");
    bool first = true;
    for (const auto& [key, child] : entry.Children) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      AppendJsonString(out, key);
      out.push_back(':');
      AppendFileEntryJson(out, child);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

}  // namespace corvane
