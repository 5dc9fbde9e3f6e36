// How a run through the built program ends: a removal the player already made settles, a run
// with failures closes with a summary, list marks a pack that is not whole, and the Forge
// question is not asked again for a Forge that is installed.

#include "app/paths.h"
#include "tests/support/native_path.h"
#include "tests/support/run_binary.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace corvane {
namespace {

using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Exists;
using testing_support::NativePath;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

json fileEntry(const std::string& filename, const std::string& url) {
  return {{"type", "file"}, {"filename", filename}, {"version", "1.0.0.0"}, {"url", url}};
}

class RunEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(mc + "/launcher_profiles.json", R"({"profiles": {}, "version": 3})");
    site.Put("/f/a.jar", "a\n");
    site.Put("/f/b.jar", "b\n");
  }

  // A pack of the files a and b, and the folder "extras" with one file, published at
  // /demo.json.
  json Pack() {
    return {{"name", "Demo Pack"},
            {"simplename", "demo"},
            {"update-url", "{{BASE}}/demo.json"},
            {"author", "Ann"},
            {"version", "1.0"},
            {"files",
             {{"type", "directory"},
              {"children",
               {{"a", fileEntry("a.jar", "{{BASE}}/f/a.jar")},
                {"b", fileEntry("b.jar", "{{BASE}}/f/b.jar")},
                {"extras",
                 {{"type", "directory"},
                  {"filename", "extras"},
                  {"children", {{"c", fileEntry("c.txt", "{{BASE}}/f/a.jar")}}}}}}}}}};
  }

  void Publish(const json& pack) { site.Put("/demo.json", pack.dump()); }

  RunResult Corvane(std::vector<std::string> args, std::string input = "", bool mcFirst = true) {
    if (mcFirst) {
      args.insert(args.begin(), {"-m", mc});
    }
    RunOptions options;
    options.input = std::move(input);
    options.env = {"HOME=" + tmp.path(), "PATH=" + path, "NO_COLOR=1",
                   "CORVANE_FORGE_URL=" + site.Url(""), "CORVANE_RETRIES=0"};
    return RunProgram(CORVANE_BINARY, args, options);
  }

  std::string Folder() const { return NativePath(mc + "/corvane/demo"); }

  json Saved() { return json::parse(ReadFile(NativePath(Folder() + "/corvane.json"))); }

  TempDir tmp;
  std::string mc = tmp / "minecraft";
  std::string path = "/usr/bin:/bin";
  testing_support::Site site;
};

TEST_F(RunEnd, ARemovalThePlayerAlreadyMadeSettles) {
  Publish(Pack());
  ASSERT_EQ(Corvane({"install", site.Url("/demo.json")}).status, 0);
  std::filesystem::remove(Folder() + "/b.jar");
  std::filesystem::remove_all(Folder() + "/extras");

  json v2 = Pack();
  v2["version"] = "2.0";
  v2["files"]["children"].erase("b");
  v2["files"]["children"].erase("extras");
  Publish(v2);

  auto first = Corvane({"update", "demo"});
  EXPECT_EQ(first.status, 1) << first.out;
  EXPECT_THAT(first.out, HasSubstr("[Error] Failed to remove b (" + NativePath(Folder() + "/b.jar")
                                   + "): No such file or directory\n"));
  EXPECT_FALSE(Saved()["files"]["children"].contains("b"));
  EXPECT_FALSE(Saved()["files"]["children"].contains("extras"));

  auto second = Corvane({"update", "demo"});
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_THAT(second.out, Not(HasSubstr("[Error]")));
  EXPECT_THAT(second.out, Not(HasSubstr("Removing")));
  EXPECT_TRUE(Exists(Folder() + "/a.jar"));
}

TEST_F(RunEnd, AFailedRunEndsWithItsSummaryAndListMarksIt) {
  json pack = Pack();
  pack["files"]["children"]["gone"] = fileEntry("gone.jar", "{{BASE}}/f/gone.jar");
  Publish(pack);

  // Options the user gave come back in the command; the launcher's file is not there, so the
  // profile fails too.
  std::filesystem::remove(mc + "/launcher_profiles.json");
  auto r = Corvane({"-m", mc, "-s", "client", "install", site.Url("/demo.json")}, "", false);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, EndsWith("[Error] 1 of 4 files failed; run \"corvane -m " + mc
                              + " -s client update demo\" to try them again; the launcher "
                                "profile failed\n"));

  auto listed = Corvane({"list"});
  EXPECT_THAT(listed.out, HasSubstr("[Info] demo: Demo Pack v1.0 (client-side) in " + Folder()
                                    + ", incomplete: 1 file failed\n"));
  auto listedJson = Corvane({"list", "--json"});
  EXPECT_EQ(json::parse(listedJson.out)[0]["failed"], 1);

  // Published at last, the file lands on the update the line names, which ends as any other.
  WriteFile(mc + "/launcher_profiles.json", R"({"profiles": {}, "version": 3})");
  site.Put("/f/gone.jar", "here\n");
  auto again = Corvane({"-m", mc, "-s", "client", "update", "demo"}, "", false);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_THAT(again.out, EndsWith("[Info] Saving corvel definition to "
                                  + NativePath(Folder() + "/corvane.json") + "\n"));
  EXPECT_TRUE(Exists(Folder() + "/gone.jar"));
  EXPECT_THAT(Corvane({"list"}).out, Not(HasSubstr("incomplete")));
}

