/*
 * Checks conversion between UTF-8 and UTF-16, then the rewriting of Windows paths to the `\\?\`
 * form. The two directions treat bad input differently: Utf16 gives back an empty optional, while
 * Utf8 puts U+FFFD in place of a lone surrogate. The path tests compare literal strings, including
 * inputs that must come back unchanged.
 */
#include "app/wide.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(Utf16, RoundTripsEveryLength) {
  // One, two, three and four bytes of UTF-8; the last is a surrogate pair in UTF-16.
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const std::optional<std::u16string> wide = Utf16(text);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, (std::u16string{u'a', 0x00e9, 0x20ac, 0xd83d, 0xde00}));
  EXPECT_EQ(Utf8(*wide), text);
}

TEST(Utf16, RefusesInvalidUtf8) {
  for (std::string_view bad : {
           std::string_view("\x80"),              // a continuation byte first
           std::string_view("\xc3"),              // cut short
           std::string_view("\xc0\xaf"),          // an overlong "/"
           std::string_view("\xed\xa0\x80"),      // a surrogate
           std::string_view("\xf4\x90\x80\x80"),  // past U+10FFFF
           std::string_view("a\xe2\x28\xa1"),     // a bad continuation
       }) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(Utf16(bad));
  }
}

TEST(Utf8, UnpairedSurrogatesBecomeReplacements) {
  // The expected literal is split because a hex escape takes as many digits as follow, so `\xbdb`
  // would be read as one escape.
  EXPECT_EQ(Utf8(std::u16string{u'a', 0xd800, u'b'}),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(Utf8(std::u16string{0xdc00}), "\xef\xbf\xbd");
}

TEST(ExtendedLengthPath, Cases) {
  // Excess `..` stops at the root: the third one in the `C:\a\b` case has nothing left to remove.
  // For UNC paths the root includes the share.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"C:\\Users\\a\\mods\\jei.jar", "\\\\?\\C:\\Users\\a\\mods\\jei.jar"},
      {"c:/games/./.minecraft//mods/", "\\\\?\\c:\\games\\.minecraft\\mods"},
      {"C:\\a\\b\\..\\..\\..\\c", "\\\\?\\C:\\c"},
      {"C:\\", "\\\\?\\C:\\"},
      {"\\\\server\\share\\packs\\..\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\server\\share\\..", "\\\\?\\UNC\\server\\share"},
      {"\\\\?\\C:\\kept as\\.\\given", "\\\\?\\C:\\kept as\\.\\given"},
      {"relative\\path", "relative\\path"},
      {"C:drive-relative", "C:drive-relative"},
      {"\\\\server", "\\\\server"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExtendedLengthPath(c.in), c.want);
  }
}

TEST(ExtendedLengthPath, KeepsAPathPastMaxPathWhole) {
  std::string path = "C:\\mc";
  for (int i = 0; i < 30; ++i) {
    path += "\\folder-" + std::to_string(i);
  }
  // 5 characters, ten folders of 9 and twenty of 10 make 295.
  ASSERT_GT(path.size(), 260u);
  EXPECT_EQ(ExtendedLengthPath(path), "\\\\?\\" + path);
}

}  // namespace
}  // namespace corvane
