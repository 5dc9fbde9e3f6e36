// Start-up and dispatch, through the built program.

#include "app/corvane.h"
#include "tests/support/native_path.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testing_support::NativePath;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::TempDir;

// What the program prints for help. kHelpPage already ends in a newline and one more follows it,
// so the output closes with an empty line.
std::string helpPage() {
  return std::string(kHelpPage) + "\n";
}

TEST(HelpPage, ThirtyEightLinesWithDescriptionsInColumn28) {
  EXPECT_EQ(kHelpPage,
            "Corvane 0.3 - Simple command-line modpack manager.\n"
            "\n"
            "Usage:\n"
            "  corvane [-h] [-p PATH] [-m PATH] <ACTION> <URL/NAME>\n"
            "\n"
            "Available actions:\n"
            "  install                  Install the modpack from the given URL.\n"
            "  update                   Update the modpack by URL, name or install path.\n"
            "  uninstall                Uninstall the modpack by URL, name or install path.\n"
            "  list                     List the installed modpacks.\n"
            "  new                      Write a definition for the files of a folder.\n"
            "  refresh                  Bring a definition's digests, sizes and versions up to "
            "date.\n"
            "  check                    Check a definition file or URL without installing it.\n"
            "  verify                   Check an installed modpack's files by name or install "
            "path.\n"
            "  repair                   Fetch again the files verify finds missing or damaged.\n"
            "\n"
            "Help options:\n"
            "  -h, --help               Show this help page.\n"
            "  -V, --version            Show the version.\n"
            "\n"
            "Application options:\n"
            "  -p, --path=PATH          The path to save the modpack in.\n"
            "  -m, --minecraft=PATH     The minecraft directory.\n"
            "  -s, --side=SIDE          The side (client or server) to install.\n"
            "  -y, --yes                Answer yes to every question.\n"
            "      --no-forge           Answer no to the Forge installer question.\n"
            "\n"
            "Action options:\n"
            "  --base-url=URL           new: the address the folder's files are published at.\n"
            "  --name=NAME              new: the modpack's name (the folder's by default).\n"
            "  --simplename=NAME        new: the modpack's folder name.\n"
            "  --unpack=GLOB            new: publish the matching .zip files as archives to "
            "unpack.\n"
            "  --from=FOLDER            refresh: take the bytes from a folder, not the URLs.\n"
            "  --check                  refresh: report what would change and write nothing.\n"
            "  --online                 check: also ask the server of every URL.\n"
            "  --json                   list, verify: print one JSON document.\n"
            "  --full                   verify: also hash the files the definition has digests "
            "of.\n"
            "  --force                  repair: replace the files you changed too, keeping a "
            "backup.\n");
  std::string page(kHelpPage);
  // Each action and option line: two spaces, its name (a long flag alone stands where the
  // others have their long flag), a gap, its description.
  int described = 0;
  // The whole-text comparison above would accept a badly aligned page if both copies were changed
  // alike, so the layout is measured on its own.
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    // The search starts at the first character that is not a space, which skips the indent, so the
    // first double space found is the gap after the name. "-h, --help" has a single space inside
    // and is not split there.
    const size_t gap = line.find("  ", line.find_first_not_of(' '));
    // Headings have no indent, and the usage line is indented but has no second double space, so
    // both are passed over.
    if (!line.starts_with("  ") || gap == std::string::npos) {
      continue;
    }
    SCOPED_TRACE(line);
    // Positions count from 0, so 27 is the 28th column.
    EXPECT_EQ(line.find_first_not_of(' ', gap), 27u);
    ++described;
  }
  // A line that lost its gap would be skipped above without failing, and this count catches it: 9
  // actions, 2 help options, 5 application options and 10 action options.
  EXPECT_EQ(described, 26);
}

