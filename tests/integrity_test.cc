// Downloads you can trust, against a loopback server: the entries' checksums and sizes checked
// while bodies stream, retries of passing failures with their waits and warning lines, and cut
// bodies resumed with a range request. Every request the server sees and every body byte it
// sends is counted.

#include "app/corvane.h"
#include "app/digest.h"
#include "app/files.h"
#include "app/http.h"
#include "app/log.h"
#include "app/transfers.h"
#include "tests/support/console_lines.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_server.h"
#include "tests/support/signal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/walks.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using testing_support::ConsoleLines;
using testing_support::InstallTree;
using testing_support::ListTree;
using testing_support::LoopbackServer;
using testing_support::ReadFile;
using testing_support::Signal;
using testing_support::TempDir;
using testing_support::UpdateTree;
using testing_support::ZipBytes;

constexpr auto kDeadlock = std::chrono::seconds(20);

const std::string kAbc = "abc";
const std::string kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kAbcSha512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// Waits short enough to print as "0.0 s"; the retries are told as the program tells them.
HttpSettings retrying(int retries) {
  return HttpSettings{.retry = {.retries = retries, .delaySeconds = 0.01},
                      .onRetry = [](const std::string& line) { Warnf("{}", line); }};
}

// What the server saw of one request.
struct Seen {
  std::string path;
  std::string range;
  std::string ifRange;
  std::chrono::steady_clock::time_point at;
};

// A loopback server whose answer to the n-th request (from 0) for a path a test chooses.
class Origin {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&, int n)>;

  Origin() {
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      int n = 0;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{req.path, req.get_header_value("Range"),
                             req.get_header_value("If-Range"), std::chrono::steady_clock::now()});
        n = counts_[req.path]++;
        auto it = answers_.find(req.path);
        if (it != answers_.end()) {
          answer = it->second;
        }
      }
      if (answer) {
        answer(req, res, n);
      } else {
        res.status = 404;
      }
    });
    server_.Start();
  }

  void On(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }

  // `body` for every request.
  void Serve(const std::string& path, std::string body) {
    On(path, [body](const httplib::Request&, httplib::Response& res, int) {
      res.set_content(body, "application/octet-stream");
    });
  }

  // `status` for the first `times` requests, then `body`.
  void FailFirst(const std::string& path, int times, int status, std::string body) {
    On(path, [=](const httplib::Request&, httplib::Response& res, int n) {
      if (n < times) {
        res.status = status;
        res.set_content("busy", "text/plain");
      } else {
        res.set_content(body, "application/octet-stream");
      }
    });
  }

  std::string Url(const std::string& path) const { return server_.Url(path); }

  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }

  std::vector<Seen> Seen_() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Body bytes the answers handed to the server's sink.
  std::atomic<uint64_t> sent{0};

  // Sends `body[from, to)` through `sink` in chunks, counting them; false when the client
  // went away.
  bool Send(httplib::DataSink& sink, const std::string& body, size_t from, size_t to) {
    constexpr size_t kChunk = 16 * 1024;
    for (size_t at = from; at < to; at += kChunk) {
      const size_t n = std::min(kChunk, to - at);
      if (!sink.write(body.data() + at, n)) {
        return false;
      }
      sent += n;
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> counts_;
  std::vector<Seen> seen_;
  LoopbackServer server_;  // last: it stops before what its handler reads goes away
};

class Integrity : public ::testing::Test {
 protected:
  void SetUp() override { SetConsoleStreams(&out_, &in_); }

  void TearDown() override { SetConsoleStreams(nullptr, nullptr); }

  std::vector<std::string> Lines() {
    std::vector<std::string> lines = ConsoleLines(out_.str());
    out_.str("");
    return lines;
  }

  std::string Retrying(const std::string& path, int attempt, int of, const std::string& why) {
    return "Retrying " + origin_.Url(path) + " in 0.0 s (attempt " + std::to_string(attempt)
           + " of " + std::to_string(of) + "): " + why;
  }

  FileEntry File(const std::string& path, Expect expect = {}, std::string version = "1") {
    FileEntry e = testing_support::File(origin_.Url(path), std::move(version), "k.jar");
    e.Checks = std::move(expect);
    return e;
  }

  FileEntry Zip(const std::string& path, Expect expect = {}, std::string version = "1") {
    FileEntry e = testing_support::Zip(origin_.Url(path), std::move(version), "z");
    e.Checks = std::move(expect);
    return e;
  }

  static FileEntry Dir(FileEntry child) { return testing_support::Dir({{"k", std::move(child)}}); }

  void Install(const FileEntry& root, const HttpSettings& http, int jobs = 4) {
    InstallTree(root, pack_,
                TransferSettings{.jobs = jobs, .unpackArriving = unpackArriving_, .http = http});
  }

  bool unpackArriving_ = true;  // whatever the machine's cores

  std::ostringstream out_;
  std::istringstream in_;
  TempDir dir_;
  std::string pack_ = dir_ / "pack";
  Origin origin_;
};

TEST_F(Integrity, ChecksumsAndSizeOfEntries) {
  const std::string wrongSha1(40, '0');

  const struct {
    const char* name;
    Expect expect;
    std::string failure;  // empty: the file lands
  } cases[] = {
      {"sha1", {.sha1 = kAbcSha1}, ""},
      {"upper-case sha256",
       {.sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
       ""},
      {"sha512", {.sha512 = kAbcSha512}, ""},
      {"size", {.size = 3}, ""},
      {"all of them",
       {.sha1 = kAbcSha1, .sha256 = kAbcSha256, .sha512 = kAbcSha512, .size = 3},
       ""},
      {"wrong sha1",
       {.sha1 = wrongSha1},
       "sha1 mismatch: expected " + wrongSha1 + ", got " + kAbcSha1},
      {"wrong sha256 as given",
       {.sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AE"},
       "sha256 mismatch: expected "
       "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AE, got "
           + kAbcSha256},
      {"all of them, sha512 wrong",
       {.sha1 = kAbcSha1, .sha256 = kAbcSha256, .sha512 = std::string(128, 'e'), .size = 3},
       "sha512 mismatch: expected " + std::string(128, 'e') + ", got " + kAbcSha512},
      {"shorter than the size", {.size = 4}, "size mismatch: expected 4 bytes, got 3"},
      {"longer than the size",
       {.sha1 = kAbcSha1, .size = 2},
       "size mismatch: expected 2 bytes, the body runs past them"},
  };

  origin_.Serve("/f", kAbc);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(pack_);
    Install(Dir(File("/f", c.expect)), retrying(0));

    if (c.failure.empty()) {
      EXPECT_THAT(Lines(), ElementsAre("Creating directory ", "Downloading k v1"));
      EXPECT_EQ(ReadFile(pack_ + "/k.jar"), kAbc);
    } else {
      EXPECT_THAT(Lines(), ElementsAre("Creating directory ", "Downloading k v1",
                                       "Failed to download k: " + c.failure));
      // No file, and no temporary one.
      EXPECT_THAT(ListTree(pack_), IsEmpty());
    }
  }
}

TEST_F(Integrity, MismatchedArchiveIsNotUnpacked) {
  origin_.Serve("/z.zip", ZipBytes({{"a.cfg", "a"}}));
  Install(Dir(Zip("/z.zip", {.size = 5})), retrying(0));

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], StartsWith("Failed to download k: size mismatch: expected 5 bytes, "));
  EXPECT_THAT(ListTree(pack_), ElementsAre("z/"));
}

