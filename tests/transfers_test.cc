// Concurrent transfers: the order in which bodies land and lines are logged, proven by the
// order of events against a loopback server that holds chosen responses back, and the same
// tree on disk whatever the number of jobs.

#include "app/transfers.h"

#include "app/files.h"
#include "app/http.h"
#include "app/log.h"
#include "tests/support/console_lines.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/signal.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/walks.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::ConsoleLines;
using testing_support::Dir;
using testing_support::Entry;
using testing_support::Exists;
using testing_support::InstallTree;
using testing_support::ListTree;
using testing_support::LoopbackServer;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::Signal;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::ZipBytes;

// Bounds every hold-back, so that a broken implementation fails instead of hanging.
constexpr auto kDeadlock = std::chrono::seconds(20);
// How long a held-back response waits for a request that must not come before it has been
// answered; a correct implementation always waits this long.
constexpr auto kGrace = std::chrono::milliseconds(500);

// Events from any thread, in the order they happened.
class Events {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::move(events_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// A console stream that raises a signal once a line holding `marker` has been written.
class WatchedStream : public std::stringbuf {
 public:
  WatchedStream(std::string marker, Signal& signal) : marker_(std::move(marker)), signal_(signal) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize written = std::stringbuf::xsputn(s, n);
    if (std::string_view(s, static_cast<size_t>(n)).find(marker_) != std::string_view::npos) {
      signal_.Raise();
    }
    return written;
  }

 private:
  std::string marker_;
  Signal& signal_;
};

class TransfersOrder : public ::testing::Test {
 protected:
  void TearDown() override { SetConsoleStreams(nullptr, nullptr); }

  LoopbackServer server_;
  TempDir dir_;
  Events events_;
};

TEST_F(TransfersOrder, TheFirstReachedEntryCanLandLast) {
  // The first entry's response is held until the second entry's failure has been logged.
  Signal secondLogged;
  WatchedStream console("Failed to download b:", secondLogged);
  std::ostream out(&console);
  std::istringstream in;
  SetConsoleStreams(&out, &in);
  server_.server().Get("/a", [&](const httplib::Request&, httplib::Response& res) {
    EXPECT_TRUE(secondLogged.WaitFor(kDeadlock)) << "the second transfer waited for the first";
    res.status = 404;
  });
  server_.server().Get("/b", [&](const httplib::Request&, httplib::Response& res) {
    EXPECT_TRUE(Exists(dir_ / "pack/sub")) << "a child's transfer started before its folder";
    res.status = 404;
  });
  server_.Start();

  const FileEntry root = Dir({{"a", Entry("file", server_.Url("/a"), "1", "a.jar")},
                              {"sub", Dir({{"b", Entry("file", server_.Url("/b"), "2", "")}})}});
  InstallTree(root, dir_ / "pack", TransferSettings{});

  const std::string notFound = ": GET " + server_.Url("/");
  EXPECT_THAT(ConsoleLines(console.str()),
              ElementsAre("Creating directory ", "Downloading a v1", "Creating directory sub",
                          "Downloading b v2", HasSubstr("Failed to download b" + notFound + "b"),
                          HasSubstr("Failed to download a" + notFound + "a")));
}

TEST_F(TransfersOrder, ASlowCompletionDoesNotHoldUpTheOthers) {
  server_.Serve("/big.zip", "archive");
  server_.Serve("/small.jar", "small");
  server_.Start();

  Signal smallDone;
  {
    Transfers transfers(TransferSettings{.jobs = 8});
    transfers.Fetch(server_.Url("/big.zip"), dir_ / "big.zip", [&](Result err, AtomicFile&) {
      EXPECT_FALSE(err);
      // Stands in for an extraction that lasts until the small file has landed.
      EXPECT_TRUE(smallDone.WaitFor(kDeadlock)) << "one completion held up the others";
      events_.Add("big");
    });
    transfers.Fetch(server_.Url("/small.jar"), dir_ / "small.jar",
                    [&](Result err, AtomicFile& body) {
                      EXPECT_FALSE(err);
                      EXPECT_FALSE(body.Commit());
                      events_.Add("small");
                      smallDone.Raise();
                    });
    transfers.Wait();
    // Wait() returns only after every completion ran.
    EXPECT_THAT(events_.Take(), ElementsAre("small", "big"));
  }
  EXPECT_EQ(ReadFile(dir_ / "small.jar"), "small");
  EXPECT_THAT(ListTree(dir_.path()), ElementsAre("small.jar"));
}

// The engine's own faults, with one job and with several: both run through the same loop.
class TransfersFaults : public ::testing::TestWithParam<int> {
 protected:
  void TearDown() override { SetConsoleStreams(nullptr, nullptr); }

