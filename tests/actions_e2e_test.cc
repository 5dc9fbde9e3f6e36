// install, update and uninstall through the built program, against a loopback server and a
// temporary Minecraft folder.

#include "tests/support/native_path.h"
#include "tests/support/run_binary.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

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
using testing_support::ZipBytes;

// The launcher's file as it stands before each test. Its one profile, "abc", has nothing to do
// with the pack, so the tests can check that installing and uninstalling leave it in place.
const char kLauncherFile[] = R"({
  "profiles": {
    "abc": {"created": "2026-01-01T00:00:00.000Z", "icon": "Grass", "lastUsed": "2026-02-01T00:00:00.000Z",
            "lastVersionId": "latest-release", "name": "", "type": "latest-release"}
  },
  "settings": {"enableSnapshots": false, "profileSorting": "ByLastPlayed"},
  "version": 3
})";

// The tree below `dir` without the install record's folder.
std::vector<std::string> PackTree(const std::string& dir) {
  std::vector<std::string> out;
  for (std::string& path : ListTree(dir)) {
    // Folders are listed with a trailing slash, so this prefix drops the record folder's own entry
    // as well as what lies in it.
    if (!path.starts_with(".corvane/")) {
      out.push_back(std::move(path));
    }
  }
  return out;
}

// Gives each test its own temporary folder, launcher file and site. A test publishes definitions
// and files on the site, runs the program through Corvane, then checks the exit status, the output
// and what is on disk.
class Actions : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(mc + "/launcher_profiles.json", kLauncherFile); }

  void Put(const std::string& path, std::string body) { site.Put(path, std::move(body)); }

  std::string Url(const std::string& path) const { return site.Url(path); }

  // Runs the program once and returns its status and output. "-m" goes in front of the caller's
  // arguments, so each run works on the temporary Minecraft folder; `input` holds the answers to
  // any questions, one per line.
  RunResult Corvane(std::vector<std::string> args, std::string input = "", std::string cwd = "") {
    args.insert(args.begin(), {"-m", mc});
    RunOptions options;
    options.input = std::move(input);
    // The home folder and the Forge address both belong to the fixture. The test's extraEnv is
    // added after them and read on each run, so it has to be set before the call.
    options.env = {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "CORVANE_FORGE_URL=" + Url("")};
    options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
    options.cwd = std::move(cwd);
    return RunProgram(CORVANE_BINARY, args, options);
  }

  json Profiles() {
    // Reads the file anew on each call, so a result taken before a run does not show what that run
    // changed.
    return json::parse(ReadFile(NativePath(mc + "/launcher_profiles.json")))["profiles"];
  }

  // Version 1: two mods, a config archive, a client-only and a server-only file.
  json PackV1() {
    // {{BASE}} stands for the site's address, which InstallClientSide confirms on the saved
    // update-url. That URL leads to version 2, which is how an update by pack name finds it. The
    // two mods give no filename and are expected under the last part of their URL, such as
    // core-1.0.jar.
    return json::parse(R"({
      "name": "Demo Pack", "simplename": "demo", "update-url": "{{BASE}}/v2.json",
      "author": "Ann", "version": "1.0",
      "profile-settings": {"javaArgs": "-Xmx2G"},
      "mcl-version": {"type": "directory", "children": {
        "json": {"type": "file", "filename": "demo.json", "version": "1.0.0.0",
                 "url": "{{BASE}}/f/demo.json"}}},
      "files": {"type": "directory", "children": {
        "mods": {"type": "directory", "children": {
          "core": {"type": "file", "version": "1.0.0.0", "url": "{{BASE}}/f/core-1.0.jar"},
          "tools": {"type": "file", "version": "1.0.0.0", "url": "{{BASE}}/f/tools-1.0.jar"}}},
        "config": {"type": "zip-archive", "version": "1.0.0.0", "url": "{{BASE}}/f/config-1.zip"},
        "options": {"type": "file", "filename": "options.txt", "side": "client",
                    "version": "1.0.0.0", "url": "{{BASE}}/f/options.txt"},
        "props": {"type": "file", "filename": "server.properties", "side": "server",
                  "version": "1.0.0.0", "url": "{{BASE}}/f/server.properties"}}}
    })");
  }

  // Version 2: core upgraded, tools gone, extras new, config archive replaced.
  json PackV2() {
    // Starts from version 1, so whatever is not changed below, such as the two side-specific
    // files, keeps its version and should survive an update.
    json v2 = PackV1();
    v2["version"] = "1.1";
    auto& mods = v2["files"]["children"]["mods"]["children"];
    // The URL changes with the version, and the file name with it: an update has to remove
    // core-1.0.jar as well as add core-1.1.jar.
    mods["core"] = {{"type", "file"}, {"version", "1.1.0.0"}, {"url", "{{BASE}}/f/core-1.1.jar"}};
    mods.erase("tools");
    mods["extras"] = {{"type", "file"}, {"version", "1.0.0.0"}, {"url", "{{BASE}}/f/extras.jar"}};
    v2["files"]["children"]["config"]["version"] = "1.1.0.0";
    v2["files"]["children"]["config"]["url"] = "{{BASE}}/f/config-2.zip";
    return v2;
  }

  // Only fills the site; nothing is installed until a test runs the program.
  void PublishBoth() {
    Put("/v1.json", PackV1().dump());
    Put("/v2.json", PackV2().dump());
    Put("/f/demo.json", "{\"id\":\"demo\"}");
    Put("/f/core-1.0.jar", "core 1.0");
    Put("/f/core-1.1.jar", "core 1.1");
    Put("/f/tools-1.0.jar", "tools 1.0");
    Put("/f/extras.jar", "extras 1.0");
    Put("/f/options.txt", "renderDistance:12\n");
    Put("/f/server.properties", "motd=Demo\n");
    // The archives overlap on purpose: a.cfg is in both with different text, sub/b.cfg only in the
    // first and sub/c.cfg only in the second. One update thus shows a file replaced, one removed
    // and one added.
    Put("/f/config-1.zip", ZipBytes({{"a.cfg", "a=1\n"}, {"sub/b.cfg", "b=1\n"}}));
    Put("/f/config-2.zip", ZipBytes({{"a.cfg", "a=2\n"}, {"sub/c.cfg", "c=2\n"}}));
  }

  // The default install place, named after the pack's simplename "demo" and not its display name
  // "Demo Pack".
  std::string Installed() const { return NativePath(mc + "/corvane/demo"); }

  // Must stay above mc, whose initializer uses it; members are initialized in the order of
  // declaration.
  TempDir tmp;
  std::string mc = tmp / "minecraft";
  std::vector<std::string> extraEnv;  // settings for the runs besides the fixture's
  testing_support::Site site;
};

