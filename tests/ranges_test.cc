// Large bodies fetched in byte ranges through the transfer engine, against a loopback server
// that answers ranges as a release host does: the file lands whole and right, each range is
// held to the first answer's ETag, a cut range is fetched again alone and goes on in place, a
// range that ends before an earlier one still reaches the checks in order, a body that changes
// under its ranges starts again, and a server without ranges gets one plain request.

#include "app/ranges.h"

#include "app/contenthash.h"
#include "app/digest.h"
#include "app/transfers.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

using testing_support::LoopbackServer;
using testing_support::ReadFile;
using testing_support::TempDir;

// A little over the threshold, and not a multiple of the number of ranges.
constexpr size_t kBodySize = (size_t{16} << 20) + 4099;

std::string makeBody(char salt) {
  std::string body(kBodySize, '\0');
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 131 + i / 4093 + static_cast<size_t>(salt)) & 0xff);
  }
  return body;
}

std::string sha256(std::string_view data) {
  Hasher hasher(DigestKind::Sha256);
  std::string hex;
  EXPECT_FALSE(hasher.Update(data));
  EXPECT_FALSE(hasher.Finish(hex));
  return hex;
}

// One request as the server saw it.
struct Seen {
  std::string range;    // the Range header, "" for none
  std::string ifRange;  // the If-Range header
};

// Serves /big: with ranges, "bytes=FIRST-" and "bytes=FIRST-LAST" as 206s, a whole body when
// If-Range names another ETag; without, the whole body every time and no Accept-Ranges.
class RangeServer {
 public:
  struct Options {
    bool ranges = true;
    bool sayAcceptRanges = true;
    // The request (from 0) whose answer is cut after half its bytes.
    std::optional<size_t> cutRequest;
    // From this request (from 0) on, the body and its ETag are another.
    std::optional<size_t> changeAt;
    // The first answer to the range that starts at this byte is cut after half its bytes.
    std::optional<size_t> cutRangeFrom;
    // Runs on the server's thread before each piece of an answer to a range with a last byte
    // (not the first request's "bytes=0-"), with the range's first byte and the piece's.
    std::function<void(size_t from, size_t at)> beforePiece;
  };

  explicit RangeServer(Options options) : options_(options) {
    server_.server().Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
      // The server would cut its own ranges out of what the handler sends.
      const_cast<httplib::Request&>(req).ranges.clear();
      const Seen seen{req.get_header_value("Range"), req.get_header_value("If-Range")};
      size_t n = 0;
      {
        std::lock_guard lock(mu_);
        n = seen_.size();
        seen_.push_back(seen);
      }
      const bool changed = options_.changeAt && n >= *options_.changeAt;
      const std::string* body = changed ? &second : &first;
      const std::string etag = changed ? "\"v2\"" : "\"v1\"";
      res.set_header("ETag", etag);
      if (options_.ranges && options_.sayAcceptRanges) {
        res.set_header("Accept-Ranges", "bytes");
      }
      size_t from = 0;
      size_t to = body->size();
      if (options_.ranges && seen.range.starts_with("bytes=")
          && (seen.ifRange.empty() || seen.ifRange == etag)) {
        const std::string asked = seen.range.substr(6);
        const size_t dash = asked.find('-');
        from = std::stoull(asked.substr(0, dash));
        if (dash + 1 < asked.size()) {
          to = std::stoull(asked.substr(dash + 1)) + 1;
        }
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-"
                                            + std::to_string(to - 1) + "/"
                                            + std::to_string(body->size()));
      }
      const bool closedRange = seen.range.starts_with("bytes=") && !seen.range.ends_with("-");
      bool cut = options_.cutRequest == n;
      if (closedRange && options_.cutRangeFrom == from) {
        std::lock_guard lock(mu_);
        cut = cut || !std::exchange(rangeCut_, true);
      }
      const size_t end = cut ? from + (to - from) / 2 : to;
      std::function<void(size_t, size_t)> beforePiece =
          closedRange ? options_.beforePiece : nullptr;
      res.set_content_provider(
          to - from, "application/octet-stream",
          [body, from, end, beforePiece](size_t offset, size_t length, httplib::DataSink& sink) {
            const size_t at = from + offset;
            if (beforePiece) {
              beforePiece(from, at);
            }
            const size_t stop = std::min(end, at + std::min<size_t>(length, 1 << 16));
            if (at < stop) {
              sink.write(body->data() + at, stop - at);
            }
            return stop == at + std::min<size_t>(length, 1 << 16);
          });
    });
    server_.Start();
  }

  std::string Url() const { return server_.Url("/big"); }

  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::vector<std::string> Ranges() {
    std::vector<std::string> ranges;
    for (const Seen& seen : Requests()) {
      ranges.push_back(seen.range);
    }
    return ranges;
  }

  const std::string first = makeBody('a');
  const std::string second = makeBody('b');

 private:
  Options options_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  bool rangeCut_ = false;
  LoopbackServer server_;  // last: it stops before what its handler reads goes away
};

