/*
 * Judges names by their text alone, without touching the disk. WindowsPathError cuts a path at its
 * separators and hands each piece to WindowsNameError, which tests the characters, then the
 * ending, then the stem against the device names, and returns the first fault as a phrase.
 * Separately, CaseCollision feeds names in order to a CaseFoldedNames, whose map from folded name
 * to first spelling reveals a clash. Both halves share one ASCII-only folding.
 */
#include "app/names.h"

#include <fmt/format.h>

#include <array>

namespace corvane {

namespace {

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    c = lowerAscii(c);
  }
  return out;
}

// Whether `stem` (a name before its first dot, trailing spaces gone) names a device: CON,
// PRN, AUX, NUL, or COM and LPT with a digit 1 to 9 or a superscript one, two or three,
// which Windows takes for digits too.
bool isDeviceName(std::string_view stem) {
  const std::string lower = folded(stem);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") {
    return true;
  }
  if (lower.size() < 4 || (lower.substr(0, 3) != "com" && lower.substr(0, 3) != "lpt")) {
    return false;
  }
  const std::string_view digit = std::string_view(lower).substr(3);
  static constexpr std::array<std::string_view, 3> kSuperscripts = {"\xc2\xb9", "\xc2\xb2",
                                                                    "\xc2\xb3"};
  if (digit.size() == 1) {
    return digit[0] >= '1' && digit[0] <= '9';
  }
  // A superscript digit takes two bytes in UTF-8, so it misses the one-byte test above; "com10"
  // also gets here and matches none.
  for (std::string_view superscript : kSuperscripts) {
    if (digit == superscript) {
      return true;
    }
  }
  return false;
}

// `name` with its control characters written as \xNN, fit for an error line.
std::string escaped(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> WindowsNameError(std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return std::nullopt;
  }
  for (const char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters without the cast.
    if (static_cast<unsigned char>(c) < 0x20) {
      return fmt::format(
          "\"{}\" holds a control character, which Windows does not allow in a "
          "name",
          escaped(name));
    }
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return fmt::format("\"{}\" holds '{}', which Windows does not allow in a name", name, c);
    }
  }
  if (name.back() == '.' || name.back() == ' ') {
    return fmt::format("\"{}\" ends in a {}, which Windows drops from a name", name,
                       name.back() == '.' ? "dot" : "space");
  }
  // Without a dot, the stem is the whole name. "NUL .tar.gz" gives "NUL ", then "NUL", and is
  // refused.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') {
    stem.remove_suffix(1);
  }
  if (isDeviceName(stem)) {
    return fmt::format("\"{}\" is a device name on Windows", name);
  }
  return std::nullopt;
}

std::optional<std::string> WindowsPathError(std::string_view path) {
  size_t i = 0;
  // At i == size the piece is empty, which WindowsNameError accepts, so "a/" and "" pass. The last
  // piece sets i to size + 1, ending the loop.
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    if (std::optional<std::string> err = WindowsNameError(path.substr(i, j - i))) {
      return err;
    }
    i = j + 1;
  }
  return std::nullopt;
}

std::optional<std::string> CaseFoldedNames::Add(std::string_view name) {
  // emplace leaves an existing entry alone, so the first spelling stays: after "Readme", both
  // "README" and "readme" return "Readme".
  const auto [it, added] = seen_.emplace(folded(name), name);
  if (!added && it->second != name) {
    return it->second;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> CaseCollision(
    const std::vector<std::string>& names) {
  CaseFoldedNames seen;
  for (const std::string& name : names) {
    if (std::optional<std::string> earlier = seen.Add(name)) {
      return std::make_pair(std::move(*earlier), name);
    }
  }
  return std::nullopt;
}

}  // namespace corvane
