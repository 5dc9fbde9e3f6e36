#pragma once
// An httplib::Server tuned for loopback use, shared by the tests' server and the example
// server: TCP_NODELAY on every connection and the system's full listen backlog.

#include <httplib.h>

#ifndef _WIN32
#include <sys/socket.h>  // Windows: winsock2.h, through httplib.h
#endif

namespace corvane::testing_support {

class FastServer : public httplib::Server {
 public:
  // Without TCP_NODELAY a response written in two parts waits for the client's delayed
  // acknowledgement: about 40 ms per request. Accepted sockets inherit it from the listener.
  FastServer() { set_tcp_nodelay(true); }

  // Binds 127.0.0.1 on a free port and returns it, or 0 when binding or listening fails.
  int BindLoopback() {
    const int port = bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      return 0;
    }
    // The library listens with a backlog of 5, compiled into it; eight clients connecting at
    // once then lose SYNs and each waits a second to retry. Listening again widens the queue.
    if (::listen(svr_sock_, SOMAXCONN) != 0) {
      return 0;
    }
    return port;
  }
};

}  // namespace corvane::testing_support
