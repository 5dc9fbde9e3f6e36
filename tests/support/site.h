#pragma once
// A web site on a loopback server: bodies by path, "{{BASE}}" in them replaced with the
// server's address when served, 404 with an HTML page for any other path. Bodies may change
// while the server runs, and a path may answer each request in turn with headers of its own.

#include "tests/support/loopback_server.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing_support {

// One answer of a path that changes between requests.
struct Answer {
  std::string body;          // sent as it is, with no "{{BASE}}" replaced
  std::string etag;          // each header is sent when not empty
  std::string lastModified;  // Last-Modified
  std::string encoding;      // Content-Encoding; the body is already encoded
  // A whole body is sent with its length but only this many of its bytes, and the connection
  // dropped.
  std::optional<size_t> cutAfter;
  std::string contentRange;  // a 206's Content-Range in place of the one its range gives
};

class Site {
 public:
  // Binds and starts serving; every path goes through the site.
  Site();

  void Put(const std::string& path, std::string body);
  void Erase(const std::string& path);

  // Request n (from 0) for `path` gets answers[n], every later one the last answer. A request
  // with a Range header ("bytes=FIRST-") gets a 206 with the answer's body from FIRST on,
  // whatever its If-Range says, as a cache that ignores it does.
  void PutAnswers(const std::string& path, std::vector<Answer> answers);

  // The Range header of each request for a path of PutAnswers so far ("" for none).
  std::vector<std::string> Ranges(const std::string& path);

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string Url(const std::string& path) const { return server_.Url(path); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::vector<Answer>> answers_;
  std::map<std::string, std::vector<std::string>> ranges_;
  LoopbackServer server_;  // last: it stops before the bodies it reads go away
};

}  // namespace corvane::testing_support
