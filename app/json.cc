/*
 * Appends JSON text to a string and parses it back without letting the library's exceptions out.
 * AppendJsonValue recurses through objects and arrays, hands keys and strings to AppendJsonString,
 * and leaves other values to the library. Strings get their own escapes, and none contains a raw
 * line feed, which the journal's one-line events depend on.
 */
#include "app/json.h"

namespace corvane {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Call it only with a positive indent; an indent of 4 at depth 2 gives a line feed and 8 spaces.
void appendNewline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because bytes from 0x80 up could otherwise be negative, pass for control
    // characters below and index outside kHex.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
    case '"':
      out.append("\\\"");
      continue;
    case '\\':
      out.append("\\\\");
      continue;
    case '\n':
      out.append("\\n");
      continue;
    case '\r':
      out.append("\\r");
      continue;
    case '\t':
      out.append("\\t");
      continue;
    case '<':
    case '>':
    case '&':
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    default:
      break;
    }
    if (c < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80
        && (static_cast<unsigned char>(s[i + 2]) == 0xA8
            || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      // Together with the loop's own step this passes all three bytes of the character.
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

// `depth` is the level of the line the value starts on. With indent 2 at depth 0, {\"a\":[1]} puts
// \"a\" after 2 spaces, 1 after 4 and the closing bracket after 2; indent 0 keeps everything on
// one line.
void AppendJsonValue(std::string& out, const nlohmann::json& value, int indent, int depth) {
  switch (value.type()) {
  case nlohmann::json::value_t::object: {
    if (value.empty()) {
      out.append("{}");
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      if (indent > 0) {
        appendNewline(out, indent, depth + 1);
      }
      AppendJsonString(out, key);
      out.append(indent > 0 ? ": " : ":");
      AppendJsonValue(out, member, indent, depth + 1);
    }
    if (indent > 0) {
      appendNewline(out, indent, depth);
    }
    out.push_back('}');
    return;
  }
  case nlohmann::json::value_t::array: {
    if (value.empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      if (indent > 0) {
        appendNewline(out, indent, depth + 1);
      }
      AppendJsonValue(out, element, indent, depth + 1);
    }
    if (indent > 0) {
      appendNewline(out, indent, depth);
    }
    out.push_back(']');
    return;
  }
  case nlohmann::json::value_t::string:
    // Not dump(), which would leave <, > and & as they are and throws on invalid UTF-8.
    AppendJsonString(out, value.get_ref<const std::string&>());
    return;
  default:
    // null, booleans and numbers: integers stay integers, floats keep their shortest
    // round-trip form.
    out.append(value.dump());
    return;
  }
}

bool ParseJson(std::string_view text, nlohmann::json& out, std::string& error) {
  try {
    // Text left over after the value is an error too. A failed parse throws before the assignment,
    // so `out` keeps its old value.
    out = nlohmann::json::parse(text.begin(), text.end());
    return true;
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace corvane