TEST_F(Actions, InstallClientSide) {
  PublishBoth();
  auto r = Corvane({"install", Url("/v1.json")});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string dir = Installed();
  // Compares the whole first line. Without any newline, npos + 1 wraps to 0 and the empty string
  // fails the comparison.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "[Info] Fetching corvel definition from " + Url("/v1.json") + "\x1b[0m\n");
  EXPECT_THAT(r.out,
              HasSubstr("[Info] Installing Demo Pack v1.0 by Ann to " + dir + " (client-side)"));
  EXPECT_THAT(r.out, HasSubstr("[Info] Adding Demo Pack to launcher_profiles.json"));
  // Cuts from the last "[Info]" to the end, so saving the definition must be the last thing
  // reported.
  EXPECT_EQ(
      r.out.substr(r.out.rfind("[Info]")),
      "[Info] Saving corvel definition to " + NativePath(dir + "/corvane.json") + "\x1b[0m\n");
  EXPECT_THAT(r.out, Not(HasSubstr("[Error]")));

  // The full list also proves that server.properties, marked for the server side, was left out,
  // and that the config archive was unpacked into a folder of its own name.
  EXPECT_EQ(PackTree(dir),
            (std::vector<std::string>{"config/", "config/a.cfg", "config/sub/", "config/sub/b.cfg",
                                      "corvane.json", "mods/", "mods/core-1.0.jar",
                                      "mods/tools-1.0.jar", "options.txt"}));
  EXPECT_EQ(ReadFile(mc + "/versions/demo/demo.json"), "{\"id\":\"demo\"}");
  json profiles = Profiles();
  EXPECT_TRUE(profiles.contains("abc"));
  // Compares the whole object, so an unexpected extra key fails too. The profile is filed under
  // the display name, while lastVersionId is the simplename.
  EXPECT_EQ(profiles["Demo Pack"], json({{"name", "Demo Pack"},
                                         {"gameDir", dir},
                                         {"lastVersionId", "demo"},
                                         {"javaArgs", "-Xmx2G"}}));
  json saved = json::parse(ReadFile(dir + "/corvane.json"));
  EXPECT_EQ(saved["update-url"], Url("/v2.json"));
}

