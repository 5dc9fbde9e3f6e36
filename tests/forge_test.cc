/*
 * Exercises the Forge install step end to end, with a shell script in place of java and a loopback
 * HTTP server in place of the Forge download site. A test sets the version, the checksum reply and
 * the script's ending, then feeds an answer through the console streams and compares the text that
 * comes back. The script leaves its arguments, folders, descriptors and a copy of the jar in a
 * record folder, and that evidence tells the tests whether and how java was started. Tests that
 * loop over cases in one fixture must reset the record folder or the script between rounds, or one
 * round's evidence would pass for the next one's. The remaining tests call the URL builder, the
 * checksum parser, the process runner and the file digest directly.
 */
#include "app/forge.h"

#include "app/digest.h"
#include "app/forge_server.h"
#include "app/log.h"
#include "app/packops.h"
#include "app/process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::LoopbackServer;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr std::string_view kForgeVer = "1.20.1-47.2.0";
constexpr std::string_view kJarPath =
    "/maven/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";
// Must hold no NUL byte: a string_view built from a literal ends at the first one, and the served
// body would be cut short there.
constexpr std::string_view kJar = "PK\003\004 stand-in Forge installer";
// Has to stay the SHA-1 of kJar. If kJar's bytes change and this does not, runs that fetch this
// checksum stop at verification and java is never started.
constexpr std::string_view kJarSha1 = "10abaff3ba6efe0ae486285b15f333a770f5f335";

// These messages are compared byte for byte, trailing spaces and colour resets included. The
// prompt has no newline, because the answer arrives on a separate stream and is not echoed, so the
// prompt and the downloading message share the first line of captured output.
constexpr std::string_view kPrompt = "Would you like to install Forge v1.20.1-47.2.0 [y/N]  ";
constexpr std::string_view kDownloading =
    "[Info] Downloading Forge v1.20.1-47.2.0 installer\x1b[0m\n";
constexpr std::string_view kStarting = "[Info] Starting Forge installer...\x1b[0m\n";
constexpr std::string_view kFinished = "[Info] Forge installer finised\x1b[0m\n";

std::string currentDir() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

// Splits on newlines without keeping them. A final newline adds no empty element, so "a\n" and "a"
// both give one line and "" gives none, which lets a test count messages by the size of the
// result.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// A stand-in `java` first on PATH and a Forge file server on the loopback interface.
class ForgeTest : public ::testing::Test {
 protected:
  ForgeTest() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(install());
    std::filesystem::create_directories(record());
    std::error_code ec;
    // canonical() needs an existing path, so this follows the directory creation above. Paths read
    // back through /proc have their links resolved, and a temporary folder reached through a
    // symlink would not match them otherwise.
    install_ = std::filesystem::canonical(install(), ec).string();

