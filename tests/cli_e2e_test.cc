// The list action and the messages that say what to do, through the built program, against a
// loopback server and a temporary Minecraft folder.

#include "tests/support/native_path.h"
#include "tests/support/run_binary.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace corvane {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Exists;
using testing_support::MissingFileText;
using testing_support::NativePath;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

// Tests publish definitions on the site, run the program on them and compare its messages and the
// files under mc/corvane. Folder and server are new for each test.
class Cli : public ::testing::Test {
 protected:
  // A client install adds a profile to this file and reports an error when it is absent, so each
  // test starts with an empty but valid one.
  void SetUp() override { WriteFile(mc + "/launcher_profiles.json", R"({"profiles": {}})"); }

  // input is what the program reads as its standard input, used to answer a question such as the
  // one uninstall asks. NO_COLOR keeps the messages free of colour codes, which the exact
  // comparisons need.
  RunResult Corvane(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), {"-m", mc});
    RunOptions options;
    options.input = std::move(input);
    options.env = {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "NO_COLOR=1"};
    return RunProgram(CORVANE_BINARY, args, options);
  }

  // A pack of one file, published at /<simple>.json.
  void Publish(const std::string& simple, const std::string& name, const std::string& version) {
    json pack = {{"name", name},
                 {"simplename", simple},
                 {"update-url", "{{BASE}}/" + simple + ".json"},
                 {"author", "Ann"},
                 {"version", version},
                 {"files",
                  {{"type", "directory"},
                   {"children",
                    {{"readme",
                      {{"type", "file"},
                       {"filename", "readme.txt"},
                       {"version", "1.0.0.0"},
                       {"url", "{{BASE}}/f/readme.txt"}}}}}}}};
    site.Put("/" + simple + ".json", pack.dump());
    // Each published pack shares this one file, so publishing several just puts the same bytes
    // again.
    site.Put("/f/readme.txt", "hello\n");
  }

  // In the form the program prints paths. Callers that append a name with a slash pass the result
  // through NativePath again, since the added slash may not be the platform's own.
  std::string Packs() const { return NativePath(mc + "/corvane"); }

  TempDir tmp;
  std::string mc = tmp / "minecraft";
  testing_support::Site site;
};

