// The install record through the built program: the saved copy after failures, type changes,
// "//" archives, backups of the player's files, one run per folder and the remembered side.

#include "app/paths.h"
#include "app/record.h"
#include "tests/support/run_binary.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/walks.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Runs the built program against loopback servers and checks its output, its exit status and what
// it leaves on disk. A typical test publishes pack definitions on the fixture's site, installs
// one, disturbs the install folder and runs the program again, then compares the tree, the saved
// copy and the backups with what they should be. Runs that must be caught midway are started as a
// background process, while a server holds their downloads back at a known point. The order
// matters there: the server is told how far to go, the test waits until the program has got there,
// and only then is a signal sent.
extern char** environ;

namespace corvane {
namespace {

using nlohmann::json;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Checked;
using testing_support::Dir;
using testing_support::EntryJson;
using testing_support::Exists;
using testing_support::File;
using testing_support::ListTree;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::Zip;
using testing_support::ZipBytes;

// The `{{BASE}}` put before `url` stands for the fixture's site. A file from one of the other
// servers is made with an empty `url`, and the test then writes the full address over the "url"
// field.
json fileEntry(const std::string& url, const std::string& version, const std::string& name = "") {
  return EntryJson(File("{{BASE}}" + url, version, name));
}

// The entry with its body's sha256 and size, as a pack author publishes them.
json checked(json e, std::string_view body) {
  // The file entry made here only carries the sums: its address and version are empty and do not
  // reach `e`. That is why this works on archive entries as well as on plain files.
  const FileEntry sums = Checked(File("", ""), body);
  e["sha256"] = sums.Expected().sha256;
  e["size"] = *sums.Expected().size;
  return e;
}

// Without a name the members land in a folder called after the entry's key, so "z" with a member
// "two.txt" gives "z/two.txt". The name "//" unpacks them straight into the install folder, among
// everything else that lives there.
json zipEntry(const std::string& url, const std::string& version, const std::string& name = "") {
  return EntryJson(Zip("{{BASE}}" + url, version, name));
}

// The entry is built empty and the children are then set as ready JSON, so a caller can pass
// entries it has already altered by hand, for instance with another "url" or "side".
json dirEntry(json children, const std::string& name = "") {
  json e = EntryJson(Dir({}, name));
  e["children"] = std::move(children);
  return e;
}

// The pack tree below `dir` without the install record.
std::vector<std::string> packTree(const std::string& dir) {
  std::vector<std::string> out;
  for (std::string& path : ListTree(dir)) {
    // ListTree ends a folder's path with a slash, so this one prefix drops the record folder's own
    // row ".corvane/" together with all that lies below it. The saved copy "corvane.json" stays in
    // the result.
    if (!path.starts_with(".corvane/")) {
      out.push_back(std::move(path));
    }
  }
  return out;
}

// Every backup below the install folder, as "<root>/<path>" after the time stamp.
std::vector<std::string> backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& path : ListTree(dir + "/.corvane")) {
    // The record folder also holds the record, the lock and other files, which are not backups.
    // Rows that end in a slash are folders and would only repeat the paths of the files in them.
    if (!path.starts_with("backups/") || path.ends_with('/')) {
      continue;
    }
    // For "backups/STAMP/files/options.txt" the search starts at index 8, just after "backups/",
    // and finds the slash that ends STAMP. What follows it is "files/options.txt", which a test
    // can compare without knowing the time of the run.
    const size_t stamp = path.find('/', std::string("backups/").size());
    out.push_back(path.substr(stamp + 1));
  }
  return out;
}

