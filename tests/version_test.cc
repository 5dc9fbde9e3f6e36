/*
 * Checks how text becomes a version of four signed 64-bit levels, how two versions are ordered,
 * and how both steps work as one call. Each test walks a table of cases and names the case in a
 * trace, so a failure shows its input. Parsing writes its result into an argument and returns an
 * error or nothing. Comparing gives 1, 0 or -1, and the combined call adds -2 for a text that does
 * not parse.
 */
#include "app/version.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseVersion, Cases) {
  const struct {
    std::string_view in;
    Version want;
    std::string_view err;  // empty when the text parses
  } cases[] = {
      {"1.2.3.4", {1, 2, 3, 4}, ""},
      {"01.002.3.4", {1, 2, 3, 4}, ""},
      {"+1.2.3.4", {1, 2, 3, 4}, ""},
      {"1.2.3.-4", {1, 2, 3, -4}, ""},
      {"-0.0.0.0", {0, 0, 0, 0}, ""},
      {"9223372036854775807.-9223372036854775808.0.0", {kMax, kMin, 0, 0}, ""},
      {"1.2.3", {}, "The amount of levels (3) is incorrect"},
      {"", {}, "The amount of levels (1) is incorrect"},
      {"1.2.3.4.", {}, "The amount of levels (5) is incorrect"},
      {"...", {}, "The first level is not an integer"},
      {"x.2.3.4", {}, "The first level is not an integer"},
      {"1..3.4", {1, 0, 0, 0}, "The second level is not an integer"},
      {"1.2.x.4", {1, 2, 0, 0}, "The third level is not an integer"},
      {"1.2.3.4x", {1, 2, 3, 0}, "The fourth level is not an integer"},
      {" 1.2.3.4", {}, "The first level is not an integer"},
      {"1.2 .3.4", {1, 0, 0, 0}, "The second level is not an integer"},
      {"1.+.3.4", {1, 0, 0, 0}, "The second level is not an integer"},
      {"1.2.--3.4", {1, 2, 0, 0}, "The third level is not an integer"},
      {"1.2.+-3.4", {1, 2, 0, 0}, "The third level is not an integer"},
      {"1.2.0x10.4", {1, 2, 0, 0}, "The third level is not an integer"},
      {"1.2.1_0.4", {1, 2, 0, 0}, "The third level is not an integer"},
      // Out of range holds the nearest bound, and the levels after it stay 0.
      {"1.9223372036854775808.3.4", {1, kMax, 0, 0}, "The second level is not an integer"},
      {"1.2.-9223372036854775809.4", {1, 2, kMin, 0}, "The third level is not an integer"},
      {"99999999999999999999999.2.3.4", {kMax, 0, 0, 0}, "The first level is not an integer"},
      // Not a number at all, however long: 0, not a bound.
      {"99999999999999999999999x.2.3.4", {}, "The first level is not an integer"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The sevens show whether a failed parse resets the levels it did not reach; left alone, they
    // would turn up in the string.
    Version got{7, 7, 7, 7};
    Result err = ParseVersion(c.in, got);
    EXPECT_EQ(err ? err->message : "", c.err);
    EXPECT_EQ(got.String(), c.want.String());
  }
}

TEST(Version, StringAndCompare) {
  EXPECT_EQ(kVersion.String(), kVersionText);
  EXPECT_EQ((Version{-1, 0, kMin, 2}).String(), "-1.0.-9223372036854775808.2");

  // Levels compare as numbers, so 1.10 is above 1.9, and the first that differs decides. kMin
  // against kMax would overflow if the order came from a subtraction.
  const struct {
    Version a, b;
    int want;
  } cases[] = {
      {{1, 10, 0, 0}, {1, 9, 0, 0}, 1}, {{1, 2, 3, -4}, {1, 2, 3, 0}, -1},
      {{0, 3, 0, 0}, {0, 3, 0, 0}, 0},  {{2, 0, 0, 0}, {1, 99, 99, 99}, 1},
      {{0, 0, 0, 1}, {0, 0, 0, 2}, -1}, {{kMin, 0, 0, 0}, {kMax, 0, 0, 0}, -1},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    EXPECT_EQ(c.a.Compare(c.b), c.want);
    EXPECT_EQ(c.b.Compare(c.a), -c.want);
    EXPECT_EQ(c.a.IsGreater(c.b), c.want == 1);
    EXPECT_EQ(c.a.IsEqual(c.b), c.want == 0);
    EXPECT_EQ(c.a.IsSmaller(c.b), c.want == -1);
  }
}

TEST(ParseAndCompare, ReportsTheFailingText) {
  const struct {
    std::string_view a, b;
    int want;
    std::string_view err;
  } cases[] = {
      {"1.10.0.0", "1.9.0.0", 1, ""},
      {"1.2.3.4", "01.2.3.4", 0, ""},
      {"0.2.9.9", "0.3.0.0", -1, ""},
      {"1.x.0.0", "1.2", -2, "The second level is not an integer"},
      {"1.2.3.4", "1.2", -2, "The amount of levels (2) is incorrect"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    // A successful call has to clear an error left from before. When both texts are bad, as with
    // `1.x.0.0` and `1.2`, the error reported is that of the first.
    Result err = Error{"stale"};
    EXPECT_EQ(ParseAndCompare(c.a, c.b, err), c.want);
    EXPECT_EQ(err ? err->message : "", c.err);
  }
}

}  // namespace
}  // namespace corvane
