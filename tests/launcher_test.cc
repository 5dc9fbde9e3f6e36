/*
 * Runs InstallProfile and UninstallProfile on launcher profile files in a temporary folder and
 * compares the JSON, the exact bytes, the console text and the folder listing with what is
 * expected. Apart from the merge table, the tests share a fixture that sends console output to a
 * string stream and holds a pack. A test writes the file, adjusts the pack and then makes the
 * call, since the call reads both. MergeProfile and ParseLauncherProfiles are also called
 * directly, for the choice made member by member and for the parse messages. The last tests need
 * POSIX permissions, size limits, links and owners.
 */
#include "app/launcher.h"

#include "app/log.h"
#include "app/packs.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ListTree;
using testing_support::MissingFileText;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The shape a current launcher leaves behind: profiles with created, lastUsed, icon and type,
// "settings", "version", a nested "authenticationDatabase", an object as "selectedUser",
// members this program has never heard of, and a float.
constexpr std::string_view kRealisticFile = R"({
  "analyticsFailcount" : 0,
  "analyticsToken" : "b6e5f0c7a1d2e3f4",
  "authenticationDatabase" : {
    "9f3c2a1b0e8d4c7b" : {
      "accessToken" : "eyJhbGciOiJIUzI1NiJ9.e30.sig",
      "profiles" : {
        "4a5b6c7d8e9f" : {
          "displayName" : "Steve"
        }
      },
      "properties" : [ ],
      "username" : "steve@example.com"
    }
  },
  "clientToken" : "1f2e3d4c-5b6a-7980-a1b2-c3d4e5f60718",
  "launcherVersion" : {
    "format" : 21,
    "name" : "2.1.3674",
    "profilesFormat" : 2
  },
  "profiles" : {
    "0c1f0d2f5d1b4f8e9a8c3b2a1f0e9d8c" : {
      "created" : "1970-01-02T00:00:00.000Z",
      "icon" : "Grass",
      "lastUsed" : "2024-03-01T18:22:41.123Z",
      "lastVersionId" : "latest-release",
      "name" : "",
      "type" : "latest-release"
    },
    "7e2d9c4b1a3f5e6d8c0b9a7f6e5d4c3b" : {
      "created" : "2023-06-11T09:15:02.442Z",
      "gameDir" : "/home/steve/forge",
      "icon" : "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ",
      "javaArgs" : "-Xmx2G -XX:+UseG1GC",
      "lastUsed" : "2024-02-27T20:01:13.000Z",
      "lastVersionId" : "1.20.1-forge-47.2.0",
      "name" : "Forge <1.20> & friends",
      "resolution" : {
        "height" : 480,
        "width" : 854
      },
      "type" : "custom"
    }
  },
  "selectedUser" : {
    "account" : "9f3c2a1b0e8d4c7b",
    "profile" : "4a5b6c7d8e9f"
  },
  "settings" : {
    "crashAssistance" : true,
    "enableAdvanced" : false,
    "enableAnalytics" : true,
    "enableHistorical" : false,
    "enableReleases" : true,
    "enableSnapshots" : false,
    "keepLauncherOpen" : false,
    "profileSorting" : "ByLastPlayed",
    "showGameLog" : false,
    "showMenu" : false,
    "soundOn" : false,
    "uiScale" : 1.25
  },
  "version" : 3
})";

// GoogleTest builds a new fixture for every test, so each one starts with its own folder, an empty
// out_ and the same pack. Cases looped inside one test share a single fixture and have to reset
// the file and out_ themselves.
class LauncherProfileTest : public ::testing::Test {
 protected:
  LauncherProfileTest() {
    // Members are constructed before this body runs, so both streams already exist when their
    // addresses are handed over.
    SetConsoleStreams(&out_, &in_);
    pack_.Name = "Sky Pack";
    pack_.SimpleName = "skypack";
  }

  // A destructor's body runs before the members are destroyed, so the stream pointers are replaced
  // while out_ and in_ still exist.
  ~LauncherProfileTest() override { SetConsoleStreams(nullptr, nullptr); }

  // Builds the path without creating anything: a test that skips WriteFile runs against a missing
  // file.
  std::string file() const { return dir_ / "launcher_profiles.json"; }