TEST_F(Actions, InstallServerSideLeavesTheLauncherAlone) {
  PublishBoth();
  const std::string before = ReadFile(mc + "/launcher_profiles.json");
  // "Server" with a capital shows that the side is accepted in that spelling, and the trailing
  // word shows that a surplus argument does not stop the install.
  auto r = Corvane({"--side", "Server", "install", Url("/v1.json"), "ignored"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("(server-side)"));
  EXPECT_THAT(r.out, Not(HasSubstr("launcher_profiles")));
  // The text is compared as it was, so even rewriting the same profiles in another layout would
  // fail.
  EXPECT_EQ(ReadFile(mc + "/launcher_profiles.json"), before);
  EXPECT_FALSE(Exists(mc + "/versions"));
  EXPECT_TRUE(Exists(Installed() + "/server.properties"));
  EXPECT_FALSE(Exists(Installed() + "/options.txt"));
}

TEST_F(Actions, InstallWithHttp11Only) {
  PublishBoth();
  extraEnv = {"CORVANE_HTTP=1.1"};
  // Installing for the server keeps the launcher file out of this test, which is about the
  // downloads.
  auto r = Corvane({"--side", "server", "install", Url("/v1.json")});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("[Warning]")));
  EXPECT_THAT(r.out, Not(HasSubstr("[Error]")));
  EXPECT_EQ(ReadFile(Installed() + "/mods/core-1.0.jar"), "core 1.0");
  EXPECT_EQ(ReadFile(Installed() + "/config/sub/b.cfg"), "b=1\n");
}

TEST_F(Actions, InstallWithRelativePathAndMissingLauncherFile) {
  PublishBoth();
  std::filesystem::remove(mc + "/launcher_profiles.json");
  // The program starts in the temporary folder, so "packs/mine" must resolve against that folder
  // and not against the Minecraft one.
  auto r = Corvane({"install", "-p", "packs/mine", Url("/v1.json")}, "", tmp.path());
  const std::string dir = tmp / "packs/mine";
  // A failed profile step makes the status 1 but does not stop the install: the mods, the version
  // file and the saved definition are still expected, and the launcher file is not created.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("\x1b[31m[Error] Profile install failed: Failed to read file: "));
  EXPECT_THAT(r.out, HasSubstr("to " + dir + " (client-side)"));
  EXPECT_TRUE(Exists(dir + "/mods/core-1.0.jar"));
  EXPECT_TRUE(Exists(mc + "/versions/demo/demo.json"));
  EXPECT_THAT(r.out, HasSubstr("Saving corvel definition to " + NativePath(dir + "/corvane.json")));
  EXPECT_FALSE(Exists(mc + "/launcher_profiles.json"));
}

