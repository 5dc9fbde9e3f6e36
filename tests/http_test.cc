/*
 * Exercises the HTTP client and the file download built on it against servers started inside the
 * test process, so nothing depends on an outside network. Most tests register handlers, start the
 * server, fetch from it, and then compare the returned error, the bytes that reached the sink and
 * how often the sink was called. Where the exact status line matters, a raw server sends prepared
 * bytes instead. The download tests look at the destination folder as well, because a failed
 * transfer must leave no trace there. Handlers run outside the test's own thread, so state shared
 * while a transfer is running is atomic.
 */
#include "app/http.h"

#include "app/fs.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace corvane {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::ListTree;
using testing_support::LoopbackServer;
using testing_support::Mode;
using testing_support::RawServer;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// A GET whose sink keeps what arrives and counts its calls.
struct Fetched {
  Result error;
  std::string body;
  // Zero after a failure shows that no part of an error page was handed on, which an empty body
  // alone would not prove.
  int sinkCalls = 0;
};

Fetched fetch(const std::string& url, const HttpSettings& settings = {}) {
  Fetched out;
  // The sink writes into a local by reference, which works because HttpGet returns only when the
  // transfer is over.
  out.error = HttpGet(url, settings, [&out](std::string_view chunk) -> Result {
    ++out.sinkCalls;
    out.body.append(chunk);
    return std::nullopt;
  });
  return out;
}

TEST(HttpGet, StreamsTheBodyAndSendsTheUserAgent) {
  // At 300 KiB the body is too large for a single sink call. The pattern repeats every 251 bytes,
  // which does not line up with buffer sizes that are powers of two, so a lost or swapped piece
  // changes the comparison.
  std::string body(300 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(i * 7 % 251);
  }
  std::string userAgent;
  LoopbackServer server;
  server.server().Get("/data", [&](const httplib::Request& req, httplib::Response& res) {
    userAgent = req.get_header_value("User-Agent");
    res.set_content(body, "application/octet-stream");
  });
  server.Start();

  Fetched got = fetch(server.Url("/data"));
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_EQ(got.body, body);
  EXPECT_GT(got.sinkCalls, 1);
  EXPECT_EQ(userAgent, "corvane/0.3.0.0");

  std::string whole;
  // The same body gathered into one string, to show that both ways of fetching agree.
  ASSERT_FALSE(HttpGetString(server.Url("/data"), HttpSettings{}, whole));
  EXPECT_EQ(whole, body);
}

TEST(HttpGet, StatusOutside2xxFailsWithoutPassingTheBody) {
  LoopbackServer server;
  // The status to answer with is taken from the path, so one handler serves all cases: /status/404
  // answers 404.
  server.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("the server's own page", "text/html");
  });
  server.Start();

  const struct {
    int status;
    std::string_view want;  // empty: success
  } cases[] = {
      {404, "HTTP 404 Not Found"},
      {403, "HTTP 403 Forbidden"},
      {410, "HTTP 410 Gone"},
      {500, "HTTP 500 Internal Server Error"},
      {304, "HTTP 304 Not Modified"},
      {203, ""},
      {204, ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string url = server.Url("/status/" + std::to_string(c.status));
    Fetched got = fetch(url);
    if (c.want.empty()) {
      EXPECT_FALSE(got.error) << got.error->message;
      continue;
    }
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "GET " + url + ": " + std::string(c.want));
    EXPECT_EQ(got.sinkCalls, 0);

    // The caller's string must keep its old value on failure, neither emptied nor filled with the
    // error page.
    std::string body = "untouched";
    // One attempt: the retries have tests of their own.
    EXPECT_TRUE(HttpGetString(url, HttpSettings{.retry = {.retries = 0}}, body));
    EXPECT_EQ(body, "untouched");
  }
}

// When the status line has no reason, the standard one for the code is used; a reason the server
// does send wins even if unusual. The code 599 has no standard reason, so the number stands alone.
TEST(HttpGet, StatusErrorTakesTheServersReasonOrTheStandardOne) {
  const struct {
    std::string_view statusLine, want;
  } cases[] = {
      {"HTTP/1.1 404", "HTTP 404 Not Found"},
      {"HTTP/1.1 503 ", "HTTP 503 Service Unavailable"},
      {"HTTP/1.1 404 Gone Fishing", "HTTP 404 Gone Fishing"},
      {"HTTP/1.1 599", "HTTP 599"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    // The response is sent as written here, which allows status lines with no reason or just a
    // trailing space. The length of 4 matches "page", so the transfer itself is complete and only
    // the status can cause the error.
    RawServer server(std::string(c.statusLine)
                     + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\npage");
    Fetched got = fetch(server.Url("/raw"));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "GET " + server.Url("/raw") + ": " + std::string(c.want));
    EXPECT_EQ(got.sinkCalls, 0);
  }
}

TEST(HttpGet, FollowsAtMostTenRedirects) {
  LoopbackServer server;
  // The number in the path is how many redirects are still to come: /hop/10 reaches /hop/0 after
  // exactly ten, the most allowed, and /hop/11 would need one more.
  server.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1));
    }
  });
  server.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    // A redirect to itself never ends on its own, so only the limit stops it.
    res.set_redirect("/loop", 301);
  });
  server.Start();

  Fetched ten = fetch(server.Url("/hop/10"));
  ASSERT_FALSE(ten.error) << ten.error->message;
  EXPECT_EQ(ten.body, "arrived");

  for (std::string path : {"/hop/11", "/loop"}) {
    SCOPED_TRACE(path);
    Fetched got = fetch(server.Url(path));
    ASSERT_TRUE(got.error);
    EXPECT_THAT(got.error->message, HasSubstr("GET " + server.Url(path) + ": "));
    EXPECT_THAT(got.error->message, HasSubstr("Maximum (10) redirects followed"));
    // The bodies of the redirect answers must not reach the sink either.
    EXPECT_EQ(got.sinkCalls, 0);
  }
}

