#include "app/packs.h"

#include "app/digest.h"
#include "app/fs.h"
#include "app/json.h"
#include "app/jsondoc.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace corvane {

namespace {

constexpr std::string_view kEntryKeys[] = {"type", "filename", "version", "side", "url",
                                           "sha1", "sha256",   "sha512",  "size", "children"};
constexpr size_t kFirstCheckKey = 5;  // "sha1" to "size"
constexpr size_t kChildrenKey = 9;

constexpr std::string_view kCorvelKeys[] = {
    "name",
    "simplename",
    "update-url",
    "author",
    "version",
    "forge-version",
    "corvane-version-minimum",
    "corvane-version-maximum",
    "profile-settings",
    "mcl-version",
    "files",
};

std::string memberPath(std::string_view where, std::string_view key) {
  if (where.empty()) {
    return std::string(key);
  }
  return fmt::format("{}.{}", where, key);
}

Error kindError(std::string_view where, std::string_view want, JsonNode::Kind got) {
  return Error{fmt::format("\"{}\": want {}, got {}", where, want, KindName(got))};
}

// A null leaves the digest as it was.
[[nodiscard]] Result decodeDigest(const JsonNode& node,
                                  std::string_view where,
                                  DigestKind kind,
                                  std::string& out) {
  if (node.kind == JsonNode::Kind::Null) {
    return std::nullopt;
  }
  if (node.kind != JsonNode::Kind::String) {
    return kindError(where, "string", node.kind);
  }
  std::string hex = node.scalar.get<std::string>();
  if (!IsDigestHex(kind, hex)) {
    std::string quoted;
    AppendJsonString(quoted, hex);
    return Error{
        fmt::format("\"{}\": want {} hex digits, got {}", where, DigestHexLength(kind), quoted)};
  }
  out = std::move(hex);
  return std::nullopt;
}

// A null leaves the size as it was. Only a whole number written without a fraction or an
// exponent is a size.
Result decodeSize(const JsonNode& node, std::string_view where, std::optional<uint64_t>& out) {
  if (node.kind == JsonNode::Kind::Null) {
    return std::nullopt;
  }
  if (node.kind != JsonNode::Kind::Number) {
    return kindError(where, "number", node.kind);
  }
  if (!node.scalar.is_number_unsigned()) {
    return Error{
        fmt::format("\"{}\": want a whole number of bytes, got {}", where, node.scalar.dump())};
  }
  out = node.scalar.get<uint64_t>();
  return std::nullopt;
}

// The checks of a downloading entry, from its members in document order. A check given as
// an array or object is kept as its kind alone.
Result decodeChecks(std::span<const JsonMember> members, std::string_view where, FileEntry& out) {
  for (const JsonMember& member : members) {
    const std::string at = memberPath(where, member.key);
    const size_t field = *MatchField(member.key, kEntryKeys);
    Result err;
    switch (field - kFirstCheckKey) {
    case 0:
      err = decodeDigest(member.value, at, DigestKind::Sha1, out.Checks.Edit().sha1);
      break;
    case 1:
      err = decodeDigest(member.value, at, DigestKind::Sha256, out.Checks.Edit().sha256);
      break;
    case 2:
      err = decodeDigest(member.value, at, DigestKind::Sha512, out.Checks.Edit().sha512);
      break;
    default:
      err = decodeSize(member.value, at, out.Checks.Edit().size);
      break;
    }
    if (err) {
      return err;
    }
  }
  return std::nullopt;
}

// Decodes a definition while it is parsed, so that no tree of the whole document is built:
// members decode in document order over whatever the record already holds, so a repeated
// key takes its last value. Only what must be seen whole is kept until its end: the members
// of "profile-settings", and an entry's checks, which count only when the entry's last
// "type" downloads. Values under unknown keys pass unseen.
//
// The first decoding error stops the decoding but not the parse: a syntax error anywhere in
// the text wins over it, as it would if the whole text were parsed first.
class CorvelReader final : public JsonReader {
 public:
  explicit CorvelReader(Corvel& out) : out_(out) {}

  // Reads a document that is one file entry, into `entry`, by the rules of a tree's root.
  CorvelReader(Corvel& unused, FileEntry& entry) : out_(unused), slot_(Slot::Tree), tree_(&entry) {}

  // The first decoding error, if any.
  const Result& decodeError() const { return failure_; }

  // A string under a text key or an unknown one is taken here, without a value made of it.
  bool string(string_t& val) override {
    if (passing() || (!settings_ && slot_ == Slot::Ignore)) {
      return true;
    }
    if (!settings_ && slot_ == Slot::Text) {
      *text_ = std::move(val);
      slot_ = Slot::Ignore;
      return true;
    }
    return Scalar(JsonNode::Kind::String, std::move(val));
  }