TEST_F(Actions, InstallFailuresAndDeclines) {
  PublishBoth();
  json tooNew = PackV1();
  tooNew["corvane-version-minimum"] = "9.0.0.0";
  Put("/new.json", tooNew.dump());
  json dotdot = PackV1();
  // As a folder name, ".." would turn the install place minecraft/corvane/.. into the Minecraft
  // folder itself.
  dotdot["simplename"] = "..";
  Put("/dotdot.json", dotdot.dump());

  auto missing = Corvane({"install", Url("/nothing.json")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, HasSubstr("[Fatal] Failed to fetch corvel definition: "));
  EXPECT_THAT(missing.out, HasSubstr("HTTP 404"));

  auto declined = Corvane({"install", Url("/new.json")}, "n\n");
  // Declining is a choice and not a failure, hence status 0 here against 1 for the runs before and
  // after.
  EXPECT_EQ(declined.status, 0);
  // The whole output is compared, so nothing may be fetched or reported after the "n". The input
  // is piped and not echoed, which is why "[Info]" follows the question on the same line.
  EXPECT_EQ(declined.out,
            "[Info] Fetching corvel definition from " + Url("/new.json") + "\x1b[0m\n"
            "\x1b[33m[Warning] Corvane version smaller than minimum supported by requested "
            "corvel: this pack supports Corvane 9.0.0.0 or later; this is 0.3.0.0\x1b[0m\n"
            "Would you like to continue anyway [y/N] [Info] Install cancelled\x1b[0m\n");

  auto refused = Corvane({"install", Url("/dotdot.json")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, HasSubstr("[Fatal] Failed to fetch corvel definition: "));
  // Covers all three runs: none of them may leave even the parent folder behind.
  EXPECT_FALSE(Exists(mc + "/corvane"));
}

TEST_F(Actions, UpdateByEachWayOfNamingThePack) {
  PublishBoth();
  // The pack by simplename, by install folder and by URL; each must lead to the same result.
  const std::vector<std::vector<std::string>> ways = {
      {"update", "demo"},
      {"update", "-p", mc + "/corvane/demo"},
      {"update", Url("/v2.json")},
  };
  for (const auto& args : ways) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Clears the files of the pass before, so that version 1 is installed afresh. The launcher
    // file stays, so from the second pass on the install meets an existing "Demo Pack" profile.
    std::filesystem::remove_all(mc + "/corvane");
    std::filesystem::remove_all(mc + "/versions");
    ASSERT_EQ(Corvane({"install", Url("/v1.json")}).status, 0);

    auto r = Corvane(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("[Info] Updating Demo Pack by Ann to v1.1 (client-side)"));
    EXPECT_THAT(r.out, HasSubstr("[Info] Updating core from v1.0.0.0 to v1.1.0.0"));
    // Against version 1, tools-1.0.jar and sub/b.cfg are gone, extras.jar and sub/c.cfg are new,
    // and options.txt is still there.
    EXPECT_EQ(PackTree(Installed()),
              (std::vector<std::string>{"config/", "config/a.cfg", "config/sub/",
                                        "config/sub/c.cfg", "corvane.json", "mods/",
                                        "mods/core-1.1.jar", "mods/extras.jar", "options.txt"}));
    EXPECT_EQ(ReadFile(Installed() + "/config/a.cfg"), "a=2\n");
    EXPECT_EQ(json::parse(ReadFile(Installed() + "/corvane.json"))["version"], "1.1");
  }
}

TEST_F(Actions, UpdateFailuresChangeNothing) {
  PublishBoth();
  ASSERT_EQ(Corvane({"install", Url("/v1.json")}).status, 0);
  // Uses ListTree and not PackTree, so the install record's folder must stay the same as well.
  const auto before = ListTree(Installed());
  const std::string saved = ReadFile(Installed() + "/corvane.json");

  // The installed definition still names this URL for updates, so the next run gets a 404.
  site.Erase("/v2.json");
  auto unreachable = Corvane({"update", "demo"});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_THAT(unreachable.out,
              HasSubstr("[Info] Fetching updated corvel definition from " + Url("/v2.json")));
  EXPECT_THAT(unreachable.out, HasSubstr("[Fatal] Failed to updated corvel definition: "));
  EXPECT_THAT(unreachable.out, HasSubstr("HTTP 404 Not Found"));

  // With no name, URL or path, the message lists the packs that are installed, here just demo.
  auto nothing = Corvane({"update"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.out,
            "\x1b[35m[Fatal] corvel URL or install location not specified! Name an installed "
            "pack (demo), its URL or --path\x1b[0m\n");

  // An empty argument is a pack name all the same, not a missing one: --path does not apply.
  auto empty = Corvane({"update", "", "--path", Installed()});
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.out, HasSubstr("[Fatal] Failed to read corvel definition: Pack name \"\" is "
                                   "not a plain folder name"));

  auto unknown = Corvane({"uninstall", "nosuchpack"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.out, HasSubstr("[Fatal] Failed to read corvel definition: "));

  // Starts with the letters of a URL scheme but is no URL, so it must be read as a pack name,
  // capitals kept.
  auto capitals = Corvane({"update", "HTTPS-pack"});
  EXPECT_EQ(capitals.status, 1);
  EXPECT_THAT(capitals.out, HasSubstr("[Info] Reading corvel definition from "
                                      + NativePath(mc + "/corvane/HTTPS-pack")));

  // Checked once after all the failed runs, so any of them that touched the pack shows up here.
  EXPECT_EQ(ListTree(Installed()), before);
  EXPECT_EQ(ReadFile(Installed() + "/corvane.json"), saved);
}

TEST_F(Actions, ANamelessDefinitionAtTheGivenURLIsRefused) {
  PublishBoth();
  json v3 = PackV2();
  v3["version"] = "1.2";
  Put("/v3.json", v3.dump());
  json noname = PackV2();
  noname["name"] = "";
  // The nameless definition points on to a complete one. Following that link would find a usable
  // pack, so the test fails if the program goes there instead of refusing what the given URL
  // returned.
  noname["update-url"] = "{{BASE}}/v3.json";
  Put("/noname.json", noname.dump());
  ASSERT_EQ(Corvane({"install", Url("/v1.json")}).status, 0);
  const std::string saved = ReadFile(Installed() + "/corvane.json");

  for (const std::string action : {"install", "update", "uninstall"}) {
    SCOPED_TRACE(action);
    // The "y" is there so that a question, if one were asked, would not be what stops the run.
    auto run = Corvane({action, Url("/noname.json")}, "y\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, ::testing::HasSubstr("[Fatal] Failed to fetch corvel definition: the "
                                              "definition has no \"name\""));
    EXPECT_EQ(ReadFile(Installed() + "/corvane.json"), saved);
  }
}

TEST_F(Actions, UninstallByEachWayOfNamingThePack) {
  PublishBoth();
  const std::vector<std::vector<std::string>> ways = {
      {"uninstall", "demo"},
      {"uninstall", "-p", mc + "/corvane/demo"},
      {"uninstall", Url("/v2.json")},
  };
  for (const auto& args : ways) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Each pass ends with the pack uninstalled, so the next can install again without any
    // clearing.
    ASSERT_EQ(Corvane({"install", Url("/v1.json")}).status, 0);
    // A file the pack did not bring. It does not keep the folder alive: after the confirmed
    // uninstall the whole folder must be gone.
    WriteFile(Installed() + "/saves/world/level.dat", "mine");

    // An empty line takes the default, which the capital N in "[y/N]" marks as no.
    auto declined = Corvane(args, "\n");
    EXPECT_EQ(declined.status, 0);
    EXPECT_THAT(declined.out, HasSubstr("Are you sure you wish to uninstall Demo Pack v1.0 [y/N]  "
                                        "[Info] Uninstall cancelled\x1b[0m\n"));
    EXPECT_TRUE(Exists(Installed() + "/mods/core-1.0.jar"));

    auto r = Corvane(args, "yes\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("[Info] Uninstalling Demo Pack v1.0 by Ann from " + Installed()
                                 + " (client-side)"));
    EXPECT_FALSE(Exists(Installed()));
    EXPECT_FALSE(Exists(mc + "/versions/demo"));
    json profiles = Profiles();
    // Only the pack's own profile goes; the one that was there before stays.
    EXPECT_FALSE(profiles.contains("Demo Pack"));
    EXPECT_TRUE(profiles.contains("abc"));
  }
}