// The rule holds for the first address and for a redirect's target alike. Without the second part,
// a server could make the client read a local file.
TEST(HttpGet, SpeaksOnlyHttpAndHttps) {
  LoopbackServer server;
  server.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  server.Start();

  for (std::string url : {server.Url("/to-file"), std::string("file:///etc/passwd"),
                          "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/x"}) {
    SCOPED_TRACE(url);
    Fetched got = fetch(url);
    ASSERT_TRUE(got.error);
    EXPECT_THAT(got.error->message, HasSubstr("Unsupported protocol"));
    EXPECT_EQ(got.sinkCalls, 0);
  }
}

TEST(HttpGet, TransportFailureNamesTheUrlAndTheCause) {
  // A port on which nothing listens, so the connection is refused at once and the cause in the
  // message is predictable.
  const std::string port = std::to_string(testing_support::ClosedLoopbackPort());
  const std::string url = "http://127.0.0.1:" + port + "/x";
  Fetched got = fetch(url);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "GET " + url + ": cannot connect to 127.0.0.1:" + port
                                    + " (connection refused): is the server running?");
}

TEST(HttpGet, AbandonsATransferThatStallsOnTime) {
  // Set by the test and read by the handler while it waits, hence atomic.
  std::atomic<bool> released = false;
  LoopbackServer server;
  server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        1000, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
          // The offset counts the bytes already sent. The first call sends one of the promised
          // 1000, and the next call, at offset 1, is the one that stalls.
          if (offset == 0) {
            return sink.write("0", 1);
          }
          // Sends nothing more until the test is done, ten seconds at most.
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!released && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          return false;
        });
  });
  server.Start();

  const auto start = std::chrono::steady_clock::now();
  Fetched got = fetch(server.Url("/stall"), HttpSettings{.stallTimeoutSeconds = 2});
  const auto took = std::chrono::steady_clock::now() - start;
  // Set before the assertions, since a failed one leaves the test at once and the handler would
  // otherwise keep waiting out its ten seconds.
  released = true;
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "GET " + server.Url("/stall")
                                    + ": Timeout was reached (nothing received for 2 seconds)");
  // What arrived before the stall has already gone to the sink, so a failed transfer can leave a
  // partial body with the caller.
  EXPECT_EQ(got.body, "0");
  // The limit is the setting, to within a second; not curl's averaged speed window.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(HttpGet, SinkFailureStopsTheTransfer) {
  LoopbackServer server;
  // One MiB, enough for many sink calls, so a count of 1 below shows that the transfer stopped at
  // the first error.
  server.Serve("/data", std::string(1 << 20, 'x'));
  server.Start();

  int calls = 0;
  Result err = HttpGet(server.Url("/data"), HttpSettings{}, [&calls](std::string_view) -> Result {
    ++calls;
    return Error{"write /some/file: No space left on device"};
  });
  ASSERT_TRUE(err);
  // The sink's own error comes back unchanged, with no address in front, because the cause is
  // local. An exception, checked further down, does get the "GET" prefix.
  EXPECT_EQ(err->message, "write /some/file: No space left on device");
  EXPECT_EQ(calls, 1);

  // An exception from the sink stops at the callback and comes back as an error.
  err = HttpGet(server.Url("/data"), HttpSettings{},
                [](std::string_view) -> Result { throw std::runtime_error("sink exploded"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "GET " + server.Url("/data") + ": sink exploded");
}

// The mode a new file ends up with when the given one is asked for: 0666 under a umask of 022
// gives 0644.
unsigned lessUmask(unsigned mode) {
  return mode & ~ProcessUmask();
}

TEST(FallsBackToHttp11, OnlyHttp2FramingAndStreamErrorsOfANegotiatedRequest) {
  const struct {
    CURLcode code;
    HttpVersion version;
    bool want;
  } cases[] = {
      {CURLE_HTTP2, HttpVersion::Negotiate, true},
      {CURLE_HTTP2_STREAM, HttpVersion::Negotiate, true},
      // Already over HTTP/1.1: the failure is the retry policy's, and nothing loops.
      {CURLE_HTTP2, HttpVersion::Http11, false},
      {CURLE_HTTP2_STREAM, HttpVersion::Http11, false},
      {CURLE_RECV_ERROR, HttpVersion::Negotiate, false},
      {CURLE_PARTIAL_FILE, HttpVersion::Negotiate, false},
      {CURLE_OK, HttpVersion::Negotiate, false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    // Both conditions are needed: one of the two HTTP/2 errors, and a request that was free to
    // negotiate its version. A broken connection or a short body is no reason to change protocol.
    EXPECT_EQ(FallsBackToHttp11(c.code, c.version), c.want);
  }
}

TEST(DownloadFile, SavesTheBody) {
  LoopbackServer server;
  server.Serve("/pack.jar", "jar bytes");
  server.Start();
  TempDir dir;

  // The destination does not exist yet, so its mode comes from the default and the umask.
  ASSERT_FALSE(downloadFile(server.Url("/pack.jar"), dir / "new.jar", HttpSettings{}));
  EXPECT_EQ(ReadFile(dir / "new.jar"), "jar bytes");
  EXPECT_EQ(Mode(dir / "new.jar"), lessUmask(0666));

  // A file that is replaced keeps its mode (Windows keeps no permission bits to keep).
  WriteFile(dir / "old.jar", "old bytes");
#ifndef _WIN32
  // 0600 is narrower than what a new file would get under a usual umask, so the check after the
  // download can tell that the mode was kept.
  ASSERT_EQ(::chmod((dir / "old.jar").c_str(), 0600), 0);
#endif
  ASSERT_FALSE(downloadFile(server.Url("/pack.jar"), dir / "old.jar", HttpSettings{}));
  EXPECT_EQ(ReadFile(dir / "old.jar"), "jar bytes");
#ifndef _WIN32
  EXPECT_EQ(Mode(dir / "old.jar"), 0600u);
#endif

  // A name as long as the file system allows still leaves room for the temporary file.
  const std::string longName(255, 'n');
  ASSERT_FALSE(downloadFile(server.Url("/pack.jar"), dir / longName, HttpSettings{}));
  EXPECT_EQ(ReadFile(dir / longName), "jar bytes");

  // Exactly the three downloads, so each temporary is gone as well.
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("new.jar", longName, "old.jar"));
}

TEST(DownloadFile, FailureLeavesTheDestinationAsItWas) {
  LoopbackServer server;
  server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not found page", "text/html");
  });
  // Promises 100000 bytes, sends half, and closes the connection.
  server.server().Get("/short", [](const httplib::Request&, httplib::Response& res) {
    // The first call, at offset 0, sends 50000 bytes. The second comes at offset 50000 and returns
    // false, which ends the response short of the promised 100000.
    res.set_content_provider(100000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= 50000) {
                                 return false;
                               }
                               std::string half(50000, 'h');
                               return sink.write(half.data(), half.size());
                             });
  });
  server.Start();

  // One attempt: the retries have tests of their own.
  const HttpSettings oneAttempt{.retry = {.retries = 0}};

  const struct {
    std::string path;
    std::string_view want;
  } cases[] = {
      {"/missing", "HTTP 404 Not Found"},
      {"/short", "Transferred a partial file"},
  };

  // Each failure is tried on a file that exists and on a name that does not: the first must keep
  // its content, and the second must not appear.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    WriteFile(dir / "kept", "old content");

    Result err = downloadFile(server.Url(c.path), dir / "kept", oneAttempt);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message, HasSubstr(server.Url(c.path)));
    EXPECT_THAT(err->message, HasSubstr(c.want));
    EXPECT_EQ(ReadFile(dir / "kept"), "old content");

    EXPECT_TRUE(downloadFile(server.Url(c.path), dir / "fresh", oneAttempt));
    // Neither "fresh" nor a temporary may remain, even for /short, where half the body had already
    // arrived.
    EXPECT_THAT(ListTree(dir.path()), ElementsAre("kept"));
  }
}

TEST(DownloadFile, UnwritableDestinationMakesNoRequest) {
  // Counts on the server's side, since only the server can tell that no request was made.
  std::atomic<int> requests = 0;
  LoopbackServer server;
  server.server().Get("/f", [&requests](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("body", "text/plain");
  });
  server.Start();
  TempDir dir;
  WriteFile(dir / "plain", "a file, not a folder");

  // Two parents that cannot hold a file: one is missing and the other is a plain file.
  std::vector<std::string> dests = {dir / "missing/f", dir / "plain/f"};
#ifndef _WIN32
  // Permission bits do not stop root, and a Windows folder has none.
  ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0555), 0);
  if (::geteuid() != 0) {
    dests.push_back(dir / "locked/f");
  }
#endif
  for (const std::string& dest : dests) {
    SCOPED_TRACE(dest);
    Result err = downloadFile(server.Url("/f"), dest, HttpSettings{});
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message, HasSubstr(dest));
  }
  // The destination is opened before the request goes out, so one that cannot be written costs no
  // transfer.
  EXPECT_EQ(requests, 0);
}

}  // namespace
}  // namespace corvane