  TransferSettings settings(long stallSeconds = 60) const {
    // One attempt each: these faults are the engine's, not the retries'.
    return TransferSettings{.jobs = GetParam(),
                            .http = {.stallTimeoutSeconds = stallSeconds, .retry = {.retries = 0}}};
  }

  LoopbackServer server_;
  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Jobs, TransfersFaults, testing::Values(1, 4));

TEST_P(TransfersFaults, AThrowingCompletionIsTheDownloadsFailure) {
  server_.Serve("/a", "a");
  server_.Serve("/b", "b");
  server_.Start();
  std::ostringstream out;
  SetConsoleStreams(&out, nullptr);
  const int failuresBefore = FailureLines();

  {
    Transfers transfers(settings());
    transfers.Fetch(server_.Url("/a"), dir_ / "a",
                    [](Result, AtomicFile&) { throw std::runtime_error("no room for a"); });
    transfers.Fetch(server_.Url("/b"), dir_ / "b", [](Result, AtomicFile&) { throw 42; });
    transfers.Wait();
  }

  EXPECT_THAT(
      ConsoleLines(out.str()),
      testing::UnorderedElementsAre(
          "Failed to download " + server_.Url("/a") + ": no room for a",
          "Failed to download " + server_.Url("/b") + ": unexpected failure in its completion"));
  EXPECT_EQ(FailureLines(), failuresBefore + 2);
  EXPECT_THAT(ListTree(dir_.path()), testing::IsEmpty());
}

TEST_P(TransfersFaults, AStallIsAbandonedAtTheSetting) {
  // Nothing waits for the server's thread to leave the stalled body before the test ends, so
  // the handler keeps the signal alive itself.
  auto released = std::make_shared<Signal>();
  server_.server().Get("/stall", [released](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [released](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 return sink.write("0", 1);
                               }
                               (void)released->WaitFor(kDeadlock);
                               return false;
                             });
  });
  server_.Start();

  Result error;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  {
    Transfers transfers(settings(2));
    transfers.Fetch(server_.Url("/stall"), dir_ / "s", [&](Result err, AtomicFile&) {
      took = std::chrono::steady_clock::now() - start;
      error = std::move(err);
    });
    transfers.Wait();
  }
  released->Raise();

  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "GET " + server_.Url("/stall")
                                + ": Timeout was reached (nothing received for 2 seconds)");
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_THAT(ListTree(dir_.path()), testing::IsEmpty());
}

TEST(TransfersConnections, ErrorPagesKeepTheirConnection) {
  LoopbackServer server;
  std::mutex mu;
  std::set<int> clientPorts;  // one per connection
  server.server().set_keep_alive_max_count(1000);
  server.server().set_tcp_nodelay(true);
  server.server().Get(R"(/missing/\d+)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      clientPorts.insert(req.remote_port);
    }
    res.status = 404;
    res.set_content(std::string(4096, 'p'), "text/html");
  });
  server.server().Get("/huge-error", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string(1 << 20, 'e'), "text/html");
  });
  server.Start();
  TempDir dir;

  std::vector<std::string> errors(21);
  {
    // One attempt each, so that one request is one page.
    Transfers transfers(TransferSettings{.jobs = 1, .http = {.retry = {.retries = 0}}});
    for (size_t i = 0; i < errors.size(); ++i) {
      const std::string path =
          i + 1 < errors.size() ? "/missing/" + std::to_string(i) : "/huge-error";
      transfers.Fetch(
          server.Url(path), dir / std::to_string(i),
          [&errors, i](Result err, AtomicFile&) { errors[i] = err ? err->message : ""; });
    }
    transfers.Wait();
  }

  EXPECT_EQ(clientPorts.size(), 1u);
  EXPECT_EQ(errors.front(), "GET " + server.Url("/missing/0") + ": HTTP 404 Not Found");
  // A page too long to read through is cut off; its status is still the error.
  EXPECT_EQ(errors.back(), "GET " + server.Url("/huge-error") + ": HTTP 500 Internal Server Error");
  EXPECT_THAT(ListTree(dir.path()), testing::IsEmpty());
}