TEST_F(Integrity, MismatchIsTriedOnceMore) {
  origin_.Serve("/f", "stale");
  Install(Dir(File("/f", {.sha256 = kAbcSha256})), retrying(3));

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[2], StartsWith("Retrying " + origin_.Url("/f")
                                   + " in 0.0 s (attempt 2 of 4): sha256 mismatch: expected "));
  EXPECT_THAT(lines[3], StartsWith("Failed to download k: sha256 mismatch: expected " + kAbcSha256
                                   + ", got "));
  EXPECT_EQ(origin_.Requests("/f"), 2);

  // A stale copy the second attempt gets past.
  origin_.On("/g", [](const httplib::Request&, httplib::Response& res, int n) {
    res.set_content(n == 0 ? "stale" : "abc", "application/octet-stream");
  });
  std::filesystem::remove_all(pack_);
  Install(Dir(File("/g", {.sha256 = kAbcSha256})), retrying(3));
  EXPECT_EQ(ReadFile(pack_ + "/k.jar"), kAbc);
  EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(Integrity, UpdateThatMismatchesKeepsTheInstalledCopy) {
  origin_.Serve("/v1.jar", "abc");
  origin_.Serve("/v2.jar", "tampered");
  origin_.Serve("/v1.zip", ZipBytes({{"a.cfg", "one"}}));
  origin_.Serve("/v2.zip", ZipBytes({{"a.cfg", "two"}}));
  FileEntry installed{.Type = "directory",
                      .Children = {{"f", File("/v1.jar", {.sha1 = kAbcSha1}, "1.0.0.0")},
                                   {"z", Zip("/v1.zip", {}, "1.0.0.0")}}};
  Install(installed, retrying(0));
  ASSERT_EQ(ReadFile(pack_ + "/k.jar"), "abc");
  ASSERT_EQ(ReadFile(pack_ + "/z/a.cfg"), "one");
  (void)Lines();

  FileEntry published{.Type = "directory",
                      .Children = {{"f", File("/v2.jar", {.sha1 = kAbcSha1}, "2.0.0.0")},
                                   {"z", Zip("/v2.zip", {.sha256 = kAbcSha256}, "2.0.0.0")}}};
  UpdateTree(installed, published, pack_, TransferSettings{.http = retrying(0)});

  EXPECT_EQ(ReadFile(pack_ + "/k.jar"), "abc");
  EXPECT_EQ(ReadFile(pack_ + "/z/a.cfg"), "one");
  EXPECT_THAT(ListTree(pack_), ElementsAre("k.jar", "z/", "z/a.cfg"));
  std::vector<std::string> lines = Lines();
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
  EXPECT_THAT(lines[0], StartsWith("Failed to download f: sha1 mismatch: expected " + kAbcSha1));
  EXPECT_THAT(lines[1],
              StartsWith("Failed to download z: sha256 mismatch: expected " + kAbcSha256));
}

