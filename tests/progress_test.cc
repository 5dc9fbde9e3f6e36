#include "app/progress.h"

#include "app/log.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace corvane {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

TEST(ProgressText, Cases) {
  // Every size known, part of the way through.
  const ProgressFigures midway{.filesDone = 12,
                               .filesTotal = 300,
                               .bytesDone = 45 * kMiB,
                               .bytesExpected = 120 * kMiB,
                               .filesSized = 300,
                               .rate = 9.5 * kMiB};

  const struct {
    std::string name;
    ProgressFigures f;
    size_t width;
    std::string want;
  } cases[] = {
      {"nothing yet", {}, 80, "0 files, 0 B"},
      {"files counted, sizes unknown, no rate yet",
       {.filesDone = 1, .filesTotal = 3, .bytesDone = 1536},
       80,
       "33%, 1/3 files, 1.5 KiB"},
      {"every size known: bytes give the percentage and the time left", midway, 200,
       "37%, 12/300 files, 45.0 MiB of 120.0 MiB, 9.5 MiB/s, 8s left"},
      {"some sizes known: the time left is guessed from them",
       {.filesDone = 1,
        .filesTotal = 4,
        .bytesDone = 1 * kMiB,
        .bytesExpected = 2 * kMiB,
        .filesSized = 2,
        .rate = 1.0 * kMiB},
       200,
       "25%, 1/4 files, 1.0 MiB, 1.0 MiB/s, 3s left"},
      {"minutes and hours",
       {.filesTotal = 2, .bytesExpected = 600 * kMiB, .filesSized = 2, .rate = 1.0 * kMiB},
       200,
       "0%, 0/2 files, 0 B of 600.0 MiB, 1.0 MiB/s, 10m00s left"},
      {"hours",
       {.filesTotal = 1, .bytesExpected = 7300ull * kMiB, .filesSized = 1, .rate = 1.0 * kMiB},
       200,
       "0%, 0/1 files, 0 B of 7.1 GiB, 1.0 MiB/s, 2h01m left"},
      {"more bytes than announced stop at 100% and no time left",
       {.filesDone = 1,
        .filesTotal = 1,
        .bytesDone = 3000,
        .bytesExpected = 2000,
        .filesSized = 1,
        .rate = 100},
       200,
       "100%, 1/1 files, 2.9 KiB of 2.0 KiB, 100 B/s, 0s left"},
      {"a stalled transfer shows no time left",
       {.filesTotal = 1, .bytesExpected = 2000, .filesSized = 1, .rate = 0},
       200,
       "0%, 0/1 files, 0 B of 2.0 KiB, 0 B/s"},
      {"an archive being unpacked, its control characters escaped",
       {.filesDone = 2,
        .filesTotal = 3,
        .unpacking = "con\x1b[31mfig.zip",
        .membersDone = 120,
        .membersTotal = 800},
       200,
       "66%, 2/3 files, 0 B, unpacking con\\x1b[31mfig.zip 120/800"},
      {"narrow: the least telling parts go first, the order stays", midway, 39,
       "37%, 12/300 files, 9.5 MiB/s, 8s left"},
      {"narrower", midway, 20, "37%, 8s left"},
      {"narrowest: the first part cut", {.filesDone = 12, .bytesDone = 45 * kMiB}, 4, "12 f"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Progress::Text(c.f, c.width);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.width);
  }
}

TEST(RateWindow, RateOverTheLastSecondsOnly) {
  RateWindow window(5);
  EXPECT_EQ(window.Rate(), std::nullopt);
  window.Add(0, 0);
  EXPECT_EQ(window.Rate(), std::nullopt);
  window.Add(1, 1000);
  EXPECT_DOUBLE_EQ(*window.Rate(), 1000);
  // A burst long ago leaves the window: ten seconds later only the last five count.
  for (int s = 2; s <= 11; ++s) {
    window.Add(s, 1000 + static_cast<uint64_t>(s - 1) * 100);
  }
  EXPECT_DOUBLE_EQ(*window.Rate(), 100);
}

// Routes the console to string streams for one test.
class ConsoleCapture {
 public:
  ConsoleCapture() { SetConsoleStreams(&out_, &in_); }

  ~ConsoleCapture() { SetConsoleStreams(nullptr, nullptr); }

  std::string Output() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::istringstream in_;
};

