#pragma once
// Text helpers that know nothing about packs.

#include <string>
#include <string_view>

namespace corvane {

// Lower-cases UTF-8 text by code point (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic);
// bytes that are not valid UTF-8 pass through unchanged.
std::string LowerUnicode(std::string_view text);

}  // namespace corvane
