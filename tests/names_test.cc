/*
 * Checks the rules for names that Windows cannot store, first for single names, then for whole
 * paths, then for lists whose entries would clash once case is ignored. A fine name, path or list
 * gives an empty optional; otherwise the result holds the error text or the clashing pair.
 */
#include "app/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using testing::HasSubstr;

// The device check ignores case and looks at the part before the first dot, less trailing spaces:
// "AUX .txt" is caught and "a.con" is not. COM takes one digit from 1, and the superscript one (c2
// b9) counts too, so COM0 and COM10 pass.
TEST(WindowsNameError, Cases) {
  const struct {
    std::string_view name;
    const char* why;  // a part of the error; null when the name is fine
  } cases[] = {
      {"jei.jar", nullptr},
      {"CON", "device name"},
      {"con.txt", "device name"},
      {"Nul.tar.gz", "device name"},
      {"AUX .txt", "device name"},
      {"com1", "device name"},
      {"LPT9.log", "device name"},
      {"COM\xc2\xb9", "device name"},
      {"COM0", nullptr},
      {"COM10", nullptr},
      {"CONSOLE", nullptr},
      {"icon.png", nullptr},
      {"a.con", nullptr},
      {"name.", "ends in a dot"},
      {"name ", "ends in a space"},
      {".hidden", nullptr},
      {" lead", nullptr},
      {"a:b", "holds ':'"},
      {"file.txt:stream", "holds ':'"},
      {"what?", "holds '?'"},
      {"a*b", "holds '*'"},
      {"<x>", "holds '<'"},
      {"\"q\"", "holds '\"'"},
      {"a|b", "holds '|'"},
      {"tab\there", "\"tab\\x09here\" holds a control character"},
      {".", nullptr},
      {"..", nullptr},
      {"", nullptr},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> err = WindowsNameError(c.name);
    if (c.why == nullptr) {
      EXPECT_EQ(err, std::nullopt);
    } else {
      // Stops here on an empty result, because the next line dereferences it.
      ASSERT_TRUE(err);
      EXPECT_THAT(*err, HasSubstr(c.why));
    }
  }
}

// Empty parts and ".." pass, as they do for single names.
TEST(WindowsPathError, ChecksEveryNameOfEitherSeparator) {
  EXPECT_EQ(WindowsPathError("mods/extra/x.jar"), std::nullopt);
  EXPECT_EQ(WindowsPathError("mods//x.jar"), std::nullopt);
  EXPECT_EQ(WindowsPathError("config/../x.jar"), std::nullopt);
  EXPECT_EQ(WindowsPathError("mods/aux/x.jar"), "\"aux\" is a device name on Windows");
  EXPECT_EQ(WindowsPathError("mods\\x.jar.\\y"),
            "\"x.jar.\" ends in a dot, which Windows drops from a name");
  EXPECT_EQ(WindowsPathError("a/b/NUL"), "\"NUL\" is a device name on Windows");
}

// The exact repeat of "mods" is no collision. The pair comes back in list order with its own
// spelling.
TEST(CaseCollision, FindsTheFirstPairDifferingOnlyInCase) {
  EXPECT_EQ(CaseCollision({"mods", "config", "Mods.jar", "mods"}), std::nullopt);
  EXPECT_EQ(CaseCollision({"a.jar", "Mods", "b", "MODS", "mods"}),
            std::make_pair(std::string("Mods"), std::string("MODS")));
  EXPECT_EQ(CaseCollision({}), std::nullopt);
}

}  // namespace
}  // namespace corvane
