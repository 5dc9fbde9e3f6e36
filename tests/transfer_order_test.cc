#include "app/transfer_order.h"

#include "app/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane {
namespace {

using Ids = std::vector<TransferOrder::Id>;
using testing::ElementsAre;
using testing::IsEmpty;

TEST(TransferOrder, NewJobWaitsForJobsOnTheSamePathOrAboveOrBelowIt) {
  struct Case {
    std::vector<std::string> earlier;  // one earlier job each
    std::vector<std::string> added;
    Ids want;
  };

  std::vector<Case> cases = {
      {{"/p/a.jar"}, {"/p/a.jar"}, {0}},
      {{"/p/a.jar"}, {"/p/b.jar"}, {}},
      {{"/p/mods"}, {"/p/mods/a.jar"}, {0}},
      {{"/p/mods/a.jar"}, {"/p/mods"}, {0}},
      {{"/p/mods/deep/x/a.jar", "/p/mods/b.jar", "/p/config"}, {"/p/mods"}, {0, 1}},
      {{"/p"}, {"/p/mods/deep/a.jar"}, {0}},
      // Components, not string prefixes.
      {{"/p/ab"}, {"/p/a"}, {}},
      {{"/p/a"}, {"/p/ab/c"}, {}},
      // Cleaned once: the same path spelt differently meets.
      {{"/p//mods/./a.jar"}, {"/p/x/../mods/a.jar/"}, {0}},
      {{"/"}, {"/anything"}, {0}},
      // Rooted and relative paths never meet; "." holds every relative path except those
      // that climb out of it.
      {{"/a"}, {"a"}, {}},
      {{"."}, {"a/b"}, {0}},
      {{"a/b"}, {"."}, {0}},
      {{"."}, {".."}, {}},
      {{".."}, {"../a"}, {0}},
      {{"../a"}, {"../.."}, {}},
      {{"../../a"}, {"../.."}, {0}},
      {{"..a"}, {"..a/b"}, {0}},
  };
  if constexpr (kNativePathStyle == PathStyle::Windows) {
    // Drives and shares are roots of their own; names meet whatever their case.
    cases.insert(cases.end(), {
                                  {{"C:\\p\\Mods"}, {"c:/p/mods/a.jar"}, {0}},
                                  {{"C:\\p"}, {"D:\\p"}, {}},
                                  {{"C:\\p"}, {"\\p"}, {}},
                                  {{"\\\\srv\\sh\\a"}, {"\\\\srv\\sh\\A\\b"}, {0}},
                                  {{"\\\\srv\\sh\\a"}, {"\\\\srv\\other\\a"}, {}},
                              });
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.added.front());
    TransferOrder order;
    TransferOrder::Id id = 0;
    for (const std::string& path : c.earlier) {
      EXPECT_THAT(order.Add(id++, {path}), IsEmpty()) << path;
    }
    EXPECT_EQ(order.Add(id, c.added), c.want);
    // The pure answer agrees with the lexical check it indexes.
    for (size_t i = 0; i < c.earlier.size(); ++i) {
      const bool meets =
          IsWithin(c.earlier[i], c.added.front()) || IsWithin(c.added.front(), c.earlier[i]);
      EXPECT_EQ(meets, std::count(c.want.begin(), c.want.end(), i) == 1) << c.earlier[i];
    }
  }
}

TEST(TransferOrder, AJobWithSeveralPathsIsOneAnswerAndLeavesWhole) {
  TransferOrder order;
  // An archive that replaces a folder: its download beside it and the folder itself.
  EXPECT_THAT(order.Add(1, {"/p/res.zip.new", "/p/res", "/p/res/"}), IsEmpty());
  EXPECT_THAT(order.Add(2, {"/p/res/a/b.png"}), ElementsAre(1));
  EXPECT_THAT(order.Add(3, {"/p"}), ElementsAre(1, 2));
  EXPECT_THAT(order.Add(4, {"/p/res.zip.new", "/p/res/c"}), ElementsAre(1, 3));
  EXPECT_EQ(order.Size(), 4u);

  order.Remove(1);
  order.Remove(1);  // already gone
  EXPECT_THAT(order.Touching("/p/res"), ElementsAre(2, 3, 4));
  order.Remove(3);
  EXPECT_THAT(order.Touching("/p/res"), ElementsAre(2, 4));
  EXPECT_THAT(order.Touching("/p/res.zip.new"), ElementsAre(4));
  EXPECT_THAT(order.Touching("/p/other"), IsEmpty());
  order.Remove(2);
  order.Remove(4);
  EXPECT_EQ(order.Size(), 0u);
  EXPECT_THAT(order.Touching("/"), IsEmpty());
  // Nothing of the removed jobs lingers in the index.
  EXPECT_THAT(order.Add(5, {"/p/res"}), IsEmpty());
}

TEST(TransferOrder, SettleSeesJobsOnThePathAboveAndBelow) {
  TransferOrder order;
  (void)order.Add(1, {"/p/mods/a.jar"});
  (void)order.Add(2, {"/p/mods/sub/b.jar"});
  (void)order.Add(3, {"/p/config"});
  (void)order.Add(4, {"/p"});

  const struct {
    std::string path;
    Ids want;
  } cases[] = {
      {"/p/mods", {1, 2, 4}},
      {"/p/mods/a.jar", {1, 4}},
      {"/p/mods/sub/b.jar/x", {2, 4}},
      {"/p/none/at/all", {4}},
      {"/q", {}},
      {"/", {1, 2, 3, 4}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(order.Touching(c.path), c.want);
  }
}

}  // namespace
}  // namespace corvane
