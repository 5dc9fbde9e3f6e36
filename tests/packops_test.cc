// The pack operations, in process: what each step reads from which definition, and the
// lines they log when a step fails.

#include "app/packops.h"

#include "app/http.h"
#include "app/log.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/walks.h"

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

// Built before main starts and destroyed after it ends, so it spans every test in this program.
const CurlGlobal curlGlobal;

// Holds two definitions of one pack, 1.0 as installed and 1.1 as published. Both place their file
// at a.jar but fetch different content, so reading a.jar tells which definition was applied last:
// "a 1" or "a 2".
class PackOps : public ::testing::Test {
 protected:
  PackOps() {
    // Profile steps need this file to exist; one test removes it to make them fail.
    WriteFile(mc + "/launcher_profiles.json", R"({"profiles": {}})");
    site.Put("/a1.jar", "a 1");
    site.Put("/a2.jar", "a 2");
    installed.Name = "Old Name";
    installed.SimpleName = "pack";
    installed.Author = "Ann";
    installed.Version = "1.0";
    installed.Files = files("/a1.jar", "1.0.0.0");
    // Starts as a full copy, so the two differ only in version and files until a test changes
    // more.
    published = installed;
    published.Version = "1.1";
    published.Files = files("/a2.jar", "1.0.0.1");
  }

  // If an operation throws, run never reaches its own reset, and this one still detaches the
  // streams.
  ~PackOps() override { SetConsoleStreams(nullptr, nullptr); }

  FileEntry files(const std::string& url, const std::string& version) const {
    return testing_support::Dir({{"a", testing_support::File(site.Url(url), version, "a.jar")}});
  }

  // Runs `op` with `answers` on standard input; returns the console bytes.
  template <typename Op>
  std::string run(Op op, const std::string& answers = "") {
    std::ostringstream out;
    std::istringstream in(answers);
    // Both streams are locals of this function, so they have to be detached again before it
    // returns.
    SetConsoleStreams(&out, &in);
    op();
    SetConsoleStreams(nullptr, nullptr);
    return out.str();
  }

  // Parses the file again on each call, so it shows what the last operation left on disk.
  json profiles() const {
    return json::parse(ReadFile(mc + "/launcher_profiles.json"))["profiles"];
  }

  // Declared first because mc and dir are built from it; it is also destroyed last, after the
  // members that use it.
  TempDir tmp;
  Site site;
  std::string mc = tmp / "minecraft";
  std::string dir = tmp / "minecraft/corvane/pack";
  Corvel installed;
  Corvel published;
};

TEST_F(PackOps, UpdateChecksTheNewDefinitionsRangeOnly) {
  run([&] { InstallPack(installed, dir, mc, Side::Client, Settings{}); });
  // Kept as raw bytes, so that even a rewrite of the saved definition with a different version
  // would show.
  const std::string saved = ReadFile(dir + "/corvane.json");

  // The new range excludes this program and the answer is no: nothing changes.
  Corvel tooNew = published;
  tooNew.CorvaneMin = "9.0.0.0";
  std::string out =
      run([&] { UpdatePack(installed, tooNew, dir, mc, Side::Client, Settings{}); }, "n\n");
  // The cancel line follows the prompt on the same line because the typed newline is input and
  // never reaches the captured output.
  EXPECT_EQ(out,
            "\x1b[33m[Warning] Corvane version smaller than minimum supported by requested "
            "corvel: this pack supports Corvane 9.0.0.0 or later; this is 0.3.0.0\x1b[0m\n"
            "Would you like to continue anyway [y/N] [Info] Update cancelled\x1b[0m\n");
  EXPECT_EQ(ReadFile(dir + "/a.jar"), "a 1");
  EXPECT_EQ(ReadFile(dir + "/corvane.json"), saved);

  // The installed range excludes it, the new one does not: no question.
  Corvel oldRange = installed;
  oldRange.CorvaneMax = "0.0.0.1";
  // No answers are supplied, so a question would meet the end of input, which counts as no, and
  // a.jar would stay at "a 1".
  out = run([&] { UpdatePack(oldRange, published, dir, mc, Side::Client, Settings{}); });
  EXPECT_THAT(out, Not(HasSubstr("[y/N]")));
  EXPECT_EQ(ReadFile(dir + "/a.jar"), "a 2");
}