  bool key(string_t& val) override;

 private:
  // What the next value decodes into.
  enum class Slot {
    Ignore,    // nothing: an unknown key, or after the value
    Document,  // the whole definition
    Text,      // the string at text_
    Settings,  // "profile-settings"
    Tree,      // "files" or "mcl-version", the entry at tree_
    Check,     // one of an entry's checks
    Children,  // an entry's "children"
    Child,     // one child entry under key_
  };

  // An object being decoded: the definition, an entry, or the children of the entry below.
  struct Frame {
    enum class Kind { Corvel, Entry, Children } kind;
    std::string key;            // its key in the object around it, as written
    FileEntry* tree = nullptr;  // a tree's root entry, which lives in the record
    FileEntry child;            // a child entry, moved into its parent when complete
    std::vector<JsonMember> checks;

    FileEntry& entry() { return tree ? *tree : child; }
  };

  void Open(JsonNode::Kind kind) override;
  void Close() override;
  bool Scalar(JsonNode::Kind kind, nlohmann::json value) override;
  void closeEntry();

  // Whether events pass without decoding: after an error, or inside a skipped value.
  bool passing() const { return failure_ || skipped_ > 0; }

  void fail(Error err) { failure_ = std::move(err); }

  // The dotted path of the innermost object, and of its member under key_.
  std::string path() const;

  std::string memberAt() const { return memberPath(path(), key_); }