// A zip of 64 members of 2 KiB that do not compress, each starting with `tag`: its body is
// large enough to get a file and to stage members on several threads.
std::string manyMembers(const std::string& tag) {
  std::vector<std::pair<std::string, std::string>> members = {{"c/", ""}};
  uint32_t x = 2463534242u;
  for (int i = 0; i < 64; ++i) {
    std::string data = tag;
    while (data.size() < 2048) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      data.push_back(static_cast<char>(x));
    }
    members.emplace_back(fmt::format("c/m{:02}.cfg", i), data);
  }
  return ZipBytes(members);
}

std::string sha256Of(const std::string& bytes) {
  Hasher hasher(DigestKind::Sha256);
  std::string hex;
  EXPECT_FALSE(hasher.Update(bytes));
  EXPECT_FALSE(hasher.Finish(hex));
  return hex;
}

// Every path under `root` with the bytes of each file.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const std::string& path : ListTree(root)) {
    out[path] = path.ends_with("/") ? "" : ReadFile(root + "/" + path);
  }
  return out;
}

// The archive's members stage while its digest finishes: a wrong digest, tried once more,
// leaves the installed copy as it was, under an install over it and an update alike, with no
// staged copy anywhere; the right digest unpacks the tree the archive gives without one.
TEST_F(Integrity, ArchiveStagedBeforeItsDigestLandsOnlyOnAMatch) {
  const std::string v1 = manyMembers("one"), v2 = manyMembers("two");
  ASSERT_GT(v2.size(), 64u << 10);
  origin_.Serve("/v1.zip", v1);
  origin_.Serve("/v2.zip", v2);
  const FileEntry installed = Dir(Zip("/v1.zip", {.sha256 = sha256Of(v1)}, "1.0.0.0"));
  Install(installed, retrying(0));
  const std::map<std::string, std::string> before = snapshot(pack_);
  ASSERT_EQ(before.size(), 66u);
  (void)Lines();

  const std::string mismatch =
      "Failed to download k: sha256 mismatch: expected " + sha256Of(v1) + ", got " + sha256Of(v2);
  const FileEntry wrong = Dir(Zip("/v2.zip", {.sha256 = sha256Of(v1)}, "2.0.0.0"));
  Install(wrong, retrying(1));
  EXPECT_EQ(snapshot(pack_), before);
  EXPECT_EQ(origin_.Requests("/v2.zip"), 2);
  EXPECT_THAT(Lines(), testing::Contains(mismatch));

  UpdateTree(installed, wrong, pack_, TransferSettings{.http = retrying(0)});
  EXPECT_EQ(snapshot(pack_), before);
  EXPECT_THAT(Lines(), testing::Contains(mismatch));

  const std::string plain = dir_ / "plain";
  std::filesystem::remove_all(pack_);
  Install(Dir(Zip("/v2.zip", {.sha256 = sha256Of(v2)}, "2.0.0.0")), retrying(0));
  InstallTree(Dir(Zip("/v2.zip", {}, "2.0.0.0")), plain, TransferSettings{.http = retrying(0)});
  EXPECT_EQ(snapshot(pack_), snapshot(plain));
  EXPECT_EQ(snapshot(pack_).at("z/c/m00.cfg").substr(0, 3), "two");
  (void)Lines();

  // A stale copy staged first, then the right one on the second attempt, over the first.
  origin_.On("/stale.zip", [&](const httplib::Request&, httplib::Response& res, int n) {
    res.set_content(n == 0 ? v1 : v2, "application/octet-stream");
  });
  Install(installed, retrying(0));
  Install(Dir(Zip("/stale.zip", {.sha256 = sha256Of(v2)}, "2.0.0.0")), retrying(1));
  EXPECT_EQ(snapshot(pack_), snapshot(plain));
  EXPECT_EQ(origin_.Requests("/stale.zip"), 2);
  EXPECT_THAT(Lines(), testing::Not(testing::Contains(StartsWith("Failed"))));
}

// An archive over the size fetched in ranges: `count` stored members of 64 KiB, "c/m000.bin"
// on, each starting with `tag`.
// Every path under `root` with the sha256 of each file: trees too large to print.
std::map<std::string, std::string> fingerprints(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const std::string& path : ListTree(root)) {
    out[path] = path.ends_with("/") ? "" : sha256Of(ReadFile(root + "/" + path));
  }
  return out;
}

std::string largeArchive(const TempDir& dir, const std::string& tag, int count = 272) {
  std::vector<testing_support::ZipMember> members;
  uint32_t x = 2463534242u;
  for (int i = 0; i < count; ++i) {
    std::string data = tag;
    data.reserve(64 << 10);
    while (data.size() < (64 << 10)) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      data.push_back(static_cast<char>(x));
    }
    members.emplace_back(fmt::format("c/m{:03}.bin", i), std::move(data), ZIP_CM_STORE);
  }
  const std::string path = dir / (tag + ".zip");
  testing_support::BuildZip(path, members);
  std::string bytes = ReadFile(path);
  EXPECT_GE(bytes.size(), kRangedMinBytes);
  return bytes;
}

// One version of a body a ranges server answers with.
struct Served {
  std::shared_ptr<const std::string> body;
  std::string etag;
};

// Answers `path` as a release host does: Accept-Ranges and an ETag, each range a 206 while
// If-Range names the ETag of the version `pick` gives for the n-th request, the whole body
// otherwise. `before` runs on the server's thread before a range with a last byte is sent,
// with its first and last byte and the version; it may hold it back, or answer it with a
// failure by returning false.
using BeforeRange = std::function<bool(size_t first, size_t last, const Served& served)>;