  // Reads the disk again on every call, so it shows the latest install or removal. nlohmann's
  // default object type sorts its keys, so the order of members in the file is lost here;
  // ExactBytes compares the raw text for that.
  json readBack() const { return json::parse(ReadFile(file())); }

  TempDir dir_;
  // Output adds up over calls; a test that checks one step clears it with str("") first.
  std::ostringstream out_;
  std::istringstream in_;
  // Name becomes the entry's key and its "name", SimpleName its "lastVersionId", and ProfileArgs
  // adds or replaces members of the entry.
  Corvel pack_;
};

TEST_F(LauncherProfileTest, InstallAddsTheEntryAndKeepsEverythingElse) {
  WriteFile(file(), std::string(kRealisticFile));
#ifndef _WIN32
  // The mode is set explicitly so that the check after the install shows it was carried over,
  // whatever mode a newly created file would get.
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
#endif

  ASSERT_EQ(InstallProfile(pack_, "/games/skypack", dir_.path()), std::nullopt);

  // The text ends with the ANSI reset sequence even though an info line sets no colour.
  EXPECT_EQ(out_.str(), "[Info] Adding Sky Pack to launcher_profiles.json\x1b[0m\n");
  json want = json::parse(kRealisticFile);
  // The key and "name" come from Name, "Sky Pack", while "lastVersionId" comes from SimpleName,
  // "skypack".
  want["profiles"]["Sky Pack"] = {
      {"name", "Sky Pack"}, {"gameDir", "/games/skypack"}, {"lastVersionId", "skypack"}};
  // dump() tells an integer from a float, which == does not.
  EXPECT_EQ(readBack().dump(), want.dump());
  EXPECT_TRUE(readBack()["version"].is_number_integer());
#ifndef _WIN32
  // Windows keeps no permission bits to carry over.
  EXPECT_EQ(Mode(file()), 0600u);
#endif
  // A temporary or backup file left beside the launcher's would show up in this listing.
  EXPECT_THAT(ListTree(dir_.path()), ElementsAre("launcher_profiles.json"));

  // Taking it out again gives back the launcher's own document.
  ASSERT_EQ(UninstallProfile(pack_, "/p", dir_.path()), std::nullopt);
  EXPECT_EQ(readBack().dump(), json::parse(kRealisticFile).dump());
  EXPECT_EQ(out_.str(), "[Info] Adding Sky Pack to launcher_profiles.json\x1b[0m\n");
}

TEST_F(LauncherProfileTest, ExactBytes) {
  // The value of "big" is 2^64 - 1, the largest unsigned 64-bit integer, which would change if it
  // passed through a double or a signed type. The empty object and array check that they stay on
  // one line.
  WriteFile(file(), R"({"version":3,"profiles":{"x":{"type":"custom","name":"X"}},)"
                    R"("selectedUser":{"profile":"b","account":"a"},"clientToken":"t",)"
                    R"("analyticsToken":"z","launcherVersion":{"name":"2.1","format":21},)"
                    R"("ratio":0.5,"list":[1,"a<b",{},[]],"empty":{},"big":18446744073709551615,)"
                    R"("neg":-7,"line":"\u2028\n"})");
  // The ampersand lands in the entry's key as well as in its "name", so escaping is checked for
  // keys and for values.
  pack_.Name = "Pack & Co";
  pack_.SimpleName = "pack";
  pack_.ProfileArgs = {{"javaArgs", "-Xmx4G"}};

  ASSERT_EQ(InstallProfile(pack_, "/games/pack", dir_.path()), std::nullopt);

  EXPECT_EQ(ReadFile(file()), R"({
  "profiles": {
    "Pack \u0026 Co": {
      "gameDir": "/games/pack",
      "javaArgs": "-Xmx4G",
      "lastVersionId": "pack",
      "name": "Pack \u0026 Co"
    },
    "x": {
      "name": "X",
      "type": "custom"
    }
  },
  "clientToken": "t",
  "selectedUser": {
    "account": "a",
    "profile": "b"
  },
  "launcherVersion": {
    "format": 21,
    "name": "2.1"
  },
  "analyticsToken": "z",
  "big": 18446744073709551615,
  "empty": {},
  "line": "\u2028\n",
  "list": [
    1,
    "a\u003cb",
    {},
    []
  ],
  "neg": -7,
  "ratio": 0.5,
  "version": 3
})");
}