// A swap of two neighbouring letters, as in "isntall", is within reach. "upgrade" is three edits
// from "update" and gets no suggestion, and "x" is three from "new", so a very short word does not
// match just for being short. "help" is suggested as well, though the page does not list it as an
// action.
TEST(SuggestAction, WithinTwoEdits) {
  const struct {
    std::string_view name;
    std::optional<std::string_view> want;
  } cases[] = {
      {"instal", "install"},     {"instll", "install"},
      {"isntall", "install"},    {"updat", "update"},
      {"uninstal", "uninstall"}, {"lst", "list"},
      {"lis", "list"},           {"hlp", "help"},
      {"upgrade", std::nullopt}, {"frobnicate", std::nullopt},
      {"x", std::nullopt},       {"remove", std::nullopt},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SuggestAction(c.name), c.want);
  }
}

TEST(Startup, StatusesAndBytes) {
  TempDir home;

  // The rows also fix the order of the checks. Flags are parsed first, so an unknown flag fails
  // even beside -h or -V; help and version come next, so --HELP wins over a bad side; the side is
  // checked before the action. An unknown or non-boolean flag ends with 1, while a missing value,
  // a bad side, an unknown action or a missing URL ends with 2.
  const struct {
    std::vector<std::string> args;
    int status;
    // The streams are compared apart: complaints about flags go to stderr with the help page on
    // stdout, while coloured [Fatal] lines go to stdout and leave stderr empty.
    std::string out, err;
  } cases[] = {
      {{}, 0, helpPage(), ""},
      {{"-h"}, 0, helpPage(), ""},
      {{"--HELP", "--side", "both"}, 0, helpPage(), ""},
      {{"-h", "--bogus"}, 1, helpPage(), "Unknown flag: --bogus\n"},
      {{"--versoin"}, 1, helpPage(), "Unknown flag: --versoin; did you mean --version?\n"},
      {{"--no-froge", "install", "http://x"},
       1,
       helpPage(),
       "Unknown flag: --no-froge; did you mean --no-forge?\n"},
      {{"-hz"}, 1, helpPage(), "Unknown flag: -z\n"},
      // A value flag at the end is a usage error; nothing runs on its default folder.
      {{"install", "http://x", "-m"}, 2, helpPage(), "Option -m needs a value\n"},
      {{"install", "http://x", "--path"}, 2, helpPage(), "Option --path needs a value\n"},
      {{"-s", "update"},
       2,
       "\x1b[35m[Fatal] Couldn't recognize side update! The side is client or "
       "server\x1b[0m\n",
       ""},
      {{"update", "-s"}, 2, helpPage(), "Option -s needs a value\n"},
      {{"-p", "--", "update"}, 2, helpPage(), "Option -p needs a value\n"},
      // "--" ends the options: what follows is positional even when it begins with "-".
      {{"--", "-h"}, 2, "\x1b[35m[Fatal] Unknown action \"-h\"\x1b[0m\n" + helpPage(), ""},
      {{"--help=maybe"}, 1, helpPage(), "Flag help was not a boolean\n"},
      {{"--side", "both", "install", "x"},
       2,
       "\x1b[35m[Fatal] Couldn't recognize side both! The side is client or server\x1b[0m\n",
       ""},
      {{"-s", "ÜBER"},
       2,
       "\x1b[35m[Fatal] Couldn't recognize side über! The side is client or server\x1b[0m\n",
       ""},
      {{"--side", "SERVER"}, 0, helpPage(), ""},
      {{"frobnicate"},
       2,
       "\x1b[35m[Fatal] Unknown action \"frobnicate\"\x1b[0m\n" + helpPage(),
       ""},
      {{"instal", "http://x"},
       2,
       "\x1b[35m[Fatal] Unknown action \"instal\"; did you mean \"install\"?\x1b[0m\n" + helpPage(),
       ""},
      {{"LST"},
       2,
       "\x1b[35m[Fatal] Unknown action \"LST\"; did you mean \"list\"?\x1b[0m\n" + helpPage(),
       ""},
      {{"INSTALL"},
       2,
       "\x1b[35m[Fatal] install needs the pack's URL: corvane install URL\x1b[0m\n" + helpPage(),
       ""},
      {{"help"}, 0, helpPage(), ""},
      {{"Help", "install"}, 0, helpPage(), ""},
      {{"--version"}, 0, "corvane 0.3.0.0\n", ""},
      {{"-V"}, 0, "corvane 0.3.0.0\n", ""},
      {{"-V", "install", "http://x"}, 0, "corvane 0.3.0.0\n", ""},
      {{"--version=false", "help"}, 0, helpPage(), ""},
      {{"-V", "--bogus"}, 1, helpPage(), "Unknown flag: --bogus\n"},
  };

  // One home directory serves the whole table.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunOptions options;
    // Colour codes are part of the bytes: a NO_COLOR from the test's own environment is undone.
    options.env = {"HOME=" + home.path(), "APPDATA=" + home.path(), "NO_COLOR="};
    auto result = RunProgram(CORVANE_BINARY, c.args, options);
    // EXPECT and not ASSERT, so that a wrong status still shows the text that came with it and the
    // later rows still run.
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// Side and action are both given in capitals, and both have to be recognized before the message
// below can appear.
TEST(Startup, UpperCaseServerSideReachesTheActionLowered) {
  // The action then stops on the missing install location; its fatal line shows it ran.
  TempDir home;
  RunOptions options;
  // HOME and APPDATA both point at the temporary directory, because which of them gives the
  // default Minecraft folder depends on the system.
  options.env = {"HOME=" + home.path(), "APPDATA=" + home.path(), "NO_COLOR="};
  auto result = RunProgram(CORVANE_BINARY, {"--side", "SERVER", "UPDATE"}, options);
  // The slash binds tighter than the plus, so home and the relative path are joined first and the
  // result is then put into the message.
  EXPECT_EQ(result.out,
            "\x1b[35m[Fatal] corvel URL or install location not specified! No packs are installed "
            "in "
                + home / ".minecraft/corvane" + "\x1b[0m\n");
  // A status of 1 comes from the action itself; a rejected side or an unknown action would have
  // ended with 2.
  EXPECT_EQ(result.status, 1);
}

TEST(Startup, NoColorLeavesOutEveryEscapeSequence) {
  TempDir home;

  // Each row brings its own environment, because NO_COLOR is what changes between them. The
  // CORVANE_JOBS row also shows that a warning about a setting is printed before the action's own
  // output and does not stop the action.
  const struct {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"NO_COLOR=1"},
       {"-s", "both"},
       "[Fatal] Couldn't recognize side both! The side is client or server\n"},
      {{"NO_COLOR=1"}, {"frobnicate"}, "[Fatal] Unknown action \"frobnicate\"\n" + helpPage()},
      {{"NO_COLOR=1"},
       {"update"},
       "[Fatal] corvel URL or install location not specified! No packs are installed in "
           + home / ".minecraft/corvane" + "\n"},
      {{"NO_COLOR=1"},
       {"list", "-m", home / "mc"},
       "[Info] No modpacks are installed in " + home / "mc/corvane" + "\n"},
      {{"NO_COLOR=1", "CORVANE_JOBS=0"},
       {"list", "-m", home / "mc"},
       "[Warning] Ignoring CORVANE_JOBS=0: not a whole number from 1 to 64\n"
       "[Info] No modpacks are installed in "
           + home / "mc/corvane" + "\n"},
      // Set but empty counts as not set.
      {{"NO_COLOR="},
       {"-s", "both"},
       "\x1b[35m[Fatal] Couldn't recognize side both! The side is client or server\x1b[0m\n"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + ::testing::PrintToString(c.args));
    RunOptions options;
    // The row's variables go in first and the home directory is added to them, so the rows need
    // not repeat it.
    options.env = c.env;
    options.env.push_back("HOME=" + home.path());
    options.env.push_back("APPDATA=" + home.path());
    auto result = RunProgram(CORVANE_BINARY, c.args, options);
    EXPECT_EQ(result.out, c.out);
    // Warnings and fatal lines are both part of stdout, so stderr stays empty in these runs. The
    // status is not compared here.
    EXPECT_EQ(result.err, "");
  }
}