// A word holding a space, quoted as the system's shell reads it back.
std::string quoted(const std::string& word) {
  return kNativePathStyle == PathStyle::Windows ? "\"" + word + "\"" : "'" + word + "'";
}

TEST_F(RunEnd, AnUpdatesSummaryCountsWhatItHadToFetchOrRemove) {
  Publish(Pack());
  const std::string folder = tmp / "my pack";
  ASSERT_EQ(Corvane({"install", "-p", folder, site.Url("/demo.json")}).status, 0);

  // a changes and fails, b goes, c is unchanged, d is new; one version does not parse.
  json v2 = Pack();
  v2["version"] = "2.0";
  v2["files"]["children"]["a"] = fileEntry("a.jar", "{{BASE}}/f/a2.jar");
  v2["files"]["children"]["a"]["version"] = "2.0.0.0";
  v2["files"]["children"].erase("b");
  v2["files"]["children"]["d"] = fileEntry("d.jar", "{{BASE}}/f/b.jar");
  v2["files"]["children"]["extras"]["children"]["c"]["version"] = "1.0";
  Publish(v2);

  auto r = Corvane({"update", "-p", folder});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(
      r.out, EndsWith("[Error] 1 of 3 files failed; run \"corvane -m " + mc + " -p "
                      + quoted(folder) + " update\" to try them again; 1 version did not parse\n"));
}

TEST_F(RunEnd, AnUninstallWithFailuresEndsWithItsSummary) {
  Publish(Pack());
  const std::string folder = tmp / "server";
  WriteFile(folder + "/world/level.dat", "the player's world");
  ASSERT_EQ(Corvane({"install", "-p", folder, site.Url("/demo.json")}).status, 0);
  // A folder with something in it where the pack's file was cannot be removed as that file.
  std::filesystem::remove(folder + "/a.jar");
  WriteFile(folder + "/a.jar/inside", "x");

  auto r = Corvane({"-p", folder, "--yes", "uninstall"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[Error] Failed to remove " + NativePath(folder + "/a.jar") + ": "));
  EXPECT_THAT(r.out, EndsWith("[Error] 1 of 4 files failed; run \"corvane -m " + mc + " -p "
                              + folder + " uninstall\" to try them again\n"));
  EXPECT_TRUE(Exists(folder + "/world/level.dat"));
  EXPECT_FALSE(Exists(folder + "/b.jar"));
}

// The stand-in java makes the launcher version the installer makes, unless told to fail.
TEST_F(RunEnd, AnInstalledForgeIsNotAskedForAgain) {
  const std::string bin = tmp / "bin";
  std::filesystem::create_directories(bin);
  WriteFile(bin + "/java", "#!/bin/sh\n"
                           "echo ran >> '" + tmp.path() + "/java-runs'\n"
                           "[ -e '" + tmp.path() + "/java-fails' ] && exit 1\n"
                           "mkdir -p '" + mc + "/versions/1.20.1-forge-47.2.0'\n");
  ASSERT_EQ(::chmod((bin + "/java").c_str(), 0755), 0);
  path = bin + ":" + path;
  const std::string jar =
      "/maven/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";
  site.Put(jar, "PK\003\004 stand-in");
  const std::string question = "Would you like to install Forge v1.20.1-47.2.0 [y/N]";
  const std::string skipped = "[Info] Forge 1.20.1-47.2.0 is installed already; not asking again\n";
  const auto javaRuns = [&] {
    std::string runs;
    if (Exists(tmp / "java-runs")) {
      runs = ReadFile(tmp / "java-runs");
    }
    return std::count(runs.begin(), runs.end(), '\n');
  };

  json pack = Pack();
  pack["forge-version"] = "1.20.1-47.2.0";
  Publish(pack);
  // A failed installer run leaves nothing that vouches for the version.
  WriteFile(tmp / "java-fails", "");
  auto failed = Corvane({"install", site.Url("/demo.json")}, "y\n");
  EXPECT_EQ(failed.status, 1) << failed.out;
  std::filesystem::remove(tmp / "java-fails");
  auto retried = Corvane({"update", "demo"}, "y\n");
  EXPECT_THAT(retried.out, HasSubstr(question));
  EXPECT_EQ(javaRuns(), 2);

  auto same = Corvane({"update", "demo"});
  EXPECT_EQ(same.status, 0) << same.out;
  EXPECT_THAT(same.out, HasSubstr(skipped));
  EXPECT_THAT(same.out, Not(HasSubstr(question)));
  EXPECT_EQ(javaRuns(), 2);

  // The question comes back when the launcher version went, and for another Forge version.
  std::filesystem::remove_all(mc + "/versions/1.20.1-forge-47.2.0");
  auto removed = Corvane({"update", "demo"}, "n\n");
  EXPECT_THAT(removed.out, HasSubstr(question));
  EXPECT_THAT(removed.out, Not(HasSubstr(skipped)));

  ASSERT_EQ(Corvane({"update", "demo"}, "y\n").status, 0);
  pack["forge-version"] = "1.20.1-47.3.0";
  Publish(pack);
  auto other = Corvane({"update", "demo"}, "n\n");
  EXPECT_THAT(other.out, HasSubstr("Would you like to install Forge v1.20.1-47.3.0 [y/N]"));
  EXPECT_EQ(javaRuns(), 3);
}

}  // namespace
}  // namespace corvane
