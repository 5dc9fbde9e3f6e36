// The player's side of a run through the built program: the launcher profile kept as the
// player changed it, questions answered by options or ended by Ctrl-C, and remote text shown
// without its control characters.

#include "app/paths.h"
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
using testing_support::ListTree;
using testing_support::NativePath;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

// Runs the built program against a site and a game folder that belong to one test, then checks the
// exit status, the output and what is left on disk. A test shapes a definition with Pack, puts it
// on the site with Publish and starts the program through Corvane or InterruptAt. Runs within one
// test share the folder, so later steps build on what earlier ones installed, declined or left
// half done, and their order matters. Profiles and Folder give the tests the resulting launcher
// entries and install paths to compare.
class Player : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profile list starts empty, so an entry found later comes from a run of the program or
    // from EditProfile.
    WriteFile(mc + "/launcher_profiles.json", R"({"profiles": {}, "version": 3})");
    site.Put("/f/readme.txt", "hello\n");
  }

  // A pack of one file, published at /<simple>.json.
  json Pack(const std::string& simple, const std::string& name = "Demo Pack") {
    // nlohmann::json turns a braced list into an object only when each element is a pair that
    // starts with a string. An element of another shape makes the whole list an array, so a
    // one-file "children" still needs its double braces.
    return {{"name", name},
            {"simplename", simple},
            {"update-url", "{{BASE}}/" + simple + ".json"},
            {"author", "Ann"},
            {"version", "1.0"},
            {"files",
             {{"type", "directory"},
              {"children",
               {{"readme",
                 {{"type", "file"},
                  {"filename", "readme.txt"},
                  {"version", "1.0.0.0"},
                  {"url", "{{BASE}}/f/readme.txt"}}}}}}}};
  }

  // Publishing again under the same simple name puts the new definition at the old address, which
  // is how a test offers an update.
  void Publish(const std::string& simple, const json& pack) {
    site.Put("/" + simple + ".json", pack.dump());
  }

  RunResult Corvane(std::vector<std::string> args,
                    std::string input = "",
                    std::function<bool(const std::string&)> interruptWhen = {}) {
    // The folder option goes in front of the caller's words: {"update", "demo"} runs as -m <mc>
    // update demo.
    args.insert(args.begin(), {"-m", mc});
    RunOptions options;
    options.input = std::move(input);
    // HOME and the Forge address both point into the test's own surroundings. NO_COLOR matters to
    // the checks too: colour codes would break the exact text expected and the search for a raw
    // escape byte.
    options.env = {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "NO_COLOR=1",
                   "CORVANE_FORGE_URL=" + site.Url("")};
    options.interruptWhen = std::move(interruptWhen);
    return RunProgram(CORVANE_BINARY, args, options);
  }

  // Runs until the output holds `prompt`, then sends one SIGINT, as a Ctrl-C at the question.
  RunResult InterruptAt(std::vector<std::string> args, const std::string& prompt) {
    // The prompt must be text that first appears in the question itself. A match on an earlier
    // line would send the signal too soon, and the run would end in another state than the one
    // tested.
    return Corvane(std::move(args), "", [prompt](const std::string& out) {
      return out.find(prompt) != std::string::npos;
    });
  }

  // Read from disk again at each call, so it shows the state after the latest run. Looking up a
  // missing entry in the result gives null, which fails a comparison instead of throwing.
  json Profiles() {
    return json::parse(ReadFile(NativePath(mc + "/launcher_profiles.json")))["profiles"];
  }

  // Stands in for the launcher between two runs. The key is Pack's default name, and the entry
  // must already be there: operator[] would otherwise add an empty one.
  void EditProfile(const std::function<void(json&)>& edit) {
    json doc = json::parse(ReadFile(mc + "/launcher_profiles.json"));
    edit(doc["profiles"]["Demo Pack"]);
    WriteFile(mc + "/launcher_profiles.json", doc.dump());
  }

  std::string Folder(const std::string& simple) const {
    // The simple name is added after the conversion, so its bytes, control characters included,
    // stay as given.
    return NativePath(mc + "/corvane/") + simple;
  }

  TempDir tmp;
  // Built from tmp, so it has to be declared after it.
  std::string mc = tmp / "minecraft";
  testing_support::Site site;
};