// Whether a hidden temporary of a run is left anywhere below `dir`.
bool holdsTemporaries(const std::string& dir) {
  for (const std::string& path : ListTree(dir)) {
    // The dash is what tells a temporary such as ".record.corvane-abc123" from the record folder
    // ".corvane/", which is meant to be there.
    if (path.find(".corvane-") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Whether a background run reads its answers from the test or from an input that has ended.
enum class Answers { None, FromTest };

// The program running in the background, its output collected by Finish().
class Child {
 public:
  // With `fileSizeLimit`, every file the child writes stops growing at that many bytes: the
  // write past it fails (EFBIG) instead of ending the process. Entries of `extraEnv` replace
  // the test's own of the same name.
  Child(const std::vector<std::string>& args,
        const std::vector<std::string>& extraEnv,
        rlim_t fileSizeLimit = 0,
        Answers answers = Answers::None) {
    int out[2];
    // Both ends stay at -1 unless the test is to answer. The sign of `in[0]` later decides whether
    // the child's standard input is this pipe or /dev/null, and whether Answer() has anything to
    // write to.
    int in[2] = {-1, -1};
    if (::pipe(out) != 0 || (answers == Answers::FromTest && ::pipe(in) != 0)) {
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      // An entry's name is taken up to and including its "=", so "HOME=/a" replaces "HOME=/b". The
      // inherited entry has to be dropped and not just followed by the new one: with two of the
      // same name, getenv usually finds the first.
      const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const auto& x) {
        return x.substr(0, x.find('=') + 1) == entry.substr(0, entry.find('=') + 1);
      });
      if (!replaced) {
        env.emplace_back(entry);
      }
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // execve takes arrays of pointers to mutable characters that end in a null pointer. `binary`,
    // `copies` and `env` own the strings, and each is complete before pointers into it are taken,
    // since a vector that grows may move its strings.
    std::vector<char*> argv;
    std::string binary = CORVANE_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // The test process also runs server threads, and after fork only the calling thread exists in
    // the child. A lock held by another thread, such as the allocator's, would stay locked there,
    // so every string and array is built before this line and the child goes on to execve with
    // plain system calls.
    pid_ = ::fork();
    if (pid_ == 0) {
      // Opened for reading and writing because it may serve as standard input and also takes
      // standard error. Only standard output reaches the test, so a text looked for in the output
      // must have been printed there.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(in[0] >= 0 ? in[0] : null, 0);
      ::dup2(out[1], 1);
      ::dup2(null, 2);
      // This is done between fork and execve because a resource limit and an ignored signal both
      // carry over into the new program, while the test process keeps its own limit and goes on
      // writing files of any size.
      if (fileSizeLimit != 0) {
        const rlimit limit{.rlim_cur = fileSizeLimit, .rlim_max = fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
      }
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has just closed its copy of the write end. With that copy open, the reads in
    // ReadUntil() and Finish() would not see the end of the output when the child ends.
    out_ = out[0];
    if (in[0] >= 0) {
      ::close(in[0]);
      in_ = in[1];
    }
  }

  void Signal(int signal) const { ::kill(pid_, signal); }

  // Reads the output until it holds `text`; false when the output ends first.
  bool ReadUntil(std::string_view text) {
    char buf[4096];
    // The search runs over everything read so far, because `text` may arrive split over two reads.
    // What is read here stays in `output_`, so Finish() still returns the whole output.
    while (output_.find(text) == std::string::npos) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        return false;
      }
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Writes `line` to the child's input and ends the input.
  void Answer(std::string_view line) {
    // Does nothing when the child has no input from the test or was answered before. Finish() can
    // therefore call it whatever came first, and a second answer is dropped without a write to a
    // closed descriptor.
    if (in_ >= 0) {
      (void)!::write(in_, line.data(), line.size());
      ::close(in_);
      in_ = -1;
    }
  }

  // Waits until the child stops; false when it ends instead.
  bool WaitStopped() const {
    int status = 0;
    // WUNTRACED makes waitpid return for a child that has stopped as well as for one that has
    // ended. WIFSTOPPED then tells the two apart.
    return ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }

  // Waits for the end; returns the exit status, or 128 + the signal that ended it.
  int Finish(std::string& output) {
    Answer("");
    char buf[4096];
    ssize_t n;
    // The output is drained before the child is waited for. A child with more to print than the
    // pipe holds would block in its write, and a test already waiting for its end would wait
    // forever.
    while ((n = ::read(out_, buf, sizeof buf)) > 0) {
      output_.append(buf, static_cast<size_t>(n));
    }
    ::close(out_);
    // Appended, not assigned: a test that uses one string for several runs has to clear it in
    // between, or a text printed by the first run would satisfy a check on the second.
    output += output_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A run killed by SIGKILL, signal 9, gives 137. A program that catches SIGINT, signal 2, and
    // exits with 130 gives the same number as one that SIGINT ended, so tests for an orderly stop
    // also look at the output.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string output_;
};

// Files whose responses are held back until released: each sends its first byte, tells the
// test it has started, then trickles bytes until the client goes away or the release. Once
// released a file is "held NAME", or what Put gave it.
class HeldFiles {
 public:
  HeldFiles() {
    server_.server().Get(
        R"(/held/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
          std::string body = "held " + req.matches[1].str();
          // Asked once, when the request arrives. A response that began before the release never
          // turns into the real file: it sends the first byte and then spaces, so the program has
          // to ask again to get the proper body.
          if (released_.load()) {
            std::lock_guard<std::mutex> hold(mu_);
            if (const auto it = bodies_.find(req.matches[1].str()); it != bodies_.end()) {
              body = it->second;
            }
            res.set_content(body, "application/octet-stream");
            return;
          }
          res.set_chunked_content_provider(
              "application/octet-stream", [this, body](size_t, httplib::DataSink& sink) {
                if (!sink.write(body.data(), 1)) {
                  return false;
                }
                // Counted only after the first byte has gone out, so WaitForStarted() means a
                // response is under way and not merely asked for. The count is never set back and
                // runs on over all the runs that use one server.
                started_.fetch_add(1);
                // At most 2000 pauses of 5 milliseconds, about ten seconds, so that a client that
                // neither leaves nor is released cannot hold the server's thread forever. Each
                // space sent also reveals whether the client is still there.
                for (int i = 0; i < 2000 && !released_.load(); ++i) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  if (!sink.write(" ", 1)) {
                    return false;
                  }
                }
                sink.done();
                return true;
              });
        });
    server_.Start();
  }

  std::string Url(const std::string& name) const { return server_.Url("/held/" + name); }

  // Returns once `n` held responses have started (or after a minute).
  bool WaitForStarted(int n) const {
    for (int i = 0; i < 60000 && started_.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return started_.load() >= n;
  }

  void Put(const std::string& name, std::string body) {
    std::lock_guard<std::mutex> hold(mu_);
    bodies_[name] = std::move(body);
  }

  void Release() { released_.store(true); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::atomic<int> started_{0};
  std::atomic<bool> released_{false};
  // Declared last and so destroyed first: the server stops before the mutex, the map and the
  // counters that its handler uses go away.
  testing_support::LoopbackServer server_;
};

// Pack files whose responses go out only as the test allows, one after the other: each
// request waits for its turn, and the site counts requests that arrived and bodies sent.
class GatedFiles {
 public:
  GatedFiles() {
    server_.server().Get(R"(/g/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1].str();
      {
        std::unique_lock<std::mutex> hold(mu_);
        // The arrival is counted before the wait, so WaitForWaiting() can see a request that is
        // held back. The wait itself has no time limit: a test that kills a run must call Allow()
        // again to let the killed run's request go.
        ++arrived_;
        changed_.notify_all();
        changed_.wait(hold, [&] { return started_ < allowed_; });
        ++started_;
      }
      const std::string body = bodies_.at(name);
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The full length asked for goes out in one write, which keeps
                                 // `sent_` a count of bodies and not of pieces. It is raised after
                                 // the write, so the client may still be reading or storing the
                                 // body when WaitForSent() returns.
                                 sink.write(body.data() + offset, length);
                                 std::lock_guard<std::mutex> hold(mu_);
                                 ++sent_;
                                 changed_.notify_all();
                                 return true;
                               });
    });
    server_.Start();
  }

  void Put(const std::string& name, std::string body) { bodies_[name] = std::move(body); }

  std::string Url(const std::string& name) const { return server_.Url("/g/" + name); }

  // From now on `n` more responses may go out (all of them with INT_MAX).
  void Allow(int n) {
    std::lock_guard<std::mutex> hold(mu_);
    // The limit counts from the responses already let through. With `started_` at 5, Allow(2)
    // gives a limit of 7; two requests bring `started_` and `arrived_` to 7, and a third raises
    // `arrived_` to 8 and waits, which is what WaitForWaiting() looks for. INT_MAX is taken as it
    // is, since adding to it would overflow.
    allowed_ = n == INT_MAX ? INT_MAX : started_ + n;
    arrived_ = started_;
    sent_ = 0;
    changed_.notify_all();
  }

  // Waits (at most a minute) until `n` bodies have gone out since Allow, or until a request
  // beyond the allowed ones is waiting.
  void WaitForSent(int n) {
    std::unique_lock<std::mutex> hold(mu_);
    // A timeout is not reported, so a test that never reaches its point goes on after a minute and
    // fails in its later checks.
    changed_.wait_for(hold, std::chrono::minutes(1), [&] { return sent_ >= n; });
  }

  // Only of use after Allow() with a real number: under INT_MAX no arrival can go beyond the
  // limit, and the call would last its full minute.
  void WaitForWaiting() {
    std::unique_lock<std::mutex> hold(mu_);
    changed_.wait_for(hold, std::chrono::minutes(1), [&] { return arrived_ > allowed_; });
  }

 private:
  std::map<std::string, std::string> bodies_;  // filled before any request
  std::mutex mu_;
  std::condition_variable changed_;
  int allowed_ = INT_MAX;
  int started_ = 0;
  int arrived_ = 0;
  int sent_ = 0;
  testing_support::LoopbackServer server_;
};

// Every file below `dir` but the install record, with its bytes.
std::map<std::string, std::string> packContents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& path : packTree(dir)) {
    // A folder maps to empty bytes but keeps the slash at the end of its key, so it cannot pass
    // for an empty file. The saved copy is among the files compared, so two equal maps also mean
    // the same saved definition.
    out[path] = path.ends_with('/') ? "" : ReadFile(dir + "/" + path);
  }
  return out;
}