    // The order of the branches matters: a status other than 200 wins over sha1_, so a test can
    // set sha1Status_ alone and leave the default checksum in place. Any other path, such as the
    // jar of another version, falls through to 404 but is still counted.
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      requests_++;
      if (req.path == kJarPath) {
        res.set_content(std::string(kJar), "application/java-archive");
      } else if (req.path == std::string(kJarPath) + ".sha1" && sha1Status_ != 200) {
        res.status = sha1Status_;
      } else if (req.path == std::string(kJarPath) + ".sha1" && sha1_) {
        res.set_content(*sha1_, "text/plain");
      } else {
        res.status = 404;
      }
    });
    server_.Start();
    // PATH becomes bin() alone, so a java installed on the machine can't be found, and deleting
    // the script really means there is no java.
    path_.emplace("PATH", bin());
    settings_.forgeUrl = server_.Url("");
    // One retry makes two attempts in all, and the short delay keeps the tests quick. It shows as
    // "0.0 s" in the retry warning, since 0.01 is printed with one decimal.
    settings_.transfers.http.retry = {.retries = 1, .delaySeconds = 0.01};
    settings_.transfers.http.onRetry = [](const std::string& line) { Warnf("{}", line); };
  }

  // run() points the console at its own local streams. If the step throws, run() never gets to
  // reset them, and this keeps later output from going to destroyed objects.
  ~ForgeTest() override { SetConsoleStreams(nullptr, nullptr); }

  std::string bin() const { return dir_ / "bin"; }

  std::string install() const { return dir_ / "pack"; }

  std::string record() const { return dir_ / "record"; }

  // Writes a `java` that records what it was given and how it was started, then runs `tail`.
  void writeJava(std::string_view tail = "exit 0") {
    std::string rec = record();
    // The script sets its own PATH because the one it inherits has no cat or readlink. $PPID is
    // the process that started it, here the test itself. $$ stays the script's own pid inside
    // $(...), so the links read are the script's descriptors and not the pipe of the substitution.
    // "$2" is the jar, as "$1" is -jar; it is copied now because the step deletes it afterwards.
    WriteFile(bin() + "/java", "#!/bin/sh\n"
                               "PATH=/usr/bin:/bin\n"
                               "rec='" + rec + "'\n"
                               "printf '%s\\n' \"$@\" > \"$rec/args\"\n"
                               "printf '%s\\n' \"$PWD\" > \"$rec/pwd\"\n"
                               "readlink /proc/$PPID/cwd > \"$rec/parent-cwd\"\n"
                               "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                               "printf '%s\\n' \"$fds\" > \"$rec/fds\"\n"
                               "cat \"$2\" > \"$rec/jar\"\n" + std::string(tail) + "\n");
    // The script must be executable to be started by name. ASSERT_EQ returns from this helper
    // only, so a failure here is recorded while the calling test carries on.
    ASSERT_EQ(::chmod((bin() + "/java").c_str(), 0755), 0);
  }

  // The script writes args before it runs its tail, so this holds even for a java that then fails
  // or is killed. It also holds for a run left over from an earlier round unless record() was
  // emptied.
  bool javaRan() const { return Exists(record() + "/args"); }

  // Built on install_ and not install(), because it is compared with the resolved paths that
  // readlink gives for the script's output.
  std::string log() const { return install_ + "/.corvane/forge-installer.log"; }

  // What the step left in the install folder besides the installer's log.
  std::vector<std::string> packTree() const {
    std::vector<std::string> tree = ListTree(install());
    std::erase_if(tree, [](const std::string& path) { return path.starts_with(".corvane/"); });
    return tree;
  }

  // Runs the step with `answer` as the whole of standard input; returns the console bytes.
  std::string run(Side side, const std::string& answer = "y\n") {
    std::ostringstream out;
    std::istringstream in(answer);
    SetConsoleStreams(&out, &in);
    InstallForge(forgeVer_, install(), side, settings_.forgeUrl, settings_.transfers.http);
    SetConsoleStreams(nullptr, nullptr);
    return out.str();
  }

  TempDir dir_;
  std::string install_;  // install() with links resolved, as the child sees it
  std::string forgeVer_ = std::string(kForgeVer);
  LoopbackServer server_;
  // Atomic because httplib calls the handler on its own threads while the test reads and resets
  // the count.
  std::atomic<int> requests_{0};
  std::optional<std::string> sha1_ = std::string(kJarSha1) + "\n";  // nothing: a 404
  int sha1Status_ = 200;  // another status answers for the checksum instead
  std::optional<ScopedEnv> path_;
  Settings settings_;
};

// The jar path in the arguments is the one handed to the step, unresolved, while the working
// folder is reported resolved; hence install() in the table and install_ in the checks. Only the
// server side adds --installServer.
TEST_F(ForgeTest, RunsTheInstallerInTheInstallFolder) {
  const struct {
    Side side;
    std::vector<std::string> args;
  } cases[] = {
      {Side::Client, {"-jar", install() + "/forge-installer.jar"}},
      {Side::Server, {"-jar", install() + "/forge-installer.jar", "--installServer"}},
  };

  writeJava("echo installing; echo warned >&2");
  const std::string before = currentDir();

  for (const auto& c : cases) {
    SCOPED_TRACE(SideName(c.side));
    // Emptying the folder drops the last round's evidence. It has to be created again, as the
    // script's redirections do not make directories.
    std::filesystem::remove_all(record());
    std::filesystem::create_directories(record());

    EXPECT_EQ(run(c.side), std::string(kPrompt) + std::string(kDownloading) + std::string(kStarting)
                               + std::string(kFinished));

    EXPECT_EQ(lines(ReadFile(record() + "/args")), c.args);
    EXPECT_EQ(ReadFile(record() + "/pwd"), install_ + "\n");
    // While the installer ran, this process stayed where it was.
    EXPECT_EQ(ReadFile(record() + "/parent-cwd"), before + "\n");
    // Java's output and errors go to one log beside the install record.
    EXPECT_EQ(ReadFile(record() + "/fds"), "/dev/null\n" + log() + "\n" + log() + "\n");
    // Both streams share the log in the order written. The second round expects the same two
    // lines, so a run replaces the log and does not append to it.
    EXPECT_EQ(ReadFile(log()), "installing\nwarned\n");
    EXPECT_EQ(ReadFile(record() + "/jar"), kJar);
    EXPECT_THAT(packTree(), IsEmpty());
    EXPECT_EQ(currentDir(), before);
  }
}

