#pragma once
// JSON text as the program writes it: map keys in byte order, and <, >, &, U+2028 and U+2029
// escaped inside strings.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace corvane {

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// Appends a generic value. With `indent` 0 the text is compact; otherwise each member and
// element stands on its own line, indented by `indent` spaces per level from `depth`.
void AppendJsonValue(std::string& out, const nlohmann::json& value, int indent = 0, int depth = 0);

// Parses text without exceptions; on failure returns false and sets `error`.
[[nodiscard]] bool ParseJson(std::string_view text, nlohmann::json& out, std::string& error);

}  // namespace corvane