// Each test gets a new fixture, and with it a site and a temporary folder of its own. The pack
// folder `dir` and the launcher's folder `mc` are paths below that folder; `dir` does not exist
// until the program or the test makes it, which some tests use to put something else in its place.
class Record : public ::testing::Test {
 protected:
  // Runs the program to its end. The environment points HOME and the forge address into the test's
  // own surroundings, and a retry delay of 0 keeps the tests with failing downloads from sitting
  // out the pauses between tries.
  RunResult Corvane(std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), {"-m", mc});
    RunOptions options;
    options.input = std::move(input);
    options.env = {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "CORVANE_FORGE_URL=" + Url(""),
                   "CORVANE_RETRY_DELAY=0"};
    return RunProgram(CORVANE_BINARY, args, options);
  }

  std::string Url(const std::string& path) const { return site.Url(path); }

  // A server-side pack at version `version` with the "files" tree `files`, published at
  // `/<name>.json`.
  void Publish(const std::string& name, const std::string& version, json files) {
    // `name` is only the address. Every pack published here calls itself "Kept", so two of them at
    // different addresses are versions of one pack to the program. The "mcl-version" tree is
    // empty, which leaves "files" as the only source of downloads.
    json pack = {{"name", "Kept"},
                 {"simplename", "kept"},
                 {"author", "Ann"},
                 {"version", version},
                 {"update-url", "{{BASE}}/" + name + ".json"},
                 {"mcl-version", dirEntry(json::object())},
                 {"files", std::move(files)}};
    site.Put("/" + name + ".json", pack.dump());
  }

  // Names the side on each call, as Update() does. A test about the remembered side must therefore
  // go through Corvane() and leave `-s` out.
  RunResult Install(const std::string& name) {
    return Corvane({"-s", "server", "-p", dir, "install", Url("/" + name + ".json")});
  }

  RunResult Update(const std::string& name) {
    return Corvane({"-s", "server", "-p", dir, "update", Url("/" + name + ".json")});
  }

  // The saved copy's "files" tree with the site's address put back as "{{BASE}}".
  json SavedFiles() {
    std::string text = ReadFile(dir + "/corvane.json");
    const std::string base = Url("");
    // Each search starts again at the place just replaced. "{{BASE}}" does not contain the site's
    // address, so the loop moves on and ends, and the result can be compared with the tree a test
    // handed to Publish().
    for (size_t at = text.find(base); at != std::string::npos; at = text.find(base, at)) {
      text.replace(at, base.size(), "{{BASE}}");
    }
    return json::parse(text)["files"];
  }

  // Starts a server-side run without waiting for it. Unlike Corvane(), it sets neither the forge
  // address nor the retry delay, so a test with failing downloads adds what it needs in `env`.
  Child Start(std::vector<std::string> args,
              std::vector<std::string> env = {},
              rlim_t fileSizeLimit = 0,
              Answers answers = Answers::None) {
    args.insert(args.begin(), {"-m", mc, "-s", "server", "-p", dir});
    env.insert(env.end(), {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin"});
    return Child(args, env, fileSizeLimit, answers);
  }

  // `mc` and `dir` are built from this member, so it has to stay declared before them.
  TempDir tmp;
  std::string mc = tmp / "minecraft";
  std::string dir = tmp / "pack";
  testing_support::Site site;
};

// One update meets every outcome at once: the downloads for "a", "n" and "z" are missing, "s" has
// the wrong bytes, "r" cannot be removed and only "k" works. The second update then shows that the
// saved copy was precise enough to repeat the failures and nothing else.
TEST_F(Record, SavedCopyKeepsWhatFailedAndTheNextUpdateFixesExactlyThat) {
  site.Put("/a1", "a1");
  site.Put("/k1", "k1");
  site.Put("/k2", "k2");
  site.Put("/r1", "r1");
  site.Put("/s1", "s1");
  // The server has the wrong bytes for the new "s" at first: its checks fail it.
  site.Put("/s2", "xx");
  site.Put("/z1.zip", ZipBytes({{"one.txt", "1"}}));
  const json v1 = dirEntry({{"a", fileEntry("/a1", "1.0.0.0", "a.jar")},
                            {"k", fileEntry("/k1", "1.0.0.0", "k.jar")},
                            {"r", fileEntry("/r1", "1.0.0.0", "r.jar")},
                            {"s", checked(fileEntry("/s1", "1.0.0.0", "s.jar"), "s1")},
                            {"z", zipEntry("/z1.zip", "1.0.0.0")}});
  const json v2 = dirEntry({{"a", fileEntry("/a2", "2.0.0.0", "a.jar")},
                            {"k", checked(fileEntry("/k2", "2.0.0.0", "k.jar"), "k2")},
                            {"n", fileEntry("/n1", "1.0.0.0", "n.jar")},
                            {"s", checked(fileEntry("/s2", "2.0.0.0", "s.jar"), "s2")},
                            {"z", zipEntry("/z2.zip", "2.0.0.0")}});
  Publish("v1", "1", v1);
  Publish("v2", "2", v2);
  ASSERT_EQ(Install("v1").status, 0);
  // "r" cannot go: a folder full of the player's things stands where its file was.
  std::filesystem::remove(dir + "/r.jar");
  WriteFile(dir + "/r.jar/inside", "x");

  auto failing = Update("v2");
  EXPECT_EQ(failing.status, 1) << failing.out;
  // The first version with only "k" exchanged: "a", "s" and "z" keep their old entries because
  // their downloads failed, "r" stays because it is still there, and the new "n" is left out
  // because it never landed. The next update compares against these entries.
  json want = v1;
  want["children"]["k"] = v2["children"]["k"];
  EXPECT_EQ(SavedFiles(), want) << failing.out;
  // The wrong body "xx" is as long as the expected "s2", so a check of the size alone would let it
  // through and the digest has to catch it.
  EXPECT_THAT(failing.out, HasSubstr("Failed to download s: sha256 mismatch: expected "));
  EXPECT_EQ(ReadFile(dir + "/k.jar"), "k2");
  EXPECT_EQ(ReadFile(dir + "/s.jar"), "s1");

  // Now everything is there: only what failed is done again.
  site.Put("/a2", "a2");
  site.Put("/n1", "n1");
  site.Put("/s2", "s2");
  site.Put("/z2.zip", ZipBytes({{"two.txt", "2"}}));
  // The obstacle goes and the file comes back with the bytes the pack installed, so the removal
  // still owed for "r" finds what it was meant to find.
  std::filesystem::remove_all(dir + "/r.jar");
  WriteFile(dir + "/r.jar", "r1");
  auto fixing = Update("v2");
  EXPECT_EQ(fixing.status, 0) << fixing.out;
  EXPECT_THAT(fixing.out, HasSubstr("Updating a from v1.0.0.0 to v2.0.0.0"));
  EXPECT_THAT(fixing.out, HasSubstr("Updating z from v1.0.0.0 to v2.0.0.0"));
  EXPECT_THAT(fixing.out, HasSubstr("Removing r v1.0.0.0..."));
  EXPECT_THAT(fixing.out, HasSubstr("Downloading n v1.0.0.0"));
  EXPECT_THAT(fixing.out, HasSubstr("Updating s from v1.0.0.0 to v2.0.0.0"));
  EXPECT_THAT(fixing.out, Not(HasSubstr("Updating k")));
  EXPECT_EQ(SavedFiles(), v2);
  EXPECT_EQ(packTree(dir), (std::vector<std::string>{"a.jar", "corvane.json", "k.jar", "n.jar",
                                                     "s.jar", "z/", "z/two.txt"}));
  EXPECT_EQ(ReadFile(dir + "/s.jar"), "s2");

  auto again = Update("v2");
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(again.out, Not(HasSubstr(" from v")));
}

TEST_F(Record, EveryTypeChangeBothWaysGivesWhatAnInstallGives) {
  site.Put("/f", "plain");
  site.Put("/z.zip", ZipBytes({{"m.txt", "member"}, {"d/n.txt", "deep"}}));
  site.Put("/c", "child");
  const json file = fileEntry("/f", "1.0.0.0", "x");
  const json zip = zipEntry("/z.zip", "1.0.0.0", "x");
  const json folder = dirEntry({{"c", fileEntry("/c", "1.0.0.0", "c.txt")}}, "x");
  const std::vector<std::pair<const char*, json>> kinds = {
      {"file", file}, {"zip", zip}, {"dir", folder}};

  // Nine pairs less the three of a kind with itself leave six changes, each tested in a folder of
  // its own.
  for (const auto& [fromName, from] : kinds) {
    for (const auto& [toName, to] : kinds) {
      if (from == to) {
        continue;
      }
      SCOPED_TRACE(std::string(fromName) + " -> " + toName);
      std::filesystem::remove_all(dir);
      // The same key at the same path, and one that moves elsewhere.
      json moving = from;
      // The entry "moves" changes its type and also its path, from "w" to "y", so the old path
      // must be emptied while the new one is filled. The entry "same" has to clear "x" before
      // something of another type can take that path.
      moving["filename"] = "w";
      json moved = to;
      moved["filename"] = "y";
      Publish("from", "1", dirEntry({{"same", from}, {"moves", moving}}));
      Publish("to", "2", dirEntry({{"same", to}, {"moves", moved}}));
      ASSERT_EQ(Install("from").status, 0);
      auto r = Update("to");
      EXPECT_EQ(r.status, 0) << r.out;
      // Taken before the folder is wiped, because a fresh install of the new version is the
      // measure. A leftover of the old type or a missing new path makes the two trees differ. Only
      // names are compared here, not contents.
      const std::vector<std::string> updated = packTree(dir);
      EXPECT_EQ(SavedFiles(), dirEntry({{"same", to}, {"moves", moved}}));

      std::filesystem::remove_all(dir);
      ASSERT_EQ(Install("to").status, 0);
      EXPECT_EQ(updated, packTree(dir));
    }
  }
}

TEST_F(Record, SlashSlashArchiveUpdateKeepsSiblingsAndWorlds) {
  site.Put("/z1.zip", ZipBytes({{"top.txt", "v1"}, {"cfg/a.cfg", "a"}}));
  site.Put("/z2.zip", ZipBytes({{"top.txt", "v2"}, {"cfg/b.cfg", "b"}}));
  site.Put("/m", "mod");
  const json mods = dirEntry({{"m", fileEntry("/m", "1.0.0.0", "m.jar")}});
  Publish("v1", "1", dirEntry({{"z", zipEntry("/z1.zip", "1.0.0.0", "//")}, {"mods", mods}}));
  Publish("v2", "2", dirEntry({{"z", zipEntry("/z2.zip", "2.0.0.0", "//")}, {"mods", mods}}));
  ASSERT_EQ(Install("v1").status, 0);
  WriteFile(dir + "/saves/world/level.dat", "my world");

  auto r = Update("v2");
  EXPECT_EQ(r.status, 0) << r.out;
  // "cfg/a.cfg" is gone because only the first archive had it, and "cfg/" stays for the new
  // "b.cfg". The mods and the world share the install folder with the archive, so clearing that
  // folder as if it belonged to the archive would lose them.
  EXPECT_EQ(packTree(dir), (std::vector<std::string>{"cfg/", "cfg/b.cfg", "corvane.json", "mods/",
                                                     "mods/m.jar", "saves/", "saves/world/",
                                                     "saves/world/level.dat", "top.txt"}));
  EXPECT_EQ(ReadFile(dir + "/top.txt"), "v2");
  EXPECT_TRUE(backups(dir).empty());

  // An install from an older version has no record: the folder goes as it always did, but
  // the siblings come back in the same run.
  std::filesystem::remove_all(dir + "/.corvane");
  // This goes back from the second version to the first, so the text "v1" in top.txt proves that
  // the archive was really unpacked again.
  auto old = Update("v1");
  EXPECT_EQ(old.status, 0) << old.out;
  EXPECT_EQ(ReadFile(dir + "/mods/m.jar"), "mod");
  EXPECT_EQ(ReadFile(dir + "/top.txt"), "v1");
  EXPECT_TRUE(Exists(dir + "/corvane.json"));
}

TEST_F(Record, ThePlayersChangesAreKeptInBackups) {
  site.Put("/o1", "fov:70\n");
  site.Put("/o2", "fov:90\n");
  site.Put("/core", "core");
  site.Put("/l1", "lib 1");
  site.Put("/l2", "lib 2");
  site.Put("/c1.zip", ZipBytes({{"a.cfg", "a=1\n"}, {"b.cfg", "b=1\n"}}));
  site.Put("/c2.zip", ZipBytes({{"a.cfg", "a=2\n"}, {"b.cfg", "b=2\n"}}));
  Publish("v1", "1",
          dirEntry({{"options", fileEntry("/o1", "1.0.0.0", "options.txt")},
                    {"core", fileEntry("/core", "1.0.0.0", "core.jar")},
                    {"lib", fileEntry("/l1", "1.0.0.0", "lib.jar")},
                    {"config", zipEntry("/c1.zip", "1.0.0.0")}}));
  Publish("v2", "2",
          dirEntry({{"options", fileEntry("/o2", "2.0.0.0", "options.txt")},
                    {"core", fileEntry("/core", "1.0.0.0", "core.jar")},
                    {"lib", fileEntry("/l2", "2.0.0.0", "lib.jar")},
                    {"config", zipEntry("/c2.zip", "2.0.0.0")}}));
  // Installing over what is already there keeps it first.
  WriteFile(dir + "/options.txt", "mine before the pack\n");
  auto install = Install("v1");
  EXPECT_EQ(install.status, 0) << install.out;
  EXPECT_THAT(install.out,
              HasSubstr("\x1b[33m[Warning] Kept your copy of " + dir + "/options.txt"));
  EXPECT_EQ(backups(dir), std::vector<std::string>{"files/options.txt"});
  // Cleared so that the next check can tell an update that made no backup from one that left the
  // earlier backup alone.
  std::filesystem::remove_all(dir + "/.corvane/backups");

  // An update that changes nothing keeps nothing.
  auto noop = Update("v1");
  EXPECT_EQ(noop.status, 0) << noop.out;
  EXPECT_FALSE(Exists(dir + "/.corvane/backups"));

  // Three cases for the next update: a plain file and an archive member that the player changed,
  // and a file of the player's own in the archive's folder.
  WriteFile(dir + "/options.txt", "fov:110\n");
  WriteFile(dir + "/config/a.cfg", "a=mine\n");
  WriteFile(dir + "/config/mine.cfg", "my own\n");
  auto r = Update("v2");
  EXPECT_EQ(r.status, 0) << r.out;
  // "lib.jar" and "config/b.cfg" are replaced as well, but they still had the bytes the pack
  // installed and need no copy. "config/mine.cfg" is in neither archive, so it stays in place and
  // is not backed up.
  EXPECT_EQ(backups(dir), (std::vector<std::string>{"files/config/a.cfg", "files/options.txt"}));
  // The first row is the folder named after the time stamp, with its slash at the end, which is
  // why "files/..." is joined to it below without another one.
  const std::string stamped = dir + "/.corvane/backups/" + ListTree(dir + "/.corvane/backups")[0];
  EXPECT_EQ(ReadFile(stamped + "files/options.txt"), "fov:110\n");
  EXPECT_EQ(ReadFile(stamped + "files/config/a.cfg"), "a=mine\n");
  EXPECT_EQ(ReadFile(dir + "/options.txt"), "fov:90\n");
  EXPECT_EQ(ReadFile(dir + "/config/a.cfg"), "a=2\n");
  EXPECT_EQ(ReadFile(dir + "/config/mine.cfg"), "my own\n");
  EXPECT_EQ(ReadFile(dir + "/lib.jar"), "lib 2");
  EXPECT_THAT(r.out, HasSubstr("Kept your copy of " + dir + "/config/a.cfg in " + stamped
                               + "files/config/a.cfg"));
}

TEST_F(Record, ASecondRunOnTheFolderIsRefused) {
  site.Put("/a", "a");
  Publish("v1", "1", dirEntry({{"a", fileEntry("/a", "1.0.0.0", "a.jar")}}));
  Publish("v2", "2", dirEntry({{"a", fileEntry("/a", "2.0.0.0", "b.jar")}}));
  ASSERT_EQ(Install("v1").status, 0);
  // The list takes in the record folder, so a refused run that added or removed even one file
  // there would show.
  const std::vector<std::string> before = ListTree(dir);

  InstallLock held;
  Error error;
  // The test process takes the lock itself and plays the other run. That makes the refusal
  // certain, with no need to time two programs against each other.
  ASSERT_EQ(held.Acquire(dir + "/.corvane", error), InstallLock::Outcome::Held);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-p", dir, "update"},
                                             {"-p", dir, "install", Url("/v2.json")},
                                             {"-p", dir, "uninstall"}}) {
    SCOPED_TRACE(args[2]);
    auto r = Corvane(args, "y\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\x1b[35m[Fatal] Install folder " + dir
                                 + " is in use by another corvane run\x1b[0m\n"));
    EXPECT_EQ(ListTree(dir), before);
  }
}