void ServeRanges(Origin& origin,
                 const std::string& path,
                 std::function<Served(int n)> pick,
                 BeforeRange before = nullptr) {
  origin.On(path, [&origin, pick, before](const httplib::Request& req, httplib::Response& res,
                                          int n) {
    // The server would cut its own ranges out of what the answer sends.
    const_cast<httplib::Request&>(req).ranges.clear();
    const Served served = pick(n);
    const std::string range = req.get_header_value("Range");
    const std::string ifRange = req.get_header_value("If-Range");
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", served.etag);
    size_t from = 0;
    size_t to = served.body->size();
    const bool ranged = range.starts_with("bytes=") && (ifRange.empty() || ifRange == served.etag);
    if (ranged) {
      const std::string asked = range.substr(6);
      const size_t dash = asked.find('-');
      from = std::stoull(asked.substr(0, dash));
      if (dash + 1 < asked.size()) {
        to = std::stoull(asked.substr(dash + 1)) + 1;
      }
      if (before && dash + 1 < asked.size() && !before(from, to - 1, served)) {
        res.status = 503;
        res.set_content("busy", "text/plain");
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1)
                                          + "/" + std::to_string(served.body->size()));
    }
    res.set_content_provider(
        to - from, "application/octet-stream",
        [&origin, body = served.body, from](size_t offset, size_t length, httplib::DataSink& sink) {
          return origin.Send(sink, *body, from + offset, from + offset + length);
        });
  });
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Waits up to `limit` for `ready`, a little at a time; whether it came.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The members of an archive fetched in ranges are read as their ranges arrive, its directory's
// tail first, and stage while the ranges of the archive's second half are still held back.
// Into a fresh folder it lands whole once it is in (and its digest has passed, when it has
// one); over an installed copy, without checks, its first member lands meanwhile. Unpacked
// after the download (as on fewer cores) nothing stages before the last range. Either way the
// tree is the archive's and nothing else is left.
TEST_F(Integrity, ArchiveInRangesUnpacksAsItsRangesArrive) {
  auto v1 = std::make_shared<const std::string>(largeArchive(dir_, "one"));
  auto v2 = std::make_shared<const std::string>(largeArchive(dir_, "two"));
  const std::string first = pack_ + "/z/c/m000.bin";

  const struct {
    const char* name;
    bool digest;
    bool arriving;  // the engine unpacks archives while their ranges arrive
    bool over;      // over an installed copy of v1
    bool landsEarly;
  } cases[] = {{"without checks", false, true, false, false},
               {"with a digest", true, true, false, false},
               {"over an installed copy", false, true, true, true},
               {"unpacked after the download, as on fewer cores", false, false, false, false}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unpackArriving_ = c.arriving;
    std::filesystem::remove_all(pack_);
    if (c.over) {
      ServeRanges(origin_, "/big.zip", [v1](int) { return Served{v1, "\"v1\""}; });
      Install(Dir(Zip("/big.zip")), retrying(0));
      ASSERT_EQ(ReadFile(first).substr(0, 3), "one");
    }
    std::atomic<int> held{0};
    std::atomic<bool> landedWhileHeld{false};
    std::atomic<bool> stagingWhileHeld{false};
    ServeRanges(
        origin_, "/big.zip",
        [v2](int) {
          return Served{v2, "\"v2\""};
        },
        [&, size = v2->size()](size_t from, size_t last, const Served&) {
          // The second half waits, but for the tail, where the directory lies.
          if (from < size / 2 || last == size - 1 || held++ > 0) {
            return true;
          }
          // What must not happen is waited for a little only.
          stagingWhileHeld = waitUntil(
              [&] {
                std::error_code ec;
                for (const auto& item : std::filesystem::directory_iterator(pack_ + "/z", ec)) {
                  if (item.path().filename().string().starts_with(".unzip")) {
                    return true;
                  }
                }
                return false;
              },
              c.arriving ? kDeadlock : std::chrono::milliseconds(300));
          landedWhileHeld =
              waitUntil([&] { return exists(first) && ReadFile(first).substr(0, 3) == "two"; },
                        c.landsEarly ? kDeadlock : std::chrono::milliseconds(300));
          return true;
        });
    const size_t seenBefore = origin_.Seen_().size();
    Install(Dir(Zip("/big.zip", c.digest ? Expect{.sha256 = sha256Of(*v2)} : Expect{})),
            retrying(0));

    EXPECT_THAT(Lines(), testing::Not(testing::Contains(StartsWith("Failed"))));
    EXPECT_GT(held.load(), 0);
    EXPECT_EQ(stagingWhileHeld.load(), c.arriving);
    EXPECT_EQ(landedWhileHeld.load(), c.landsEarly);
    const std::map<std::string, std::string> tree = fingerprints(pack_ + "/z");
    ASSERT_EQ(tree.size(), 273u);  // and c/
    EXPECT_EQ(ReadFile(pack_ + "/z/c/m271.bin").substr(0, 3), "two");
    // Several ranges, one of them the tail alone when the archive unpacks as they arrive.
    std::vector<std::string> ranges;
    const std::vector<Seen> seen = origin_.Seen_();
    for (auto it = seen.begin() + static_cast<std::ptrdiff_t>(seenBefore); it != seen.end(); ++it) {
      if (it->path == "/big.zip" && !it->range.empty() && it->range != "bytes=0-") {
        ranges.push_back(it->range);
      }
    }
    EXPECT_GE(ranges.size(), 4u);
    if (!c.arriving) {
      continue;
    }
    const std::string tail = "-" + std::to_string(v2->size() - 1);
    const auto last = std::find_if(ranges.begin(), ranges.end(),
                                   [&](const std::string& r) { return r.ends_with(tail); });
    ASSERT_NE(last, ranges.end());
    EXPECT_GT(std::stoull(last->substr(6)), v2->size() / 16 * 15) << *last;
  }
}