// The opening line takes the name from the installed definition and the version from the new one.
// The profile, its arguments, the Forge offer and the saved copy all come from the new one.
TEST_F(PackOps, UpdateRegistersTheProfileAndOffersForgeFromTheNewDefinition) {
  run([&] { InstallPack(installed, dir, mc, Side::Client, Settings{}); });
  published.Name = "New Name";
  published.ProfileArgs = {{"javaArgs", "-Xmx4G"}};
  published.ForgeVer = "1.20.1-47.2.0";

  const std::string out =
      run([&] { UpdatePack(installed, published, dir, mc, Side::Client, Settings{}); }, "n\n");

  EXPECT_THAT(out, HasSubstr("[Info] Updating Old Name by Ann to v1.1 (client-side)"));
  EXPECT_THAT(out, HasSubstr("[Info] Adding New Name to launcher_profiles.json"));
  // Two spaces end the prompt: one of its own and one that Inputf adds.
  EXPECT_THAT(out, HasSubstr("Would you like to install Forge v1.20.1-47.2.0 [y/N]  "));
  EXPECT_EQ(profiles()["New Name"]["javaArgs"], "-Xmx4G");
  EXPECT_EQ(json::parse(ReadFile(dir + "/corvane.json"))["name"], "New Name");
}

TEST_F(PackOps, FailedStepsAreLoggedAndTheRestRuns) {
  // Without this file, the profile step of all three operations below fails on reading it.
  std::filesystem::remove(mc + "/launcher_profiles.json");
  // A folder where the local copy goes makes the save fail.
  std::filesystem::create_directories(dir + "/corvane.json");

  std::string out = run([&] { InstallPack(installed, dir, mc, Side::Client, Settings{}); });
  EXPECT_THAT(out, HasSubstr("\x1b[31m[Error] Profile install failed: Failed to read file: "));
  EXPECT_THAT(out, HasSubstr("\x1b[31m[Error] corvel definition save failed: Failed to write: "));
  // The pack's file is in place although two other steps failed.
  EXPECT_EQ(ReadFile(dir + "/a.jar"), "a 1");

  // The definitions are passed in from memory, so the update works even though no local copy could
  // be saved.
  out = run([&] { UpdatePack(installed, published, dir, mc, Side::Client, Settings{}); });
  EXPECT_THAT(out, HasSubstr("\x1b[31m[Error] Profile install failed: Failed to read file: "));
  EXPECT_THAT(out, HasSubstr("\x1b[31m[Error] corvel definition save failed: Failed to write: "));
  EXPECT_EQ(ReadFile(dir + "/a.jar"), "a 2");

  // The "y" confirms the uninstall. The failed profile step does not keep the folder from being
  // removed, including the directory that stands in the place of corvane.json.
  out = run([&] { UninstallPack(installed, dir, mc, Side::Client); }, "y\n");
  EXPECT_THAT(out, HasSubstr("\x1b[31m[Error] Profile uninstall failed: Failed to read file: "));
  EXPECT_FALSE(Exists(dir));
}

// No file entry would create the folder here, yet the saved definition needs it.
TEST_F(PackOps, InstallMakesTheFolderForAPackWithoutFiles) {
  Corvel bare = installed;
  bare.Files = FileEntry{};
  const std::string out = run([&] { InstallPack(bare, dir, mc, Side::Server, Settings{}); });
  EXPECT_THAT(out, Not(HasSubstr("[Error]")));
  EXPECT_TRUE(Exists(dir + "/corvane.json"));
}

TEST_F(PackOps, UninstallReportsAFolderThatCannotBeRemoved) {
  Corvel bare = installed;
  // With no files to delete, exactly one failure line is expected, the one for the folder.
  bare.Files = FileEntry{};
  // A file where a parent folder should be: the install folder cannot even be looked at.
  WriteFile(tmp / "blocked", "x");
  const std::string blocked = tmp / "blocked/pack";
  // The count runs on across operations and tests, so only the difference from here can be
  // checked.
  const int failures = FailureLines();
  // Filled from inside the lambda, because run itself returns the console text.
  RunTally tally;
  const std::string out =
      run([&] { tally = UninstallPack(bare, blocked, mc, Side::Server); }, "y\n");
  // The parent of the path is a regular file, so stat fails with "Not a directory" and not with
  // "no such file", which would mean there was nothing to remove.
  EXPECT_THAT(out, HasSubstr("\x1b[31m[Error] Failed to remove " + blocked + ": stat " + blocked
                             + ": Not a directory\x1b[0m\n"));
  EXPECT_EQ(FailureLines(), failures + 1);
  // The command given to FailureSummary is quoted back as the one to run again.
  EXPECT_EQ(FailureSummary(tally, "corvane uninstall pack"),
            blocked + " was not removed whole; run \"corvane uninstall pack\" to try again");
}