TEST_F(Record, TheSideIsRemembered) {
  site.Put("/s1", "server 1");
  site.Put("/s2", "server 2");
  json v1 = dirEntry({{"s", fileEntry("/s1", "1.0.0.0", "server.properties")}});
  // The file belongs to the server side only. An update that fell back to the client side would
  // leave it at "server 1", so its new text further down shows which side was used.
  v1["children"]["s"]["side"] = "server";
  json v2 = dirEntry({{"s", fileEntry("/s2", "2.0.0.0", "server.properties")}});
  v2["children"]["s"]["side"] = "server";
  Publish("v1", "1", v1);
  Publish("v2", "2", v2);
  ASSERT_EQ(Install("v1").status, 0);

  // No `-s` here: the side can only come from what the install left in the folder. The missing
  // launcher file is the second sign, since a client-side run would write a profile there.
  auto r = Corvane({"-p", dir, "update", Url("/v2.json")});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("to v2 (server-side)"));
  EXPECT_EQ(ReadFile(dir + "/server.properties"), "server 2");
  EXPECT_FALSE(Exists(mc + "/launcher_profiles.json"));

  // A side given on the command line wins over the remembered one, but not silently: the warning
  // names both.
  auto client = Corvane({"-s", "client", "-p", dir, "update", Url("/v2.json")});
  EXPECT_THAT(client.out, HasSubstr("\x1b[33m[Warning] This pack was installed for the server "
                                    "side; going on for the client side as --side says"));
  EXPECT_THAT(client.out, HasSubstr("(client-side)"));

  // Uninstall goes by the record as well.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(Install("v1").status, 0);
  auto uninstall = Corvane({"-p", dir, "uninstall"}, "y\n");
  EXPECT_EQ(uninstall.status, 0) << uninstall.out;
  EXPECT_THAT(uninstall.out, HasSubstr("(server-side)"));
  EXPECT_FALSE(Exists(dir));
}

