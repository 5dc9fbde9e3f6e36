// The manual page, the bash completion and what cmake --install puts where.

#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::TempDir;
using testing_support::WriteFile;

// The source tree's path is compiled in, so the tests find the documents whatever folder they are
// started from.
const std::string kSource = CORVANE_SOURCE_DIR;

// access asks the kernel whether this process may execute the path, so a missing file and one
// without the execute bit both give false.
bool executable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

TEST(ManPage, RendersWithoutWarnings) {
  const std::string man = "/usr/bin/man";
  if (!executable(man)) {
    GTEST_SKIP() << "man is not installed (scripts/setup.sh installs man-db)";
  }
  RunOptions options;
  // The width and locale are fixed so that line breaks and characters in the page do not depend on
  // who runs the test. The phrases searched for below must each fit on one line at 80 columns.
  options.env = {"MANWIDTH=80", "MAN_KEEP_FORMATTING=", "LANG=C.UTF-8"};
  // The -l option makes man read the given file instead of looking the page up in the installed
  // manuals.
  auto r = RunProgram(man, {"--warnings", "-l", kSource + "/docs/corvane.1"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  // man exits with 0 even when it has warnings to print, so the empty error stream is the check
  // that matters here.
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("corvane - simple command-line modpack manager for Minecraft"));
  for (const char* word : {"-V, --version", "-y, --yes", "--no-forge", "list", "NO_COLOR",
                           "LAUNCHER PROFILE", "EXIT STATUS", "refresh FILE", "--online"}) {
    EXPECT_THAT(r.out, HasSubstr(word));
  }
}

// A setting the program reads and the manual page or the README leaves out is one a user
// cannot find: every CORVANE_ name in the program's sources is in both.
TEST(Docs, NameEverySetting) {
  // These two lack the CORVANE_ prefix, so the scan below cannot find them and they are listed by
  // hand.
  std::set<std::string> settings = {"NO_COLOR", "COLUMNS"};
  // Only a name that fills a whole string literal counts, made of capitals and underscores. The
  // group leaves the quotes out of what is stored.
  const std::regex name("\"(CORVANE_[A-Z_]+)\"");
  // This lists the folder itself and does not go down into subfolders.
  for (const auto& file : std::filesystem::directory_iterator(kSource + "/app")) {
    const std::string text = ReadFile(file.path().string());
    // The iterator points into text, so text has to be a named variable that lives as long as the
    // loop.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name);
         it != std::sregex_iterator(); ++it) {
      settings.insert((*it)[1]);
    }
  }
  // More than the two names put in by hand means that the scan found something. Without this, a
  // pattern that matches nothing would let the test pass.
  ASSERT_GT(settings.size(), 2u);
  const std::string manual = ReadFile(kSource + "/docs/corvane.1");
  const std::string readme = ReadFile(kSource + "/README.md");
  for (const std::string& setting : settings) {
    SCOPED_TRACE(setting);
    // The name must end its own bold line in the manual and fill a table cell in the README, so a
    // mention in running text is not enough.
    EXPECT_THAT(manual, HasSubstr(".B " + setting + "\n"));
    EXPECT_THAT(readme, HasSubstr("| `" + setting + "` |"));
  }
}

// Runs the completion function on the words of a command line, the last one being completed.
std::string complete(const std::string& home, const std::string& words) {
  // Bash itself parses words, so quotes in them group and "" becomes an empty last word. For
  // corvane update "" the array has 3 entries and COMP_CWORD is 2, the index of the word being
  // completed. The replies are joined by spaces and echo adds a newline, so no completions at all
  // come back as a single "\n".
  const std::string script = "source '" + kSource + "/docs/corvane.bash'; COMP_WORDS=(" + words
                             + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _corvane; "
                               "echo \"${COMPREPLY[*]}\"";
  RunOptions options;
  // The completion looks for installed packs under the home folder, so it has to see the test's
  // own and not the user's.
  options.env = {"HOME=" + home};
  auto r = RunProgram("/bin/bash", {"--norc", "--noprofile", "-c", script}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

TEST(BashCompletion, ActionsOptionsSidesAndInstalledPacks) {
  TempDir home;
  WriteFile(home / ".minecraft/corvane/demo/corvane.json", "{}");
  WriteFile(home / ".minecraft/corvane/sky/corvane.json", "{}");
  // A folder without corvane.json is not a pack, and "not-a-pack" must not turn up among the names
  // below.
  std::filesystem::create_directories(home / ".minecraft/corvane/not-a-pack");
  WriteFile(home / "other/corvane/zed/corvane.json", "{}");
  std::filesystem::create_directories(home / "pack");

  // For corvane uninstall s, the packs are demo and sky, and the prefix leaves sky. The "=" stands
  // as a word of its own because bash splits the command line there before it calls a completion
  // function. Actions match in any letter case. A second word after update gets no proposals, and
  // neither does the value of --base-url.
  const struct {
    std::string words, want;
  } cases[] = {
      {R"(corvane update "")", "demo sky\n"},
      {R"(corvane uninstall s)", "sky\n"},
      {R"(corvane -s server UPDATE "")", "demo sky\n"},
      {"corvane -m '" + home / "other" + "' update \"\"", "zed\n"},
      {"corvane --minecraft = '" + home / "other" + "' uninstall \"\"", "zed\n"},
      {R"(corvane "")", "install update uninstall list help new refresh check verify repair\n"},
      {R"(corvane verify "")", "demo sky\n"},
      {R"(corvane ref)", "refresh\n"},
      {R"(corvane --on)", "--online\n"},
      {"corvane new '" + home / "pa" + "'", home / "pack\n"},
      {"corvane --from '" + home / "pa" + "'", home / "pack\n"},
      {R"(corvane new --base-url "")", "\n"},
      {R"(corvane un)", "uninstall\n"},
      {R"(corvane --v)", "--version\n"},
      {R"(corvane --no)", "--no-forge\n"},
      {R"(corvane -s "")", "client server\n"},
      {R"(corvane install "")", "\n"},
      {R"(corvane update demo "")", "\n"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(complete(home.path(), c.words), c.want);
  }
}

TEST(Install, PutsTheProgramManualAndCompletionInTheUsualPlaces) {
  TempDir prefix;
  // This installs from the build folder as it stands, so the program must already be built. The
  // temporary prefix keeps the system's own folders untouched.
  auto r = RunProgram(CORVANE_CMAKE, {"--install", CORVANE_BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(executable(prefix / "bin/corvane"));
  EXPECT_TRUE(std::filesystem::is_regular_file(prefix / "share/man/man1/corvane.1"));
  EXPECT_TRUE(
      std::filesystem::is_regular_file(prefix / "share/bash-completion/completions/corvane"));
  // Running the installed copy shows that it works from its new place. The expected version is
  // written out here and has to change along with the program's.
  auto version = RunProgram(prefix / "bin/corvane", {"--version"});
  EXPECT_EQ(version.out, "corvane 0.3.0.0\n");
}

}  // namespace
}  // namespace corvane