// An archive in ranges whose digest fails, tried once more, leaves the installed copy as it
// was and no staging; one whose body changes under its ranges starts again and lands the new
// body whole; a range that fails for good fails the entry as a download, leaving no staging
// and no temporary file.
TEST_F(Integrity, ArchiveInRangesThatFailsOrChangesLeavesNothingOfItsOwn) {
  auto v1 = std::make_shared<const std::string>(largeArchive(dir_, "one"));
  auto v2 = std::make_shared<const std::string>(largeArchive(dir_, "two"));
  origin_.Serve("/v1.zip", *v1);
  const FileEntry installed = Dir(Zip("/v1.zip", {}, "1.0.0.0"));
  Install(installed, retrying(0));
  const std::map<std::string, std::string> before = fingerprints(pack_);
  ASSERT_EQ(fingerprints(pack_ + "/z").size(), 273u);
  (void)Lines();

  ServeRanges(origin_, "/wrong.zip", [v2](int) { return Served{v2, "\"v2\""}; });
  Install(Dir(Zip("/wrong.zip", {.sha256 = sha256Of(*v1)}, "2.0.0.0")), retrying(1));
  EXPECT_EQ(fingerprints(pack_), before);
  EXPECT_THAT(Lines(), testing::Contains("Failed to download k: sha256 mismatch: expected "
                                         + sha256Of(*v1) + ", got " + sha256Of(*v2)));
  EXPECT_THAT(ListTree(pack_ + "/z"), testing::Each(StartsWith("c/")));

  // The body changes to v2 once the first answer has named v1: the later ranges get v2 whole.
  ServeRanges(origin_, "/changing.zip", [v1, v2](int n) {
    return n < 3 ? Served{v1, "\"v1\""} : Served{v2, "\"v2\""};
  });
  Install(Dir(Zip("/changing.zip", {}, "2.0.0.0")), retrying(2));
  EXPECT_THAT(Lines(), testing::Not(testing::Contains(StartsWith("Failed"))));
  std::map<std::string, std::string> tree = fingerprints(pack_ + "/z");
  ASSERT_EQ(tree.size(), 273u);  // and c/
  for (const auto& [name, print] : tree) {
    if (name != "c/") {
      EXPECT_EQ(ReadFile(pack_ + "/z/" + name).substr(0, 3), "two") << name;
    }
  }

  std::filesystem::remove_all(pack_);
  ServeRanges(
      origin_, "/failing.zip",
      [v1](int) {
        return Served{v1, "\"v1\""};
      },
      [size = v1->size()](size_t from, size_t last, const Served&) {
        return from < size / 2 || last == size - 1;
      });
  Install(Dir(Zip("/failing.zip", {}, "1.0.0.0")), retrying(0));
  const std::vector<std::string> lines = Lines();
  EXPECT_THAT(lines, testing::Contains(StartsWith("Failed to download k: ")));
  EXPECT_THAT(lines, testing::Not(testing::Contains(StartsWith("Failed to unzip"))));
  // What landed before the failure is the archive's own; nothing else is left.
  for (const std::string& path : ListTree(pack_ + "/z")) {
    EXPECT_TRUE(path == "c/" || (path.starts_with("c/m") && path.ends_with(".bin"))) << path;
  }
}

TEST_F(Integrity, BodyPastTheSizeIsAbandonedEarly) {
  // Shared with the server's threads, which may still be sending when the test ends.
  const auto big = std::make_shared<const std::string>(64 << 20, 'x');
  // Without a length up front the count of bytes stops it; with one, its first byte does.
  origin_.On("/chunked", [this, big](const httplib::Request&, httplib::Response& res, int) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [this, big](size_t, httplib::DataSink& sink) {
                                       origin_.Send(sink, *big, 0, big->size());
                                       return false;
                                     });
  });
  origin_.On("/declared", [this, big](const httplib::Request&, httplib::Response& res, int) {
    res.set_content_provider(big->size(), "application/octet-stream",
                             [this, big](size_t offset, size_t length, httplib::DataSink& sink) {
                               origin_.Send(sink, *big, offset, offset + length);
                               return false;
                             });
  });

  for (const std::string path : {"/chunked", "/declared"}) {
    SCOPED_TRACE(path);
    origin_.sent = 0;
    std::filesystem::remove_all(pack_);
    Install(Dir(File(path, {.size = 1000})), retrying(3));

    EXPECT_THAT(Lines(), ElementsAre("Creating directory ", "Downloading k v1",
                                     "Failed to download k: size mismatch: expected 1000 bytes, "
                                     "the body runs past them"));
    // Not retried, and the sending stopped long before the end.
    EXPECT_EQ(origin_.Requests(path), 1);
    EXPECT_LT(origin_.sent.load(), big->size() / 4);
    EXPECT_THAT(ListTree(pack_), IsEmpty());
  }
}