  Corvel& out_;
  std::vector<Frame> frames_;
  Slot slot_ = Slot::Document;
  std::string key_;
  std::string* text_ = nullptr;
  FileEntry* tree_ = nullptr;
  size_t skipped_ = 0;  // the open arrays and objects of a value that is not decoded
  // The "profile-settings" object being read, and its open arrays and objects.
  JsonNode settingsNode_;
  std::optional<JsonNodeBuilder> settings_;
  size_t settingsDepth_ = 0;
  Result failure_;
};

bool CorvelReader::key(string_t& val) {
  if (passing()) {
    return true;
  }
  if (settings_) {
    settings_->Key(std::move(val));
    return true;
  }
  Frame& frame = frames_.back();
  slot_ = Slot::Ignore;
  if (frame.kind == Frame::Kind::Children) {
    slot_ = Slot::Child;
  } else if (frame.kind == Frame::Kind::Corvel) {
    if (const std::optional<size_t> field = MatchField(val, kCorvelKeys)) {
      std::string* texts[] = {&out_.Name,    &out_.SimpleName, &out_.UpdateURL,  &out_.Author,
                              &out_.Version, &out_.ForgeVer,   &out_.CorvaneMin, &out_.CorvaneMax};
      if (*field < std::size(texts)) {
        slot_ = Slot::Text;
        text_ = texts[*field];
      } else if (kCorvelKeys[*field] == "profile-settings") {
        slot_ = Slot::Settings;
      } else {
        slot_ = Slot::Tree;
        tree_ = kCorvelKeys[*field] == "mcl-version" ? &out_.MCLVersion : &out_.Files;
      }
    }
  } else if (const std::optional<size_t> field = MatchField(val, kEntryKeys)) {
    FileEntry& entry = frame.entry();
    std::string* texts[] = {&entry.Type, &entry.FileName, &entry.Version, &entry.Side, &entry.URL};
    if (*field < std::size(texts)) {
      slot_ = Slot::Text;
      text_ = texts[*field];
    } else if (*field < kChildrenKey) {
      slot_ = Slot::Check;
    } else {
      slot_ = Slot::Children;
    }
  }
  key_ = std::move(val);
  return true;
}

bool CorvelReader::Scalar(JsonNode::Kind kind, nlohmann::json value) {
  if (passing()) {
    return true;
  }
  if (settings_) {
    settings_->Scalar(kind, std::move(value));
    return true;
  }
  const bool null = kind == JsonNode::Kind::Null;
  switch (std::exchange(slot_, Slot::Ignore)) {
  case Slot::Ignore:
    break;
  case Slot::Document:
    if (!null) {
      fail(Error{fmt::format("a pack definition is an object, not {}", KindName(kind))});
    }
    break;
  case Slot::Text:
    // A null leaves the text as it was; a string never gets here.
    if (!null) {
      fail(kindError(memberAt(), "string", kind));
    }
    break;
  case Slot::Settings:
    // A null makes the settings absent.
    if (null) {
      out_.ProfileArgs = nullptr;
    } else {
      fail(kindError(memberAt(), "object", kind));
    }
    break;
  case Slot::Tree:
    // A null leaves the tree as it was.
    if (!null) {
      fail(kindError(memberAt(), "object", kind));
    }
    break;
  case Slot::Check:
    frames_.back().checks.push_back(
        JsonMember{std::move(key_), JsonNode{.kind = kind, .scalar = std::move(value)}});
    break;
  case Slot::Children:
    // A null empties the map.
    if (null) {
      frames_.back().entry().Children.clear();
    } else {
      fail(kindError(memberAt(), "object", kind));
    }
    break;
  case Slot::Child:
    // A null child is an empty entry.
    if (null) {
      frames_[frames_.size() - 2].entry().Children.insert_or_assign(std::move(key_), FileEntry{});
    } else {
      fail(kindError(memberAt(), "object", kind));
    }
    break;
  }
  return true;
}

void CorvelReader::Open(JsonNode::Kind kind) {
  if (passing()) {
    ++skipped_;
    return;
  }
  if (settings_) {
    settings_->Open(kind);
    ++settingsDepth_;
    return;
  }
  const bool object = kind == JsonNode::Kind::Object;
  switch (std::exchange(slot_, Slot::Ignore)) {
  case Slot::Ignore:
    ++skipped_;
    return;
  case Slot::Document:
    if (object) {
      frames_.push_back(Frame{.kind = Frame::Kind::Corvel});
      return;
    }
    fail(Error{fmt::format("a pack definition is an object, not {}", KindName(kind))});
    break;
  case Slot::Text:
    fail(kindError(memberAt(), "string", kind));
    break;
  case Slot::Settings:
    if (object) {
      settingsNode_ = JsonNode{};
      settings_.emplace(settingsNode_);
      settings_->Open(kind);
      settingsDepth_ = 1;
      return;
    }
    fail(kindError(memberAt(), "object", kind));
    break;
  case Slot::Tree:
    if (object) {
      frames_.push_back(Frame{.kind = Frame::Kind::Entry, .key = std::move(key_), .tree = tree_});
      return;
    }
    fail(kindError(memberAt(), "object", kind));
    break;
  case Slot::Check:
    // Any check but a string, a number or null is wrong whatever its contents.
    frames_.back().checks.push_back(JsonMember{std::move(key_), JsonNode{.kind = kind}});
    break;
  case Slot::Children:
    if (object) {
      // Repeated "children" keys take the last one, as any other repeated key does.
      frames_.back().entry().Children.clear();
      frames_.push_back(Frame{.kind = Frame::Kind::Children, .key = std::move(key_)});
      return;
    }
    fail(kindError(memberAt(), "object", kind));
    break;
  case Slot::Child:
    if (object) {
      frames_.push_back(Frame{.kind = Frame::Kind::Entry, .key = std::move(key_)});
      return;
    }
    fail(kindError(memberAt(), "object", kind));
    break;
  }
  ++skipped_;
}

void CorvelReader::Close() {
  if (skipped_ > 0) {
    --skipped_;
    return;
  }
  if (passing()) {
    return;
  }
  if (settings_) {
    settings_->Close();
    if (--settingsDepth_ > 0) {
      return;
    }
    // Each member replaces a value already there under the same key.
    settings_.reset();
    if (!out_.ProfileArgs.is_object()) {
      out_.ProfileArgs = nlohmann::json::object();
    }
    for (const JsonMember& member : settingsNode_.members) {
      out_.ProfileArgs[member.key] = ToJson(member.value);
    }
    settingsNode_ = JsonNode{};
    return;
  }
  if (frames_.back().kind == Frame::Kind::Entry) {
    closeEntry();
    return;
  }
  frames_.pop_back();
}

void CorvelReader::closeEntry() {
  Frame& frame = frames_.back();
  FileEntry& entry = frame.entry();
  if (entry.Downloads()) {
    // The path is built only for an entry that has checks.
    Result err = frame.checks.empty() ? Result{} : decodeChecks(frame.checks, path(), entry);
    if (err) {
      fail(std::move(*err));
      return;
    }
  } else {
    // An entry that became a directory through a repeated key keeps none from before.
    entry.Checks.Clear();
  }
  if (frame.tree) {
    frames_.pop_back();
    return;
  }
  // A child is decoded afresh under each of its keys.
  std::string key = std::move(frame.key);
  FileEntry child = std::move(frame.child);
  frames_.pop_back();
  frames_[frames_.size() - 2].entry().Children.insert_or_assign(std::move(key), std::move(child));
}

std::string CorvelReader::path() const {
  std::string where;
  for (size_t i = 1; i < frames_.size(); ++i) {
    where = memberPath(where, frames_[i].key);
  }
  return where;
}

// JSON has no spelling for NaN or the infinities; writing them as null would change the value.
std::optional<std::string> unsupportedValue(const nlohmann::json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) {
      return "NaN";
    }
    if (std::isinf(d)) {
      return d > 0 ? "+Inf" : "-Inf";
    }
    return std::nullopt;
  }
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (auto bad = unsupportedValue(element)) {
        return bad;
      }
    }
  }
  return std::nullopt;
}

