/*
 * Checks the path functions on literal text: cleaning, joining, splitting, making absolute, and
 * telling whether one path lies beneath another. The path style can be passed as an argument, so
 * Windows rules are checked on a POSIX system and the reverse. Most tests run a table of inputs
 * and results, with the input as trace text so that a failing row can be told apart. Containment
 * is decided on cleaned paths, component by component, which the tables show with ".." steps and
 * with names that share a prefix.
 */
#include "app/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(CleanPath, Cases) {
  // In the first case the empty and "." parts drop out and ".." takes c with it, leaving a/b/d. A
  // ".." with nothing left to remove is kept in a relative path, so a/../.. gives "..", but is
  // dropped at the root, so /.. gives /.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"a//b/./c/../d", "a/b/d"},
      {"", "."},
      {"a/b/", "a/b"},
      {"/..", "/"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"/a/b/../../..", "/"},
      {"./", "."},
      {"//a//", "/a"},
      {"a/./../b", "b"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in, PathStyle::Posix), c.want);
  }
}

TEST(JoinPath, DropsEmptyPartsAndCleans) {
  constexpr PathStyle posix = PathStyle::Posix;
  EXPECT_EQ(JoinPath({"", "Library", "Application Support", "minecraft"}, posix),
            "Library/Application Support/minecraft");
  EXPECT_EQ(JoinPath({"/home/a/", ".minecraft"}, posix), "/home/a/.minecraft");
  // Nothing to join gives an empty string, not the "." that CleanPath makes of empty text.
  EXPECT_EQ(JoinPath({"", ""}, posix), "");
  // Joining doesn't confine the result: /x/a/../../y cancels both a and x and ends at /y, outside
  // the first part.
  EXPECT_EQ(JoinPath({"/x", "a/../../y"}, posix), "/y");
}

TEST(IsWithin, ComparesComponents) {
  // Whole components are compared, so /a/bc is not within /a/b although the text starts the same.
  // A rooted base and a relative path do not match, and a path counts as within itself.
  const struct {
    std::string_view base, path;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true}, {"/a/b", "/a/b/c", true},     {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},  {"/a/b", "/a/b/../c", false}, {".", "x", true},
      {".", "../x", false},   {"a", "a/b", true},           {"/a", "a", false},
      {"..", "../..", false}, {"../a", "../a/b", true},     {"/", "/etc", true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " ~ " + std::string(c.path));
    EXPECT_EQ(IsWithin(c.base, c.path), c.want);
  }
}

TEST(CleanPath, WindowsCases) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"C:/a//b/./c/../d", "C:\\a\\b\\d"},
      {"C:\\", "C:\\"},
      {"c:\\..\\..", "c:\\"},
      {"C:", "C:"},
      {"C:a\\..\\..", "C:.."},
      {"\\a\\..\\..\\b\\", "\\b"},
      {"a/b\\..\\..\\..", ".."},
      {"", "."},
      {"\\\\server\\share\\a\\..\\..\\..", "\\\\server\\share\\"},
      {"//server/share/x", "\\\\server\\share\\x"},
      {"\\\\?\\C:\\a\\..\\..\\b", "\\\\?\\C:\\b"},
      {"\\\\?\\UNC\\srv\\sh\\..\\x", "\\\\?\\UNC\\srv\\sh\\x"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in, PathStyle::Windows), c.want);
  }
  // On POSIX a backslash is part of a name.
  EXPECT_EQ(CleanPath("a\\..\\b/..", PathStyle::Posix), ".");
  EXPECT_EQ(CleanPath("x/a\\..", PathStyle::Posix), "x/a\\..");
}

TEST(JoinPath, WindowsSeparatorAndNamesWithSlashes) {
  EXPECT_EQ(JoinPath({"C:\\Users\\a\\AppData\\Roaming", ".minecraft"}, PathStyle::Windows),
            "C:\\Users\\a\\AppData\\Roaming\\.minecraft");
  // A definition's names separate their segments with "/" on every system.
  EXPECT_EQ(JoinPath({"C:\\mc", "mods/extra/x.jar"}, PathStyle::Windows),
            "C:\\mc\\mods\\extra\\x.jar");
  EXPECT_EQ(JoinPath({"", ".minecraft"}, PathStyle::Windows), ".minecraft");
  // A rooted later part is joined as text, never taken for a new root.
  EXPECT_EQ(JoinPath({"C:\\mc", "D:\\x"}, PathStyle::Windows), "C:\\mc\\D:\\x");
  EXPECT_EQ(JoinPath({"C:\\mc", "\\x"}, PathStyle::Windows), "C:\\mc\\x");
}

