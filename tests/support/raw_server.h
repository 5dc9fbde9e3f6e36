#pragma once
// Plain TCP on 127.0.0.1 for what httplib cannot play: a server that answers with chosen raw
// bytes, and a port that nothing listens on. BSD sockets on POSIX, Winsock on Windows.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace corvane::testing_support {

// A port on 127.0.0.1 that was free a moment ago and that nothing listens on.
int ClosedLoopbackPort();

// Answers each connection with the same raw bytes once the request's headers have arrived,
// then closes it; serves from a thread until destroyed.
class RawServer {
 public:
  explicit RawServer(std::string response);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string Url(const std::string& path) const;

 private:
  void serve();

  std::string response_;
  std::intptr_t listener_ = -1;  // a descriptor on POSIX, a SOCKET on Windows
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace corvane::testing_support
