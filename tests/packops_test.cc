// The pack operations, in process: what each step reads from which definition, and the
// lines they log when a step fails.

#include "app/http.h"
#include "app/log.h"
#include "app/packs.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

namespace corvane {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::Site;
using testing_support::TempDir;
using testing_support::WriteFile;

const CurlGlobal curlGlobal;

class PackOps : public ::testing::Test {
 protected:
  PackOps() {
    WriteFile(mc + "/launcher_profiles.json", R"({"profiles": {}})");
    site.Put("/a1.jar", "a 1");
    site.Put("/a2.jar", "a 2");
    installed.Name = "Old Name";
    installed.SimpleName = "pack";
    installed.Author = "Ann";
    installed.Version = "1.0";
    installed.Files = files("/a1.jar", "1.0.0.0");
    published = installed;
    published.Version = "1.1";
    published.Files = files("/a2.jar", "1.0.0.1");
  }

  ~PackOps() override { SetConsoleStreams(nullptr, nullptr); }

  FileEntry files(const std::string& url, const std::string& version) const {
    FileEntry a;
    a.Type = "file";
    a.FileName = "a.jar";
    a.Version = version;
    a.URL = site.Url(url);
    FileEntry root;
    root.Type = "directory";
    root.Children["a"] = a;
    return root;
  }

  // Runs `op` with `answers` on standard input; returns the console bytes.
  template <typename Op>
  std::string run(Op op, const std::string& answers = "") {
    std::ostringstream out;
    std::istringstream in(answers);
    SetConsoleStreams(&out, &in);
    op();
    SetConsoleStreams(nullptr, nullptr);
    return out.str();
  }

  json profiles() const {
    return json::parse(ReadFile(mc + "/launcher_profiles.json"))["profiles"];
  }

  TempDir tmp;
  Site site;
  std::string mc = tmp / "minecraft";
  std::string dir = tmp / "minecraft/corvane/pack";
  Corvel installed;
  Corvel published;
};

TEST_F(PackOps, UpdateChecksTheNewDefinitionsRangeOnly) {
  run([&] { installed.Install(dir, mc, Side::Client, Settings{}); });
  const std::string saved = ReadFile(dir + "/corvane.json");

  // The new range excludes this program and the answer is no: nothing changes.
  Corvel tooNew = published;
  tooNew.CorvaneMin = "9.0.0.0";
  std::string out =
      run([&] { installed.Update(tooNew, dir, mc, Side::Client, Settings{}); }, "n\n");
  EXPECT_EQ(out,
            "\x1b[33m[Warning] Corvane version smaller than minimum supported by requested "
            "corvel\x1b[0m\nWould you like to continue anyway [y/N] ");
  EXPECT_EQ(ReadFile(dir + "/a.jar"), "a 1");
  EXPECT_EQ(ReadFile(dir + "/corvane.json"), saved);

  // The installed range excludes it, the new one does not: no question.
  Corvel oldRange = installed;
  oldRange.CorvaneMax = "0.0.0.1";
  out = run([&] { oldRange.Update(published, dir, mc, Side::Client, Settings{}); });
  EXPECT_THAT(out, Not(HasSubstr("[y/N]")));
  EXPECT_EQ(ReadFile(dir + "/a.jar"), "a 2");
}

TEST_F(PackOps, UpdateRegistersTheProfileAndOffersForgeFromTheNewDefinition) {
  run([&] { installed.Install(dir, mc, Side::Client, Settings{}); });
  published.Name = "New Name";
  published.ProfileArgs = {{"javaArgs", "-Xmx4G"}};
  published.ForgeVer = "1.20.1-47.2.0";

  const std::string out =
      run([&] { installed.Update(published, dir, mc, Side::Client, Settings{}); }, "n\n");

  EXPECT_THAT(out, HasSubstr("[Info] Updating Old Name by Ann to v1.1 (client-side)"));
  EXPECT_THAT(out, HasSubstr("[Info] Adding New Name to launcher_profiles.json"));
  EXPECT_THAT(out, HasSubstr("Would you like to install Forge v1.20.1-47.2.0 [y/N]  "));
  EXPECT_EQ(profiles()["New Name"]["javaArgs"], "-Xmx4G");
  EXPECT_EQ(json::parse(ReadFile(dir + "/corvane.json"))["name"], "New Name");
}

TEST_F(PackOps, FailedStepsAreLoggedAndTheRestRuns) {
  std::filesystem::remove(mc + "/launcher_profiles.json");
  // A folder where the local copy goes makes the save fail.
  std::filesystem::create_directories(dir + "/corvane.json");

  std::string out = run([&] { installed.Install(dir, mc, Side::Client, Settings{}); });
  EXPECT_THAT(out, HasSubstr("\x1b[31m[Error] Profile install failed: Failed to read file: "));
  EXPECT_THAT(out, HasSubstr("\x1b[31m[Error] corvel definition save failed: Failed to write: "));
  EXPECT_EQ(ReadFile(dir + "/a.jar"), "a 1");

  out = run([&] { installed.Update(published, dir, mc, Side::Client, Settings{}); });
  EXPECT_THAT(out, HasSubstr("\x1b[31m[Error] Profile install failed: Failed to read file: "));
  EXPECT_THAT(out, HasSubstr("\x1b[31m[Error] corvel definition save failed: Failed to write: "));
  EXPECT_EQ(ReadFile(dir + "/a.jar"), "a 2");

  out = run([&] { installed.Uninstall(dir, mc, Side::Client); }, "y\n");
  EXPECT_THAT(out, HasSubstr("\x1b[31m[Error] Profile uninstall failed: Failed to read file: "));
  EXPECT_FALSE(Exists(dir));
}

TEST_F(PackOps, InstallMakesTheFolderForAPackWithoutFiles) {
  Corvel bare = installed;
  bare.Files = FileEntry{};
  const std::string out = run([&] { bare.Install(dir, mc, Side::Server, Settings{}); });
  EXPECT_THAT(out, Not(HasSubstr("[Error]")));
  EXPECT_TRUE(Exists(dir + "/corvane.json"));
}

}  // namespace
}  // namespace corvane