TEST_F(Record, AnUpdateKilledAnywhereIsFinishedByTheNextRun) {
  GatedFiles files;
  json mods1 = json::object();
  json mods2 = json::object();
  for (int i = 0; i < 6; ++i) {
    const std::string key = "m" + std::to_string(i);
    files.Put(key + "-1", key + " one");
    files.Put(key + "-2", key + " two");
    mods1[key] = fileEntry("", "1.0.0.0", key + ".jar");
    mods1[key]["url"] = files.Url(key + "-1");
    mods2[key] = mods1[key];
    // "m0" to "m3" get a new version, while "m4" and "m5" keep their entries, so an update that is
    // killed and repeated must leave them alone.
    if (i < 4) {
      // The saved copy keeps the checks of what a killed run landed.
      mods2[key] = checked(fileEntry("", "2.0.0.0", key + ".jar"), key + " two");
      mods2[key]["url"] = files.Url(key + "-2");
    }
  }
  for (int i = 0; i < 3; ++i) {
    const std::string key = "n" + std::to_string(i);
    files.Put(key, key);
    mods2[key] = fileEntry("", "1.0.0.0", key + ".jar");
    mods2[key]["url"] = files.Url(key);
  }
  std::vector<std::pair<std::string, std::string>> cfg1, cfg2;
  for (int i = 0; i < 12; ++i) {
    cfg1.emplace_back("c" + std::to_string(i) + ".cfg", "one " + std::to_string(i));
    // The first archive holds c0 to c11 and the second c4 to c15. An update therefore removes c0
    // to c3, replaces c4 to c11 and adds c12 to c15, and a kill can land among all three kinds of
    // change.
    cfg2.emplace_back("c" + std::to_string(i + 4) + ".cfg", "two " + std::to_string(i));
  }
  // Built once: a zip's members carry the time they were added, so a second build of the same
  // members may have other bytes and another digest.
  const std::string cfg2Zip = ZipBytes(cfg2);
  files.Put("cfg1.zip", ZipBytes(cfg1));
  files.Put("cfg2.zip", cfg2Zip);
  files.Put("top1.zip", ZipBytes({{"top.txt", "top one"}, {"shared/x.txt", "x1"}}));
  files.Put("top2.zip", ZipBytes({{"top.txt", "top two"}, {"shared/y.txt", "y2"}}));
  files.Put("t1", "plain");
  files.Put("t2.zip", ZipBytes({{"inner.txt", "inner"}}));
  files.Put("r", "going");
  // These files come from the gated server and not from the fixture's site, so the address written
  // by the entry helpers is replaced as a whole.
  const auto entry = [&](json e, const std::string& name) {
    e["url"] = files.Url(name);
    return e;
  };
  const json v1 = dirEntry({
      {"mods", dirEntry(mods1)},
      {"config", entry(zipEntry("", "1.0.0.0"), "cfg1.zip")},
      {"overlay", entry(zipEntry("", "1.0.0.0", "//"), "top1.zip")},
      {"t1", entry(fileEntry("", "1.0.0.0", "t1"), "t1")},
      {"t2", entry(zipEntry("", "1.0.0.0", "t2"), "t2.zip")},
      {"r0", entry(fileEntry("", "1.0.0.0", "r0.jar"), "r")},
      {"r1", entry(fileEntry("", "1.0.0.0", "r1.jar"), "r")},
  });
  const json v2 = dirEntry({
      {"mods", dirEntry(mods2)},
      {"config", entry(checked(zipEntry("", "2.0.0.0"), cfg2Zip), "cfg2.zip")},
      {"overlay", entry(zipEntry("", "2.0.0.0", "//"), "top2.zip")},
      {"t1", entry(zipEntry("", "1.0.0.0", "t1"), "t2.zip")},
      {"t2", entry(fileEntry("", "1.0.0.0", "t2"), "t1")},
  });
  Publish("v1", "1", v1);
  Publish("v2", "2", v2);
  // Puts the first version and a world of the player's in place. The gate is opened before the
  // install, because the limit left by the previous round would hold its downloads back for good.
  const auto fresh = [&] {
    std::filesystem::remove_all(dir);
    files.Allow(INT_MAX);
    auto r = Install("v1");
    ASSERT_EQ(r.status, 0) << r.out;
    WriteFile(dir + "/saves/world/level.dat", "my world");
  };
  fresh();
  const RunResult first = Update("v2");
  ASSERT_EQ(first.status, 0) << first.out;
  // An update that nobody interrupts sets the measure for all the rounds below. The world is
  // checked for right after, since a measure without it would accept its loss in each round.
  const std::map<std::string, std::string> want = packContents(dir);
  ASSERT_TRUE(want.contains("saves/world/level.dat"));

  // With one transfer at a time, the k-th kill point lies just after the k-th body went out
  // (its file landing, an archive unpacking) or just before the next one is asked for.
  constexpr int kDownloads = 11;
  // The eleven downloads are m0 to m3, n0 to n2, the two archives for "config" and "overlay", and
  // the two entries that change type. Twelve values of k with two places each, less the two that
  // make no sense, give 22 points. A download added to the second version has to be added to the
  // constant too.
  int points = 0;
  for (int k = 0; k <= kDownloads; ++k) {
    for (const bool beforeNext : {false, true}) {
      // Nothing has gone out yet at 0, and nothing is asked for after the last.
      if ((k == 0 && !beforeNext) || (k == kDownloads && beforeNext)) {
        continue;
      }
      SCOPED_TRACE(::testing::Message()
                   << "after " << k << (beforeNext ? ", before the next" : ""));
      fresh();
      files.Allow(k);
      // One job makes the downloads come one after the other. With several at once, "after the
      // k-th body" would not name one state of the folder.
      Child update = Start({"update", Url("/v2.json")}, {"CORVANE_JOBS=1"});
      if (beforeNext) {
        files.WaitForWaiting();
      } else {
        files.WaitForSent(k);
      }
      // SIGKILL cannot be caught, so the program gets no chance to tidy up, and whatever helps the
      // next run must already be on disk.
      update.Signal(SIGKILL);
      std::string out;
      const int status = update.Finish(out);
      if (k < kDownloads) {
        // At least one body is still held back here, so the run cannot have reached its end. The
        // text in the next check belongs to that later stage.
        EXPECT_EQ(status, 128 + SIGKILL);
        EXPECT_THAT(out, Not(HasSubstr("Saving corvel definition"))) << "the run was not killed";
      } else {
        // Nothing holds the run back after the last body: it may end before the signal lands.
        EXPECT_THAT(status, AnyOf(0, 128 + SIGKILL)) << out;
      }
      ++points;

      // Also lets go a request of the killed run that still waits at the gate.
      files.Allow(INT_MAX);
      auto again = Update("v2");
      EXPECT_EQ(again.status, 0) << again.out;
      EXPECT_EQ(packContents(dir), want);
      EXPECT_FALSE(holdsTemporaries(dir));
      // A temporary may lie beside the install folder as well as in it, so the folder above is
      // searched too.
      EXPECT_FALSE(holdsTemporaries(DirName(dir)));
      // Files that the killed run had already put in place differ from the first version. The
      // second run must know them for its own and not keep them as the player's changes.
      EXPECT_EQ(backups(dir), std::vector<std::string>{});
      EXPECT_EQ(SavedFiles(), v2);
    }
  }
  EXPECT_GE(points, 20);
}

TEST_F(Record, AKilledInstallLeavesAFolderEveryActionHandles) {
  GatedFiles files;
  json children = json::object();
  for (int i = 0; i < 4; ++i) {
    const std::string key = "m" + std::to_string(i);
    files.Put(key, key);
    children[key] = fileEntry("", "1.0.0.0", key + ".jar");
    children[key]["url"] = files.Url(key);
  }
  files.Put("cfg.zip", ZipBytes({{"a.cfg", "a"}, {"sub/b.cfg", "b"}}));
  children["config"] = zipEntry("", "1.0.0.0");
  children["config"]["url"] = files.Url("cfg.zip");
  Publish("v1", "1", dirEntry(children));
  files.Allow(INT_MAX);
  ASSERT_EQ(Install("v1").status, 0);
  const std::map<std::string, std::string> want = packContents(dir);

  for (const std::string followUp : {"install", "update", "uninstall"}) {
    // k is 0, 2 and 4 of five downloads, so a request always remains beyond the limit and the
    // install is certain to be still running when the signal is sent.
    for (int k = 0; k < 5; k += 2) {
      SCOPED_TRACE(followUp + " after " + std::to_string(k));
      std::filesystem::remove_all(dir);
      files.Allow(k);
      Child install = Start({"install", Url("/v1.json")}, {"CORVANE_JOBS=1"});
      files.WaitForWaiting();
      install.Signal(SIGKILL);
      std::string out;
      EXPECT_EQ(install.Finish(out), 128 + SIGKILL);
      files.Allow(INT_MAX);

      // The answer "y" is for the question the uninstall asks. The repeated install and the update
      // must end in the folder that an undisturbed install gives.
      auto r = followUp == "install" ? Install("v1")
                                     : Corvane({"-p", dir, followUp, Url("/v1.json")}, "y\n");
      EXPECT_EQ(r.status, 0) << r.out;
      if (followUp == "uninstall") {
        EXPECT_FALSE(Exists(dir));
        continue;
      }
      EXPECT_EQ(packContents(dir), want);
      EXPECT_FALSE(holdsTemporaries(dir));
      EXPECT_EQ(backups(dir), std::vector<std::string>{});
    }
  }
}

