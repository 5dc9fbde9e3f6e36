#pragma once
// The HTTP client every network call goes through: GET over http and https only, verified
// TLS, at most 10 redirects, a connect time-out and a stall time-out.

#include "app/error.h"

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kUserAgent = "corvane/0.3.0.0";

struct CurlEasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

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
void ConfigureEasy(CURL* easy);

// Streams the body of a GET of `url` into `sink`. A transport failure or a final status
// outside 2xx is an error ("HTTP 404 Not Found").
Result HttpGet(const std::string& url, const BodySink& sink);

// The whole body of a GET of `url`.
Result HttpGetString(const std::string& url, std::string& body);

}  // namespace corvane
