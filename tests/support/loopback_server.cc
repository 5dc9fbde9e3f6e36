/*
 * Runs an HTTP server on a background thread. Start binds before it launches the thread, so the
 * port is known first, then polls until the server is running; the destructor stops the server and
 * joins the thread.
 */
#include "tests/support/loopback_server.h"

#include <chrono>
#include <stdexcept>

namespace corvane::testing_support {

LoopbackServer::LoopbackServer() {
  // Each test's server lives for seconds at most; keep idle connections from holding it.
  server_.set_keep_alive_timeout(1);
  server_.set_read_timeout(5, 0);
  server_.set_write_timeout(5, 0);
}

LoopbackServer::~LoopbackServer() {
  // There is no thread to join when Start was never called or could not bind.
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

void LoopbackServer::Serve(const std::string& path, std::string body, std::string contentType) {
  // The handler owns both strings, so they outlive this call.
  server_.Get(path, [body = std::move(body), contentType = std::move(contentType)](
                        const httplib::Request&, httplib::Response& res) {
    res.set_content(body, contentType.c_str());
  });
}

void LoopbackServer::Start() {
  port_ = server_.BindLoopback();
  if (port_ <= 0) {
    throw std::runtime_error("loopback server: cannot bind and listen on 127.0.0.1");
  }
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    stopped_ = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running()) {
    // stopped_ ends the wait early when listening returns before the server is seen running,
    // instead of after ten seconds.
    if (stopped_ || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("loopback server: did not start serving on port "
                               + std::to_string(port_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Meaningful only after Start, since port_ is 0 until then.
std::string LoopbackServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace corvane::testing_support
