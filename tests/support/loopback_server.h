#pragma once
// An HTTP server on 127.0.0.1 for tests: routes are added before Start(), it serves from a
// thread, and the destructor stops and joins it.

#include "tests/support/fast_server.h"

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace corvane::testing_support {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Add routes here before Start().
  httplib::Server& server() { return server_; }

  // Serves `body` with status 200 at `path`.
  void Serve(const std::string& path,
             std::string body,
             std::string contentType = "application/octet-stream");

  // Binds a free port on 127.0.0.1 and returns once the server accepts connections. Throws
  // std::runtime_error when it cannot bind or start, which fails the test that called it.
  void Start();

  int Port() const { return port_; }

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string Url(const std::string& path) const;

 private:
  FastServer server_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};  // set when the serving thread's listen returns
  int port_ = 0;
};

}  // namespace corvane::testing_support
