#include "app/packs.h"

#include "app/digest.h"
#include "app/fs.h"
#include "app/json.h"
#include "app/jsondoc.h"

#include <fmt/format.h>

#include <cmath>
#include <span>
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

Error kindError(std::string_view where, std::string_view want, const JsonNode& got) {
  return Error{fmt::format("\"{}\": want {}, got {}", where, want, KindName(got.kind))};
}

// A null leaves the text as it was.
[[nodiscard]] Result decodeText(const JsonNode& node, std::string_view where, std::string& out) {
  if (node.kind == JsonNode::Kind::Null) {
    return std::nullopt;
  }
  if (node.kind != JsonNode::Kind::String) {
    return kindError(where, "string", node);
  }
  out = node.scalar.get<std::string>();
  return std::nullopt;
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
    return kindError(where, "string", node);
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
    return kindError(where, "number", node);
  }
  if (!node.scalar.is_number_unsigned()) {
    return Error{
        fmt::format("\"{}\": want a whole number of bytes, got {}", where, node.scalar.dump())};
  }
  out = node.scalar.get<uint64_t>();
  return std::nullopt;
}

// The checks of a downloading entry, from its members in document order.
Result decodeChecks(std::span<const JsonMember* const> members,
                    std::string_view where,
                    FileEntry& out) {
  for (const JsonMember* member : members) {
    const std::string at = memberPath(where, member->key);
    const size_t field = *MatchField(member->key, kEntryKeys);
    Result err;
    switch (field - kFirstCheckKey) {
    case 0:
      err = decodeDigest(member->value, at, DigestKind::Sha1, out.Checks.Edit().sha1);
      break;
    case 1:
      err = decodeDigest(member->value, at, DigestKind::Sha256, out.Checks.Edit().sha256);
      break;
    case 2:
      err = decodeDigest(member->value, at, DigestKind::Sha512, out.Checks.Edit().sha512);
      break;
    default:
      err = decodeSize(member->value, at, out.Checks.Edit().size);
      break;
    }
    if (err) {
      return err;
    }
  }
  return std::nullopt;
}

// Members decode into the entry in document order, over whatever it already holds, so a
// repeated key takes its last value; a child is decoded afresh under each of its keys.
[[nodiscard]] Result decodeEntry(const JsonNode& node, std::string_view where, FileEntry& out) {
  if (node.kind == JsonNode::Kind::Null) {
    return std::nullopt;
  }
  if (node.kind != JsonNode::Kind::Object) {
    return kindError(where, "object", node);
  }
  // The checks count only on an entry that downloads, which its last "type" says.
  std::vector<const JsonMember*> checks;
  for (const JsonMember& member : node.members) {
    const std::optional<size_t> field = MatchField(member.key, kEntryKeys);
    if (!field) {
      continue;
    }
    const std::string at = memberPath(where, member.key);
    std::string* texts[] = {&out.Type, &out.FileName, &out.Version, &out.Side, &out.URL};
    if (*field < std::size(texts)) {
      if (Result err = decodeText(member.value, at, *texts[*field])) {
        return err;
      }
      continue;
    }
    if (*field < kChildrenKey) {
      checks.push_back(&member);
      continue;
    }
    // "children": null empties the map; an object adds to it.
    if (member.value.kind == JsonNode::Kind::Null) {
      out.Children.clear();
      continue;
    }
    if (member.value.kind != JsonNode::Kind::Object) {
      return kindError(at, "object", member.value);
    }
    for (const JsonMember& child : member.value.members) {
      FileEntry entry;
      if (Result err = decodeEntry(child.value, memberPath(at, child.key), entry)) {
        return err;
      }
      out.Children.insert_or_assign(child.key, std::move(entry));
    }
  }
  if (out.Downloads()) {
    return decodeChecks(checks, where, out);
  }
  // An entry that became a directory through a repeated key keeps none from before.
  out.Checks.Clear();
  return std::nullopt;
}

// "profile-settings": null makes it absent; an object adds its members, each replacing a
// value already there under the same key.
[[nodiscard]] Result decodeSettings(const JsonNode& node,
                                    std::string_view where,
                                    nlohmann::json& out) {
  if (node.kind == JsonNode::Kind::Null) {
    out = nullptr;
    return std::nullopt;
  }
  if (node.kind != JsonNode::Kind::Object) {
    return kindError(where, "object", node);
  }
  if (!out.is_object()) {
    out = nlohmann::json::object();
  }
  for (const JsonMember& member : node.members) {
    out[member.key] = ToJson(member.value);
  }
  return std::nullopt;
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

Result DecodeCorvel(std::string_view text, Corvel& out) {
  JsonNode doc;
  if (Result err = ParseJsonDocument(text, doc)) {
    return err;
  }
  if (doc.kind == JsonNode::Kind::Null) {
    return std::nullopt;
  }
  if (doc.kind != JsonNode::Kind::Object) {
    return Error{fmt::format("a pack definition is an object, not {}", KindName(doc.kind))};
  }
  for (const JsonMember& member : doc.members) {
    const std::optional<size_t> field = MatchField(member.key, kCorvelKeys);
    if (!field) {
      continue;
    }
    std::string* texts[] = {&out.Name,    &out.SimpleName, &out.UpdateURL,  &out.Author,
                            &out.Version, &out.ForgeVer,   &out.CorvaneMin, &out.CorvaneMax};
    Result err;
    if (*field < std::size(texts)) {
      err = decodeText(member.value, member.key, *texts[*field]);
    } else if (kCorvelKeys[*field] == "profile-settings") {
      err = decodeSettings(member.value, member.key, out.ProfileArgs);
    } else if (kCorvelKeys[*field] == "mcl-version") {
      err = decodeEntry(member.value, member.key, out.MCLVersion);
    } else {
      err = decodeEntry(member.value, member.key, out.Files);
    }
    if (err) {
      return err;
    }
  }
  return std::nullopt;
}

std::string EncodeCorvel(const Corvel& corvel) {
  return encodeCorvel(corvel, corvel.Files, corvel.MCLVersion);
}

}  // namespace corvane