TEST(IsWithin, WindowsForms) {
  // Windows names and drive letters are compared without regard to case. What counts is where the
  // cleaned path ends, so C:\mc\a\..\..\mc\b leaves the base, comes back and is within. C:mc\a,
  // \mc\a and mc\a depend on a current drive or folder, so they don't match the full base C:\mc.
  const struct {
    std::string_view base, path;
    bool want;
  } cases[] = {
      {"C:\\mc", "C:\\mc\\mods\\a.jar", true},
      {"C:\\mc", "c:/MC/mods", true},
      {"C:\\mc", "C:\\mcx", false},
      {"C:\\mc", "C:\\mc\\..\\x", false},
      {"C:\\mc", "C:\\mc\\mods\\..\\..\\x", false},
      {"C:\\mc", "C:\\mc\\a\\..\\..\\mc\\b", true},
      {"C:\\mc", "D:\\mc\\a", false},
      {"C:\\mc", "\\mc\\a", false},
      {"C:\\mc", "C:mc\\a", false},
      {"C:\\mc", "mc\\a", false},
      {"C:\\", "C:\\anything", true},
      {"\\\\srv\\share\\mc", "\\\\srv\\share\\mc\\a", true},
      {"\\\\srv\\share\\mc", "\\\\srv\\other\\mc\\a", false},
      {"\\\\srv\\share", "\\\\srv\\share\\..\\other", true},  // ".." stops at the share
      {"mods", "mods\\..\\..\\x", false},
      {"mods", "mods/a\\b", true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " ~ " + std::string(c.path));
    EXPECT_EQ(IsWithin(c.base, c.path, PathStyle::Windows), c.want);
  }
  // A backslash climbs out only on Windows.
  EXPECT_TRUE(IsWithin("/mc", "/mc/..\\x", PathStyle::Posix));
  EXPECT_FALSE(IsWithin("C:\\mc", "C:\\mc\\..\\x", PathStyle::Windows));
}

TEST(AbsPathFrom, BothForms) {
  // "\games" takes the drive of cwd. "c:mc" names the same drive in another case, so it is joined
  // to cwd and takes its spelling. For "D:mc" cwd says nothing about the folder on D, so the path
  // starts at that drive's root.
  const struct {
    PathStyle style;
    std::string_view cwd, path, want;
  } cases[] = {
      {PathStyle::Posix, "/home/a", "mc/../x", "/home/a/x"},
      {PathStyle::Posix, "/home/a", "/srv//mc/", "/srv/mc"},
      {PathStyle::Posix, "/home/a", "", "/home/a"},
      {PathStyle::Windows, "C:\\Users\\a", "mc\\..\\x", "C:\\Users\\a\\x"},
      {PathStyle::Windows, "C:\\Users\\a", "D:/games/mc", "D:\\games\\mc"},
      {PathStyle::Windows, "C:\\Users\\a", "\\games", "C:\\games"},
      {PathStyle::Windows, "C:\\Users\\a", "c:mc", "C:\\Users\\a\\mc"},
      {PathStyle::Windows, "C:\\Users\\a", "D:mc", "D:\\mc"},
      {PathStyle::Windows, "\\\\srv\\share\\home", "mc", "\\\\srv\\share\\home\\mc"},
      {PathStyle::Windows, "\\\\srv\\share\\home", "\\mc", "\\\\srv\\share\\mc"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + " + " + std::string(c.path));
    EXPECT_EQ(AbsPathFrom(c.cwd, c.path, c.style), c.want);
  }
}

