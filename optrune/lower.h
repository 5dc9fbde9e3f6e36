#pragma once
// Unicode lower-casing of UTF-8 text, independent of the process locale.

#include <string>
#include <string_view>

namespace optrune {

// Lower-cases UTF-8 text by code point with Unicode's simple mapping, as flag names are
// matched; bytes that are not UTF-8 pass through unchanged.
std::string ToLower(std::string_view text);

}  // namespace optrune
