#include "tests/support/raw_server.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace corvane::testing_support {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
using AddressLength = int;
constexpr int kNoSignal = 0;  // Winsock raises no signal for a peer that has gone

// Winsock counts its users; the first socket of the process starts it, and it stays up.
Socket openSocket() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? ::socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
}

void closeSocket(Socket s) {
  ::closesocket(s);
}

bool valid(Socket s) {
  return s != INVALID_SOCKET;
}

int pollSockets(pollfd* fds, unsigned long count, int ms) {
  return ::WSAPoll(fds, count, ms);
}

// Sockets are not inherited through RunProgram, which hands each child its pipes alone.
Socket acceptOn(Socket listener) {
  return ::accept(listener, nullptr, nullptr);
}
#else
using Socket = int;
using AddressLength = socklen_t;
constexpr int kNoSignal = MSG_NOSIGNAL;

Socket openSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

void closeSocket(Socket s) {
  ::close(s);
}

bool valid(Socket s) {
  return s >= 0;
}

int pollSockets(pollfd* fds, nfds_t count, int ms) {
  return ::poll(fds, count, ms);
}

Socket acceptOn(Socket listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
#endif

Socket asSocket(std::intptr_t handle) {
  return static_cast<Socket>(handle);
}

// A socket bound to 127.0.0.1 on a free port, which goes to `port`; the test fails when
// there is none.
Socket bindLoopback(int& port) {
  const Socket s = openSocket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  AddressLength len = sizeof addr;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port = ntohs(addr.sin_port);
  return s;
}

// Whether `s` has something to read within `ms` milliseconds.
bool readable(Socket s, int ms) {
  pollfd waiting{};
  waiting.fd = s;
  waiting.events = POLLIN;
  return pollSockets(&waiting, 1, ms) > 0;
}

}  // namespace

int ClosedLoopbackPort() {
  int port = 0;
  closeSocket(bindLoopback(port));
  return port;
}

RawServer::RawServer(std::string response) : response_(std::move(response)) {
  const Socket listener = bindLoopback(port_);
  listener_ = static_cast<std::intptr_t>(listener);
  EXPECT_EQ(::listen(listener, 4), 0);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stop_ = true;
  thread_.join();
  closeSocket(asSocket(listener_));
}

std::string RawServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::serve() {
  const Socket listener = asSocket(listener_);
  while (!stop_) {
    // Wakes now and then to see whether the destructor waits.
    if (!readable(listener, 50)) {
      continue;
    }
    const Socket conn = acceptOn(listener);
    if (!valid(conn)) {
      continue;
    }
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && readable(conn, 5000)) {
      const auto n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      request.append(buf, static_cast<size_t>(n));
    }
    (void)::send(conn, response_.data(), static_cast<int>(response_.size()), kNoSignal);
    closeSocket(conn);
  }
}

}  // namespace corvane::testing_support
