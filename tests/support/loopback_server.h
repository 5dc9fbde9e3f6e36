#pragma once
// An HTTP server on 127.0.0.1 for tests: routes are added before Start(), it serves from a
// thread, and the destructor stops and joins it.

#include <httplib.h>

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

  // Binds a free port on 127.0.0.1 and starts serving.
  void Start();

  int Port() const { return port_; }

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string Url(const std::string& path) const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace corvane::testing_support
