#pragma once
// JSON documents in document order: every object member kept as written, repeated keys
// included, for decoders that must see members in order; and struct-style key matching.

#include "app/error.h"

#include <nlohmann/json.hpp>

#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct JsonMember;

struct JsonNode {
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  nlohmann::json scalar;            // the value of a bool, number or string
  std::vector<JsonMember> members;  // an object's members, in document order
  std::vector<JsonNode> elements;   // an array's elements
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

// Parses one JSON document (nothing but white space after it) into `out`. On failure the
// error carries the parser's message and `out` is unspecified.
[[nodiscard]] Result ParseJsonDocument(std::string_view text, JsonNode& out);

// A reader of one document's SAX events. Every reader refuses the same documents: one nested
// deeper than 1000 levels or holding a binary value stops the parse as a syntax error does.
// A subclass takes strings and keys through the library's events, other scalars through
// Scalar, and arrays and objects through Open and Close.
class JsonReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() final { return Scalar(JsonNode::Kind::Null, nullptr); }

  bool boolean(bool val) final { return Scalar(JsonNode::Kind::Bool, val); }

  bool number_integer(number_integer_t val) final { return Scalar(JsonNode::Kind::Number, val); }

  bool number_unsigned(number_unsigned_t val) final { return Scalar(JsonNode::Kind::Number, val); }

  bool number_float(number_float_t val, const string_t&) final {
    return Scalar(JsonNode::Kind::Number, val);
  }

  bool start_object(std::size_t) final { return open(JsonNode::Kind::Object); }

  bool end_object() final { return close(); }

  bool start_array(std::size_t) final { return open(JsonNode::Kind::Array); }

  bool end_array() final { return close(); }

  bool binary(binary_t&) final;

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) final;

  // Why the parse stopped, when it did not get to the end; empty otherwise.
  const std::string& error() const { return error_; }

 protected:
  // A null, bool or number; false stops the parse.
  virtual bool Scalar(JsonNode::Kind kind, nlohmann::json value) = 0;

  // An array or object begins; the one opened last ends.
  virtual void Open(JsonNode::Kind kind) = 0;
  virtual void Close() = 0;

 private:
  bool open(JsonNode::Kind kind);
  bool close();

  size_t depth_ = 0;
  std::string error_;
};

// Parses one JSON document (nothing but white space after it), handing its events to
// `reader`. The error carries the parser's message or the reader's refusal.
[[nodiscard]] Result ReadJsonDocument(std::string_view text, JsonReader& reader);
[[nodiscard]] Result ReadJsonDocument(std::istream& in, JsonReader& reader);

// Builds one node from the events of its value, given in document order.
class JsonNodeBuilder {
 public:
  explicit JsonNodeBuilder(JsonNode& root) : root_(root) {}

  void Scalar(JsonNode::Kind kind, nlohmann::json value);

  void Key(std::string key) { key_ = std::move(key); }

  void Open(JsonNode::Kind kind);

  void Close() { open_.pop_back(); }

 private:
  JsonNode& place();

  JsonNode& root_;
  std::vector<JsonNode*> open_;
  std::string key_;
};

// The node as a generic value; a key repeated within an object keeps its last value.
nlohmann::json ToJson(const JsonNode& node);

// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(JsonNode::Kind kind);

// The index of the field whose key equals `key`, or failing that equals it under simple
// case folding; nothing when no field matches.
std::optional<size_t> MatchField(std::string_view key, std::span<const std::string_view> fields);

}  // namespace corvane
