#include "app/paths.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(CleanPath, Cases) {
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
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(JoinPath, DropsEmptyPartsAndCleans) {
  EXPECT_EQ(JoinPath({"", "Library", "Application Support", "minecraft"}),
            "Library/Application Support/minecraft");
  EXPECT_EQ(JoinPath({"/home/a/", ".minecraft"}), "/home/a/.minecraft");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/x", "a/../../y"}), "/y");
}

TEST(IsWithin, ComparesComponents) {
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

}  // namespace
}  // namespace corvane