TEST_F(Record, AnInterruptedRunStopsCleanlyAndTheNextOneFinishes) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove_all(dir);
    // Made anew for each signal, because a released server stays released and its count of started
    // responses does not go back.
    HeldFiles held;
    site.Put("/a", "a");
    site.Put("/b1", "b1");
    const json v1 = dirEntry(
        {{"a", fileEntry("/a", "1.0.0.0", "a.jar")}, {"b", fileEntry("/b1", "1.0.0.0", "b.jar")}});
    json v2 = dirEntry({{"a", fileEntry("/a", "1.0.0.0", "a.jar")},
                        {"b", fileEntry("/b1", "2.0.0.0", "b.jar")},
                        {"c", zipEntry("/c.zip", "1.0.0.0")}});
    v2["children"]["b"]["url"] = held.Url("b2");
    v2["children"]["c"]["url"] = held.Url("c.zip");
    Publish("v1", "1", v1);
    Publish("v2", "2", v2);

    // An install held back on its last file.
    json slow = v1;
    // The same pack and version as "v1", only with a "b" that never finishes. The repeated install
    // uses "v1", where "b" comes from the site and can arrive.
    slow["children"]["b"]["url"] = held.Url("b1");
    Publish("slow", "1", slow);
    Child install = Start({"install", Url("/slow.json")});
    ASSERT_TRUE(held.WaitForStarted(1));
    // The other file has landed first.
    for (int i = 0; i < 60000 && !Exists(dir + "/a.jar"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    install.Signal(signal);
    std::string out;
    EXPECT_EQ(install.Finish(out), 128 + signal) << out;
    EXPECT_THAT(out, HasSubstr("\x1b[31m[Error] Interrupted: 1 file was not installed; run the "
                               "same command again to finish\x1b[0m\n"));
    EXPECT_FALSE(holdsTemporaries(dir));
    EXPECT_FALSE(Exists(dir + "/b.jar"));
    EXPECT_EQ(ReadFile(dir + "/a.jar"), "a");
    // The repeated install finishes the job.
    ASSERT_EQ(Install("v1").status, 0);
    EXPECT_EQ(ReadFile(dir + "/b.jar"), "b1");

    // An update held back on its replaced file; the new archive waits for it to land.
    Child update = Start({"update", Url("/v2.json")});
    // The count still holds the install's response, so 2 means the first one of this update, which
    // is "b".
    ASSERT_TRUE(held.WaitForStarted(2));
    update.Signal(signal);
    out.clear();
    EXPECT_EQ(update.Finish(out), 128 + signal) << out;
    EXPECT_THAT(out, HasSubstr("Interrupted: 2 files were not installed"));
    EXPECT_FALSE(holdsTemporaries(dir));
    // The replacement was cut off halfway. The old file is still whole, so the new bytes have not
    // been written into it directly.
    EXPECT_EQ(ReadFile(dir + "/b.jar"), "b1");
    EXPECT_EQ(SavedFiles()["children"]["b"]["version"], "1.0.0.0");

    // Set before the release: without it the answer would be the text "held c.zip", which is no
    // archive. "b2" is left without a body on purpose and arrives as "held b2".
    held.Put("c.zip", ZipBytes({{"c.txt", "c"}}));
    held.Release();
    auto again = Update("v2");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(ReadFile(dir + "/b.jar"), "held b2");
    EXPECT_EQ(ReadFile(dir + "/c/c.txt"), "c");
    EXPECT_EQ(SavedFiles(), v2);
    EXPECT_FALSE(holdsTemporaries(dir));
  }
}

TEST_F(Record, AnInterruptedRunDoesNotWaitForARetry) {
  // A server that is busy for a while: each request gets 503 and the wait it asks for.
  std::mutex mu;
  std::condition_variable arrived;
  int requests = 0;
  testing_support::LoopbackServer busy;  // after what its handler uses, so it stops first
  busy.server().Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> hold(mu);
      ++requests;
    }
    arrived.notify_all();
    res.status = 503;
    res.set_header("Retry-After", "30");
  });
  busy.Start();
  site.Put("/b1", "b1");
  const json v1 = dirEntry({{"b", fileEntry("/b1", "1.0.0.0", "b.jar")}});
  json v2 = dirEntry({{"b", fileEntry("", "2.0.0.0", "b.jar")}});
  v2["children"]["b"]["url"] = busy.Url("/busy");
  Publish("v1", "1", v1);
  Publish("v2", "2", v2);
  ASSERT_EQ(Install("v1").status, 0);

  // One retry is allowed, so a run left alone would ask a second time after the wait. Start() sets
  // no retry delay of its own here.
  Child update = Start({"update", Url("/v2.json")}, {"CORVANE_RETRIES=1"});
  {
    std::unique_lock<std::mutex> hold(mu);
    // The predicate is tested before the first wait, so a request that came in before the test got
    // here is not missed.
    ASSERT_TRUE(arrived.wait_for(hold, std::chrono::minutes(1), [&] { return requests > 0; }));
  }
  update.Signal(SIGINT);
  std::string out;
  EXPECT_EQ(update.Finish(out), 128 + SIGINT) << out;
  EXPECT_THAT(out, HasSubstr("Interrupted: 1 file was not installed"));
  // A download that the signal broke off counts as not installed and must not be reported as
  // failed.
  EXPECT_THAT(out, Not(HasSubstr("Failed to download")));
  // The retry never went out: the run ended during the wait for it.
  {
    std::lock_guard<std::mutex> hold(mu);
    EXPECT_EQ(requests, 1);
  }
  EXPECT_EQ(ReadFile(dir + "/b.jar"), "b1");
  EXPECT_EQ(SavedFiles(), v1);
  EXPECT_FALSE(holdsTemporaries(dir));
}

TEST_F(Record, ALockThatCannotBeTakenIsOneFatalLineBeforeAnyDownload) {
  site.Put("/a", "a");
  Publish("v1", "1", dirEntry({{"a", fileEntry("/a", "1.0.0.0", "a.jar")}}));
  // The install folder is a file: neither the folder nor its lock can be made.
  WriteFile(dir, "not a folder");
  auto r = Install("v1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[Fatal] Failed to make the install folder: "));
  // The fatal line has to be the end of the run: an error line would mean that it went on past the
  // missing folder.
  EXPECT_THAT(r.out, Not(HasSubstr("[Error]")));
  EXPECT_EQ(ReadFile(dir), "not a folder");

  // The record folder a file: the folder is there, its lock cannot be.
  std::filesystem::remove(dir);
  WriteFile(dir + "/.corvane", "");
  r = Install("v1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[Fatal] Failed to lock " + dir + ": "));
  EXPECT_THAT(r.out, Not(HasSubstr("[Error]")));
  EXPECT_FALSE(Exists(dir + "/a.jar"));
}

TEST_F(Record, LinksPlantedInTheRecordFolderAreNeverFollowed) {
  site.Put("/a", "a");
  Publish("v1", "1", dirEntry({{"a", fileEntry("/a", "1.0.0.0", "a.jar")}}));
  Publish("v2", "2", dirEntry({{"a", fileEntry("/a", "2.0.0.0", "a.jar")}}));
  const std::string outside = tmp / "outside";

  // Each case replaces one path in the record folder by a link to a place outside it. A lost lock
  // must stop the run before it changes anything, while a journal that cannot be started costs an
  // error line and status 1.
  const struct {
    const char* what;
    std::string link, to;
    bool fatal;  // the lock or its folder: nothing runs; else the journal: one error line
  } cases[] = {
      {"journal to a file", dir + "/.corvane/journal", outside + "/victim", false},
      {"lock to a missing file", dir + "/.corvane/lock", outside + "/made", true},
      {"the record folder", dir + "/.corvane", outside, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(outside);
    WriteFile(outside + "/victim", "theirs");
    ASSERT_EQ(Install("v1").status, 0);
    // remove_all reports no failure for a path that is missing, which the journal may be after a
    // finished install. In the last case it clears the whole record folder to make room for the
    // link.
    std::filesystem::remove_all(c.link);
    ASSERT_EQ(::symlink(c.to.c_str(), c.link.c_str()), 0);
    auto r = Update("v2");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.fatal ? "[Fatal] Failed to lock " + dir
                                         : "[Error] Failed to start the install record's journal"));
    EXPECT_EQ(ReadFile(outside + "/victim"), "theirs");
    // With nothing but "victim" outside, no link was used to create a file either. In the second
    // case a lock opened through its link would have left "made" there.
    EXPECT_EQ(ListTree(outside), std::vector<std::string>{"victim"});
  }
}

