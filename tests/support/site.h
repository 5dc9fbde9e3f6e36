#pragma once
// A web site on a loopback server: bodies by path, "{{BASE}}" in them replaced with the
// server's address when served, 404 with an HTML page for any other path. Bodies may change
// while the server runs.

#include "tests/support/loopback_server.h"

#include <map>
#include <mutex>
#include <string>

namespace corvane::testing_support {

class Site {
 public:
  // Binds and starts serving; every path goes through the site.
  Site();

  void Put(const std::string& path, std::string body);
  void Erase(const std::string& path);

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string Url(const std::string& path) const { return server_.Url(path); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  LoopbackServer server_;  // last: it stops before the bodies it reads go away
};

}  // namespace corvane::testing_support