// An uninstall saves the document even with nothing to take out, so a null "profiles" comes back
// as null, only indented. An install turns that null, or a missing "profiles", into an object
// holding the new entry.
TEST_F(LauncherProfileTest, MembersTheFileLacksStayAbsent) {
  const struct {
    std::string_view in;
    bool install;
    // The whole file, byte for byte, so a member added by the program would fail the case.
    std::string_view want;
  } cases[] = {
      {"{}", false, "{}"},
      {"{}", true,
       "{\n  \"profiles\": {\n    \"Sky Pack\": {\n      \"gameDir\": \"/p\",\n"
       "      \"lastVersionId\": \"skypack\",\n      \"name\": \"Sky Pack\"\n    }\n  }\n}"},
      {R"({"profiles":null,"selectedProfile":"x"})", false,
       "{\n  \"profiles\": null,\n  \"selectedProfile\": \"x\"\n}"},
      {R"({"profiles":null})", true,
       "{\n  \"profiles\": {\n    \"Sky Pack\": {\n      \"gameDir\": \"/p\",\n"
       "      \"lastVersionId\": \"skypack\",\n      \"name\": \"Sky Pack\"\n    }\n  }\n}"},
      {R"({"profiles":{"Sky Pack":{"name":"old"}},"authenticationDatabase":null})", false,
       "{\n  \"profiles\": {},\n  \"authenticationDatabase\": null\n}"},
      // Repeated keys: the last one counts, at the top and inside.
      {R"({"version":1,"profiles":{"a":{"n":1},"a":{"n":2}},"version":2})", false,
       "{\n  \"profiles\": {\n    \"a\": {\n      \"n\": 2\n    }\n  },\n  \"version\": 2\n}"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + (c.install ? " install" : " uninstall"));
    WriteFile(file(), std::string(c.in));
    Result err = c.install ? InstallProfile(pack_, "/p", dir_.path())
                           : UninstallProfile(pack_, "/p", dir_.path());
    // The streamed part is evaluated only when the assertion fails, and then err holds a value, so
    // the dereference is valid.
    ASSERT_EQ(err, std::nullopt) << err->message;
    EXPECT_EQ(ReadFile(file()), c.want);
  }
}

TEST_F(LauncherProfileTest, ProfileSettingsGoOverTheFixedMembers) {
  WriteFile(file(), R"({"profiles":{}})");
  // "lastVersionId" would be "skypack" from SimpleName; the setting of the same name replaces it.
  // The null icon has to arrive as a null member, not be dropped.
  pack_.ProfileArgs = {{"lastVersionId", "1.20.1-forge-47.2.0"},
                       {"javaArgs", "-Xmx6G"},
                       {"resolution", {{"width", 1280}, {"height", 720}}},
                       {"icon", nullptr}};

  ASSERT_EQ(InstallProfile(pack_, "/games/sky", dir_.path()), std::nullopt);

  json want = {{"name", "Sky Pack"},
               {"gameDir", "/games/sky"},
               {"lastVersionId", "1.20.1-forge-47.2.0"},
               {"javaArgs", "-Xmx6G"},
               {"resolution", {{"width", 1280}, {"height", 720}}},
               {"icon", nullptr}};
  EXPECT_EQ(readBack()["profiles"]["Sky Pack"].dump(), want.dump());
}