TEST_F(Player, AnUpdateKeepsTheLaunchersMembersAndThePlayersChanges) {
  json v1 = Pack("demo");
  v1["profile-settings"] = {{"javaArgs", "-Xmx2G"}, {"icon", "Furnace"}};
  Publish("demo", v1);
  ASSERT_EQ(Corvane({"install", site.Url("/demo.json")}).status, 0);

  // The launcher adds its members; the player picks another icon.
  EditProfile([](json& entry) {
    entry["lastUsed"] = "2026-02-01T00:00:00.000Z";
    entry["icon"] = "Grass";
  });
  // The file's own version stays the same; only the pack's version and the two settings move.
  json v2 = v1;
  v2["version"] = "1.1";
  v2["profile-settings"] = {{"javaArgs", "-Xmx4G"}, {"icon", "TNT"}};
  Publish("demo", v2);

  auto r = Corvane({"update", "demo"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[Warning] Keeping \"icon\" of the launcher profile Demo Pack as "
                               "changed in the launcher: \"Grass\" (the pack sets \"TNT\")\n"));
  // The whole entry is compared, so a stray member fails as well. javaArgs, which the player left
  // alone, follows the pack to -Xmx4G; icon, changed from Furnace to Grass, does not become TNT.
  EXPECT_EQ(Profiles()["Demo Pack"], json({{"name", "Demo Pack"},
                                           {"gameDir", Folder("demo")},
                                           {"lastVersionId", "demo"},
                                           {"javaArgs", "-Xmx4G"},
                                           {"icon", "Grass"},
                                           {"lastUsed", "2026-02-01T00:00:00.000Z"}}));
}

TEST_F(Player, APackOfTheSameNameLeavesTheFirstOnesProfileAlone) {
  // Both packs take the default name, so two install folders compete for one profile key.
  Publish("first", Pack("first"));
  Publish("second", Pack("second"));
  ASSERT_EQ(Corvane({"install", site.Url("/first.json")}).status, 0);

  auto declined = Corvane({"install", site.Url("/second.json")}, "n\n");
  // The log line follows the prompt directly because an answer read from the input is not echoed.
  // An answer given by an option is printed with its own line end.
  EXPECT_THAT(declined.out,
              HasSubstr("[Warning] The launcher profile Demo Pack in "
                        + NativePath(mc + "/launcher_profiles.json")
                        + " belongs to another pack of the same name, in " + Folder("first")
                        + "\nPoint it at " + Folder("second")
                        + " instead [y/N] [Info] Leaving the launcher profile Demo Pack alone\n"));
  EXPECT_EQ(Profiles()["Demo Pack"]["gameDir"], Folder("first"));
  // Declining concerns the profile only; the files are installed all the same.
  EXPECT_TRUE(Exists(Folder("second") + "/readme.txt"));

  auto uninstalled = Corvane({"uninstall", "second"}, "y\n");
  EXPECT_THAT(uninstalled.out, HasSubstr("[Warning] Leaving the launcher profile Demo Pack in "
                                         "launcher_profiles.json alone: it belongs to the pack in "
                                         + Folder("first") + "\n"));
  EXPECT_EQ(Profiles()["Demo Pack"]["gameDir"], Folder("first"));

  // The second pack was uninstalled above, so this is a new install that asks again, and "y" now
  // moves the profile.
  ASSERT_EQ(Corvane({"install", site.Url("/second.json")}, "y\n").status, 0);
  EXPECT_EQ(Profiles()["Demo Pack"]["gameDir"], Folder("second"));
}