TEST(DirNameAndBaseName, BothForms) {
  // The split is at the last separator, so a/b/ has a/b as folder and an empty base name. A root
  // is its own folder, with no base name. The folder also gets the style's separator: C:/a/My Pack
  // gives C:\a.
  const struct {
    PathStyle style;
    std::string_view in, dir, base;
  } cases[] = {
      {PathStyle::Posix, "/a/b", "/a", "b"},
      {PathStyle::Posix, "/a", "/", "a"},
      {PathStyle::Posix, "/", "/", ""},
      {PathStyle::Posix, "a", ".", "a"},
      {PathStyle::Posix, "a/b/", "a/b", ""},
      {PathStyle::Posix, "a\\b", ".", "a\\b"},
      {PathStyle::Windows, "C:\\a\\b", "C:\\a", "b"},
      {PathStyle::Windows, "C:\\a", "C:\\", "a"},
      {PathStyle::Windows, "C:\\", "C:\\", ""},
      {PathStyle::Windows, "C:/a/My Pack", "C:\\a", "My Pack"},
      {PathStyle::Windows, "C:a", "C:", "a"},
      {PathStyle::Windows, "a\\b", "a", "b"},
      {PathStyle::Windows, "a", ".", "a"},
      {PathStyle::Windows, "\\\\srv\\sh\\a", "\\\\srv\\sh\\", "a"},
      {PathStyle::Windows, "\\\\srv\\sh", "\\\\srv\\sh\\", ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DirName(c.in, c.style), c.dir);
    EXPECT_EQ(BaseName(c.in, c.style), c.base);
  }
}

TEST(RelativePath, TheNamesBeneathTheBase) {
  const struct {
    std::string_view base, path;
    // No value means outside the base; the base itself gives ".".
    std::optional<std::string> want;
    PathStyle style = PathStyle::Posix;
  } cases[] = {
      {"/mc/pack", "/mc/pack/mods/jei.jar", "mods/jei.jar"},
      {"/mc/pack/", "/mc/pack//mods/./a/../jei.jar", "mods/jei.jar"},
      {"/mc/pack", "/mc/pack", "."},
      {"/mc/pack", "/mc/packs/jei.jar", std::nullopt},
      {"/mc/pack", "/mc/pack/../jei.jar", std::nullopt},
      {"/", "/jei.jar", "jei.jar"},
      {"C:\\mc\\pack", "c:/MC/pack/mods/jei.jar", "mods\\jei.jar", PathStyle::Windows},
      {"\\\\?\\C:\\mc", "\\\\?\\C:\\mc\\mods\\jei.jar", "mods\\jei.jar", PathStyle::Windows},
      {"C:\\mc", "D:\\mc\\jei.jar", std::nullopt, PathStyle::Windows},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " ~ " + std::string(c.path));
    EXPECT_EQ(RelativePath(c.base, c.path, c.style), c.want);
  }
}

TEST(SplitCleanPath, RootThenNames) {
  // names holds string_views, so the text they view must outlive the parts; literals last for the
  // whole run.
  const PathParts posix = SplitCleanPath("/a/b", PathStyle::Posix);
  EXPECT_EQ(posix.root, "/");
  EXPECT_EQ(posix.names, (std::vector<std::string_view>{"a", "b"}));
  const PathParts share = SplitCleanPath("\\\\srv\\sh\\a", PathStyle::Windows);
  EXPECT_EQ(share.root, "\\\\srv\\sh\\");
  EXPECT_EQ(share.names, (std::vector<std::string_view>{"a"}));
  // The root here is C: without a separator, since x is relative to a folder on that drive.
  EXPECT_EQ(SplitCleanPath("C:x", PathStyle::Windows).root, "C:");
  EXPECT_TRUE(SplitCleanPath(".", PathStyle::Posix).names.empty());
  EXPECT_EQ(SplitCleanPath("../x", PathStyle::Posix).names,
            (std::vector<std::string_view>{"..", "x"}));
}

TEST(IsBeneathNamed, ComparesTheFirstComponentBelowTheBase) {
  const std::vector<std::string> names = {"corvane.json", ".corvane"};

  const struct {
    std::string_view base, path;
    bool want;
    PathStyle style = PathStyle::Posix;
  } cases[] = {
      {"/p", "/p/corvane.json", true},
      {"/p", "/p/.corvane", true},
      {"/p", "/p/.corvane/a/b", true},
      {"/p", "/p/CORVANE.Json", true},
      {"/p", "/p/x/../corvane.json", true},
      {"/p", "/p", false},
      {"/p", "/p/sub/corvane.json", false},
      {"/p", "/p/.corvanes", false},
      {"/p", "/corvane.json", false},
      {"/", "/.corvane", true},
      {".", "corvane.json", true},
      {".", "./x", false},
      {"C:\\p", "c:/P/.Corvane\\x", true, PathStyle::Windows},
      {"C:\\p", "C:\\p\\sub\\corvane.json", false, PathStyle::Windows},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " ~ " + std::string(c.path));
    EXPECT_EQ(IsBeneathNamed(c.base, c.path, names, c.style), c.want);
  }
}

}  // namespace
}  // namespace corvane