// A three-way merge of the entry in the file, the entry the pack wants and the entry saved from
// the last install. In these cases a member the pack sets keeps the file's value only if the saved
// copy has that member with another value. With -Xmx8G in the file, -Xmx2G saved and -Xmx4G from
// the pack, -Xmx8G stays and is reported; without a saved copy, -Xmx4G wins silently.
TEST(MergeProfile, Cases) {
  const json pack = {{"name", "P"}, {"gameDir", "/g"}, {"javaArgs", "-Xmx4G"}};

  const struct {
    const char* name;
    // A JSON null stands for no entry in the file.
    json existing;
    // No value means no saved copy, so nothing can be recognised as the player's change.
    std::optional<json> previous;
    json want;
    // Names of the members reported as kept, in order; a value that already equals the pack's new
    // one is not reported.
    std::vector<std::string> kept;
  } cases[] = {
      {"no entry yet", nullptr, std::nullopt, pack, {}},
      {"members the pack does not set stay",
       {{"name", "P"}, {"icon", "Grass"}, {"lastUsed", "t"}},
       pack,
       {{"name", "P"},
        {"gameDir", "/g"},
        {"javaArgs", "-Xmx4G"},
        {"icon", "Grass"},
        {"lastUsed", "t"}},
       {}},
      {"no saved copy: the pack's members win",
       {{"javaArgs", "-Xmx8G"}, {"icon", "Grass"}},
       std::nullopt,
       {{"name", "P"}, {"gameDir", "/g"}, {"javaArgs", "-Xmx4G"}, {"icon", "Grass"}},
       {}},
      {"unchanged since the last install: the pack's new value",
       {{"name", "P"}, {"gameDir", "/g"}, {"javaArgs", "-Xmx2G"}},
       json{{"name", "P"}, {"gameDir", "/g"}, {"javaArgs", "-Xmx2G"}},
       pack,
       {}},
      {"changed by the player: the player's value, with a warning",
       {{"name", "P"}, {"gameDir", "/g"}, {"javaArgs", "-Xmx8G"}},
       json{{"name", "P"}, {"gameDir", "/g"}, {"javaArgs", "-Xmx2G"}},
       {{"name", "P"}, {"gameDir", "/g"}, {"javaArgs", "-Xmx8G"}},
       {"javaArgs"}},
      {"changed by the player to the pack's new value: no warning",
       {{"name", "P"}, {"gameDir", "/g"}, {"javaArgs", "-Xmx4G"}},
       json{{"name", "P"}, {"gameDir", "/g"}, {"javaArgs", "-Xmx2G"}},
       pack,
       {}},
      {"a member the last install did not set is the pack's",
       {{"name", "P"}, {"gameDir", "/g"}, {"javaArgs", "-Xmx8G"}},
       json{{"name", "P"}, {"gameDir", "/g"}},
       pack,
       {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled through the output parameter; a new vector for every case keeps one case's report out
    // of the next.
    std::vector<KeptMember> kept;
    EXPECT_EQ(MergeProfile(c.existing, pack, c.previous, kept).dump(), c.want.dump());
    std::vector<std::string> keys;
    for (const KeptMember& member : kept) {
      keys.push_back(member.key);
      // The report also carries the pack's value that lost, which the warning prints. Since pack
      // is const, operator[] needs an existing key, so a reported member has to be one the pack
      // sets.
      EXPECT_EQ(member.pack, pack[member.key]);
    }
    EXPECT_EQ(keys, c.kept);
  }
}

TEST_F(LauncherProfileTest, InstallingAgainMergesIntoTheOneEntryAndWarnsOfThePlayersChanges) {
  WriteFile(file(), std::string(kRealisticFile));
  pack_.ProfileArgs = {{"javaArgs", "-Xmx2G"}, {"icon", "Furnace"}};
  ASSERT_EQ(InstallProfile(pack_, "/games/sky", dir_.path()), std::nullopt);

  // The launcher adds its own members, the player changes the memory.
  json doc = readBack();
  doc["profiles"]["Sky Pack"]["lastUsed"] = "2024-03-02T10:00:00.000Z";
  doc["profiles"]["Sky Pack"]["javaArgs"] = "-Xmx8G";
  WriteFile(file(), doc.dump());
  // Has to be computed while ProfileArgs still holds the first install's values. One line later it
  // would say "Grass" for the icon, and the "Furnace" in the file would look like the player's
  // change and be kept.
  const json previous = LauncherProfile(pack_, "/games/sky");
  pack_.ProfileArgs = {{"javaArgs", "-Xmx3G"}, {"icon", "Grass"}};
  out_.str("");
  // Member by member: "javaArgs" was saved as -Xmx2G, is -Xmx8G in the file and -Xmx3G in the
  // pack, so it stays with a warning. "icon" is "Furnace" both saved and in the file, so the
  // pack's "Grass" replaces it silently. "lastUsed" is not the pack's and stays.
  ASSERT_EQ(InstallProfile(pack_, "/games/sky", dir_.path(), {.previous = previous}), std::nullopt);

  EXPECT_EQ(out_.str(),
            "[Info] Adding Sky Pack to launcher_profiles.json\x1b[0m\n"
            "\x1b[33m[Warning] Keeping \"javaArgs\" of the launcher profile Sky Pack as changed in "
            "the launcher: \"-Xmx8G\" (the pack sets \"-Xmx3G\")\x1b[0m\n");
  json profiles = readBack()["profiles"];
  // The starting file has two profiles, so three are expected: the second install changed the
  // entry instead of adding another.
  EXPECT_EQ(profiles.size(), json::parse(kRealisticFile)["profiles"].size() + 1);
  EXPECT_EQ(profiles["Sky Pack"].dump(), json({{"name", "Sky Pack"},
                                               {"gameDir", "/games/sky"},
                                               {"lastVersionId", "skypack"},
                                               {"javaArgs", "-Xmx8G"},
                                               {"icon", "Grass"},
                                               {"lastUsed", "2024-03-02T10:00:00.000Z"}})
                                             .dump());
}

// Both calls work on whichever of the two files exist, the main one first, and do not create the
// one that is absent.
TEST_F(LauncherProfileTest, TheStoreLaunchersFileAloneOrBesideTheOther) {
  const std::string store = dir_ / "launcher_profiles_microsoft_store.json";

  const struct {
    bool main;
    // The output of the install and the uninstall together, since out_ is cleared once per case.
    std::string lines;
  } cases[] = {
      {false,
       "[Info] Adding Sky Pack to launcher_profiles_microsoft_store.json\x1b[0m\n"
       "[Info] Removing Sky Pack from launcher_profiles_microsoft_store.json\x1b[0m\n"},
      {true,
       "[Info] Adding Sky Pack to launcher_profiles.json\x1b[0m\n"
       "[Info] Adding Sky Pack to launcher_profiles_microsoft_store.json\x1b[0m\n"
       "[Info] Removing Sky Pack from launcher_profiles.json\x1b[0m\n"
       "[Info] Removing Sky Pack from launcher_profiles_microsoft_store.json\x1b[0m\n"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.main);
    // Removing a path that does not exist is no error, so this also works in the first case.
    std::filesystem::remove(file());
    if (c.main) {
      WriteFile(file(), R"({"profiles":{}})");
    }
    WriteFile(store, R"({"profiles":{"other":{}}})");
    out_.str("");

    ASSERT_EQ(InstallProfile(pack_, "/games/sky", dir_.path()), std::nullopt);
    EXPECT_EQ(json::parse(ReadFile(store))["profiles"]["Sky Pack"]["gameDir"], "/games/sky");
    if (c.main) {
      EXPECT_EQ(readBack()["profiles"]["Sky Pack"]["gameDir"], "/games/sky");
    } else {
      EXPECT_FALSE(testing_support::Exists(file()));
    }
    ASSERT_EQ(UninstallProfile(pack_, "/games/sky", dir_.path()), std::nullopt);
    // Compared as parsed documents, because saving indents the compact text written above.
    EXPECT_EQ(json::parse(ReadFile(store)), json::parse(R"({"profiles":{"other":{}}})"));
    EXPECT_EQ(out_.str(), c.lines);
  }
}

TEST_F(LauncherProfileTest, AnotherPacksEntryOfTheSameNameIsReplacedOnlyOnYes) {
  const std::string other = dir_ / "other";
  // This file in the entry's "gameDir" is what makes the entry another pack's; an empty object is
  // enough.
  WriteFile(other + "/corvane.json", "{}");
  const std::string theirs = json({{"profiles", {{"Sky Pack", {{"gameDir", other}}}}}}).dump();

  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    // Both answers start from the other pack's entry, so neither pass depends on the one before.
    WriteFile(file(), theirs);
    std::vector<std::string> asked;
    ProfileInstall options;
    // Receives the launcher file's path and the other pack's folder, and its answer decides
    // whether the entry is replaced.
    options.replaceOther = [&](const std::string& f, const std::string& dir) {
      asked.push_back(f + " " + dir);
      return yes;
    };
    // Answering no is not a failure: the call still returns no error and the entry keeps its
    // folder.
    ASSERT_EQ(InstallProfile(pack_, "/games/sky", dir_.path(), options), std::nullopt);
    // A single element also checks that the question was asked exactly once.
    EXPECT_THAT(asked, ElementsAre(file() + " " + other));
    EXPECT_EQ(readBack()["profiles"]["Sky Pack"]["gameDir"], yes ? "/games/sky" : other);
  }

  // Uninstalling this pack leaves the other pack's entry.
  WriteFile(file(), theirs);
  out_.str("");
  ASSERT_EQ(UninstallProfile(pack_, "/games/sky", dir_.path()), std::nullopt);
  // The text was written compact, so equality shows the file was not even saved again; a save
  // would have indented it.
  EXPECT_EQ(ReadFile(file()), theirs);
  EXPECT_EQ(out_.str(),
            "\x1b[33m[Warning] Leaving the launcher profile Sky Pack in "
            "launcher_profiles.json alone: it belongs to the pack in "
                + other + "\x1b[0m\n");

  // An entry whose folder holds no pack is this pack's to take.
  std::filesystem::remove(other + "/corvane.json");
  // The file still holds the other pack's entry, which the uninstall left in place. With the
  // marker gone the entry is replaced although no replaceOther is given.
  ASSERT_EQ(InstallProfile(pack_, "/games/sky", dir_.path()), std::nullopt);
  EXPECT_EQ(readBack()["profiles"]["Sky Pack"]["gameDir"], "/games/sky");
}

// Each failure leaves the launcher's file exactly as it was and logs nothing.
TEST_F(LauncherProfileTest, FailuresLeaveTheFileAlone) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    // The start of the message; what follows it depends on the case.
    std::string_view want;
  } cases[] = {
      {"missing file", std::nullopt, "Failed to read file: "},
      {"not JSON", "{\"profiles\": {", "Failed to parse JSON: "},
      {"empty", "", "Failed to parse JSON: "},
      {"top level an array", R"([{"profiles":{}}])", "Failed to parse JSON: "},
      {"top level a string", R"("profiles")", "Failed to parse JSON: "},
      {"profiles a string", R"({"profiles":"Sky Pack","version":3})", "Failed to parse JSON: "},
      {"profiles an array", R"({"profiles":[]})", "Failed to parse JSON: "},
  };

  for (const auto& c : cases) {
    for (bool install : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (install ? " install" : " uninstall"));
      // A case without content needs the file absent wherever it stands in the table, so nothing
      // from an earlier pass may remain.
      std::filesystem::remove(file());
      if (c.content) {
        WriteFile(file(), *c.content);
      }
      out_.str("");

      Result err = install ? InstallProfile(pack_, "/p", dir_.path())
                           : UninstallProfile(pack_, "/p", dir_.path());

      // Stops the test here if there was no error, since the next lines read through err.
      ASSERT_NE(err, std::nullopt);
      EXPECT_THAT(err->message, StartsWith(std::string(c.want)));
      EXPECT_EQ(out_.str(), "");
      if (c.content) {
        EXPECT_EQ(ReadFile(file()), *c.content);
        EXPECT_THAT(ListTree(dir_.path()), ElementsAre("launcher_profiles.json"));
      } else {
        EXPECT_THAT(err->message, HasSubstr(MissingFileText()));
        // Failing on a missing file must not create that file or leave a temporary one.
        EXPECT_TRUE(ListTree(dir_.path()).empty());
      }
    }
  }
}

