/*
 * Finds, changes and prints the members of a JsonNode tree, keeping their order and any repeated
 * keys. Reading, replacing and inserting share one key test, so they agree on which spelling names
 * a member. Edits are made in the caller's tree; text appears only when the writer walks it,
 * recursing once per level of nesting.
 */
#include "app/jsonedit.h"

#include <array>

namespace corvane {

namespace {

// Wraps the one key as a field list to reuse MatchField's exact and folded passes: "ID" matches
// "id", because both fold to "id".
bool matches(std::string_view memberKey, std::string_view key) {
  const std::array<std::string_view, 1> fields = {key};
  return MatchField(memberKey, fields).has_value();
}

void appendIndent(std::string& out, size_t depth) {
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

// The library does the quoting and escaping. Characters outside ASCII stay as they are, and
// invalid UTF-8 becomes U+FFFD; the default error handler would throw on it.
void appendString(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Leaves the indentation before the value to the caller, which has just written a key or a line
// break; `depth` serves the lines inside the value and its closing bracket.
void appendNode(std::string& out, const JsonNode& node, size_t depth) {
  switch (node.kind) {
  case JsonNode::Kind::Object:
    if (node.members.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    for (size_t i = 0; i < node.members.size(); ++i) {
      appendIndent(out, depth + 1);
      appendString(out, node.members[i].key);
      out += ": ";
      appendNode(out, node.members[i].value, depth + 1);
      if (i + 1 < node.members.size()) {
        out.push_back(',');
      }
    }
    appendIndent(out, depth);
    out.push_back('}');
    return;
  case JsonNode::Kind::Array:
    if (node.elements.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < node.elements.size(); ++i) {
      appendIndent(out, depth + 1);
      appendNode(out, node.elements[i], depth + 1);
      if (i + 1 < node.elements.size()) {
        out.push_back(',');
      }
    }
    appendIndent(out, depth);
    out.push_back(']');
    return;
  case JsonNode::Kind::String:
    appendString(out, node.scalar.get_ref<const std::string&>());
    return;
  case JsonNode::Kind::Null:
    out += "null";
    return;
  case JsonNode::Kind::Bool:
  case JsonNode::Kind::Number:
    out += node.scalar.dump();
    return;
  }
}

}  // namespace

// Shares the const overload's search. Casting const away is sound here because the node came in as
// non-const.
JsonMember* FindMember(JsonNode& node, std::string_view key) {
  return const_cast<JsonMember*>(FindMember(static_cast<const JsonNode&>(node), key));
}

const JsonMember* FindMember(const JsonNode& node, std::string_view key) {
  if (node.kind != JsonNode::Kind::Object) {
    return nullptr;
  }
  // Searching from the back makes the last match win, exact or folded: in {"id": 1, "ID": 2} the
  // key "id" finds 2.
  for (auto it = node.members.rbegin(); it != node.members.rend(); ++it) {
    if (matches(it->key, key)) {
      return &*it;
    }
  }
  return nullptr;
}

std::string MemberText(const JsonNode& node, std::string_view key) {
  const JsonMember* member = FindMember(node, key);
  if (member == nullptr || member->value.kind != JsonNode::Kind::String) {
    return "";
  }
  return member->value.scalar.get<std::string>();
}

// Expects an object node. Adding a member can move the others in memory, so pointers from an
// earlier FindMember must not be used afterwards.
void SetMember(JsonNode& node, std::string_view key, JsonNode value, std::string_view before) {
  if (JsonMember* member = FindMember(node, key)) {
    member->value = std::move(value);
    return;
  }
  auto at = node.members.end();
  if (!before.empty()) {
    // Searches from the front, unlike FindMember, so with repeated `before` keys the new member
    // goes ahead of the first.
    for (auto it = node.members.begin(); it != node.members.end(); ++it) {
      if (matches(it->key, before)) {
        at = it;
        break;
      }
    }
  }
  node.members.insert(at, JsonMember{std::string(key), std::move(value)});
}

JsonNode StringNode(std::string text) {
  return JsonNode{.kind = JsonNode::Kind::String, .scalar = std::move(text)};
}

JsonNode NumberNode(uint64_t number) {
  return JsonNode{.kind = JsonNode::Kind::Number, .scalar = number};
}

std::string WriteIndented(const JsonNode& node) {
  std::string out;
  appendNode(out, node, 0);
  out.push_back('\n');
  return out;
}

}  // namespace corvane
