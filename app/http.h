#pragma once
// The HTTP client every network call goes through: GET over http and https only, verified
// TLS, at most 10 redirects, a connect time-out and a stall time-out; and the single-file
// download.

#include "app/error.h"
#include "app/version_info.h"

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kUserAgent = "corvane/" CORVANE_VERSION;

struct CurlEasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

// The settings every request is made with, read once at start-up.
struct HttpSettings {
  long connectTimeoutSeconds = 30;  // to wait for a connection before giving up
  long stallTimeoutSeconds = 60;    // a transfer may receive nothing for before it is abandoned
};

// Runs curl_global_init once for the process; main holds one.
class CurlGlobal {
 public:
  CurlGlobal();
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// Receives body bytes as they arrive; an error stops the transfer and is returned.
using BodySink = std::function<Result(std::string_view chunk)>;

// Applies the program's common settings to an easy handle: protocols, redirects, time-outs,
// TLS verification, User-Agent.
void ConfigureEasy(CURL* easy, const HttpSettings& settings);

// One GET: the easy handle set up for `url` and what its callbacks record. HttpGet runs it
// with curl_easy_perform; a multi handle can run Easy() as well. curl holds the object's
// address from Prepare() until the transfer ends, so it never moves.
class HttpRequest {
 public:
  HttpRequest(std::string url, BodySink sink, const HttpSettings& settings);
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Creates the easy handle with ConfigureEasy's settings, the URL and the callbacks. An
  // error when curl cannot make one.
  [[nodiscard]] Result Prepare();

  CURL* Easy() const { return easy_.get(); }

  // True once the transfer has received nothing for the stall time since it connected or
  // since its last byte; the outcome is then the stall error (or the status of an error page
  // that stalls). The multi loop asks this between socket events; curl asks it through the
  // progress callback.
  bool CheckStall();

  // The transfer's outcome once curl reports `code` for it, or once the caller abandons it
  // after CheckStall: the sink's error, the stall, curl's error, a final status outside 2xx,
  // or nothing.
  [[nodiscard]] Result Finish(CURLcode code);

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static int onConnected(void* self, char* connIp, char* localIp, int connPort, int localPort);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  Error statusError(long status) const;

  std::string url_;
  BodySink sink_;
  HttpSettings settings_;
  CurlEasy easy_;
  Result failure_;  // what a callback ran into, or the stall; it stopped the transfer
  bool stalled_ = false;
  int64_t lastReceivedNs_ = 0;  // steady clock; 0 until connected
  bool bodyStarted_ = false;
  bool discarding_ = false;  // the body is an error page, read only to keep the connection
  size_t discarded_ = 0;
  long lineStatus_ = 0;  // the latest status line's code and reason phrase
  std::string lineReason_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// Streams the body of a GET of `url` into `sink`. A transport failure or a final status
// outside 2xx is an error ("HTTP 404 Not Found").
[[nodiscard]] Result HttpGet(const std::string& url,
                             const HttpSettings& settings,
                             const BodySink& sink);

// The whole body of a GET of `url`, which may come gzip-encoded; other requests ask for the
// body as it is.
[[nodiscard]] Result HttpGetString(const std::string& url,
                                   const HttpSettings& settings,
                                   std::string& body);

// Saves what `url` returns as `saveTo`: the body streams into a temporary file beside it,
// which replaces `saveTo` only once complete. On failure `saveTo` is left as it was and no
// temporary file remains. A new file gets 0666 less the umask.
[[nodiscard]] Result downloadFile(const std::string& url,
                                  const std::string& saveTo,
                                  const HttpSettings& http);

}  // namespace corvane