TEST_F(Player, YesAndNoForgeAnswerTheQuestions) {
  json pack = Pack("demo");
  // Each of these two members brings up a question of its own: the minimum version asks whether to
  // continue, the Forge version whether to install it.
  pack["corvane-version-minimum"] = "9.0.0.0";
  pack["forge-version"] = "1.20.1-47.2.0";
  Publish("demo", pack);

  // With both options given, --no-forge decides the Forge question and --yes the other one.
  auto noForge = Corvane({"install", "--yes", "--no-forge", site.Url("/demo.json")});
  EXPECT_EQ(noForge.status, 0) << noForge.out;
  EXPECT_THAT(noForge.out, HasSubstr("Would you like to continue anyway [y/N] y\n"));
  EXPECT_THAT(noForge.out, HasSubstr("Would you like to install Forge v1.20.1-47.2.0 [y/N]  n\n"));
  EXPECT_THAT(noForge.out, Not(HasSubstr("Downloading Forge")));
  EXPECT_TRUE(Exists(Folder("demo") + "/readme.txt"));

  // -y answers the Forge question too; the installer is not published here.
  auto yes = Corvane({"-y", "update", "demo"});
  EXPECT_THAT(yes.out, HasSubstr("Would you like to install Forge v1.20.1-47.2.0 [y/N]  y\n"
                                 "[Info] Downloading Forge v1.20.1-47.2.0 installer\n"));

  // The option is taken after the action here and before it in the update above.
  auto gone = Corvane({"uninstall", "demo", "-y"});
  EXPECT_EQ(gone.status, 0) << gone.out;
  EXPECT_THAT(gone.out, HasSubstr("Are you sure you wish to uninstall Demo Pack v1.0 [y/N]  y\n"));
  EXPECT_FALSE(Exists(Folder("demo")));
}

TEST_F(Player, CtrlCAtAQuestionEndsTheRun) {
  json tooNew = Pack("new");
  tooNew["corvane-version-minimum"] = "9.0.0.0";
  Publish("new", tooNew);
  json forge = Pack("demo");
  forge["forge-version"] = "1.20.1-47.2.0";
  Publish("demo", forge);

  auto version = InterruptAt({"install", site.Url("/new.json")}, "continue anyway [y/N]");
  // 130 is 128 + 2, the shell's way to report an end by SIGINT.
  EXPECT_EQ(version.status, 130);
  EXPECT_THAT(version.out, testing::EndsWith("[y/N] [Error] Interrupted: nothing was changed\n"));
  EXPECT_FALSE(Exists(Folder("new")));

  auto atForge = InterruptAt({"install", site.Url("/demo.json")}, "install Forge");
  EXPECT_EQ(atForge.status, 130);
  EXPECT_THAT(atForge.out, HasSubstr("[y/N]  [Error] Interrupted: the files are installed, the "
                                     "steps after them are not; run the same command again to "
                                     "finish\n"));
  EXPECT_THAT(atForge.out, Not(HasSubstr("Downloading Forge")));
  EXPECT_TRUE(Exists(Folder("demo") + "/corvane.json"));
  // Listed while the install is still unfinished. The update that completes it, with Forge
  // declined, must leave the same listing.
  const std::vector<std::string> record = ListTree(Folder("demo") + "/.corvane");
  EXPECT_EQ(Corvane({"update", "demo"}, "n\n").status, 0);
  EXPECT_EQ(ListTree(Folder("demo") + "/.corvane"), record);

  // The question about another pack's profile comes with the run under way: it ends as an
  // interrupted run does, and the other pack's profile stays.
  Publish("other", Pack("other"));
  // Both packs are called Demo Pack and demo holds the profile by now, which is what brings up
  // this question.
  auto profile = InterruptAt({"install", site.Url("/other.json")}, "Point it at");
  EXPECT_EQ(profile.status, 130);
  EXPECT_THAT(profile.out, HasSubstr("[y/N] [Error] Interrupted: "));
  EXPECT_EQ(Profiles()["Demo Pack"]["gameDir"], Folder("demo"));

  auto uninstall = InterruptAt({"uninstall", "demo"}, "Are you sure");
  EXPECT_EQ(uninstall.status, 130);
  EXPECT_THAT(uninstall.out,
              testing::EndsWith("[y/N]  [Error] Interrupted: nothing was changed\n"));
  EXPECT_TRUE(Exists(Folder("demo") + "/readme.txt"));
}

