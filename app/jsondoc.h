#pragma once
// JSON documents in document order: every object member kept as written, repeated keys
// included, for decoders that must see members in order; and struct-style key matching.

#include "app/error.h"

#include <nlohmann/json.hpp>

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

// The node as a generic value; a key repeated within an object keeps its last value.
nlohmann::json ToJson(const JsonNode& node);

// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(JsonNode::Kind kind);

// The index of the field whose key equals `key`, or failing that equals it under simple
// case folding; nothing when no field matches.
std::optional<size_t> MatchField(std::string_view key, std::span<const std::string_view> fields);

}  // namespace corvane