TEST_F(Integrity, ALengthPastTheSizeIsRefusedAtTheHeaders) {
  // The body is held back until the download has ended: only its headers can refuse it. The
  // server's thread may still be waking when the test ends, so it shares what it waits on.
  auto ended = std::make_shared<Signal>();
  auto heldTooLong = std::make_shared<std::atomic<bool>>(false);
  origin_.On("/held", [ended, heldTooLong](const httplib::Request&, httplib::Response& res, int) {
    res.set_content_provider(5000, "application/octet-stream",
                             [ended, heldTooLong](size_t, size_t length, httplib::DataSink& sink) {
                               if (ended->WaitFor(kDeadlock)) {
                                 return false;
                               }
                               *heldTooLong = true;
                               const std::string body(length, 'x');
                               sink.write(body.data(), body.size());
                               return true;
                             });
  });

  Install(Dir(File("/held", {.size = 1000})), retrying(3));
  ended->Raise();
  EXPECT_THAT(Lines(), ElementsAre("Creating directory ", "Downloading k v1",
                                   "Failed to download k: size mismatch: expected 1000 bytes, "
                                   "the body runs past them"));
  EXPECT_FALSE(heldTooLong->load());
  EXPECT_EQ(origin_.Requests("/held"), 1);
}

TEST_F(Integrity, TransientFailuresAreRetried) {
  for (int status : {408, 425, 429, 500, 502, 503, 504}) {
    SCOPED_TRACE(status);
    const std::string path = "/s" + std::to_string(status);
    origin_.FailFirst(path, 1, status, "abc");
    std::string body;
    ASSERT_FALSE(HttpGetString(origin_.Url(path), retrying(3), body));
    EXPECT_EQ(body, "abc");
    EXPECT_EQ(origin_.Requests(path), 2);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0],
                StartsWith("Retrying " + origin_.Url(path) + " in 0.0 s (attempt 2 of 4): HTTP "
                           + std::to_string(status) + " "));
  }
}

TEST_F(Integrity, TwoFailuresThenSuccessThroughEveryPath) {
  // The walk's transfers, one job and several, and the single request.
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    const std::string path = "/busy" + std::to_string(jobs);
    origin_.FailFirst(path, 2, 503, "abc");
    std::filesystem::remove_all(pack_);
    Install(Dir(File(path, {.sha1 = kAbcSha1})), retrying(3), jobs);
    EXPECT_EQ(ReadFile(pack_ + "/k.jar"), "abc");
    EXPECT_THAT(Lines(), ElementsAre("Creating directory ", "Downloading k v1",
                                     Retrying(path, 2, 4, "HTTP 503 Service Unavailable"),
                                     Retrying(path, 3, 4, "HTTP 503 Service Unavailable")));
  }

  origin_.FailFirst("/busy", 2, 503, "abc");
  const std::string saved = dir_ / "saved";
  ASSERT_FALSE(downloadFile(origin_.Url("/busy"), saved, retrying(3), {.size = 3}));
  EXPECT_EQ(ReadFile(saved), "abc");
  EXPECT_EQ(origin_.Requests("/busy"), 3);
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(Integrity, FinalFailuresAreTriedOnce) {
  origin_.FailFirst("/gone", 100, 404, "");
  origin_.FailFirst("/forbidden", 100, 403, "");
  origin_.FailFirst("/teapot", 100, 418, "");
  for (const std::string path : {"/gone", "/forbidden", "/teapot"}) {
    SCOPED_TRACE(path);
    std::filesystem::remove_all(pack_);
    Install(Dir(File(path)), retrying(3));
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[2], StartsWith("Failed to download k: GET " + origin_.Url(path) + ": HTTP "));
    EXPECT_EQ(origin_.Requests(path), 1);
  }
}

TEST_F(Integrity, RetriesBoundTheAttempts) {
  for (int retries : {0, 2}) {
    SCOPED_TRACE(retries);
    const std::string path = "/down" + std::to_string(retries);
    origin_.FailFirst(path, 100, 503, "");
    std::filesystem::remove_all(pack_);
    Install(Dir(File(path)), retrying(retries));

    std::vector<std::string> want = {"Creating directory ", "Downloading k v1"};
    for (int attempt = 2; attempt <= retries + 1; ++attempt) {
      want.push_back(Retrying(path, attempt, retries + 1, "HTTP 503 Service Unavailable"));
    }
    // The last attempt's error in the usual line.
    want.push_back("Failed to download k: GET " + origin_.Url(path)
                   + ": HTTP 503 Service Unavailable");
    EXPECT_EQ(Lines(), want);
    EXPECT_EQ(origin_.Requests(path), retries + 1);
  }
}

TEST_F(Integrity, RefusedConnectionsAreRetried) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort()) + "/x";

  std::string body;
  const Result err = HttpGetString(url, retrying(1), body);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, StartsWith("GET " + url + ": cannot connect to 127.0.0.1:"));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              StartsWith("Retrying " + url + " in 0.0 s (attempt 2 of 2): cannot connect to "));
}

