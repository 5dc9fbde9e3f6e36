#pragma once
// Editing a JSON document as written: members found by the definition decoder's key rules,
// values replaced or added in place, and the document written back with two-space
// indentation, every member in its order.

#include "app/jsondoc.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// The member of the object `node` that the decoder reads for `key`: of those whose key
// matches it exactly or under case folding, the last; nullptr when none does or `node` is no
// object.
JsonMember* FindMember(JsonNode& node, std::string_view key);
const JsonMember* FindMember(const JsonNode& node, std::string_view key);

// The text of the member for `key` when it is a string; empty otherwise.
std::string MemberText(const JsonNode& node, std::string_view key);

// Gives the member for `key` the value `value` where it stands, or adds it: before the member
// for `before` when there is one, else at the end.
void SetMember(JsonNode& node, std::string_view key, JsonNode value, std::string_view before = {});

JsonNode StringNode(std::string text);
JsonNode NumberNode(uint64_t number);

// The document with two spaces of indentation per level and a final line feed; strings keep
// their characters but those JSON must escape.
std::string WriteIndented(const JsonNode& node);

}  // namespace corvane