TEST_F(Record, AJournalWriteThatFailsIsOneErrorLineAndStatusOne) {
  json v1 = json::object();
  json v2 = json::object();
  for (int i = 0; i < 30; ++i) {
    const std::string name = "m" + std::to_string(i);
    site.Put("/" + name, "1");
    site.Put("/" + name + "-2", "2");
    v1[name] = fileEntry("/" + name, "1.0.0.0", name + ".jar");
    // Each new address is two characters longer than the old, about sixty for all thirty entries.
    // The saved copy of the second version thus still fits under the limit set below, which is the
    // first one's size plus 1024 bytes.
    v2[name] = fileEntry("/" + name + "-2", "2.0.0.0", name + ".jar");
  }
  Publish("v1", "1", dirEntry(v1));
  Publish("v2", "2", dirEntry(v2));
  ASSERT_EQ(Install("v1").status, 0);
  // Room for the saved copy and the record, not for the journal of thirty entries.
  const rlim_t limit = std::filesystem::file_size(dir + "/corvane.json") + 1024;
  Child update = Start({"update", Url("/v2.json")}, {"CORVANE_RETRY_DELAY=0"}, limit);
  std::string out;
  EXPECT_EQ(update.Finish(out), 1) << out;
  const std::string line = "[Error] Failed to write the install record's journal: ";
  ASSERT_THAT(out, HasSubstr(line));
  // The first and the last place found are the same, so the line is printed once although thirty
  // entries have something to write to the journal.
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  // The update goes on without its journal: the new file is in place, and only the status and the
  // one line tell of the trouble.
  EXPECT_EQ(ReadFile(dir + "/m29.jar"), "2");
}

// With a damaged record the program cannot know which bytes it wrote itself. It takes the careful
// way, copies what it is about to write over, warns, and still finishes with status 0.
TEST_F(Record, AnUnreadableRecordKeepsEveryFileTheUpdateTouches) {
  site.Put("/o1", "fov:70\n");
  site.Put("/o2", "fov:90\n");
  Publish("v1", "1", dirEntry({{"o", fileEntry("/o1", "1.0.0.0", "options.txt")}}));
  Publish("v2", "2", dirEntry({{"o", fileEntry("/o2", "2.0.0.0", "options.txt")}}));
  ASSERT_EQ(Install("v1").status, 0);
  // The player's tuning happens to keep the size; the damaged record cannot tell it apart.
  WriteFile(dir + "/options.txt", "fov:99\n");
  WriteFile(dir + "/.corvane/record", "damaged");
  auto r = Update("v2");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[Warning] Failed to read the install record: "));
  EXPECT_THAT(r.out, HasSubstr("every file this run writes over or removes is kept"));
  EXPECT_EQ(backups(dir), std::vector<std::string>{"files/options.txt"});
  EXPECT_EQ(ReadFile(dir + "/options.txt"), "fov:90\n");
}

TEST_F(Record, RowsThatLeadOutOfTheFolderAreDropped) {
  site.Put("/c1.zip", ZipBytes({{"a.cfg", "a=1\n"}}));
  site.Put("/c2.zip", ZipBytes({{"a.cfg", "a=2\n"}}));
  Publish("v1", "1", dirEntry({{"config", zipEntry("/c1.zip", "1.0.0.0")}}));
  Publish("v2", "2", dirEntry({{"config", zipEntry("/c2.zip", "2.0.0.0")}}));
  ASSERT_EQ(Install("v1").status, 0);
  WriteFile(tmp / "outside/victim.txt", "theirs");
  // Named like one of the program's own temporaries. A clean-up that went to the folder named in
  // the planted row would take it for a leftover and delete it.
  WriteFile(tmp / "outside/.keep.corvane-abcdef", "theirs too");
  const std::string row = "0000000000000000000000000000000a 6 1 /config ../outside/victim.txt\n";
  // Added behind the valid rows, so the record as a whole can still be read. Only this row is to
  // be dropped, and the update of "config" goes on as usual.
  WriteFile(dir + "/.corvane/record", ReadFile(dir + "/.corvane/record") + "f " + row);
  auto r = Update("v2");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[Warning] Ignoring a row of the install record that leads out "
                               "of its folder: ../outside/victim.txt"));
  EXPECT_EQ(ReadFile(tmp / "outside/victim.txt"), "theirs");
  EXPECT_EQ(ReadFile(tmp / "outside/.keep.corvane-abcdef"), "theirs too");
  EXPECT_EQ(ReadFile(dir + "/config/a.cfg"), "a=2\n");
  EXPECT_THAT(ReadFile(dir + "/.corvane/record"), Not(HasSubstr("outside")));
}