TEST_F(Integrity, RetryAfterSetsTheWait) {
  origin_.On("/later", [](const httplib::Request&, httplib::Response& res, int n) {
    if (n == 0) {
      res.status = 503;
      res.set_header("Retry-After", "1");
    } else {
      res.set_content("abc", "text/plain");
    }
  });
  std::string body;
  ASSERT_FALSE(HttpGetString(origin_.Url("/later"), retrying(3), body));
  const std::vector<Seen> seen = origin_.Seen_();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[1].at - seen[0].at, std::chrono::seconds(1));
  EXPECT_THAT(Lines(), ElementsAre("Retrying " + origin_.Url("/later")
                                   + " in 1.0 s (attempt 2 of 4): HTTP 503 Service Unavailable"));

  // Longer than two minutes: the status at once.
  origin_.On("/much-later", [](const httplib::Request&, httplib::Response& res, int) {
    res.status = 429;
    res.set_header("Retry-After", "3600");
  });
  const Result err = HttpGetString(origin_.Url("/much-later"), retrying(3), body);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "GET " + origin_.Url("/much-later") + ": HTTP 429 Too Many Requests");
  EXPECT_EQ(origin_.Requests("/much-later"), 1);
  EXPECT_THAT(Lines(), IsEmpty());
}

// A 1 MiB body cut half-way on its first request.
class Resume : public Integrity {
 public:
  static std::string Body() {
    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
      body[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    }
    return body;
  }

  // The first answer: the validator's header, then half the body and a dropped connection.
  void CutFirst(httplib::Response& res, const char* header, const char* value) {
    res.set_header(header, value);
    res.set_content_provider(body_.size(), "application/octet-stream",
                             [this](size_t offset, size_t, httplib::DataSink& sink) {
                               origin_.Send(sink, body_, offset, half_);
                               return false;
                             });
  }

  // The rest as a 206 from `from`, named by the validator as the first answer was, counting
  // the bytes sent.
  void SendRange(httplib::Response& res,
                 size_t from,
                 const char* header = "ETag",
                 const char* value = "\"v1\"") {
    res.status = 206;
    res.set_header(header, value);
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-"
                                        + std::to_string(body_.size() - 1) + "/"
                                        + std::to_string(body_.size()));
    sendChunked(res, from);
  }

  // The body from `from` on, without a length, which keeps the server from cutting a range
  // of its own.
  void sendChunked(httplib::Response& res, size_t from) {
    if (from == 0) {
      // The server would call an answer to a range request partial by itself.
      res.status = 200;
    }
    res.set_chunked_content_provider("application/octet-stream",
                                     [this, from](size_t, httplib::DataSink& sink) {
                                       origin_.Send(sink, body_, from, body_.size());
                                       sink.done();
                                       return true;
                                     });
  }

  Expect Checks() const { return Expect{.sha256 = sha256_, .size = body_.size()}; }

 protected:
  const std::string body_ = Body();
  const size_t half_ = body_.size() / 2;
  std::string sha256_;

  void SetUp() override {
    Integrity::SetUp();
    Hasher hasher(DigestKind::Sha256);
    ASSERT_FALSE(hasher.Update(body_));
    ASSERT_FALSE(hasher.Finish(sha256_));
  }
};

TEST_F(Resume, OnlyTheRestTravelsAgain) {
  const struct {
    const char* header;
    const char* value;
  } validators[] = {
      {"ETag", "\"v1\""},
      {"Last-Modified", "Mon, 21 Dec 2026 10:00:00 GMT"},
  };

  for (const auto& v : validators) {
    SCOPED_TRACE(v.header);
    const std::string path = std::string("/") + v.header;
    origin_.On(path, [&](const httplib::Request& req, httplib::Response& res, int n) {
      if (n == 0) {
        CutFirst(res, v.header, v.value);
      } else if (req.get_header_value("Range") == "bytes=" + std::to_string(half_) + "-") {
        SendRange(res, half_, v.header, v.value);
      } else {
        res.status = 400;
      }
    });
    origin_.sent = 0;
    std::filesystem::remove_all(pack_);
    Install(Dir(File(path, Checks())), retrying(3));

    EXPECT_TRUE(ReadFile(pack_ + "/k.jar") == body_);
    EXPECT_EQ(origin_.sent.load(), body_.size());  // each byte once
    std::vector<Seen> seen;
    for (const Seen& s : origin_.Seen_()) {
      if (s.path == path) {
        seen.push_back(s);
      }
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].range, "");
    EXPECT_EQ(seen[1].range, "bytes=" + std::to_string(half_) + "-");
    EXPECT_EQ(seen[1].ifRange, v.value);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[2], StartsWith("Retrying " + origin_.Url(path)
                                     + " in 0.0 s (attempt 2 of 4): Transferred a partial file"));
  }
}

