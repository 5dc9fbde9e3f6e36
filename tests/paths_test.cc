#include "app/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(IsBeneathNamed, ComparesTheFirstComponentBelowTheBase) {
  const std::vector<std::string> names = {"corvane.json", ".corvane"};

  const struct {
    std::string_view base, path;
    bool want;
  } cases[] = {
      {"/p", "/p/corvane.json", true},      {"/p", "/p/.corvane", true},
      {"/p", "/p/.corvane/a/b", true},      {"/p", "/p/CORVANE.Json", true},
      {"/p", "/p/x/../corvane.json", true}, {"/p", "/p", false},
      {"/p", "/p/sub/corvane.json", false}, {"/p", "/p/.corvanes", false},
      {"/p", "/corvane.json", false},       {"/", "/.corvane", true},
      {".", "corvane.json", true},          {".", "./x", false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " ~ " + std::string(c.path));
    EXPECT_EQ(IsBeneathNamed(c.base, c.path, names), c.want);
  }
}

}  // namespace
}  // namespace corvane