TEST(TransfersQueue, TheWalkStaysABoundedNumberOfJobsAhead) {
  constexpr int kJobs = 2;
  constexpr int kAhead = 4 * kJobs + 1024;
  constexpr int kFetches = kAhead + 50;
  LoopbackServer server;
  Signal bothRunning;
  Signal released;
  std::atomic<int> requests = 0;
  server.server().set_tcp_nodelay(true);
  server.server().Get(R"(/held/\d+)", [&](const httplib::Request&, httplib::Response& res) {
    if (++requests == kJobs) {
      bothRunning.Raise();
    }
    (void)released.WaitFor(kDeadlock);
    res.set_content("x", "application/octet-stream");
  });
  server.Start();
  TempDir dir;

  std::atomic<int> made = 0;
  std::atomic<int> landed = 0;
  {
    Transfers transfers(TransferSettings{.jobs = kJobs});
    std::thread walk([&] {
      for (int i = 0; i < kFetches; ++i) {
        transfers.Fetch(server.Url("/held/" + std::to_string(i)), dir / std::to_string(i),
                        [&](Result err, AtomicFile& body) {
                          if (!err && !body.Commit()) {
                            ++landed;
                          }
                        });
        ++made;
      }
    });
    EXPECT_TRUE(bothRunning.WaitFor(kDeadlock));
    // With the first transfers held back, the walk goes no further than the bound, and no
    // transfer holds a file before its body begins.
    std::this_thread::sleep_for(kGrace);
    EXPECT_EQ(made, kAhead);
    EXPECT_THAT(ListTree(dir.path()), ElementsAre());
    released.Raise();
    walk.join();
    transfers.Wait();
  }
  EXPECT_EQ(made, kFetches);
  EXPECT_EQ(landed, kFetches);
}

