#pragma once
// Four-level version numbers: parsing, comparison and the program's own version.

#include "app/error.h"
#include "app/version_info.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct Version {
  int64_t Level1 = 0;
  int64_t Level2 = 0;
  int64_t Level3 = 0;
  int64_t Level4 = 0;

  // 1 when this version is greater than `ver2`, -1 when smaller, 0 when equal.
  int Compare(const Version& ver2) const;

  bool IsGreater(const Version& ver2) const { return Compare(ver2) == 1; }

  bool IsEqual(const Version& ver2) const { return Compare(ver2) == 0; }

  bool IsSmaller(const Version& ver2) const { return Compare(ver2) == -1; }

  // "%d.%d.%d.%d".
  std::string String() const;
};

// The program's own version, as the pack definitions' version range names it.
inline constexpr Version kVersion{CORVANE_VERSION_LEVELS};
// The same as text, "a.b.c.d".
inline constexpr std::string_view kVersionText = CORVANE_VERSION;

// Parses "a.b.c.d" into `out`. On error `out` holds the levels converted before the failing
// one, the failing level 0 (or the nearest bound when out of range) and 0 after it.
[[nodiscard]] Result ParseVersion(std::string_view str, Version& out);

// Parses both texts and compares the first with the second: 1, 0 or -1, or -2 with `err`
// set to the first parse error.
int ParseAndCompare(std::string_view str1, std::string_view str2, Result& err);

}  // namespace corvane