// The first character of the answer decides, in either case: "Yes" and "Y" without a newline run,
// while " y" and "no y" do not. An empty line or the end of input counts as no. A refusal prints
// the prompt and nothing more.
TEST_F(ForgeTest, RunsOnlyOnYes) {
  const struct {
    std::string answer;
    bool runs;
  } cases[] = {
      {"y\n", true}, {"Yes\n", true}, {"Y", true}, {"n\n", false},
      {"\n", false}, {" y\n", false}, {"", false}, {"no y\n", false},
  };

  writeJava();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::filesystem::remove_all(record());
    std::filesystem::create_directories(record());
    // Reset for each round, since an accepted answer fetches the jar and its checksum and would
    // leave a count for a later refusal.
    requests_ = 0;

    std::string out = run(Side::Client, c.answer);

    EXPECT_EQ(javaRan(), c.runs);
    if (c.runs) {
      EXPECT_EQ(out, std::string(kPrompt) + std::string(kDownloading) + std::string(kStarting)
                         + std::string(kFinished));
    } else {
      EXPECT_EQ(out, kPrompt);
      EXPECT_EQ(requests_, 0);
    }
    EXPECT_THAT(packTree(), IsEmpty());
  }
}

TEST_F(ForgeTest, NoForgeVersionDoesNothing) {
  writeJava();
  forgeVer_.clear();

  EXPECT_EQ(run(Side::Client), "");
  EXPECT_FALSE(javaRan());
  EXPECT_EQ(requests_, 0);
}

// A version that would step out of the Forge folder on the server, or into a query, is
// refused before anything is asked or fetched.
TEST_F(ForgeTest, RefusesAVersionThatChangesThePath) {
  writeJava();
  for (std::string ver :
       {"../../../evil", "1.20/../x", "a\\b", "1?x=", "1#x", "1\n2", "1%2f..", "1 2", ".."}) {
    SCOPED_TRACE(ver);
    forgeVer_ = ver;

    std::string out = run(Side::Client);

    EXPECT_THAT(out, StartsWith("\x1b[31m[Error] Refusing Forge version \""));
    // For "1\n2" this also shows that the version's newline is not printed raw, which would split
    // the message in two.
    EXPECT_EQ(lines(out).size(), 1u);
    EXPECT_FALSE(javaRan());
    EXPECT_EQ(requests_, 0);
  }
}

TEST(ForgeInstallerUrl, InsertsTheVersionTwice) {
  EXPECT_EQ(ForgeInstallerUrl("https://files.minecraftforge.net", "1.12.2-14.23.5.2860"),
            "https://files.minecraftforge.net/maven/net/minecraftforge/forge/1.12.2-14.23.5.2860/"
            "forge-1.12.2-14.23.5.2860-installer.jar");
  EXPECT_EQ(ForgeInstallerUrl("http://h", "1.7.10-10.13.4.1614-1.7.10"),
            "http://h/maven/net/minecraftforge/forge/1.7.10-10.13.4.1614-1.7.10/"
            "forge-1.7.10-10.13.4.1614-1.7.10-installer.jar");
  // "." has no character that is special in a URL, but as a whole path segment it means the
  // current folder, so it is refused like "..". The next case is a DEL control character.
  EXPECT_EQ(ForgeInstallerUrl("http://h", "."), std::nullopt);
  EXPECT_EQ(ForgeInstallerUrl("http://h", "1\x7f"), std::nullopt);
}

// Accepts 40 hex digits after optional blanks, followed by white space or the end of the text, and
// returns them in lower case. Whatever follows the white space, such as a file name, is ignored.
// Digits that run straight into ".jar" or into a 41st digit are refused and not cut to 40.
TEST(ParseSha1Listing, Cases) {
  const std::string digest = "10abaff3ba6efe0ae486285b15f333a770f5f335";

  const struct {
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {"10abaff3ba6efe0ae486285b15f333a770f5f335", digest},
      {" \t10ABAFF3BA6EFE0AE486285B15F333A770F5F335  forge.jar\n", digest},
      {"10abaff3ba6efe0ae486285b15f333a770f5f335\r\n", digest},
      {"10abaff3ba6efe0ae486285b15f333a770f5f33", std::nullopt},    // 39 digits
      {"10abaff3ba6efe0ae486285b15f333a770f5f3350", std::nullopt},  // 41 digits
      {"10abaff3ba6efe0ae486285b15f333a770f5f335.jar", std::nullopt},
      {"sha1: 10abaff3ba6efe0ae486285b15f333a770f5f335", std::nullopt},
      {"", std::nullopt},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSha1Listing(c.text), c.want);
  }
}