// Serves /held/NAME with `bodies[NAME]`, or else NAME, as the body, each response held until the
// test releases it, and keeps the order in which the requests arrived.
class HeldResponses {
 public:
  explicit HeldResponses(LoopbackServer& server, std::map<std::string, std::string> bodies = {})
      : bodies_(std::move(bodies)) {
    server.server().set_tcp_nodelay(true);
    server.server().Get(
        R"(/held/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
          const std::string name = req.matches[1];
          std::unique_lock lock(mu_);
          arrived_.push_back(name);
          cv_.notify_all();
          EXPECT_TRUE(cv_.wait_for(lock, kDeadlock, [&] { return released_.contains(name); }))
              << name << " was never released";
          const auto body = bodies_.find(name);
          res.set_content(body == bodies_.end() ? name : body->second, "application/octet-stream");
        });
  }

  // Waits until `count` requests have arrived; false when the bound passed first.
  bool WaitForArrivals(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadlock, [&] { return arrived_.size() >= count; });
  }

  // Releases the held requests one at a time in the order they arrived, each once the next
  // request has taken its slot, until `count` have arrived and been released; returns their
  // order. With every slot held, each release frees one slot, so the next start is the one
  // the engine picks among all that are ready.
  std::vector<std::string> ReleaseInTurn(size_t count, size_t slots) {
    for (size_t i = 0; i < count; ++i) {
      EXPECT_TRUE(WaitForArrivals(std::min(count, i + slots))) << "after " << i << " released";
      std::lock_guard lock(mu_);
      if (i < arrived_.size()) {
        released_.insert(arrived_[i]);
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  const std::map<std::string, std::string> bodies_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> arrived_;
  std::set<std::string> released_;
};

TEST(TransfersStart, MostWorkAfterTheDownloadStartsFirst) {
  LoopbackServer server;
  // The sized bodies are as long as their Fetch expects.
  HeldResponses held(server, {{"small", std::string(10, 's')},
                              {"large", std::string(5000, 'l')},
                              {"large-archive", std::string(20, 'a')},
                              {"larger-archive", std::string(99, 'a')}});
  server.Start();
  TempDir dir;

  std::atomic<int> landed = 0;
  auto fetch = [&](Transfers& transfers, const std::string& name,
                   AfterDownload after = AfterDownload::Save,
                   std::optional<uint64_t> size = std::nullopt) {
    transfers.Fetch(
        server.Url("/held/" + name), dir / name,
        [&](Result err, AtomicFile& body) {
          EXPECT_FALSE(err) << name;
          if (!err && !body.Commit()) {
            ++landed;
          }
        },
        {}, Expect{.size = size}, after);
  };
  Transfers transfers(TransferSettings{.jobs = 2});
  fetch(transfers, "first");
  ASSERT_TRUE(held.WaitForArrivals(1));
  fetch(transfers, "second");
  ASSERT_TRUE(held.WaitForArrivals(2));
  // Both slots are held: everything below is ready at once.
  fetch(transfers, "unknown");
  fetch(transfers, "small", AfterDownload::Save, 10);
  fetch(transfers, "archive", AfterDownload::Unpack);
  fetch(transfers, "large", AfterDownload::Save, 5000);
  fetch(transfers, "large-archive", AfterDownload::Unpack, 20);
  fetch(transfers, "unknown-later");
  fetch(transfers, "larger-archive", AfterDownload::Unpack, 99);

  EXPECT_THAT(held.ReleaseInTurn(9, 2),
              ElementsAre("first", "second", "larger-archive", "large-archive", "archive", "large",
                          "small", "unknown", "unknown-later"));
  transfers.Wait();
  EXPECT_EQ(landed, 9);
}

TEST(TransfersStart, AnOrderingConstraintOutranksTheWorkload) {
  LoopbackServer server;
  HeldResponses held(server);
  server.Start();
  TempDir dir;

  auto fetch = [&](Transfers& transfers, const std::string& name, const std::string& dest,
                   AfterDownload after = AfterDownload::Save) {
    transfers.Fetch(
        server.Url("/held/" + name), dir / dest,
        [](Result err, AtomicFile& body) {
          EXPECT_FALSE(err);
          EXPECT_FALSE(body.Commit());
        },
        {}, Expect{}, after);
  };
  Transfers transfers(TransferSettings{.jobs = 3});
  fetch(transfers, "first", "x");
  ASSERT_TRUE(held.WaitForArrivals(1));
  fetch(transfers, "second", "y");
  ASSERT_TRUE(held.WaitForArrivals(2));
  // One slot is free. "archive" writes where "first" does and waits for it however much work
  // follows it, so the free slot goes to "plain".
  fetch(transfers, "archive", "x", AfterDownload::Unpack);
  fetch(transfers, "plain", "z");

  EXPECT_THAT(held.ReleaseInTurn(4, 3), ElementsAre("first", "second", "plain", "archive"));
  transfers.Wait();
  EXPECT_EQ(ReadFile(dir / "x"), "archive");
}

TEST_F(TransfersOrder, TheWalkStartsArchivesBeforeEarlierFiles) {
  HeldResponses held(server_, {{"z", ZipBytes({{"inside.txt", "unpacked"}})}});
  server_.Start();
  // The walk has made the archive's Fetch once it reaches the file after it.
  Signal pastTheArchive;
  WatchedStream console("Downloading n v1", pastTheArchive);
  std::ostream out(&console);
  std::istringstream in;
  SetConsoleStreams(&out, &in);

  auto file = [&](const std::string& name) {
    return Entry("file", server_.Url("/held/" + name), "1", name + ".jar");
  };
  const FileEntry root =
      Dir({{"a", file("a")},
           {"b", file("b")},
           {"c", file("c")},
           {"d", file("d")},
           {"m", Dir({{"z", Entry("zip-archive", server_.Url("/held/z"), "1", "z")}})},
           {"n", file("n")}});
  std::thread walk([&] { InstallTree(root, dir_ / "pack", TransferSettings{.jobs = 2}); });
  ASSERT_TRUE(held.WaitForArrivals(2));
  ASSERT_TRUE(pastTheArchive.WaitFor(kDeadlock));
  const std::vector<std::string> order = held.ReleaseInTurn(6, 2);
  walk.join();

  // The first two start at once, perhaps the archive among them when the walk got there first;
  // the archive always starts before the files queued ahead of it.
  ASSERT_EQ(order.size(), 6u);
  EXPECT_THAT(std::vector(order.begin(), order.begin() + 3),
              testing::UnorderedElementsAre("a", "b", "z"));
  EXPECT_THAT(std::vector(order.begin() + 3, order.end()), ElementsAre("c", "d", "n"));
  EXPECT_EQ(ReadFile(dir_ / "pack/m/z/inside.txt"), "unpacked");
  // The log keeps the walk's order.
  EXPECT_THAT(ConsoleLines(console.str()),
              ElementsAre("Creating directory ", "Downloading a v1", "Downloading b v1",
                          "Downloading c v1", "Downloading d v1", "Creating directory m",
                          "Downloading and unzipping z v1", "Downloading n v1"));
}

// The built program installs the same pack with every number of jobs.
class TransfersJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    using nlohmann::json;
    json mods = json::object();
    for (int i = 0; i < 40; ++i) {
      const std::string name = "mod" + std::to_string(i);
      site_.Put("/f/" + name + ".jar", std::string(size_t(1000 + 997 * i), char('a' + i % 26)));
      mods[name] = {
          {"type", "file"}, {"version", "1.0.0.0"}, {"url", "{{BASE}}/f/" + name + ".jar"}};
    }
    std::map<std::string, std::string> config;
    for (int i = 0; i < 50; ++i) {
      config["cfg/" + std::to_string(i) + ".toml"] = "value=" + std::to_string(i) + "\n";
    }
    site_.Put("/f/config.zip", ZipBytes({config.begin(), config.end()}));
    site_.Put("/f/top.zip", ZipBytes({{"top.txt", "top"}}));
    site_.Put("/f/launcher.json", R"({"id":"demo"})");
    json pack = {
        {"name", "Demo Pack"},
        {"simplename", "demo"},
        {"author", "Ann"},
        {"version", "1.0"},
        {"mcl-version",
         {{"type", "directory"},
          {"children",
           {{"json",
             {{"type", "file"},
              {"filename", "demo.json"},
              {"version", "1"},
              {"url", "{{BASE}}/f/launcher.json"}}}}}}},
        {"files",
         {{"type", "directory"},
          {"children",
           {{"mods", {{"type", "directory"}, {"children", mods}}},
            {"config",
             {{"type", "zip-archive"}, {"version", "1"}, {"url", "{{BASE}}/f/config.zip"}}},
            {"overlay",
             {{"type", "zip-archive"},
              {"filename", "//"},
              {"version", "1"},
              {"url", "{{BASE}}/f/top.zip"}}},
            {"missing", {{"type", "file"}, {"version", "1"}, {"url", "{{BASE}}/f/none.jar"}}}}}}},
    };
    site_.Put("/pack.json", pack.dump());
  }

  // Installs the pack into a fresh Minecraft folder under `home`.
  RunResult install(const std::string& home, const std::string& jobs) {
    const std::string mc = home + "/minecraft";
    WriteFile(mc + "/launcher_profiles.json", R"({"profiles": {}})");
    RunOptions options;
    options.env = {"HOME=" + home, "PATH=/usr/bin:/bin", "CORVANE_FORGE_URL=" + site_.Url(""),
                   "CORVANE_JOBS=" + jobs};
    return RunProgram(CORVANE_BINARY, {"-m", mc, "install", site_.Url("/pack.json")}, options);
  }

  testing_support::Site site_;
};

