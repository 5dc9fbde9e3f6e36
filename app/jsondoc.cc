#include "app/jsondoc.h"

#include <fmt/format.h>

namespace corvane {

namespace {

// Deeper documents are refused rather than risking the stack in the recursive code that
// walks a tree of nodes. Every reader refuses them, whether it builds a tree or not, so a
// document fails alike whichever reads it.
constexpr size_t kMaxDepth = 1000;

// The library's message without the id in front ("[json.exception.parse_error.101] "), which
// means nothing to the reader of a definition.
std::string withoutExceptionId(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (size_t end = what.find("] "); end != std::string_view::npos) {
      return std::string(what.substr(end + 2));
    }
  }
  return std::string(what);
}

class TreeBuilder final : public JsonReader {
 public:
  explicit TreeBuilder(JsonNode& root) : build_(root) {}

  bool string(string_t& val) override { return Scalar(JsonNode::Kind::String, std::move(val)); }

  bool key(string_t& val) override {
    build_.Key(std::move(val));
    return true;
  }

 private:
  void Open(JsonNode::Kind kind) override { build_.Open(kind); }

  void Close() override { build_.Close(); }

  bool Scalar(JsonNode::Kind kind, nlohmann::json value) override {
    build_.Scalar(kind, std::move(value));
    return true;
  }

  JsonNodeBuilder build_;
};

// Lower-cases ASCII letters and turns the Kelvin sign and the long s, the only other
// characters whose simple case folding reaches an ASCII letter, into k and s.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result ParseJsonDocument(std::string_view text, JsonNode& out) {
  out = JsonNode{};
  TreeBuilder builder(out);
  return ReadJsonDocument(text, builder);
}

bool JsonReader::binary(binary_t&) {
  error_ = "unexpected binary value";
  return false;
}

bool JsonReader::parse_error(std::size_t,
                             const std::string&,
                             const nlohmann::detail::exception& ex) {
  error_ = withoutExceptionId(ex.what());
  return false;
}

bool JsonReader::open(JsonNode::Kind kind) {
  if (depth_ >= kMaxDepth) {
    error_ = fmt::format("document nested deeper than {} levels", kMaxDepth);
    return false;
  }
  ++depth_;
  Open(kind);
  return true;
}

bool JsonReader::close() {
  --depth_;
  Close();
  return true;
}

namespace {

// The parse of one input the library can read: a text, or a stream.
template <typename Parse>
Result readJson(JsonReader& reader, Parse parse) {
  try {
    if (parse()) {
      return std::nullopt;
    }
  } catch (const nlohmann::json::exception& e) {
    return Error{withoutExceptionId(e.what())};
  }
  return Error{reader.error().empty() ? "invalid JSON document" : reader.error()};
}

}  // namespace

Result ReadJsonDocument(std::string_view text, JsonReader& reader) {
  return readJson(reader,
                  [&] { return nlohmann::json::sax_parse(text.begin(), text.end(), &reader); });
}

Result ReadJsonDocument(std::istream& in, JsonReader& reader) {
  return readJson(reader, [&] { return nlohmann::json::sax_parse(in, &reader); });
}

// The node for the next value: the root, the next element of the open array, or the member
// of the open object under the last key. A node on the open stack stays put while it is
// open, because only the innermost open node grows.
JsonNode& JsonNodeBuilder::place() {
  if (open_.empty()) {
    return root_;
  }
  JsonNode& parent = *open_.back();
  if (parent.kind == JsonNode::Kind::Array) {
    return parent.elements.emplace_back();
  }
  parent.members.push_back(JsonMember{std::move(key_), JsonNode{}});
  return parent.members.back().value;
}

void JsonNodeBuilder::Scalar(JsonNode::Kind kind, nlohmann::json value) {
  JsonNode& node = place();
  node.kind = kind;
  node.scalar = std::move(value);
}

void JsonNodeBuilder::Open(JsonNode::Kind kind) {
  JsonNode& node = place();
  node.kind = kind;
  open_.push_back(&node);
}

nlohmann::json ToJson(const JsonNode& node) {
  switch (node.kind) {
  case JsonNode::Kind::Object: {
    nlohmann::json out = nlohmann::json::object();
    for (const JsonMember& member : node.members) {
      out[member.key] = ToJson(member.value);
    }
    return out;
  }
  case JsonNode::Kind::Array: {
    nlohmann::json out = nlohmann::json::array();
    for (const JsonNode& element : node.elements) {
      out.push_back(ToJson(element));
    }
    return out;
  }
  default:
    return node.scalar;
  }
}

std::string_view KindName(JsonNode::Kind kind) {
  switch (kind) {
  case JsonNode::Kind::Null:
    return "null";
  case JsonNode::Kind::Bool:
    return "bool";
  case JsonNode::Kind::Number:
    return "number";
  case JsonNode::Kind::String:
    return "string";
  case JsonNode::Kind::Array:
    return "array";
  case JsonNode::Kind::Object:
    return "object";
  }
  return "value";
}

std::optional<size_t> MatchField(std::string_view key, std::span<const std::string_view> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) {
      return i;
    }
  }
  const std::string folded = foldKey(key);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (foldKey(fields[i]) == folded) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace corvane
