/*
 * Turns dotted text into a four-level Version and orders two of them. ParseVersion splits the text
 * and has parseLevel write each piece straight into its field; ParseAndCompare does so for both
 * texts before it calls Compare. Failures travel as a Result, where no value means success.
 */
#include "app/version.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <vector>

namespace corvane {

namespace {

constexpr std::array<const char*, 4> kLevelNames = {"first", "second", "third", "fourth"};

enum class LevelParse { Ok, NotANumber, OutOfRange };

// Base-10 signed 64-bit conversion: one optional sign, then one or more digits and nothing
// else. Out of range gives the nearest bound in `out`; anything else not a number gives 0.
LevelParse parseLevel(std::string_view piece, int64_t& out) {
  out = 0;
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  // Catches the empty piece in "1..2.3" and a lone sign, which would otherwise convert to 0.
  if (piece.empty()) {
    return LevelParse::NotANumber;
  }
  // All characters are checked before any arithmetic, so a long run of digits ending in a letter
  // is NotANumber, not OutOfRange.
  for (char c : piece) {
    if (c < '0' || c > '9') {
      return LevelParse::NotANumber;
    }
  }

  // Accumulate the magnitude as unsigned so that the smallest value, whose magnitude is one
  // more than the largest, fits.
  constexpr uint64_t kMaxMagnitude = uint64_t{std::numeric_limits<int64_t>::max()};
  const uint64_t limit = negative ? kMaxMagnitude + 1 : kMaxMagnitude;
  uint64_t magnitude = 0;
  for (char c : piece) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the magnitude cannot wrap. At 922337203685477580 a positive
    // number may still take the digit 7, but 8 lowers the quotient to 922337203685477579 and is
    // refused.
    if (magnitude > (limit - digit) / 10) {
      out = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      return LevelParse::OutOfRange;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // The smallest value is named directly because its magnitude does not fit in int64_t to be
    // negated.
    out = magnitude == kMaxMagnitude + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  } else {
    out = static_cast<int64_t>(magnitude);
  }
  return LevelParse::Ok;
}

int compareLevel(int64_t a, int64_t b) {
  if (a > b) {
    return 1;
  }
  if (a < b) {
    return -1;
  }
  return 0;
}

}  // namespace

int Version::Compare(const Version& ver2) const {
  const std::array<int64_t, 4> mine = {Level1, Level2, Level3, Level4};
  const std::array<int64_t, 4> theirs = {ver2.Level1, ver2.Level2, ver2.Level3, ver2.Level4};
  for (size_t i = 0; i < mine.size(); ++i) {
    if (int c = compareLevel(mine[i], theirs[i]); c != 0) {
      return c;
    }
  }
  return 0;
}

std::string Version::String() const {
  return fmt::format("{}.{}.{}.{}", Level1, Level2, Level3, Level4);
}

Result ParseVersion(std::string_view str, Version& out) {
  out = Version{};

  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Empty pieces are kept, so "1.2.3." passes the count of four and fails at its fourth level.
  for (;;) {
    const size_t dot = str.find('.', start);
    if (dot == std::string_view::npos) {
      pieces.push_back(str.substr(start));
      break;
    }
    pieces.push_back(str.substr(start, dot - start));
    start = dot + 1;
  }
  if (pieces.size() != 4) {
    return Error{fmt::format("The amount of levels ({}) is incorrect", pieces.size())};
  }

  std::array<int64_t*, 4> levels = {&out.Level1, &out.Level2, &out.Level3, &out.Level4};
  for (size_t i = 0; i < levels.size(); ++i) {
    if (parseLevel(pieces[i], *levels[i]) != LevelParse::Ok) {
      return Error{fmt::format("The {} level is not an integer", kLevelNames[i])};
    }
  }
  return std::nullopt;
}

int ParseAndCompare(std::string_view str1, std::string_view str2, Result& err) {
  Version ver1;
  if (Result e = ParseVersion(str1, ver1)) {
    err = std::move(e);
    return -2;
  }
  Version ver2;
  if (Result e = ParseVersion(str2, ver2)) {
    err = std::move(e);
    return -2;
  }
  // Clears an error left in `err` by an earlier call.
  err = std::nullopt;
  return ver1.Compare(ver2);
}

}  // namespace corvane