TEST(Progress, DrawsOnItsStreamAndClearsBeforeEveryLine) {
  std::ostringstream status;
  ConsoleCapture console;
  {
    Progress progress(status);
    progress.AddFile();
    progress.AddBytes(100);
    progress.Tick();  // the first tick always draws
    ASSERT_THAT(status.str(), testing::StartsWith("\r\x1b[K0%, 0/1 files, 100 B"));
    const std::string drawn = status.str();
    Infof("Downloading {} v{}", "a", "1");
    EXPECT_EQ(status.str(), drawn + "\r\x1b[K");
    Infof("no line to clear now");
    EXPECT_EQ(status.str(), drawn + "\r\x1b[K");
  }
  EXPECT_EQ(console.Output(),
            "[Info] Downloading a v1\x1b[0m\n"
            "[Info] no line to clear now\x1b[0m\n");
}

TEST(Progress, ClearsBeforeAQuestion) {
  std::ostringstream status;
  ConsoleCapture console;
  Progress progress(status);
  progress.AddFile();
  progress.Tick();
  const std::string drawn = status.str();
  ASSERT_THAT(drawn, testing::StartsWith("\r\x1b[K0%, 0/1 files"));
  EXPECT_EQ(Inputf("Would you like to continue anyway [y/N]"), "");
  EXPECT_EQ(status.str(), drawn + "\r\x1b[K");
  EXPECT_EQ(console.Output(), "Would you like to continue anyway [y/N] ");
}

TEST(Progress, ACountedTotalIsNotRaisedByQueuedFilesAndGoesAtTheEnd) {
  std::ostringstream status;
  ConsoleCapture console;
  {
    Progress progress(status);
    progress.SetTotal(4);
    progress.AddFile();
    progress.AddFile();
    progress.AddExpectedBytes(1000);
    progress.Unpacking("big.zip", 3, 10);
    progress.Tick();
    EXPECT_EQ(status.str(), "\r\x1b[K0%, 0/4 files, 0 B, unpacking big.zip 3/10");
  }
  EXPECT_THAT(status.str(), testing::EndsWith("\r\x1b[K"));
}

// What the program wrote with its standard error on a pseudo-terminal.
struct PtyRun {
  int status = -1;
  int signal = 0;        // the signal that ended the child, or 0
  std::string out;       // standard output, a pipe
  std::string terminal;  // what reached the terminal
};

// Runs the built program with standard error on a new pseudo-terminal `columns` wide and
// standard output on a pipe; `env` replaces the environment. `seen` is called with the child
// and what reached the terminal so far, each time more arrives.
PtyRun runOnTerminal(const std::vector<std::string>& args,
                     const std::vector<std::string>& env,
                     unsigned short columns,
                     const std::function<void(pid_t, const std::string&)>& seen = {}) {
  PtyRun run;
  int master = -1;
  int slave = -1;

  struct winsize size {};

  size.ws_col = columns;
  size.ws_row = 24;
  int out[2];
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "openpty or pipe failed";
    return run;
  }
  std::vector<std::string> argStrings{CORVANE_BINARY};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env;
  std::vector<char*> envp;
  for (std::string& e : envStrings) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(out[1], 1);
    dup2(slave, 2);
    close(master);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(slave);
  close(out[1]);

  // Both ends are read until they end: the pipe at EOF, the terminal with EIO once the child
  // and its copies of the terminal are gone.
  struct pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
  std::string* into[2] = {&run.terminal, &run.out};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 1000) < 0) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
        if (i == 0 && seen) {
          seen(pid, run.terminal);
        }
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) {
      close(fd.fd);
    }
  }
  int wstatus = 0;
  if (open > 0) {
    kill(pid, SIGKILL);
  }
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return run;
}

// The lines drawn, as the terminal got them between the clearing sequences.
std::vector<std::string> drawnLines(const std::string& terminal) {
  std::vector<std::string> lines;
  const std::string clear = "\r\x1b[K";
  size_t at = 0;
  while (at < terminal.size()) {
    size_t next = terminal.find(clear, at);
    if (next == std::string::npos) {
      next = terminal.size();
    }
    if (next > at) {
      lines.push_back(terminal.substr(at, next - at));
    }
    at = next + clear.size();
  }
  return lines;
}

// A server pack of two files that the server sends slowly, in pieces, with their lengths.
class ProgressOnTerminal : public ::testing::Test {
 protected:
  static constexpr size_t kFileSize = 192 * 1024;
  static constexpr size_t kPiece = 8 * 1024;

