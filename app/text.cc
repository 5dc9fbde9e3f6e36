/*
 * Lower-cases UTF-8 without the C or C++ locale. LowerUnicode decodes one sequence at a time, maps
 * its code point through lowerCodePoint and encodes the result with appendUtf8. The mapping is one
 * code point to one, and those outside its ranges come back as they are.
 */
#include "app/text.h"

#include <cstdint>

namespace corvane {

namespace {

char32_t lowerCodePoint(char32_t c) {
  if (c >= 'A' && c <= 'Z') {
    return c + 32;
  }
  // The gaps are U+00D7, the multiplication sign, and U+03A2, which is unassigned. É, U+00C9,
  // becomes U+00E9.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
      || (c >= 0x410 && c <= 0x42F)) {
    return c + 32;
  }
  if (c >= 0x400 && c <= 0x40F) {
    return c + 80;
  }
  // Latin Extended-A pairs capitals with the next code point, except around U+0130-U+0149
  // where the pairs start on odd code points.
  if (c >= 0x100 && c <= 0x12F && c % 2 == 0) {
    return c + 1;
  }
  if (c >= 0x132 && c <= 0x137 && c % 2 == 0) {
    return c + 1;
  }
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) {
    return c + 1;
  }
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) {
    return c + 1;
  }
  if (c == 0x178) {
    return 0xFF;
  }
  if ((c == 0x179 || c == 0x17B || c == 0x17D)) {
    return c + 1;
  }
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string LowerUnicode(std::string_view text) {
  std::string out;
  // No mapping lengthens a character's encoding, so this is enough for the whole result.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length; 0 marks a stray continuation byte or an
    // impossible lead.
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 0;
    bool valid = len > 0 && i + len <= text.size();
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Testing `valid` first keeps a sequence cut off by the end of the text from being read past
    // it. For C3 89 the lead leaves 3, and (3 << 6) | 9 is U+00C9.
    for (size_t k = 1; valid && k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) {
        valid = false;
      }
      c = (c << 6) | (cont & 0x3F);
    }
    // Only one byte is passed on, so the next is tried as a fresh start: in C3 41 the C3 is copied
    // and the "A" still becomes "a".
    if (!valid) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    appendUtf8(out, lowerCodePoint(c));
    i += len;
  }
  return out;
}

}  // namespace corvane
