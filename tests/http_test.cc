#include "app/http.h"

#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace corvane {
namespace {

using testing::HasSubstr;
using testing_support::LoopbackServer;
using testing_support::ScopedEnv;

// A GET whose sink keeps what arrives and counts its calls.
struct Fetched {
  Result error;
  std::string body;
  int sinkCalls = 0;
};

Fetched fetch(const std::string& url, const HttpSettings& settings = {}) {
  Fetched out;
  out.error = HttpGet(url, settings, [&out](std::string_view chunk) -> Result {
    ++out.sinkCalls;
    out.body.append(chunk);
    return std::nullopt;
  });
  return out;
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Answers each connection with the same raw bytes, for status lines httplib does not send.
class RawServer {
 public:
  explicit RawServer(std::string response) : response_(std::move(response)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/raw"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) {
        continue;
      }
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        continue;
      }
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd reading{conn, POLLIN, 0};
        ssize_t n = ::poll(&reading, 1, 5000) > 0 ? ::read(conn, buf, sizeof buf) : -1;
        if (n <= 0) {
          break;
        }
        request.append(buf, static_cast<size_t>(n));
      }
      (void)::send(conn, response_.data(), response_.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  std::string response_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(HttpGet, StreamsTheBodyAndSendsTheUserAgent) {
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
  ASSERT_FALSE(HttpGetString(server.Url("/data"), HttpSettings{}, whole));
  EXPECT_EQ(whole, body);
}

TEST(HttpGet, StatusOutside2xxFailsWithoutPassingTheBody) {
  LoopbackServer server;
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

    std::string body = "untouched";
    // One attempt: the retries have tests of their own.
    EXPECT_TRUE(HttpGetString(url, HttpSettings{.retry = {.retries = 0}}, body));
    EXPECT_EQ(body, "untouched");
  }
}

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
    RawServer server(std::string(c.statusLine)
                     + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\npage");
    Fetched got = fetch(server.Url());
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "GET " + server.Url() + ": " + std::string(c.want));
    EXPECT_EQ(got.sinkCalls, 0);
  }
}

TEST(HttpGet, FollowsAtMostTenRedirects) {
  LoopbackServer server;
  server.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1));
    }
  });
  server.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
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
    EXPECT_EQ(got.sinkCalls, 0);
  }
}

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
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  Fetched got = fetch(url);
  ASSERT_TRUE(got.error);
  EXPECT_THAT(got.error->message, HasSubstr("GET " + url + ": Couldn't connect to server ("));
}

TEST(HttpGet, AbandonsATransferThatStallsOnTime) {
  std::atomic<bool> released = false;
  LoopbackServer server;
  server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        1000, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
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
  released = true;
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "GET " + server.Url("/stall")
                                    + ": Timeout was reached (nothing received for 2 seconds)");
  EXPECT_EQ(got.body, "0");
  // The limit is the setting, to within a second; not curl's averaged speed window.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(HttpGet, SinkFailureStopsTheTransfer) {
  LoopbackServer server;
  server.Serve("/data", std::string(1 << 20, 'x'));
  server.Start();

  int calls = 0;
  Result err = HttpGet(server.Url("/data"), HttpSettings{}, [&calls](std::string_view) -> Result {
    ++calls;
    return Error{"write /some/file: No space left on device"};
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "write /some/file: No space left on device");
  EXPECT_EQ(calls, 1);

  // An exception from the sink stops at the callback and comes back as an error.
  err = HttpGet(server.Url("/data"), HttpSettings{},
                [](std::string_view) -> Result { throw std::runtime_error("sink exploded"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "GET " + server.Url("/data") + ": sink exploded");
}

}  // namespace
}  // namespace corvane