// Runs CheckVersion with `answer` on the input and returns the console bytes.
std::string checkVersion(std::string_view min,
                         std::string_view max,
                         std::string answer,
                         bool& result) {
  std::ostringstream out;
  std::istringstream in(std::move(answer));
  SetConsoleStreams(&out, &in);
  // Only the two bounds are set; the rest of the definition keeps its initial state.
  Corvel c;
  c.CorvaneMin = min;
  c.CorvaneMax = max;
  result = CheckVersion(c);
  SetConsoleStreams(nullptr, nullptr);
  return out.str();
}

std::string warn(std::string_view text) {
  // Built from the log's own constants, so the expected texts below need not repeat the colour
  // codes.
  return std::string(kWarnPrefix) + std::string(text) + std::string(kNewline);
}

TEST(CorvelCheckVersion, Cases) {
  const std::string question = "Would you like to continue anyway [y/N] ";
  // The range is worded by which bounds are set: "up to X" for a maximum alone, "X or later" for a
  // minimum alone, and "X to Y" for both. Bounds are quoted as written, even when they do not
  // parse.
  const auto greater = [](std::string_view range) {
    return warn(
        "Corvane version greater than maximum supported by requested corvel: this pack "
        "supports Corvane "
        + std::string(range) + "; this is 0.3.0.0");
  };
  const auto smaller = [](std::string_view range) {
    return warn(
        "Corvane version smaller than minimum supported by requested corvel: this pack "
        "supports Corvane "
        + std::string(range) + "; this is 0.3.0.0");
  };
  // Asks the question even when the partly read bound would not exclude the program, as with
  // "1.x.0.0".
  const auto badMax = [](std::string_view v) {
    return warn("Failed to parse maximum supported Corvane version \"" + std::string(v) + "\"");
  };
  const auto badMin = [](std::string_view v) {
    return warn("Failed to parse minimum supported Corvane version \"" + std::string(v) + "\"");
  };

  const struct {
    std::string_view name, min, max, answer;
    std::string want;
    bool result;
  } cases[] = {
      {"no bounds", "", "", "n\n", "", true},
      {"bounds equal to the version", "0.3.0.0", "0.3.0.0", "n\n", "", true},
      {"within the range", "0.0.0.1", "1.0.0.0", "", "", true},
      {"above the maximum, yes", "", "0.2.9.9", "Yes\n", greater("up to 0.2.9.9") + question, true},
      {"above the maximum, y", "", "0.2.9.9", "y", greater("up to 0.2.9.9") + question, true},
      {"above the maximum, no", "", "0.2.9.9", "no\n", greater("up to 0.2.9.9") + question, false},
      {"below the minimum", "0.3.0.1", "", "Y\n", smaller("0.3.0.1 or later") + question, true},
      {"just Enter", "0.3.0.1", "", "\n", smaller("0.3.0.1 or later") + question, false},
      {"end of input", "0.3.0.1", "", "", smaller("0.3.0.1 or later") + question, false},
      {"leading space", "0.3.0.1", "", " y\n", smaller("0.3.0.1 or later") + question, false},
      // The value returned with the parse error, 1.0.0.0, is above the version.
      {"unparsable maximum", "", "1.x.0.0", "y\n", badMax("1.x.0.0") + question, true},
      // 0.0.0.0 comes back with a wrong count of levels: both warnings.
      {"maximum without levels", "", "latest", "n\n",
       badMax("latest") + greater("up to latest") + question, false},
      {"unparsable minimum", "0.4.x.0", "", "n\n",
       badMin("0.4.x.0") + smaller("0.4.x.0 or later") + question, false},
      {"unparsable minimum below", "0.x.0.0", "", "n\n", badMin("0.x.0.0") + question, false},
      {"both out of range", "0.4.0.0", "0.2.0.0", "y\n",
       greater("0.4.0.0 to 0.2.0.0") + smaller("0.4.0.0 to 0.2.0.0") + question, true},
      {"both unparsable", "x", "y", "n\n", badMax("y") + greater("x to y") + badMin("x") + question,
       false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected result, so the check below passes only if the call
    // really set it.
    bool result = !c.result;
    EXPECT_EQ(checkVersion(c.min, c.max, std::string(c.answer), result), c.want);
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
}  // namespace corvane