  void SetUp() override {
    httplib::Server& http = server.server();
    http.Get("/pack.json", [this](const httplib::Request&, httplib::Response& res) {
      nlohmann::json file = {{"type", "file"}, {"version", "1.0.0.0"}};
      nlohmann::json children = nlohmann::json::object();
      for (const std::string name : {"a.jar", "b.jar"}) {
        file["url"] = server.Url("/f/" + name);
        children[name] = file;
      }
      if (secondVersion) {
        // One file changed, two new, one kept: three transfers.
        children["b.jar"]["version"] = "2.0.0.0";
        for (const std::string name : {"c.jar", "d.jar"}) {
          file["url"] = server.Url("/f/" + name);
          children[name] = file;
        }
        children["skipped"] = {{"type", "file"}, {"side", "client"}, {"url", server.Url("/f/s")}};
      }
      nlohmann::json pack = {{"name", "Slow"},
                             {"simplename", "slow"},
                             {"version", "1.0"},
                             {"author", "Ann"},
                             {"files", {{"type", "directory"}, {"children", children}}}};
      res.set_content(pack.dump(), "application/json");
    });
    http.Get("/f/(.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kFileSize, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // About 160 KiB/s per file: the run takes over a second.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 const std::string piece(std::min(kPiece, length), 'x');
                                 (void)offset;
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    server.Start();
  }

  PtyRun Install(std::vector<std::string> env,
                 unsigned short columns,
                 const std::function<void(pid_t, const std::string&)>& seen = {},
                 const std::string& action = "install") {
    env.insert(env.end(), {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin"});
    return runOnTerminal({"-m", tmp / "mc", "-s", "server", action, server.Url("/pack.json")}, env,
                         columns, seen);
  }

  std::atomic<bool> secondVersion{false};
  testing_support::TempDir tmp;
  testing_support::LoopbackServer server;
};

TEST_F(ProgressOnTerminal, ShowsPercentageAndTimeLeftWithinTheWidthAndGoesAtTheEnd) {
  const struct {
    std::vector<std::string> env;
    unsigned short terminalColumns;
    size_t width;
  } cases[] = {
      {{"COLUMNS=40"}, 200, 39},  // COLUMNS wins over the terminal's size
      {{}, 60, 59},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + std::to_string(c.terminalColumns));
    std::filesystem::remove_all(tmp / "mc");
    const PtyRun run = Install(c.env, c.terminalColumns);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, testing::HasSubstr("[Info] Saving corvel definition to "));
    EXPECT_EQ(run.out.find("\r"), std::string::npos) << "standard output holds only the log";

    const std::vector<std::string> lines = drawnLines(run.terminal);
    ASSERT_FALSE(lines.empty()) << run.terminal;
    bool percentage = false;
    bool timeLeft = false;
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      EXPECT_LE(line.size(), c.width);
      EXPECT_THAT(line, testing::ContainsRegex("^[0-9]+%, [0-2]/2 files"));
      percentage = percentage || line.find("%") != std::string::npos;
      timeLeft = timeLeft || line.find(" left") != std::string::npos;
    }
    EXPECT_TRUE(percentage);
    EXPECT_TRUE(timeLeft) << run.terminal;
    // The last thing on the terminal clears the line.
    EXPECT_THAT(run.terminal, testing::EndsWith("\r\x1b[K"));
  }
}

TEST_F(ProgressOnTerminal, AnUpdateCountsOnlyWhatItFetches) {
  ASSERT_EQ(Install({}, 100).status, 0);
  secondVersion = true;
  // One transfer at a time: each would be queued only when the one before has finished.
  const PtyRun run = Install({"CORVANE_JOBS=1"}, 100, {}, "update");
  EXPECT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> lines = drawnLines(run.terminal);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_THAT(line, testing::ContainsRegex("^[0-9]+%, [0-3]/3 files"));
  }
}

// A slow unpack is told member by member, from the thread that lands them and the threads
// that stage them ahead; the line shows the furthest count until the archive ends.
TEST(Progress, AnArchiveBeingUnpackedShowsItsMembers) {
  std::ostringstream status;
  ConsoleCapture console;
  {
    Progress progress(status);
    TransferProgress& line = progress;
    line.SetTotal(3);
    line.FileDone();
    line.FileDone();
    line.Unpacking("res", 5000, 20000);
    line.Unpacking("res", 4990, 20000);  // landed, behind the staged count
    line.Tick();
    EXPECT_EQ(status.str(), "\r\x1b[K66%, 2/3 files, 0 B, unpacking res 5000/20000");
    line.Unpacking("res", 20000, 20000);
  }
  EXPECT_THAT(status.str(), testing::EndsWith("\r\x1b[K"));
}