// The message names the JSON type found where an object was needed: "array" for a top-level [],
// "number" for a "profiles" of 7.
TEST_F(LauncherProfileTest, ParseErrorsNameTheKind) {
  json doc;
  Result err = ParseLauncherProfiles("[]", doc);
  ASSERT_NE(err, std::nullopt);
  EXPECT_THAT(err->message, HasSubstr("array"));
  err = ParseLauncherProfiles(R"({"profiles":7})", doc);
  ASSERT_NE(err, std::nullopt);
  EXPECT_THAT(err->message, HasSubstr("number"));
}

}  // namespace
}  // namespace corvane

// Permission bits, the file size limit, links and owners are POSIX's: a Windows folder's
// read-only attribute does not stop writes into it, and Windows has no setrlimit.
#ifndef _WIN32

namespace corvane {
namespace {

TEST_F(LauncherProfileTest, UnwritableFolderLeavesTheFileAlone) {
  WriteFile(file(), std::string(kRealisticFile));
  // Takes write permission from the folder while the file keeps its own mode. The failure expected
  // below therefore comes from saving needing to create something in the folder.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
  // Root passes permission checks regardless of the mode bits, and the calls below would then
  // succeed.
  if (::access(dir_.path().c_str(), W_OK) == 0) {
    ::chmod(dir_.path().c_str(), 0755);
    GTEST_SKIP() << "permission bits do not bind this user";
  }

  // Both results are collected before the mode is restored and checked afterwards: a failed ASSERT
  // returns at once and would otherwise leave the folder read-only.
  Result install = InstallProfile(pack_, "/p", dir_.path());
  Result uninstall = UninstallProfile(pack_, "/p", dir_.path());
  ::chmod(dir_.path().c_str(), 0755);

  ASSERT_NE(install, std::nullopt);
  EXPECT_THAT(install->message, StartsWith("Failed to save file: "));
  EXPECT_THAT(install->message, HasSubstr(std::strerror(EACCES)));
  // The file has no Sky Pack entry, yet the uninstall fails too, because it saves even when it
  // removes nothing.
  ASSERT_NE(uninstall, std::nullopt);
  EXPECT_THAT(uninstall->message, StartsWith("Failed to save file: "));
  EXPECT_EQ(ReadFile(file()), kRealisticFile);
  EXPECT_THAT(ListTree(dir_.path()), ElementsAre("launcher_profiles.json"));
}

// A write that fails halfway (here the file size limit, which binds every user) must not
// leave a half-written launcher file.
TEST_F(LauncherProfileTest, FailedWriteLeavesTheFileAlone) {
  WriteFile(file(), std::string(kRealisticFile));

  struct rlimit old {};

  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Far below the document's size, so the save cannot finish. Only the soft limit is lowered,
  // which lets an unprivileged process raise it again afterwards.
  small.rlim_cur = 64;
  // By default SIGXFSZ ends the process; with it ignored, the write fails with EFBIG and the error
  // can be returned.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit covers every file this process writes, so nothing but the install runs before it is
  // lifted.
  Result err = InstallProfile(pack_, "/p", dir_.path());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_NE(err, std::nullopt);
  EXPECT_THAT(err->message, StartsWith("Failed to save file: "));
  EXPECT_THAT(err->message, HasSubstr(std::strerror(EFBIG)));
  EXPECT_EQ(ReadFile(file()), kRealisticFile);
  EXPECT_THAT(ListTree(dir_.path()), ElementsAre("launcher_profiles.json"));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST_F(LauncherProfileTest, WritesThroughALinkedFile) {
  const std::string kept = dir_ / "elsewhere/launcher_profiles.json";
  WriteFile(kept, std::string(kRealisticFile));
  ASSERT_EQ(::symlink(kept.c_str(), file().c_str()), 0);

  ASSERT_EQ(InstallProfile(pack_, "/games/skypack", dir_.path()), std::nullopt);

  struct stat st {};

  // lstat looks at the link itself; stat would follow it and report a regular file.
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The entry has to reach the link's target. Renaming a new file over the link's own path would
  // have replaced the link and left the target unchanged.
  EXPECT_TRUE(json::parse(ReadFile(kept))["profiles"].contains("Sky Pack"));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST_F(LauncherProfileTest, KeepsTheFilesOwner) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give the file to another user";
  }
  // As when the program runs through sudo: the launcher's file belongs to the player.
  WriteFile(file(), std::string(kRealisticFile));
  // Any ids other than root's would do: a file newly created by this process would belong to root
  // unless its owner were set, and the checks below would fail.
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);

  ASSERT_EQ(InstallProfile(pack_, "/games/skypack", dir_.path()), std::nullopt);

  struct stat st {};

  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

}  // namespace
}  // namespace corvane

#endif