TEST_F(Actions, UninstallByURLReadsTheLocalCopyAndAPackNameBeatsPath) {
  PublishBoth();
  ASSERT_EQ(Corvane({"install", Url("/v1.json")}).status, 0);

  // The path names a folder that was never created, so reading from the installed place shows that
  // the name wins. The "n" keeps the pack for the next run.
  auto byName = Corvane({"uninstall", "demo", "-p", tmp / "elsewhere"}, "n\n");
  EXPECT_THAT(byName.out,
              HasSubstr("[Info] Reading corvel definition from " + Installed() + "\x1b[0m\n"));

  auto byURL = Corvane({"uninstall", Url("/v2.json")}, "y\n");
  EXPECT_EQ(byURL.status, 0) << byURL.out;
  EXPECT_THAT(byURL.out, HasSubstr("[Info] Reading installed corvel definition from " + Installed()
                                   + "\x1b[0m\n"));
  // The question names the installed version, not the published one.
  EXPECT_THAT(byURL.out, HasSubstr("Are you sure you wish to uninstall Demo Pack v1.0 [y/N]  "));
  EXPECT_FALSE(Exists(Installed()));

  // The URL still answers, but the pack was removed just above, so the failure has to come from
  // the missing local copy.
  auto nothingThere = Corvane({"uninstall", Url("/v2.json")}, "y\n");
  EXPECT_EQ(nothingThere.status, 1);
  EXPECT_THAT(nothingThere.out, HasSubstr("[Fatal] Failed to read local corvel definition: "));
}