TEST_F(ForgeTest, FailedDownloadRunsNothing) {
  writeJava();
  forgeVer_ = "1.0-missing";

  std::string out = run(Side::Client);

  const std::string prompt = "Would you like to install Forge v1.0-missing [y/N]  ";
  const std::string downloading = "[Info] Downloading Forge v1.0-missing installer\x1b[0m\n";
  ASSERT_THAT(out, StartsWith(prompt + downloading));
  std::string rest = out.substr(prompt.size() + downloading.size());
  EXPECT_THAT(rest, StartsWith("\x1b[31m[Error] Failed to download Forge installer: "));
  EXPECT_THAT(rest, HasSubstr("404"));
  // A single line means no retry warning came first: a 404 is final at once, unlike the 503 in
  // ChecksumFetchIsRetriedThenFailsTheStep.
  EXPECT_EQ(lines(rest).size(), 1u);
  EXPECT_FALSE(javaRan());
  EXPECT_THAT(packTree(), IsEmpty());
}

// A checksum that is absent (404) only draws a warning and java still runs. One that is present
// but wrong or unreadable, or that the server refuses with 403, stops the step before java. Either
// way the downloaded jar is gone afterwards.
TEST_F(ForgeTest, UnverifiedInstallerRunsNothing) {
  const std::string unverified =
      "\x1b[33m[Warning] Forge installer has no published checksum; running it unverified"
      "\x1b[0m\n";

  const struct {
    const char* name;
    std::optional<std::string> sha1;
    int status;
    std::string_view want;  // empty: java runs
    std::string warning;    // before java runs
  } cases[] = {
      {"no checksum published", std::nullopt, 200, "", unverified},
      {"wrong checksum", "0000000000000000000000000000000000000000\n", 200, "SHA-1", ""},
      {"not a checksum", "<html>moved</html>", 200, "SHA-1", ""},
      {"checksum forbidden", std::nullopt, 403, "no checksum: GET ", ""},
      {"upper case, with a file name", "10ABAFF3BA6EFE0AE486285B15F333A770F5F335  forge.jar\n", 200,
       "", ""},
  };

  writeJava();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sha1_ = c.sha1;
    sha1Status_ = c.status;
    std::filesystem::remove_all(record());
    std::filesystem::create_directories(record());

    std::string out = run(Side::Client);

    if (c.want.empty()) {
      EXPECT_TRUE(javaRan());
      EXPECT_EQ(out, std::string(kPrompt) + std::string(kDownloading) + c.warning
                         + std::string(kStarting) + std::string(kFinished));
    } else {
      EXPECT_FALSE(javaRan());
      // substr throws when the start lies past the end, so the offset is capped at the output's
      // length. Short output then gives an empty rest and an ordinary failed expectation.
      std::string rest = out.substr(std::min(out.size(), kPrompt.size() + kDownloading.size()));
      EXPECT_THAT(rest, StartsWith("\x1b[31m[Error] Failed to verify Forge installer: "));
      EXPECT_THAT(rest, HasSubstr(c.want));
      EXPECT_EQ(lines(rest).size(), 1u);
    }
    EXPECT_THAT(packTree(), IsEmpty());
  }
}

TEST_F(ForgeTest, ChecksumFetchIsRetriedThenFailsTheStep) {
  writeJava();
  // sha1_ still holds the right digest, but the handler looks at the status first, so both
  // checksum requests get 503.
  sha1Status_ = 503;

  std::string out = run(Side::Client);

  const std::string sumUrl = server_.Url(std::string(kJarPath) + ".sha1");
  const std::vector<std::string> got = lines(out.substr(kPrompt.size() + kDownloading.size()));
  ASSERT_EQ(got.size(), 2u) << out;
  EXPECT_THAT(got[0], StartsWith("\x1b[33m[Warning] Retrying " + sumUrl
                                 + " in 0.0 s (attempt 2 of 2): "
                                   "HTTP 503 Service Unavailable"));
  EXPECT_EQ(got[1], "\x1b[31m[Error] Failed to verify Forge installer: no checksum: GET " + sumUrl
                        + ": HTTP 503 Service Unavailable\x1b[0m");
  EXPECT_FALSE(javaRan());
  EXPECT_EQ(requests_, 3);  // the jar, then the checksum twice
  EXPECT_THAT(packTree(), IsEmpty());
}

