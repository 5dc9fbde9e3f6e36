#include "app/http.h"

#include "app/fs.h"

#include <chrono>
#include <exception>
#include <utility>

namespace corvane {

namespace {

constexpr long kMaxRedirects = 10;
constexpr mode_t kDownloadMode = 0666;
constexpr size_t kMaxDiscardedBody = 64 << 10;

int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool isSuccess(long status) {
  return status >= 200 && status <= 299;
}

// Reason phrases for servers that send none (HTTP/2 has no reason phrase at all).
std::string_view standardReason(long status) {
  static constexpr struct {
    long status;
    std::string_view reason;
  } kReasons[] = {
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };

  for (const auto& r : kReasons) {
    if (r.status == status) {
      return r.reason;
    }
  }
  return "";
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty()
         && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'
             || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

CurlGlobal::CurlGlobal() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

CurlGlobal::~CurlGlobal() {
  curl_global_cleanup();
}

void ConfigureEasy(CURL* easy, const HttpSettings& settings) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
}

HttpRequest::HttpRequest(std::string url, BodySink sink, const HttpSettings& settings)
    : url_(std::move(url)), sink_(std::move(sink)), settings_(settings) {}

Result HttpRequest::Prepare() {
  easy_.reset(curl_easy_init());
  if (!easy_) {
    return Error{"GET " + url_ + ": could not create a curl handle"};
  }
  CURL* easy = easy_.get();
  ConfigureEasy(easy, settings_);
  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpRequest::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpRequest::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  // A transfer that receives nothing for the stall time is abandoned; a slow one is not.
  // curl's own low-speed check averages over its window and gives up seconds late, so the
  // clock is kept here: it starts once connected and restarts with every byte received.
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &HttpRequest::onConnected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpRequest::onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  return std::nullopt;
}

bool HttpRequest::CheckStall() {
  if (stalled_) {
    return true;
  }
  if (lastReceivedNs_ == 0) {
    return false;
  }
  const int64_t limitNs = int64_t{settings_.stallTimeoutSeconds} * 1'000'000'000;
  if (nowNanoseconds() - lastReceivedNs_ < limitNs) {
    return false;
  }
  stalled_ = true;
  // An error page that stalls is still the error status.
  if (failure_) {
    return true;
  }
  failure_ = Error{fmt::format("GET {}: Timeout was reached (nothing received for {} seconds)",
                               url_, settings_.stallTimeoutSeconds)};
  return true;
}

int HttpRequest::onConnected(void* self, char*, char*, int, int) {
  static_cast<HttpRequest*>(self)->lastReceivedNs_ = nowNanoseconds();
  return CURL_PREREQFUNC_OK;
}

int HttpRequest::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HttpRequest*>(self)->CheckStall() ? 1 : 0;
}

// Remembers the status line of each response, redirects included, for its reason phrase.
size_t HttpRequest::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<HttpRequest*>(self);
  const size_t length = size * count;
  request->lastReceivedNs_ = nowNanoseconds();
  try {
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      size_t space = line.find(' ');
      std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
      long status = 0;
      size_t digits = 0;
      while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
        status = status * 10 + (rest[digits] - '0');
        ++digits;
      }
      request->lineStatus_ = status;
      request->lineReason_ = std::string(trim(rest.substr(digits)));
    }
    return length;
  } catch (const std::exception& e) {
    request->failure_ = Error{"GET " + request->url_ + ": " + e.what()};
  } catch (...) {
    request->failure_ = Error{"GET " + request->url_ + ": unexpected failure in a header"};
  }
  return CURL_WRITEFUNC_ERROR;
}

size_t HttpRequest::onBody(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<HttpRequest*>(self);
  const size_t length = size * count;
  request->lastReceivedNs_ = nowNanoseconds();
  try {
    // An error page never reaches the sink: the status is known before the first body byte.
    if (!request->bodyStarted_) {
      request->bodyStarted_ = true;
      long status = 0;
      curl_easy_getinfo(request->easy_.get(), CURLINFO_RESPONSE_CODE, &status);
      if (!isSuccess(status)) {
        request->failure_ = request->statusError(status);
        request->discarding_ = true;
      }
    }
    // A short error page is read to its end, so that its connection serves the next request;
    // a long one is not worth the wait.
    if (request->discarding_) {
      request->discarded_ += length;
      return request->discarded_ <= kMaxDiscardedBody ? length : CURL_WRITEFUNC_ERROR;
    }
    if (Result err = request->sink_(std::string_view(data, length))) {
      request->failure_ = std::move(err);
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  } catch (const std::exception& e) {
    request->failure_ = Error{"GET " + request->url_ + ": " + e.what()};
  } catch (...) {
    request->failure_ = Error{"GET " + request->url_ + ": unexpected failure in the body sink"};
  }
  return CURL_WRITEFUNC_ERROR;
}

Error HttpRequest::statusError(long status) const {
  std::string reason = status == lineStatus_ && !lineReason_.empty()
                           ? lineReason_
                           : std::string(standardReason(status));
  std::string text = fmt::format("GET {}: HTTP {}", url_, status);
  if (!reason.empty()) {
    text += " " + reason;
  }
  return Error{std::move(text)};
}

Result HttpRequest::Finish(CURLcode code) {
  if (failure_) {
    return failure_;
  }
  if (code != CURLE_OK) {
    std::string text = fmt::format("GET {}: {}", url_, curl_easy_strerror(code));
    std::string_view detail = trim(errorBuffer_);
    if (!detail.empty() && detail != curl_easy_strerror(code)) {
      text += fmt::format(" ({})", detail);
    }
    return Error{std::move(text)};
  }
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (!isSuccess(status)) {
    return statusError(status);
  }
  return std::nullopt;
}

Result HttpGet(const std::string& url, const HttpSettings& settings, const BodySink& sink) {
  HttpRequest request(url, sink, settings);
  if (Result err = request.Prepare()) {
    return err;
  }
  return request.Finish(curl_easy_perform(request.Easy()));
}

Result HttpGetString(const std::string& url, const HttpSettings& settings, std::string& body) {
  std::string received;
  HttpRequest request(
      url,
      [&received](std::string_view chunk) -> Result {
        received.append(chunk);
        return std::nullopt;
      },
      settings);
  if (Result err = request.Prepare()) {
    return err;
  }
  // Text shrinks well and gzip is cheap to make. Downloads ask for no encoding: their bytes
  // are checked and resumed as published, and a server's on-the-fly compression of a large
  // body can cost more than it saves.
  curl_easy_setopt(request.Easy(), CURLOPT_ACCEPT_ENCODING, "gzip");
  if (Result err = request.Finish(curl_easy_perform(request.Easy()))) {
    return err;
  }
  body = std::move(received);
  return std::nullopt;
}

Result downloadFile(const std::string& url, const std::string& saveTo, const HttpSettings& http) {
  AtomicFile body;
  if (Result err = body.Open(saveTo, kDownloadMode)) {
    return err;
  }
  if (Result err =
          HttpGet(url, http, [&body](std::string_view chunk) { return body.Write(chunk); })) {
    return err;
  }
  return body.Commit();
}

}  // namespace corvane