void appendMember(std::string& out, std::string_view key, const std::string& value) {
  out.append(",\"").append(key).append("\":");
  AppendJsonString(out, value);
}

std::string encodeCorvel(const Corvel& corvel,
                         const FileEntry& files,
                         const FileEntry& mclVersion) {
  std::string out = "{\"name\":";
  AppendJsonString(out, corvel.Name);
  appendMember(out, "simplename", corvel.SimpleName);
  appendMember(out, "update-url", corvel.UpdateURL);
  appendMember(out, "author", corvel.Author);
  appendMember(out, "version", corvel.Version);
  const std::pair<std::string_view, const std::string*> optional[] = {
      {"forge-version", &corvel.ForgeVer},
      {"corvane-version-minimum", &corvel.CorvaneMin},
      {"corvane-version-maximum", &corvel.CorvaneMax},
  };
  for (const auto& [key, value] : optional) {
    if (!value->empty()) {
      appendMember(out, key, *value);
    }
  }
  out.append(",\"profile-settings\":");
  AppendJsonValue(out, corvel.ProfileArgs);
  out.append(",\"mcl-version\":");
  AppendFileEntryJson(out, mclVersion);
  out.append(",\"files\":");
  AppendFileEntryJson(out, files);
  out.push_back('}');
  return out;
}

}  // namespace

std::vector<std::string> VersionRangeWarnings(const Corvel& corvel, const corvane::Version& own) {
  std::vector<std::string> warnings;
  if (!corvel.CorvaneMax.empty()) {
    corvane::Version max;
    if (ParseVersion(corvel.CorvaneMax, max)) {
      warnings.emplace_back("Failed to parse maximum supported Corvane version");
    }
    // A failed parse still leaves the levels it read, and those are compared too.
    if (own.IsGreater(max)) {
      warnings.emplace_back("Corvane version greater than maximum supported by requested corvel");
    }
  }
  if (!corvel.CorvaneMin.empty()) {
    corvane::Version min;
    if (ParseVersion(corvel.CorvaneMin, min)) {
      warnings.emplace_back("Failed to parse minimum supported Corvane version");
    }
    if (own.IsSmaller(min)) {
      warnings.emplace_back("Corvane version smaller than minimum supported by requested corvel");
    }
  }
  return warnings;
}

Result Corvel::Save(const std::string& path) const {
  return SaveCorvel(*this, Files, MCLVersion, path);
}

Result SaveCorvel(const Corvel& meta,
                  const FileEntry& files,
                  const FileEntry& mclVersion,
                  const std::string& path) {
  if (std::optional<std::string> bad = unsupportedValue(meta.ProfileArgs)) {
    return Error{fmt::format("Failed to marshal: unsupported value: {}", *bad)};
  }
  // Written through a temporary file, so a failed write leaves the previous copy whole.
  if (Result err = WriteFileAtomically(path, encodeCorvel(meta, files, mclVersion), 0644)) {
    return Error{fmt::format("Failed to write: {}", err->message)};
  }
  return std::nullopt;
}

namespace {

template <typename Input>
Result decodeCorvel(Input& input, Corvel& out) {
  CorvelReader reader(out);
  if (Result err = ReadJsonDocument(input, reader)) {
    // A text that does not parse decodes nothing.
    out = Corvel{};
    return err;
  }
  return reader.decodeError();
}

}  // namespace

Result DecodeCorvel(std::string_view text, Corvel& out) {
  return decodeCorvel(text, out);
}

Result DecodeCorvel(std::istream& in, Corvel& out) {
  return decodeCorvel(in, out);
}

Result DecodeFileEntry(std::string_view text, FileEntry& out) {
  Corvel unused;
  FileEntry entry;
  CorvelReader reader(unused, entry);
  if (Result err = ReadJsonDocument(text, reader)) {
    return err;
  }
  if (Result err = reader.decodeError()) {
    return err;
  }
  out = std::move(entry);
  return std::nullopt;
}

std::string EncodeCorvel(const Corvel& corvel) {
  return encodeCorvel(corvel, corvel.Files, corvel.MCLVersion);
}

}  // namespace corvane