TEST_F(Actions, UninstallServerSide) {
  PublishBoth();
  ASSERT_EQ(Corvane({"-s", "server", "install", Url("/v1.json")}).status, 0);
  // Read after the install, so the comparison at the end judges the uninstall alone.
  const std::string launcher = ReadFile(mc + "/launcher_profiles.json");
  auto r = Corvane({"-s", "server", "uninstall", "demo"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(Exists(Installed()));
  EXPECT_EQ(ReadFile(mc + "/launcher_profiles.json"), launcher);
}

TEST_F(Actions, UpdateServerSide) {
  PublishBoth();
  ASSERT_EQ(Corvane({"-s", "server", "install", Url("/v1.json")}).status, 0);
  const std::string launcher = ReadFile(mc + "/launcher_profiles.json");
  auto r = Corvane({"-s", "server", "update", "demo"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[Info] Updating Demo Pack by Ann to v1.1 (server-side)"));
  EXPECT_EQ(ReadFile(mc + "/launcher_profiles.json"), launcher);
  // The pack's version file is for the launcher, so a server-side update must not create this
  // folder either.
  EXPECT_FALSE(Exists(mc + "/versions"));
  EXPECT_TRUE(Exists(Installed() + "/mods/extras.jar"));
  EXPECT_TRUE(Exists(Installed() + "/server.properties"));
}

TEST_F(Actions, AnswersPipedAheadReachEachQuestion) {
  PublishBoth();
  json pack = PackV1();
  pack["corvane-version-maximum"] = "0.2.0.0";
  pack["forge-version"] = "1.20.1-47.2.0";
  Put("/old.json", pack.dump());
  // Yes to the version question, no to Forge.
  auto r = Corvane({"install", Url("/old.json")}, "y\nn\n");
  EXPECT_EQ(r.status, 0) << r.out;
  // "Saving" right after the Forge question shows that the no skipped Forge alone and the install
  // went on to its end.
  EXPECT_THAT(r.out,
              HasSubstr("Would you like to install Forge v1.20.1-47.2.0 [y/N]  [Info] Saving"));
  EXPECT_TRUE(Exists(Installed() + "/corvane.json"));
}

}  // namespace
}  // namespace corvane