// Fetches the server's body into dir/big with `settings`, and returns the fetch's error; the
// stamp the file landed with goes to `stamp` when given.
Result fetch(RangeServer& server,
             const TempDir& dir,
             TransferSettings settings,
             Expect expect = {},
             FileStamp* stamp = nullptr) {
  Result got;
  {
    Transfers transfers(settings);
    transfers.Fetch(
        server.Url(), dir / "big",
        [&got, stamp](Result err, AtomicFile& body) {
          got = err ? err : body.Commit(Durability::Cached, [stamp](const FileStamp& landed) {
            if (stamp) {
              *stamp = landed;
            }
            return Result();
          });
        },
        {}, std::move(expect));
    transfers.Wait();
  }
  return got;
}

ContentHash contentHash(std::string_view data) {
  ContentHasher hasher;
  hasher.Update(data);
  return hasher.Digest();
}

TransferSettings fourJobs() {
  return TransferSettings{.jobs = 4, .http = {.retry = {.retries = 2, .delaySeconds = 0}}};
}

TEST(RangedFetch, ALargeBodyComesInRangesEachHeldToTheFirstETag) {
  const struct {
    const char* name;
    bool sayAcceptRanges;
    bool declareSize;  // with "size" and "sha256", the first request asks for "bytes=0-"
  } cases[] = {
      {"Accept-Ranges and Content-Length", true, false},
      {"a 206 to bytes=0- from a server that does not say", false, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeServer server({.sayAcceptRanges = c.sayAcceptRanges});
    TempDir dir;
    Expect expect;
    if (c.declareSize) {
      expect = Expect{.sha256 = sha256(server.first), .size = kBodySize};
    }
    ASSERT_FALSE(fetch(server, dir, fourJobs(), expect));
    EXPECT_TRUE(ReadFile(dir / "big") == server.first);

    const std::vector<Seen> seen = server.Requests();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].range, c.declareSize ? "bytes=0-" : "");
    const uint64_t part = (kBodySize + 3) / 4;
    std::vector<std::string> ranges;
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].ifRange, "\"v1\"");
      ranges.push_back(seen[i].range);
    }
    EXPECT_THAT(ranges,
                testing::UnorderedElementsAre(
                    "bytes=0-" + std::to_string(part - 1),
                    "bytes=" + std::to_string(part) + "-" + std::to_string(2 * part - 1),
                    "bytes=" + std::to_string(2 * part) + "-" + std::to_string(3 * part - 1),
                    "bytes=" + std::to_string(3 * part) + "-" + std::to_string(kBodySize - 1)));
  }
}

TEST(RangedFetch, ARangeCutInTheMiddleIsFetchedAgainAloneFromWhereItStopped) {
  // Request 0 is the first answer, stopped at its head; 1 to 4 are the ranges.
  RangeServer server({.cutRequest = 2});
  TempDir dir;
  ASSERT_FALSE(fetch(server, dir, fourJobs()));
  EXPECT_TRUE(ReadFile(dir / "big") == server.first);

  const std::vector<std::string> ranges = server.Ranges();
  ASSERT_EQ(ranges.size(), 6u);
  // The cut range is asked for once more, from its first missing byte to its end; the other
  // ranges once each.
  const std::string cut = ranges[2];
  const uint64_t first = std::stoull(cut.substr(6));
  const uint64_t last = std::stoull(cut.substr(cut.find('-') + 1));
  EXPECT_EQ(ranges[5],
            "bytes=" + std::to_string(first + (last - first + 1) / 2) + "-" + std::to_string(last));
}

