/*
 * Converts between UTF-8 and UTF-16 and rewrites absolute Windows paths in their extended-length
 * form. Utf16 refuses malformed input as a whole, while Utf8 gives a result for any input.
 * ExtendedLengthPath works on the path's bytes and has cleanParts normalize what follows the drive
 * or share, because Windows does not resolve "/", "." or ".." after the `\\?\` prefix.
 */
#include "app/wide.h"

#include <cstdint>
#include <vector>

namespace corvane {

namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// The parts of `rest` between separators, "." dropped and ".." resolved; ".." never climbs
// above the root, as Windows resolves it.
std::string cleanParts(std::string_view rest) {
  // Views into `rest` serve as a stack that ".." pops: `a/./b\..\c` leaves a and c, joined as
  // `a\c`.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t end = i;
    while (end < rest.size() && !isSeparator(rest[end])) {
      ++end;
    }
    std::string_view part = rest.substr(i, end - i);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::string out;
  for (size_t p = 0; p < parts.size(); ++p) {
    if (p > 0) {
      out += '\\';
    }
    out += parts[p];
  }
  return out;
}

}  // namespace

std::optional<std::u16string> Utf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: one to three bytes become one unit, and four bytes become two.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    uint32_t code = 0;
    size_t length = 0;
    // The smallest code that needs this many bytes. It exposes overlong forms: c0 80 decodes to 0,
    // below 0x80, and is refused.
    uint32_t least = 0;
    if (lead < 0x80) {
      code = lead;
      length = 1;
    } else if ((lead & 0xe0) == 0xc0) {
      code = lead & 0x1f;
      length = 2;
      least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      code = lead & 0x0f;
      length = 3;
      least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      code = lead & 0x07;
      length = 4;
      least = 0x10000;
    } else {
      return std::nullopt;
    }
    // Must come before the continuation bytes are read, since a sequence cut off by the end of the
    // text would be read past it.
    if (i + length > utf8.size()) {
      return std::nullopt;
    }
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xc0) != 0x80) {
        return std::nullopt;
      }
      code = (code << 6) | (next & 0x3f);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return std::nullopt;
    }
    if (code >= 0x10000) {
      // U+1F600 leaves 0xf600, whose upper ten bits give 0xd83d and lower ten 0xde00.
      code -= 0x10000;
      out += static_cast<char16_t>(0xd800 + (code >> 10));
      out += static_cast<char16_t>(0xdc00 + (code & 0x3ff));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += length;
  }
  return out;
}

std::string Utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    uint32_t code = utf16[i];
    // The bound is tested before the next unit is read. A complete pair is consumed as one code,
    // hence the extra step of `i`.
    if (code >= 0xd800 && code <= 0xdbff && i + 1 < utf16.size() && utf16[i + 1] >= 0xdc00
        && utf16[i + 1] <= 0xdfff) {
      code = 0x10000 + ((code - 0xd800) << 10) + (utf16[i + 1] - 0xdc00);
      ++i;
    } else if (code >= 0xd800 && code <= 0xdfff) {
      // Half a pair has no valid UTF-8 form, so U+FFFD takes its place.
      code = 0xfffd;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }
  return out;
}

std::string ExtendedLengthPath(std::string_view path) {
  // A path already in the `\\?\` or `\\.\` form is returned as it is, even when written with
  // forward slashes.
  if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1])
      && (path[2] == '?' || path[2] == '.') && isSeparator(path[3])) {
    return std::string(path);
  }
  // The separator after the colon is required: `C:file` depends on the drive's current folder and
  // falls through unchanged.
  const bool drive = path.size() >= 3
                     && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))
                     && path[1] == ':' && isSeparator(path[2]);
  if (drive) {
    std::string out = "\\\\?\\";
    out += path.substr(0, 2);
    // The root's backslash is added even when nothing follows: `C:/` becomes `\\?\C:\`, and
    // `C:/a/../b` becomes `\\?\C:\b`.
    out += '\\';
    out += cleanParts(path.substr(3));
    return out;
  }
  if (path.size() > 2 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    // \\server\share\rest: the server and the share stay, and ".." stops at the share.
    std::string_view rest = path.substr(2);
    size_t server = 0;
    while (server < rest.size() && !isSeparator(rest[server])) {
      ++server;
    }
    size_t share = server + 1;
    while (share < rest.size() && !isSeparator(rest[share])) {
      ++share;
    }
    // Without both a server and a share, as in `\\server` or `\\server\`, the path is left alone.
    // This also covers `share` having started past the end.
    if (server >= rest.size() || share == server + 1) {
      return std::string(path);
    }
    std::string out = "\\\\?\\UNC\\";
    out += rest.substr(0, server);
    out += '\\';
    out += rest.substr(server + 1, share - server - 1);
    if (share < rest.size()) {
      // Only the part after the share is cleaned, so `\\srv\data\..\x` becomes
      // `\\?\UNC\srv\data\x`.
      std::string tail = cleanParts(rest.substr(share + 1));
      if (!tail.empty()) {
        out += '\\';
        out += tail;
      }
    }
    return out;
  }
  // Relative paths end here unchanged, so the result does not always carry the prefix.
  return std::string(path);
}

}  // namespace corvane