// One file whose first answer is cut half-way, then tried again: the second attempt sends the
// whole body again (no validator to resume by) or, with an ETag, the rest as a range. With its
// size declared the server sends no length, so the line's total is the declared size.
TEST(ProgressOnTerminalRetry, ARetriedBodyCountsEachByteOnce) {
  static constexpr size_t kSize = 192 * 1024;
  static constexpr size_t kPiece = 8 * 1024;

  const struct {
    std::string name;
    bool etag;
    bool declaredSize;
  } cases[] = {
      {"started again", false, false},
      {"started again, its size declared", false, true},
      {"resumed by range", true, false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir tmp;
    testing_support::LoopbackServer server;
    std::atomic<int> requests = 0;
    std::atomic<bool> ranged = false;
    httplib::Server& http = server.server();
    http.Get("/pack.json", [&](const httplib::Request&, httplib::Response& res) {
      nlohmann::json file = {
          {"type", "file"}, {"version", "1.0.0.0"}, {"url", server.Url("/r.jar")}};
      if (c.declaredSize) {
        file["size"] = kSize;
      }
      nlohmann::json pack = {{"name", "Retry"},
                             {"simplename", "retry"},
                             {"version", "1.0"},
                             {"files", {{"type", "directory"}, {"children", {{"r.jar", file}}}}}};
      res.set_content(pack.dump(), "application/json");
    });
    http.Get("/r.jar", [&](const httplib::Request& req, httplib::Response& res) {
      const bool first = requests++ == 0;
      ranged = ranged || req.has_header("Range");
      if (c.etag) {
        res.set_header("ETag", "\"v1\"");
      }
      // Slowly enough for the line to be drawn during each attempt; the server answers a range
      // request with the part asked for by itself.
      auto send = [first](size_t offset, size_t length, httplib::DataSink& sink) {
        if (first && offset >= kSize / 2) {
          return false;
        }
        if (length == 0) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string piece(std::min(kPiece, length), 'x');
        return sink.write(piece.data(), piece.size());
      };
      if (c.declaredSize) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [send](size_t offset, httplib::DataSink& sink) {
                                           return send(offset, kSize - offset, sink);
                                         });
      } else {
        res.set_content_provider(kSize, "application/octet-stream", send);
      }
    });
    server.Start();

    const PtyRun run =
        runOnTerminal({"-m", tmp / "mc", "-s", "server", "install", server.Url("/pack.json")},
                      {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "CORVANE_RETRIES=2",
                       "CORVANE_RETRY_DELAY=0.05"},
                      200);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, testing::HasSubstr("Retrying " + server.Url("/r.jar")));
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(ranged, c.etag);
    EXPECT_EQ(std::filesystem::file_size(tmp / "mc/corvane/retry/r.jar"), kSize);

    // Every line that shows the bytes shows at most the body's size, of the body's size.
    const std::regex bytes("([0-9.]+) (B|KiB) of ([0-9.]+ [A-Za-z]+)");
    int withBytes = 0;
    for (const std::string& line : drawnLines(run.terminal)) {
      SCOPED_TRACE(line);
      std::smatch m;
      if (!std::regex_search(line, m, bytes)) {
        continue;
      }
      ++withBytes;
      EXPECT_EQ(m[3], "192.0 KiB");
      const double done = std::stod(m[1]) * (m[2] == "KiB" ? 1024 : 1);
      EXPECT_LE(done, static_cast<double>(kSize));
    }
    EXPECT_GT(withBytes, 0) << run.terminal;
  }
}

TEST_F(ProgressOnTerminal, CtrlCClearsTheLine) {
  bool sent = false;
  // Interrupted once a line with a byte count past zero stands on the terminal.
  const PtyRun run = Install({}, 100, [&](pid_t child, const std::string& terminal) {
    if (!sent && terminal.find(" KiB") != std::string::npos) {
      sent = true;
      kill(child, SIGINT);
    }
  });
  ASSERT_TRUE(sent) << run.terminal;
  // The run stops by itself: its line is gone, and the log says what was left undone.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 128 + SIGINT) << run.out;
  EXPECT_THAT(run.out, testing::HasSubstr("Interrupted: "));
  EXPECT_THAT(run.terminal, testing::EndsWith("\r\x1b[K"));
}

}  // namespace
}  // namespace corvane