TEST_F(Cli, ListNoneOneAndSeveral) {
  auto none = Corvane({"list"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "[Info] No modpacks are installed in " + Packs() + "\n");

  // Published and installed out of alphabetical order, so the sorted list below cannot come from
  // the order of installation.
  Publish("zeta", "Zeta Pack", "2.0");
  Publish("alpha", "Alpha Pack", "1.0");
  Publish("mid", "Middle", "0.9-beta");
  ASSERT_EQ(Corvane({"install", site.Url("/zeta.json")}).status, 0);
  // Capitals on purpose: the action's name is matched without regard to case.
  auto one = Corvane({"LIST"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out,
            "[Info] zeta: Zeta Pack v2.0 (client-side) in " + NativePath(Packs() + "/zeta") + "\n");

  // A server install lists beside the client ones; folders without a saved copy are not packs.
  ASSERT_EQ(Corvane({"-s", "server", "install", site.Url("/alpha.json")}).status, 0);
  ASSERT_EQ(Corvane({"install", site.Url("/mid.json")}).status, 0);
  // A pack an older version installed has no record of its side.
  std::filesystem::remove_all(Packs() + "/mid/.corvane");
  // Neither an empty folder nor a loose file may show up, not even as a warning, which the exact
  // comparison below ensures.
  std::filesystem::create_directories(Packs() + "/empty-folder");
  WriteFile(Packs() + "/stray.txt", "not a pack");
  auto several = Corvane({"list"});
  EXPECT_EQ(several.status, 0);
  // mid lost its record above, so its line leaves out the side instead of assuming one.
  EXPECT_EQ(several.out, "[Info] alpha: Alpha Pack v1.0 (server-side) in " + NativePath(Packs() + "/alpha") + "\n"
                         "[Info] mid: Middle v0.9-beta in " + NativePath(Packs() + "/mid") + "\n"
                         "[Info] zeta: Zeta Pack v2.0 (client-side) in " + NativePath(Packs() + "/zeta") + "\n");

  // A saved copy that does not decode is named and skipped; the others still list.
  WriteFile(Packs() + "/broken/corvane.json", "{");
  auto broken = Corvane({"list"});
  // One unreadable pack must not make the whole list fail.
  EXPECT_EQ(broken.status, 0);
  EXPECT_THAT(broken.out,
              HasSubstr("[Warning] Skipping " + NativePath(Packs() + "/broken") + ": "));
  EXPECT_THAT(broken.out, HasSubstr("[Info] zeta: Zeta Pack v2.0 (client-side) in "
                                    + NativePath(Packs() + "/zeta") + "\n"));
}

TEST_F(Cli, ADefinitionThatIsNotJsonNamesTheSpotWithoutTheLibraryId) {
  // The blank line before the document counts in the place named.
  site.Put("/bad.json",
           "\n{\n  \"name\": \"Demo\",\n  \"simplename\": \"demo\",\n"
           "  \"version\": \"1.0\",\n  \"author\":      Ann\n}\n");
  auto r = Corvane({"install", site.Url("/bad.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("[Fatal] Failed to fetch corvel definition: the document at "
                               + site.Url("/bad.json")
                               + " is not valid JSON (line 6, column 18): syntax error while "
                                 "parsing value - invalid literal; last read: '\"author\":      "
                                 "A'\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("json.exception")));
  // The definition is read before anything is created, so a bad one leaves not even the packs
  // folder behind.
  EXPECT_FALSE(Exists(Packs()));
}

TEST_F(Cli, ADefinitionWithoutASimpleNameSaysTheKeyIsMissing) {
  site.Put("/nosimple.json", R"({"name": "Demo", "version": "1.0"})");
  // Both actions fetch the definition from a URL and must fail with the same words.
  for (const std::string action : {"install", "update"}) {
    SCOPED_TRACE(action);
    auto r = Corvane({action, site.Url("/nosimple.json")});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("[Fatal] Failed to fetch corvel definition: the definition has "
                                 "no \"simplename\"\n"));
  }
}

TEST_F(Cli, AnUnknownPackNameSaysWhatIsInstalled) {
  auto nothing = Corvane({"update", "demo"});
  EXPECT_EQ(nothing.status, 1);
  // With nothing installed the message ends after the folder, without an empty "(installed: )".
  EXPECT_EQ(nothing.out, "[Info] Reading corvel definition from " + NativePath(Packs() + "/demo") + "\n"
                         "[Fatal] Failed to read corvel definition: no pack named \"demo\" is "
                         "installed in " + Packs() + "\n");

  // A folder counts as installed by having a corvane.json. The copies here are empty objects with
  // no names in them, so the names listed must come from the folders.
  for (const std::string name : {"a", "b", "c", "d", "e", "f", "g"}) {
    WriteFile(Packs() + "/" + name + "/corvane.json", "{}");
  }
  auto seven = Corvane({"uninstall", "demo"}, "y\n");
  EXPECT_EQ(seven.status, 1);
  // At most five names are given and the rest are counted: seven packs make a to e "and 2 more".
  // With three left, further down, all are named and no count follows.
  EXPECT_THAT(seven.out, HasSubstr("[Fatal] Failed to read corvel definition: no pack named "
                                   "\"demo\" is installed in "
                                   + Packs() + " (installed: a, b, c, d, e and 2 more)\n"));

  std::filesystem::remove_all(Packs() + "/c");
  std::filesystem::remove_all(Packs() + "/d");
  std::filesystem::remove_all(Packs() + "/e");
  std::filesystem::remove_all(Packs() + "/f");
  auto three = Corvane({"update", "demo"});
  EXPECT_THAT(three.out, HasSubstr("is installed in " + Packs() + " (installed: a, b, g)\n"));
}

TEST_F(Cli, AClientInstallWithoutLauncherProfilesNamesTheFolder) {
  Publish("demo", "Demo Pack", "1.0");
  // Undoes what SetUp wrote, to stand for a folder the launcher has never run in.
  std::filesystem::remove(mc + "/launcher_profiles.json");
  auto r = Corvane({"install", site.Url("/demo.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("[Error] Profile install failed: Failed to read file: "));
  // The reason in the middle is the system's own wording, which differs by platform, so it comes
  // from MissingFileText.
  EXPECT_THAT(r.out, HasSubstr("launcher_profiles.json: " + MissingFileText()
                               + ": the Minecraft launcher has not been run in " + mc
                               + " yet, or -m points elsewhere\n"));
  // The failed profile makes the status 1, but the pack's files stay installed.
  EXPECT_TRUE(Exists(Packs() + "/demo/readme.txt"));
}

TEST_F(Cli, AnEntryOfUnknownTypeIsSkippedWithAWarning) {
  // Needed only for the readme.txt it puts on the site, which the pack below links to; demo itself
  // is not installed.
  Publish("demo", "Demo Pack", "1.0");
  json pack = {{"name", "Typo"},
               {"simplename", "typo"},
               {"version", "1.0"},
               {"author", "Ann"},
               {"files",
                {{"type", "directory"},
                 {"children",
                  {{"mods",
                    {{"type", "folder"},
                     {"children", {{"m", {{"type", "file"}, {"url", "{{BASE}}/f/readme.txt"}}}}}}},
                   {"readme",
                    {{"type", "file"},
                     {"filename", "readme.txt"},
                     {"version", "1.0.0.0"},
                     {"url", "{{BASE}}/f/readme.txt"}}}}}}}};
  site.Put("/typo.json", pack.dump());
  auto r = Corvane({"-s", "server", "install", site.Url("/typo.json")});
  EXPECT_EQ(r.status, 0) << r.out;
  // Skipping takes in everything beneath the entry: the file "m" inside it is valid, yet no mods
  // folder appears, while the readme beside it installs and the status stays 0.
  EXPECT_THAT(r.out, HasSubstr("[Warning] Skipping mods: unknown type \"folder\"\n"));
  EXPECT_TRUE(Exists(Packs() + "/typo/readme.txt"));
  EXPECT_FALSE(Exists(Packs() + "/typo/mods"));
}

}  // namespace
}  // namespace corvane