// The definition's fetch goes into a scratch file: a resumed body continues it, a body sent
// again from the first byte starts it over.
TEST_F(Resume, TheScratchFileHoldsTheBodyOnce) {
  for (const char* validator : {"ETag", "X-Nothing"}) {
    SCOPED_TRACE(validator);
    const std::string path = std::string("/def-") + validator;
    origin_.On(path, [&](const httplib::Request& req, httplib::Response& res, int n) {
      if (n == 0) {
        CutFirst(res, validator, "\"v1\"");
      } else if (req.has_header("Range")) {
        SendRange(res, half_);
      } else {
        sendChunked(res, 0);
      }
    });
    UniqueFd file;
    ASSERT_FALSE(HttpGetFile(origin_.Url(path), retrying(3), file));
    FdReader reader(file.Get());
    const std::string got{std::istreambuf_iterator<char>(&reader), {}};
    EXPECT_EQ(reader.Failure(), 0);
    EXPECT_TRUE(got == body_) << got.size();
    EXPECT_EQ(origin_.Requests(path), 2);
  }
}

TEST_F(Resume, AnyOtherAnswerStartsAgainFromZero) {
  const struct {
    const char* name;
    std::function<void(Resume&, const httplib::Request&, httplib::Response&, int)> answer;
    std::string secondRange;  // what the second request asks for
  } cases[] = {
      // A server that ignores the range sends the whole body with a 200.
      {"whole body again",
       [](Resume& t, const httplib::Request&, httplib::Response& res, int n) {
         if (n == 0) {
           t.CutFirst(res, "ETag", "\"v1\"");
         } else {
           t.sendChunked(res, 0);
         }
       },
       "bytes=524288-"},
      // Another range than the one asked for: the next attempt asks for everything.
      {"another range",
       [](Resume& t, const httplib::Request&, httplib::Response& res, int n) {
         if (n == 0) {
           t.CutFirst(res, "ETag", "\"v1\"");
         } else if (n == 1) {
           t.SendRange(res, 1000);
         } else {
           t.sendChunked(res, 0);
         }
       },
       "bytes=524288-"},
      // Without a validator there is nothing to resume.
      {"no validator",
       [](Resume& t, const httplib::Request&, httplib::Response& res, int n) {
         if (n == 0) {
           t.CutFirst(res, "X-Nothing", "1");
         } else {
           t.sendChunked(res, 0);
         }
       },
       ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + std::to_string(&c - cases);
    origin_.On(path, [&](const httplib::Request& req, httplib::Response& res, int n) {
      c.answer(*this, req, res, n);
    });
    std::filesystem::remove_all(pack_);
    Install(Dir(File(path, Checks())), retrying(3));

    EXPECT_TRUE(ReadFile(pack_ + "/k.jar") == body_) << testing::PrintToString(Lines());
    EXPECT_THAT(ListTree(pack_), ElementsAre("k.jar"));
    std::vector<std::string> ranges;
    for (const Seen& s : origin_.Seen_()) {
      if (s.path == path) {
        ranges.push_back(s.range);
      }
    }
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[1], c.secondRange);
    EXPECT_EQ(ranges.back(), ranges.size() == 2 ? c.secondRange : "");
  }
}

TEST_F(Integrity, AWaitingRetryHoldsNoSlot) {
  // With two slots, "b" answers only once "c" has been asked for: both run while "a" waits.
  Signal cRequested;
  Signal bcDone;
  std::mutex mu;
  std::vector<std::string> events;
  auto add = [&](std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  };
  origin_.On("/a", [&](const httplib::Request&, httplib::Response& res, int n) {
    if (n == 0) {
      res.status = 503;
      res.set_header("Retry-After", "2");
      return;
    }
    add("a asked again");
    res.set_content("a", "text/plain");
  });
  origin_.On("/b", [&](const httplib::Request&, httplib::Response& res, int) {
    EXPECT_TRUE(cRequested.WaitFor(kDeadlock)) << "the waiting retry held a slot";
    res.set_content("b", "text/plain");
  });
  origin_.On("/c", [&](const httplib::Request&, httplib::Response& res, int) {
    cRequested.Raise();
    res.set_content("c", "text/plain");
  });

  {
    Transfers transfers(TransferSettings{.jobs = 2, .http = retrying(1)});
    transfers.Fetch(origin_.Url("/a"), dir_ / "a", [&](Result err, AtomicFile& body) {
      EXPECT_FALSE(err);
      EXPECT_FALSE(body.Commit());
      add("a done");
    });
    for (const std::string name : {"b", "c"}) {
      transfers.Fetch(origin_.Url("/" + name), dir_ / name, [&, name](Result err, AtomicFile&) {
        EXPECT_FALSE(err);
        add(name + " done");
      });
    }
    transfers.Wait();
  }
  ASSERT_EQ(events.size(), 4u);
  std::sort(events.begin(), events.begin() + 2);
  EXPECT_THAT(events, ElementsAre("b done", "c done", "a asked again", "a done"));
  EXPECT_EQ(ReadFile(dir_ / "a"), "a");
}

TEST_F(Integrity, DefinitionFetchIsRetried) {
  origin_.FailFirst("/pack.json", 1, 502,
                    R"({"name": "Pack", "simplename": "pack", "files": {"type": "directory"}})");
  Corvel def;
  ASSERT_FALSE(fetchDefinition(def, origin_.Url("/pack.json"), retrying(2)));
  EXPECT_EQ(def.Name, "Pack");
  EXPECT_THAT(Lines(), ElementsAre(Retrying("/pack.json", 2, 3, "HTTP 502 Bad Gateway")));
}

}  // namespace
}  // namespace corvane