// Every file below `root` with its bytes, but the launcher's file, which holds times.
std::map<std::string, std::string> contents(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const std::string& path : ListTree(root)) {
    // The install record holds times, which differ from run to run.
    if (path != "launcher_profiles.json" && !path.ends_with(".corvane/record")) {
      out[path] = path.ends_with('/') ? "" : ReadFile(root + "/" + path);
    }
  }
  return out;
}

// The output lines, sorted, with the home folder replaced.
std::vector<std::string> sortedLines(std::string out, const std::string& home) {
  for (size_t at = out.find(home); at != std::string::npos; at = out.find(home, at)) {
    out.replace(at, home.size(), "{HOME}");
  }
  std::vector<std::string> lines = ConsoleLines(out);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(TransfersJobs, EveryNumberOfJobsGivesTheSameTree) {
  TempDir oneHome;
  const RunResult one = install(oneHome.path(), "1");
  // The missing file is a failure line, and so the status is 1.
  ASSERT_EQ(one.status, 1) << one.out;
  EXPECT_EQ(one.err, "");
  const auto want = contents(oneHome.path() + "/minecraft");
  ASSERT_TRUE(want.contains("corvane/demo/mods/mod39.jar"));
  ASSERT_TRUE(want.contains("corvane/demo/config/cfg/49.toml"));
  ASSERT_TRUE(want.contains("corvane/demo/top.txt"));
  ASSERT_TRUE(want.contains("versions/demo/demo.json"));
  EXPECT_THAT(one.out, HasSubstr("Failed to download missing:"));
  const auto wantLines = sortedLines(one.out, oneHome.path());

  const struct {
    std::string jobs;
    bool warned;
  } cases[] = {{"", false},     {"2", false}, {"64", false}, {"0", true},  {"65", true},
               {"eight", true}, {" 8", true}, {"-1", true},  {"4.0", true}};

  for (const auto& c : cases) {
    SCOPED_TRACE("CORVANE_JOBS=" + c.jobs);
    TempDir home;
    const RunResult r = install(home.path(), c.jobs);
    ASSERT_EQ(r.status, one.status) << r.out;
    // Standard error is a pipe here: no progress line, no byte at all.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents(home.path() + "/minecraft"), want);

    // Every transfer and extraction, failures included, is over before the definition is saved;
    // only the failures' summary follows.
    const std::vector<std::string> console = ConsoleLines(r.out);
    ASSERT_GE(console.size(), 2u);
    EXPECT_THAT(console.back(), testing::HasSubstr(" files failed; run "));
    EXPECT_THAT(console[console.size() - 2], testing::StartsWith("Saving corvel definition to "));

    std::vector<std::string> lines = sortedLines(r.out, home.path());
    const std::string warning =
        "Ignoring CORVANE_JOBS=" + c.jobs + ": not a whole number from 1 to 64";
    const auto warnings = std::count(lines.begin(), lines.end(), warning);
    EXPECT_EQ(warnings, c.warned ? 1 : 0) << r.out;
    std::erase(lines, warning);
    EXPECT_EQ(lines, wantLines);
  }
}

TEST(Transfers, FetchHandsTheUncommittedBodyToDone) {
  LoopbackServer server;
  server.Serve("/a", "body of a");
  server.Start();
  TempDir dir;
  Transfers transfers(TransferSettings{});

  std::atomic<int> calls = 0;  // the `done`s may run on other threads, side by side
  transfers.Fetch(server.Url("/a"), dir / "a", [&](Result err, AtomicFile& body) {
    ++calls;
    ASSERT_FALSE(err) << err->message;
    EXPECT_FALSE(testing_support::Exists(dir / "a"));
    EXPECT_EQ(ReadFile(body.TempPath()), "body of a");
    EXPECT_FALSE(body.Commit());
  });
  transfers.Wait();
  EXPECT_EQ(ReadFile(dir / "a"), "body of a");

  // A body that `done` leaves alone is discarded.
  transfers.Fetch(server.Url("/a"), dir / "b", [&](Result err, AtomicFile&) {
    ++calls;
    EXPECT_FALSE(err);
  });
  transfers.Fetch(server.Url("/none"), dir / "c", [&](Result err, AtomicFile& body) {
    ++calls;
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message, HasSubstr("HTTP 404 Not Found"));
    EXPECT_TRUE(body.Commit());
  });
  transfers.Wait();
  transfers.Wait();
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("a"));
}

}  // namespace
}  // namespace corvane