// The settings that an environment of `env` gives.
Settings settingsFrom(const std::map<std::string, std::string>& env,
                      std::vector<std::string>& warnings) {
  // ReadSettings asks a function for its variables, so these tests hand it a map and neither read
  // nor change the environment of the test process. Warnings are collected in the caller's vector.
  return ReadSettings(
      [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        // A missing variable gives no value, while one set to nothing gives an empty string, so a
        // table can present both cases. The optional type is spelled out because nullopt and a
        // plain string have no common type for the conditional.
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      warnings);
}

// A value out of range is replaced by its default and named in a warning, and the other settings
// are still read. An empty value takes the default without a warning. Both ends of the range for
// jobs are covered: 1 and 64 are taken, 0 and 65 are not.
TEST(ReadSettings, DefaultsValuesAndWarnings) {
  const struct {
    std::map<std::string, std::string> env;
    int jobs;
    // Both are in seconds, with defaults of 30 and 60.
    long connect, stall;
    std::string forgeUrl;
    // Compared as a whole list, so the order counts too: the warning about jobs comes before those
    // about the timeouts.
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, 16, 30, 60, "https://files.minecraftforge.net", {}},
      {{{"CORVANE_JOBS", "1"},
        {"CORVANE_CONNECT_TIMEOUT", "5"},
        {"CORVANE_STALL_TIMEOUT", "2"},
        {"CORVANE_FORGE_URL", "http://127.0.0.1:9"}},
       1,
       5,
       2,
       "http://127.0.0.1:9",
       {}},
      {{{"CORVANE_JOBS", "64"}, {"CORVANE_FORGE_URL", ""}, {"CORVANE_STALL_TIMEOUT", ""}},
       64,
       30,
       60,
       "https://files.minecraftforge.net",
       {}},
      {{{"CORVANE_JOBS", "0"}, {"CORVANE_STALL_TIMEOUT", "-1"}},
       16,
       30,
       60,
       "https://files.minecraftforge.net",
       {"Ignoring CORVANE_JOBS=0: not a whole number from 1 to 64",
        "Ignoring CORVANE_STALL_TIMEOUT=-1: not a whole number from 1 to 86400"}},
      {{{"CORVANE_JOBS", "65"}, {"CORVANE_CONNECT_TIMEOUT", "1.5"}},
       16,
       30,
       60,
       "https://files.minecraftforge.net",
       {"Ignoring CORVANE_JOBS=65: not a whole number from 1 to 64",
        "Ignoring CORVANE_CONNECT_TIMEOUT=1.5: not a whole number from 1 to 86400"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    // A new list for each row, since warnings left from an earlier one would spoil the comparison.
    std::vector<std::string> warnings;
    const Settings got = settingsFrom(c.env, warnings);
    EXPECT_EQ(got.transfers.jobs, c.jobs);
    EXPECT_EQ(got.transfers.http.connectTimeoutSeconds, c.connect);
    EXPECT_EQ(got.transfers.http.stallTimeoutSeconds, c.stall);
    EXPECT_EQ(got.forgeUrl, c.forgeUrl);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// CORVANE_HTTP can only narrow the choice to 1.1: "2" is ignored with a warning, and the version
// stays negotiated. CORVANE_RANGES takes exactly 0 or 1, so "no" leaves ranges on.
TEST(ReadSettings, HttpVersionAndRanges) {
  const struct {
    std::map<std::string, std::string> env;
    HttpVersion version;
    bool ranges;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, HttpVersion::Negotiate, true, {}},
      {{{"CORVANE_HTTP", "1.1"}, {"CORVANE_RANGES", "0"}}, HttpVersion::Http11, false, {}},
      {{{"CORVANE_HTTP", ""}, {"CORVANE_RANGES", "1"}}, HttpVersion::Negotiate, true, {}},
      {{{"CORVANE_HTTP", "2"}, {"CORVANE_RANGES", "no"}},
       HttpVersion::Negotiate,
       true,
       {"Ignoring CORVANE_HTTP=2: not 1.1", "Ignoring CORVANE_RANGES=no: not 0 or 1"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    std::vector<std::string> warnings;
    const Settings got = settingsFrom(c.env, warnings);
    EXPECT_EQ(got.transfers.http.version, c.version);
    EXPECT_EQ(got.transfers.ranges, c.ranges);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// Both limits are inclusive: 0 and 10 retries are taken and 11 is not, and a delay of 30 seconds
// is still accepted. Unlike the number of retries, the delay may be a fraction, so 0.05 is valid
// there while 1.5 retries are refused.
TEST(ReadSettings, RetriesAndDelay) {
  const struct {
    std::map<std::string, std::string> env;
    int retries;
    double delay;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, 3, 1, {}},
      {{{"CORVANE_RETRIES", "0"}, {"CORVANE_RETRY_DELAY", "0.05"}}, 0, 0.05, {}},
      {{{"CORVANE_RETRIES", "10"}, {"CORVANE_RETRY_DELAY", "30"}}, 10, 30, {}},
      {{{"CORVANE_RETRIES", ""}, {"CORVANE_RETRY_DELAY", ""}}, 3, 1, {}},
      {{{"CORVANE_RETRIES", "11"}, {"CORVANE_RETRY_DELAY", "-1"}},
       3,
       1,
       {"Ignoring CORVANE_RETRIES=11: not a whole number from 0 to 10",
        "Ignoring CORVANE_RETRY_DELAY=-1: not a number of seconds from 0 to 30"}},
      {{{"CORVANE_RETRIES", "1.5"}, {"CORVANE_RETRY_DELAY", "soon"}},
       3,
       1,
       {"Ignoring CORVANE_RETRIES=1.5: not a whole number from 0 to 10",
        "Ignoring CORVANE_RETRY_DELAY=soon: not a number of seconds from 0 to 30"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    std::vector<std::string> warnings;
    const Settings got = settingsFrom(c.env, warnings);
    EXPECT_EQ(got.transfers.http.retry.retries, c.retries);
    // The delay is parsed from decimal text, and 0.05 has no exact binary form, so the comparison
    // allows for rounding in the last places.
    EXPECT_DOUBLE_EQ(got.transfers.http.retry.delaySeconds, c.delay);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(DefaultMinecraftPath, PerSystem) {
  // Joined with the separator of the system the program runs on.
  std::map<std::string, std::string> env = {{"HOME", "/home/alex"},
                                            {"APPDATA", "C:/Users/alex/AppData/Roaming"}};
  // Reads env by reference, so the clear() further down changes what later calls see. A name that
  // is not in the map comes back as an empty string.
  auto lookup = [&](const char* name) { return env[name]; };
  // The system is an argument, so the rules for the three systems can be tested on any one of
  // them. Windows starts from APPDATA, the others from HOME.
  EXPECT_EQ(DefaultMinecraftPath("darwin", lookup),
            NativePath("/home/alex/Library/Application Support/minecraft"));
  EXPECT_EQ(DefaultMinecraftPath("windows", lookup),
            NativePath("C:/Users/alex/AppData/Roaming/.minecraft"));
  EXPECT_EQ(DefaultMinecraftPath("linux", lookup), NativePath("/home/alex/.minecraft"));

  // Without the variables the result is a relative path with no leading separator, ".minecraft"
  // and not "/.minecraft", which would point at the root of the file system.
  env.clear();
  EXPECT_EQ(DefaultMinecraftPath("windows", lookup), ".minecraft");
  EXPECT_EQ(DefaultMinecraftPath("darwin", lookup),
            NativePath("Library/Application Support/minecraft"));
  // A system name without a rule of its own gives the same folder name as Linux.
  EXPECT_EQ(DefaultMinecraftPath("freebsd", lookup), ".minecraft");
}

}  // namespace
}  // namespace corvane