TEST_F(Record, AFolderThatHeldFilesBeforeThePackKeepsThemOnUninstall) {
  site.Put("/a", "a");
  site.Put("/c.zip", ZipBytes({{"x.cfg", "x"}, {"deep/y.cfg", "y"}}));
  json mods = dirEntry({{"b", fileEntry("/a", "1.0.0.0", "b.jar")}}, "mods");
  Publish("v1", "1", dirEntry({{"a", fileEntry("/a", "1.0.0.0", "a.jar")}, {"mods", mods}}));
  Publish("v2", "2",
          dirEntry({{"a", fileEntry("/a", "2.0.0.0", "a.jar")},
                    {"mods", mods},
                    {"config", zipEntry("/c.zip", "1.0.0.0", "config")}}));
  // A server's folder: its world and settings were there first; the player adds a mod later.
  WriteFile(dir + "/world/level.dat", "the world");
  WriteFile(dir + "/ops.json", "[]");
  ASSERT_EQ(Install("v1").status, 0);
  WriteFile(dir + "/mods/mine.jar", "mine");
  // The update runs between the first install and the uninstall, so the note that the folder
  // already held files must outlast a rewrite of the record.
  ASSERT_EQ(Update("v2").status, 0);

  auto r = Corvane({"-s", "server", "-p", dir, "uninstall"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("This also removes")));
  // The four files are a.jar, mods/b.jar, config/x.cfg and config/deep/y.cfg. The last two came
  // only with the update, so the count shows that the record was brought up to date.
  EXPECT_THAT(r.out, HasSubstr("[Info] Removing the pack's 4 files from " + dir + "...\x1b[0m\n"));
  EXPECT_THAT(r.out, HasSubstr("[Info] Kept " + dir
                               + " and what it holds besides the pack (3 entries): the folder "
                                 "held files before the pack was installed\x1b[0m\n"));
  // "config/" is gone because nothing was left in it, while "mods/" stays for the one file the
  // player added.
  EXPECT_EQ(ListTree(dir), (std::vector<std::string>{"mods/", "mods/mine.jar", "ops.json", "world/",
                                                     "world/level.dat"}));
  EXPECT_FALSE(holdsTemporaries(tmp.path()));

  // A folder the install made itself goes whole, and so does one whose record has no note.
  std::filesystem::remove_all(dir);
  // The first round starts with no folder at all. The second puts a file there first, so the
  // install writes its note, and then cuts the note out of the record: the folder must then go
  // whole, with "ops.json" in it.
  for (const bool noted : {false, true}) {
    SCOPED_TRACE(noted);
    if (noted) {
      WriteFile(dir + "/ops.json", "[]");
    }
    ASSERT_EQ(Install("v1").status, 0);
    std::string record = ReadFile(dir + "/.corvane/record");
    const size_t note = record.find("folder existed\n");
    ASSERT_EQ(note != std::string::npos, noted);
    if (noted) {
      WriteFile(dir + "/.corvane/record",
                record.erase(note, std::string("folder existed\n").size()));
    }
    r = Corvane({"-s", "server", "-p", dir, "uninstall"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Exists(dir));
  }

  // A record that cannot be read tells nothing apart: only Corvane's own files go.
  ASSERT_EQ(Install("v1").status, 0);
  // Without a readable record the files of the pack count as possibly the player's. So a.jar and
  // mods/b.jar, which the install itself wrote, are left behind.
  WriteFile(dir + "/.corvane/record", "damaged");
  r = Corvane({"-s", "server", "-p", dir, "uninstall"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[Warning] Failed to read the install record: "));
  EXPECT_THAT(r.out,
              HasSubstr("(2 entries): the install record cannot tell the pack's files apart"));
  EXPECT_EQ(ListTree(dir), (std::vector<std::string>{"a.jar", "mods/", "mods/b.jar"}));
}

TEST_F(Record, UninstallNamesWhatGoesWithTheFolderThatIsNotThePack) {
  site.Put("/o1", "fov:70\n");
  site.Put("/o2", "fov:90\n");
  Publish("v1", "1", dirEntry({{"o", fileEntry("/o1", "1.0.0.0", "options.txt")}}));
  Publish("v2", "2", dirEntry({{"o", fileEntry("/o2", "2.0.0.0", "options.txt")}}));
  ASSERT_EQ(Install("v1").status, 0);
  WriteFile(dir + "/options.txt", "fov:110\n");
  // The player's options.txt is copied away by this update, which is the one backup in the line
  // expected below.
  ASSERT_EQ(Update("v2").status, 0);
  WriteFile(dir + "/saves/New World/level.dat", "");
  WriteFile(dir + "/saves/Creative/level.dat", "");
  WriteFile(dir + "/saves/Creative/region/r.0.0.mca", "");
  WriteFile(dir + "/saves/Bad\x1b[2J/level.dat", "");
  WriteFile(dir + "/screenshots/a.png", "");
  const std::vector<std::string> before = ListTree(dir);
  // A world is a folder below "saves" with a level.dat, so there are three. The region file
  // belongs to the world "Creative" and is not counted apart, which leaves the screenshot as the
  // one other file. The escape character in a world's name must come out as the visible text \x1b,
  // or the name could steer the terminal.
  const std::string line =
      "\x1b[33m[Warning] This also removes files that are not part of the pack: 3 worlds "
      "(saves/Bad\\x1b[2J, saves/Creative, saves/New World), 1 other file, 1 backup\x1b[0m\n"
      "Are you sure you wish to uninstall Kept v2 [y/N] ";

  auto r = Corvane({"-s", "server", "-p", dir, "uninstall"}, "n\n");
  EXPECT_THAT(r.out, HasSubstr(line));
  EXPECT_THAT(r.out, HasSubstr("Uninstall cancelled"));
  EXPECT_EQ(ListTree(dir), before);

  // Without a record the saved copy's tree tells the pack's files.
  std::filesystem::remove(dir + "/.corvane/record");
  r = Corvane({"-s", "server", "-p", dir, "uninstall"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr(line));
  EXPECT_FALSE(Exists(dir));
}

TEST_F(Record, AKilledRunsTemporaryBesideTheLauncherFileGoesWithTheNextRun) {
  site.Put("/a", "a");
  Publish("v1", "1", dirEntry({{"a", fileEntry("/a", "1.0.0.0", "a.jar")}}));
  WriteFile(mc + "/launcher_profiles.json", R"({"profiles": {}})");
  const std::string left = mc + "/.launcher_profiles.json.corvane-abc123";
  // Has the form of a temporary but belongs to another file in the launcher's folder. That folder
  // is shared with other programs, so only leftovers of launcher_profiles.json may go.
  const std::string other = mc + "/.options.txt.corvane-abc123";
  for (const std::string action : {"install", "update"}) {
    SCOPED_TRACE(action);
    WriteFile(left, "{\"prof");
    WriteFile(other, "another program's");
    // Run for the client side, because that is the side whose runs edit the launcher file.
    auto r = Corvane({"-s", "client", "-p", dir, action, Url("/v1.json")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Exists(left));
    EXPECT_EQ(ReadFile(other), "another program's");
    EXPECT_TRUE(json::parse(ReadFile(mc + "/launcher_profiles.json"))["profiles"].contains("Kept"));
  }
}

// A kill while the record or the last run's state is written leaves the temporary of that
// file in the record folder.
TEST_F(Record, AKilledRunsTemporaryInTheRecordFolderGoesWithTheNextRun) {
  site.Put("/a", "a");
  Publish("v1", "1", dirEntry({{"a", fileEntry("/a", "1.0.0.0", "a.jar")}}));
  ASSERT_EQ(Install("v1").status, 0);
  for (const std::string action : {"install", "update"}) {
    SCOPED_TRACE(action);
    WriteFile(dir + "/.corvane/.record.corvane-abc123", "corvane-record 1\n");
    WriteFile(dir + "/.corvane/.last-run.corvane-abc123", "corvane last-run 1\n");
    auto r = Corvane({"-s", "server", "-p", dir, action, Url("/v1.json")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(holdsTemporaries(dir));
    // The state file itself is written again in full, so clearing its leftover did not get in the
    // way of the new one.
    EXPECT_THAT(ReadFile(dir + "/.corvane/last-run"), HasSubstr("finished yes"));
  }
}

#ifdef CORVANE_STOP_SHIM
// The sanitizers' own setting with the one that lets the stop library load before them.
std::string asanOptions() {
  std::string options = "ASAN_OPTIONS=verify_asan_link_order=0";
  // Child drops an inherited ASAN_OPTIONS in favour of the entry made here, so the value given
  // from outside has to be carried over. The sanitizer separates its options with colons.
  if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr) {
    options += std::string(":") + given;
  }
  return options;
}

TEST_F(Record, AnInstallDuringAnUninstallIsRefusedOrGetsAFolderOfItsOwn) {
  site.Put("/a", "a");
  json mods = json::object();
  for (int i = 0; i < 20; ++i) {
    mods["m" + std::to_string(i)] = fileEntry("/a", "1.0.0.0", "m" + std::to_string(i) + ".jar");
  }
  Publish("v1", "1", dirEntry({{"mods", dirEntry(mods, "mods")}}));
  ASSERT_EQ(Install("v1").status, 0);
  WriteFile(dir + "/saves/world/level.dat", "the player's world");

  // The uninstall stops itself right after it deletes the lock file, in the middle of removing
  // the folder.
  Child uninstall = Start(
      {"uninstall"}, {"LD_PRELOAD=" CORVANE_STOP_SHIM, "CORVANE_TEST_STOP_AT=lock", asanOptions()},
      0, Answers::FromTest);

  // At its question the uninstall holds the lock: a second run is refused.
  ASSERT_TRUE(uninstall.ReadUntil("Are you sure you wish to uninstall Kept v1 [y/N] "));
  auto refused = Install("v1");
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_THAT(refused.out,
              HasSubstr("Install folder " + dir + " is in use by another corvane run"));
  EXPECT_EQ(ListTree(dir + "/mods").size(), 20u);

  // In the middle of the removal, with its lock file gone: the folder being removed is no
  // longer where an install looks, so the install makes a folder of its own.
  uninstall.Answer("y\n");
  ASSERT_TRUE(uninstall.WaitStopped());
  // A whole install runs while the uninstall stands still in the middle of its removal, so the
  // overlap does not depend on timing.
  auto install = Install("v1");
  uninstall.Signal(SIGCONT);
  std::string out;
  EXPECT_EQ(uninstall.Finish(out), 0) << out;
  EXPECT_THAT(out, Not(HasSubstr("[Error]")));
  EXPECT_EQ(install.status, 0) << install.out;
  // Checked after the uninstall has gone on and ended: it must have removed only the folder it had
  // set aside, and not the new one under the old name.
  EXPECT_EQ(ListTree(dir + "/mods").size(), 20u);
  EXPECT_TRUE(Exists(dir + "/corvane.json"));
  // The world belonged to the folder that was uninstalled. If it were here, the install would have
  // landed in that folder.
  EXPECT_FALSE(Exists(dir + "/saves"));
  EXPECT_FALSE(holdsTemporaries(tmp.path()));
}

TEST_F(Record, TheLauncherFileIsEditedUnderItsFoldersLock) {
  site.Put("/a", "a");
  Publish("v1", "1", dirEntry({{"a", fileEntry("/a", "1.0.0.0", "a.jar")}}));
  WriteFile(mc + "/launcher_profiles.json", R"({"profiles": {}})");
  const auto othersMayLock = [&] {
    // Opened anew for each try, since flock belongs to the open file and not to the process.
    // LOCK_NB makes a lock held elsewhere come back as a failure at once, and the close gives up a
    // lock that was won.
    const int fd = ::open(mc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
  };
  // Stopped just after the edited file is renamed into place: the lock is still held.
  Child install({"-m", mc, "-p", dir, "install", Url("/v1.json")},
                {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "LD_PRELOAD=" CORVANE_STOP_SHIM,
                 "CORVANE_TEST_STOP_AT=launcher_profiles.json", asanOptions()});
  ASSERT_TRUE(install.WaitStopped());
  // The new content is already visible under its name, yet the lock must still be held. The check
  // after the end shows that it is then free.
  EXPECT_FALSE(othersMayLock());
  install.Signal(SIGCONT);
  std::string out;
  EXPECT_EQ(install.Finish(out), 0) << out;
  EXPECT_TRUE(othersMayLock());
}
#endif

}  // namespace
}  // namespace corvane