// An installer that cannot start or fails is an error line before the closing line, and the
// downloaded jar goes in every case.
TEST_F(ForgeTest, ReportsAFailedInstaller) {
  // The error quotes the last log line that is not blank: the second case prints an empty line and
  // one of spaces after its message, and the message is still the one quoted. With an empty log
  // only the path is named, so the stale line written before each round would show up here if the
  // log were not cleared.
  const struct {
    const char* name;
    std::optional<std::string> tail;  // nothing: no java on PATH
    std::string want;
  } cases[] = {
      {"no java", std::nullopt, "java: not found on the search path\x1b[0m"},
      {"exits 1, naming the log's last line",
       "echo 'Error: Invalid or corrupt jarfile x' >&2; printf '\\n  \\n'; exit 1",
       "java exited with status 1 (see " + log() + ": Error: Invalid or corrupt jarfile x)\x1b[0m"},
      {"exits 1 with nothing said", "exit 1",
       "java exited with status 1 (see " + log() + ")\x1b[0m"},
      {"killed", "kill -9 $$", "java was ended by signal 9 (Killed) (see " + log() + ")\x1b[0m"},
  };

  const std::string before = currentDir();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((bin() + "/java").c_str());
    // A log an earlier run left must not explain this one.
    WriteFile(log(), "stale line\n");
    // Without a tail no script is written, and as the previous round's was just unlinked, PATH
    // leads to no java at all.
    if (c.tail) {
      writeJava(*c.tail);
    }

    std::string out = run(Side::Server);

    std::string head = std::string(kPrompt) + std::string(kDownloading) + std::string(kStarting);
    ASSERT_THAT(out, StartsWith(head));
    std::vector<std::string> rest = lines(out.substr(head.size()));
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_THAT(rest[0], StartsWith("\x1b[31m[Error] Failed to run Forge installer: " + c.want));
    // The closing line appears after a failure too, so it marks the end of the step and not its
    // success.
    EXPECT_EQ(rest[1] + "\n", kFinished);
    EXPECT_THAT(packTree(), IsEmpty());
    EXPECT_EQ(currentDir(), before);
  }
}

TEST_F(ForgeTest, NeverRunsAJavaFromTheInstallFolder) {
  // An empty PATH entry means the working folder, which for the child is the install folder,
  // where a pack's archive could have left an executable "java".
  writeJava();
  WriteFile(install() + "/java", "#!/bin/sh\ntouch '" + record() + "/pack-java-ran'\n");
  ASSERT_EQ(::chmod((install() + "/java").c_str(), 0755), 0);
  // Overrides the fixture's PATH for this test. The empty entry and "." come before bin(), so a
  // plain left-to-right search from the install folder would meet the pack's java first.
  ScopedEnv path("PATH", ":.:" + bin());

  run(Side::Client);

  EXPECT_FALSE(Exists(record() + "/pack-java-ran"));
  // Only the script in bin() writes args, so this shows the search went on past the first two
  // entries.
  EXPECT_TRUE(javaRan());
}

// The command itself would succeed, so the error has to come from the folder, and its message
// names that folder. A Result equal to nullopt means success, which is why it is checked before
// err is dereferenced.
TEST(RunProcess, MissingWorkingFolder) {
  TempDir dir;
  Result err = RunProcess({"true"}, dir / "gone");
  ASSERT_NE(err, std::nullopt);
  EXPECT_THAT(err->message, HasSubstr("gone"));
}

TEST(Sha1File, KnownDigests) {
  TempDir dir;
  WriteFile(dir / "abc", "abc");
  WriteFile(dir / "empty", "");
  std::string hex;
  ASSERT_EQ(Sha1File(dir / "abc", hex), std::nullopt);
  EXPECT_EQ(hex, "a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_EQ(Sha1File(dir / "empty", hex), std::nullopt);
  EXPECT_EQ(hex, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_NE(Sha1File(dir / "none", hex), std::nullopt);
  // A failed call leaves the output string alone: it still holds the digest of the empty file from
  // the call before. Callers must therefore check the result and not the string.
  EXPECT_EQ(hex, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace corvane