// A hex escape in C++ takes in every hex digit that follows, so each one here is followed by a
// bracket or a backslash. A letter from a to f right after it would change the byte.
TEST_F(Player, ControlCharactersFromThePackAreShownEscaped) {
  // The simple name becomes the install folder's name.
  json pack = Pack("de\x1b[1Amo", "Nice\x1b]0;pwned\x07\x1b[2J");
  pack["files"]["children"]["readme"]["filename"] = "read\x1b[31mme.txt";
  pack["files"]["children"]["mod\x1b[2K"] = {
      {"type", "file"}, {"version", "1.0.0.0"}, {"url", "{{BASE}}/f/missing.jar"}};
  Publish("demo", pack);

  // An address that the HTTP client refuses is still shown escaped, in both lines.
  auto odd = Corvane({"install", site.Url("/odd\x1b[2J.json")});
  EXPECT_THAT(odd.out, HasSubstr("[Info] Fetching corvel definition from " + site.Url("/odd")
                                 + "\\x1b[2J.json\n"));
  EXPECT_THAT(odd.out, HasSubstr("[Fatal] Failed to fetch corvel definition: GET "
                                 + site.Url("/odd") + "\\x1b[2J.json: "));
  EXPECT_EQ(odd.out.find('\x1b'), std::string::npos);

  // The entry whose file is not published fails with its key in the line.
  auto r = Corvane({"install", site.Url("/demo.json")});
  EXPECT_EQ(r.status, 1) << r.out;
  // Nothing is installed on this branch, so it returns before the checks of the saved files.
  if constexpr (kNativePathStyle == PathStyle::Windows) {
    // Windows holds no control character in a name: the install folder is refused, named
    // escaped.
    EXPECT_THAT(r.out, HasSubstr("[Fatal] Failed to make the install folder: mkdir "
                                 + NativePath(mc + "/corvane/de") + "\\x1b[1Amo: "));
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    return;
  }
  EXPECT_THAT(r.out, HasSubstr("[Info] Installing Nice\\x1b]0;pwned\\x07\\x1b[2J v1.0 by Ann"));
  EXPECT_THAT(r.out, HasSubstr("mod\\x1b[2K"));
  EXPECT_THAT(r.out,
              HasSubstr(" to " + NativePath(mc + "/corvane/de") + "\\x1b[1Amo (client-side)\n"));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // The pack's own bytes stay in what is saved and installed.
  EXPECT_EQ(json::parse(ReadFile(Folder("de\x1b[1Amo") + "/corvane.json"))["name"],
            "Nice\x1b]0;pwned\x07\x1b[2J");
  // One failed file does not hold back the rest: the run ends with 1, yet the definition and this
  // file are in place.
  EXPECT_TRUE(Exists(Folder("de\x1b[1Amo") + "/read\x1b[31mme.txt"));
}

TEST_F(Player, MessagesSayWhatIsWrong) {
  // The blank line and spaces come before the doctype, so a test of the very first byte would not
  // recognise the page.
  site.Put("/page", "\n  <!DOCTYPE html><html><body>Sign in</body></html>");
  json noFiles = Pack("demo");
  noFiles.erase("files");
  Publish("nofiles", noFiles);

  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"install", site.Url("/page")},
       "[Fatal] Failed to fetch corvel definition: the server sent a web page, not a pack "
       "definition\n"},
      {{"install", site.Url("/nofiles.json")},
       "[Fatal] Failed to fetch corvel definition: the definition has no \"files\": there is "
       "nothing to install\n"},
      // Nothing listens on the discard port of the loopback interface.
      {{"install", "http://127.0.0.1:9/pack.json"},
       "[Fatal] Failed to fetch corvel definition: GET http://127.0.0.1:9/pack.json: cannot "
       "connect to 127.0.0.1:9 (connection refused): is the server running?\n"},
      {{"install", "ftp://example.com/pack.json"},
       "[Fatal] Failed to fetch corvel definition: \"ftp://example.com/pack.json\" is not an "
       "http:// or https:// URL\n"},
  };

  // The cases share one game folder, so each must fail before the install folder is made; one left
  // behind would fail the cases after it too.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Corvane(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr(c.line));
    EXPECT_FALSE(Exists(mc + "/corvane"));
  }
}

}  // namespace
}  // namespace corvane