TEST(RangedFetch, ACutRangeGoesOnInPlaceAndTheChecksHearTheBodyInOrder) {
  const uint64_t part = (kBodySize + 3) / 4;

  const struct {
    const char* name;
    uint64_t from;  // the first byte of the range cut
  } cases[] = {
      {"the first range, handed on as it arrives", 0},
      {"the last range, read back", 3 * part},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeServer server({.cutRangeFrom = c.from});
    TempDir dir;
    FileStamp stamp;
    std::vector<std::string> retries;
    TransferSettings settings = fourJobs();
    settings.http.onRetry = [&retries](const std::string& line) { retries.push_back(line); };
    ASSERT_FALSE(fetch(server, dir, settings,
                       Expect{.sha256 = sha256(server.first), .size = kBodySize}, &stamp));
    EXPECT_TRUE(ReadFile(dir / "big") == server.first);
    EXPECT_EQ(stamp.hash, contentHash(server.first));

    // The four ranges, then the cut one from its first missing byte to its end.
    const std::vector<std::string> ranges = server.Ranges();
    ASSERT_EQ(ranges.size(), 6u) << testing::PrintToString(ranges)
                                 << testing::PrintToString(retries);
    const uint64_t last = std::min<uint64_t>(c.from + part, kBodySize) - 1;
    EXPECT_EQ(ranges[5], "bytes=" + std::to_string(c.from + (last - c.from + 1) / 2) + "-"
                             + std::to_string(last));
  }
}

// A body fetched with FetchRanges in four ranges into memory, as the engine's file would take
// it: `written[i]` counts the bytes range i wrote, under `mu`, and `cv` hears each write.
struct MemoryBody {
  static constexpr uint64_t kPart = (kBodySize + 3) / 4;

  RangedOutcome Fetch(const RangeServer& server) {
    const RangeTarget target{.writeAt =
                                 [this](uint64_t offset, std::string_view chunk) {
                                   EXPECT_LE(offset + chunk.size(), file.size());
                                   std::memcpy(file.data() + offset, chunk.data(), chunk.size());
                                   std::lock_guard lock(mu);
                                   written[offset / kPart] += chunk.size();
                                   cv.notify_all();
                                   return Result();
                                 },
                             .readBack =
                                 [this](uint64_t offset, char* out, size_t n, size_t& got) {
                                   if (beforeReadBack) {
                                     beforeReadBack(offset);
                                   }
                                   got = std::min<size_t>(n, file.size() - offset);
                                   std::memcpy(out, file.data() + offset, got);
                                   return Result();
                                 },
                             .inOrder =
                                 [this](std::string_view chunk) {
                                   handed.append(chunk);
                                   return Result();
                                 }};
    return FetchRanges(RangedBody{.url = server.Url(),
                                  .total = kBodySize,
                                  .validator = "\"v1\"",
                                  .validatorIsETag = true},
                       4, HttpSettings{.retry = {.retries = 2, .delaySeconds = 0}}, target);
  }

  // Waits, at most a minute, until `done` holds of the counts; whether it did.
  bool WaitFor(const std::function<bool(const uint64_t* written)>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return done(written); });
  }

  std::string file = std::string(kBodySize, '\0');
  std::string handed;
  std::function<void(uint64_t offset)> beforeReadBack;  // on the fetching thread
  std::mutex mu;
  std::condition_variable cv;
  uint64_t written[4] = {};
};

TEST(RangedFetch, ARangeThatEndsBeforeAnEarlierOneIsHandedOnInOrder) {
  MemoryBody body;
  // The first range is answered only once every byte of the three after it is written.
  bool heldBack = false;
  RangeServer server({.beforePiece = [&](size_t from, size_t at) {
    if (from == 0 && at == 0) {
      heldBack = body.WaitFor([](const uint64_t* written) {
        return written[1] + written[2] + written[3] == kBodySize - MemoryBody::kPart;
      });
    }
  }});

  const RangedOutcome out = body.Fetch(server);
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_TRUE(heldBack);
  EXPECT_TRUE(body.file == server.first);
  // Every byte handed on once, in order: a byte read back before it was written would be 0.
  EXPECT_TRUE(body.handed == server.first);
}

TEST(RangedFetch, ARangeStillArrivingWhenTheOrderReachesItHandsOnItsOlderBytesFirst) {
  constexpr uint64_t part = MemoryBody::kPart;
  MemoryBody body;
  // The first range starts once three quarters of the second are written; the second goes on
  // once the first is in and the order has begun to read the second back, and that reading
  // waits until more of the second is on its way: its new bytes arrive while megabytes of it
  // still wait to be read back.
  std::mutex mu;
  std::condition_variable cv;
  bool firstHeld = false;
  bool secondHeld = false;
  bool readBackHeld = false;
  bool paused = false;    // the server's thread for the second range only
  bool reading = false;   // under mu
  bool restSent = false;  // under mu
  body.beforeReadBack = [&](uint64_t offset) {
    if (offset >= part && offset < 2 * part && !std::exchange(readBackHeld, true)) {
      std::unique_lock lock(mu);
      reading = true;
      cv.notify_all();
      readBackHeld = cv.wait_for(lock, std::chrono::seconds(10), [&] { return restSent; });
    }
  };
  RangeServer server({.beforePiece = [&](size_t from, size_t at) {
    if (from == 0 && at == 0) {
      firstHeld = body.WaitFor(
          [](const uint64_t* written) { return written[1] >= MemoryBody::kPart * 3 / 4; });
    }
    if (from != part || at - part < part * 3 / 4) {
      return;
    }
    std::unique_lock lock(mu);
    if (!std::exchange(paused, true)) {
      secondHeld = cv.wait_for(lock, std::chrono::seconds(60), [&] { return reading; });
    } else {
      // The piece after the pause is written.
      restSent = true;
      cv.notify_all();
    }
  }});

  const RangedOutcome out = body.Fetch(server);
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_TRUE(firstHeld);
  EXPECT_TRUE(secondHeld);
  EXPECT_TRUE(readBackHeld);
  EXPECT_TRUE(body.file == server.first);
  EXPECT_TRUE(body.handed == server.first);
}

TEST(RangedFetch, ABodyThatChangesUnderItsRangesStartsAgain) {
  // The ETag changes at the third range: that range comes back whole under If-Range.
  RangeServer server({.changeAt = 3});
  TempDir dir;
  ASSERT_FALSE(fetch(server, dir, fourJobs()));
  EXPECT_TRUE(ReadFile(dir / "big") == server.second);

  // After the change a plain first request again, then the four ranges held to the new ETag.
  const std::vector<Seen> seen = server.Requests();
  size_t plain = 0;
  size_t heldToNew = 0;
  for (const Seen& one : seen) {
    plain += one.range.empty() ? 1 : 0;
    heldToNew += one.ifRange == "\"v2\"" ? 1 : 0;
  }
  EXPECT_EQ(plain, 2u);
  EXPECT_EQ(heldToNew, 4u);
}

TEST(RangedFetch, OnePlainRequestWithoutRanges) {
  const struct {
    const char* name;
    bool serverRanges;
    bool settingRanges;
    bool declareSize;
    std::string range;  // of the one request
  } cases[] = {
      {"a server that answers no ranges", false, true, true, "bytes=0-"},
      {"a server that answers no ranges and says nothing of its size", false, true, false, ""},
      {"ranges turned off", true, false, true, ""},
      {"one job", true, true, false, ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeServer server({.ranges = c.serverRanges});
    TempDir dir;
    TransferSettings settings = fourJobs();
    settings.ranges = c.settingRanges;
    if (std::string(c.name) == "one job") {
      settings.jobs = 1;
    }
    Expect expect;
    if (c.declareSize) {
      expect.size = kBodySize;
    }
    ASSERT_FALSE(fetch(server, dir, settings, expect));
    EXPECT_TRUE(ReadFile(dir / "big") == server.first);
    EXPECT_THAT(server.Ranges(), testing::ElementsAre(c.range));
  }
}

}  // namespace
}  // namespace corvane
