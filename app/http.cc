#include "app/http.h"

#include "app/fs.h"
#include "app/ranges.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>
#include <thread>
#include <utility>

namespace corvane {

namespace {

constexpr long kMaxRedirects = 10;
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

// Whether `line` is the header `name` (any case); its value, trimmed, goes to `value`.
bool headerValue(std::string_view line, std::string_view name, std::string& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) {
      return false;
    }
  }
  value = std::string(trim(line.substr(name.size() + 1)));
  return true;
}

// A decimal number of at most 19 digits at the front of `text`, which it leaves after them.
std::optional<uint64_t> leadingNumber(std::string_view& text) {
  uint64_t value = 0;
  size_t digits = 0;
  while (digits < text.size() && digits < 19 && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0) {
    return std::nullopt;
  }
  text.remove_prefix(digits);
  return value;
}

// What a "bytes FIRST-LAST/TOTAL" Content-Range names.
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;  // nothing for "*"
};

std::optional<ContentRange> parseContentRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) {
    return std::nullopt;
  }
  value.remove_prefix(kUnit.size());
  ContentRange range;
  const std::optional<uint64_t> first = leadingNumber(value);
  if (!first || !value.starts_with('-')) {
    return std::nullopt;
  }
  value.remove_prefix(1);
  const std::optional<uint64_t> last = leadingNumber(value);
  if (!last || *last < *first || !value.starts_with('/')) {
    return std::nullopt;
  }
  value.remove_prefix(1);
  range.first = *first;
  range.last = *last;
  if (value != "*") {
    range.total = leadingNumber(value);
    if (!range.total || !value.empty() || *range.total <= *last) {
      return std::nullopt;
    }
  }
  return range;
}

// A sample from -1 to 1 that spreads the waits of transfers failing together.
double jitter() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(-1.0, 1.0)(engine);
}

}  // namespace

CurlGlobal::CurlGlobal() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

CurlGlobal::~CurlGlobal() {
  curl_global_cleanup();
}

bool FallsBackToHttp11(CURLcode code, HttpVersion version) {
  return version == HttpVersion::Negotiate && (code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM);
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
  if (settings.version == HttpVersion::Http11) {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  }
}

HttpRequest::HttpRequest(std::string url, BodySink sink, const HttpSettings& settings)
    : url_(std::move(url)), sink_(std::move(sink)), settings_(settings) {}

void HttpRequest::ResumeFrom(uint64_t offset, std::string validator) {
  resumeFrom_ = offset;
  resumeValidator_ = std::move(validator);
  ranged_ = offset > 0;
}

void HttpRequest::RequestRange(uint64_t first,
                               std::optional<uint64_t> last,
                               std::string validator) {
  resumeFrom_ = first;
  rangeLast_ = last;
  resumeValidator_ = std::move(validator);
  ranged_ = true;
}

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
  // Headers of a proxy's tunnel would read as the response's own.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (ranged_) {
    range_ = rangeLast_ ? fmt::format("{}-{}", resumeFrom_, *rangeLast_)
                        : fmt::format("{}-", resumeFrom_);
    curl_easy_setopt(easy, CURLOPT_RANGE, range_.c_str());
  }
  if (ranged_ && !resumeValidator_.empty()) {
    const std::string ifRange = "If-Range: " + resumeValidator_;
    headers_.reset(curl_slist_append(nullptr, ifRange.c_str()));
    if (!headers_) {
      return Error{"GET " + url_ + ": could not set the request's headers"};
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
  }
  // A range counts the bytes as sent, so only a whole body may be asked for encoded. Asking
  // for the body as it is still has curl decode one that a server encodes all the same: what
  // is checked and saved are the bytes as published, never a compressed stream of them.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, acceptGzip_ && !ranged_ ? "gzip" : "identity");
  return std::nullopt;
}

std::string HttpRequest::Validator() const {
  if (encoded_) {
    return "";
  }
  return etag_.empty() ? lastModified_ : etag_;
}

void HttpRequest::fail(Error error, FailureKind kind) {
  failure_ = std::move(error);
  kind_ = kind;
}

Result HttpRequest::startBody() {
  bodyStarted_ = true;
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (!isSuccess(status)) {
    // The body is an error page: the transfer fails with the status, and what the page says
    // is read only to keep the connection.
    failStatus(status);
    discarding_ = true;
    return std::nullopt;
  }
  if (!start_) {
    return std::nullopt;
  }
  BodyHead head;
  head.partial = status == 206;
  curl_off_t declared = -1;
  if (!encoded_
      && curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK
      && declared >= 0) {
    head.length = static_cast<uint64_t>(declared);
  }
  if (head.partial) {
    if (const std::optional<ContentRange> range = parseContentRange(contentRange_)) {
      head.offset = range->first;
      head.rangeTotal = range->total;
      if (range->total && range->last + 1 == *range->total) {
        head.total = range->total;
      }
    }
  } else {
    head.offset = 0;
    head.total = head.length;
  }
  if (!encoded_) {
    head.etag = etag_;
    head.lastModified = lastModified_;
    head.acceptsRanges = acceptRanges_ == "bytes";
  }
  if (Result err = start_(head)) {
    fail(std::move(*err), FailureKind::Final);
    return failure_;
  }
  return std::nullopt;
}

void HttpRequest::failStatus(long status) {
  fail(statusError(status), ClassifyStatus(status));
  status_ = status;
  if (!retryAfterText_.empty()) {
    retryAfter_ = ParseRetryAfter(retryAfterText_, std::time(nullptr));
  }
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
  fail(Error{fmt::format("GET {}: Timeout was reached (nothing received for {} seconds)", url_,
                         settings_.stallTimeoutSeconds)},
       FailureKind::Transient);
  return true;
}

int HttpRequest::onConnected(void* self, char*, char*, int, int) {
  static_cast<HttpRequest*>(self)->lastReceivedNs_ = nowNanoseconds();
  return CURL_PREREQFUNC_OK;
}

int HttpRequest::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* request = static_cast<HttpRequest*>(self);
  if (request->settings_.stop.Stopped()) {
    if (!request->failure_) {
      request->fail(Error{"GET " + request->url_ + ": interrupted"}, FailureKind::Final);
    }
    return 1;
  }
  return request->CheckStall() ? 1 : 0;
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
      // A new response: what the one before it (a redirect) said no longer counts.
      request->etag_.clear();
      request->lastModified_.clear();
      request->contentRange_.clear();
      request->acceptRanges_.clear();
      request->retryAfterText_.clear();
      request->encoded_ = false;
      return length;
    }
    // The headers of a successful final response are in: what they say of the body is judged
    // before its first byte is waited for.
    if (trim(line).empty() && isSuccess(request->lineStatus_) && !request->bodyStarted_
        && request->startBody()) {
      return CURL_WRITEFUNC_ERROR;
    }
    std::string encoding;
    if (headerValue(line, "content-encoding", encoding)) {
      request->encoded_ = !encoding.empty() && encoding != "identity";
    } else if (!headerValue(line, "etag", request->etag_)
               && !headerValue(line, "last-modified", request->lastModified_)
               && !headerValue(line, "content-range", request->contentRange_)
               && !headerValue(line, "accept-ranges", request->acceptRanges_)) {
      (void)headerValue(line, "retry-after", request->retryAfterText_);
    }
    return length;
  } catch (const std::exception& e) {
    request->fail(Error{"GET " + request->url_ + ": " + e.what()}, FailureKind::Final);
  } catch (...) {
    request->fail(Error{"GET " + request->url_ + ": unexpected failure in a header"},
                  FailureKind::Final);
  }
  return CURL_WRITEFUNC_ERROR;
}

size_t HttpRequest::onBody(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<HttpRequest*>(self);
  const size_t length = size * count;
  request->lastReceivedNs_ = nowNanoseconds();
  try {
    // An error page never reaches the sink: the status is known before the first body byte.
    if (!request->bodyStarted_ && request->startBody()) {
      return CURL_WRITEFUNC_ERROR;
    }
    // A short error page is read to its end, so that its connection serves the next request;
    // a long one is not worth the wait.
    if (request->discarding_) {
      request->discarded_ += length;
      return request->discarded_ <= kMaxDiscardedBody ? length : CURL_WRITEFUNC_ERROR;
    }
    if (Result err = request->sink_(std::string_view(data, length))) {
      request->fail(std::move(*err), FailureKind::Final);
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  } catch (const std::exception& e) {
    request->fail(Error{"GET " + request->url_ + ": " + e.what()}, FailureKind::Final);
  } catch (...) {
    request->fail(Error{"GET " + request->url_ + ": unexpected failure in the body sink"},
                  FailureKind::Final);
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
  return Error{std::move(text), status == 404 ? Error::Kind::NotFound : Error::Kind::Other};
}

namespace {

// A refused or unreachable connection in plain words, with the host and port it was for:
// "cannot connect to 127.0.0.1:18799 (connection refused): is the server running?"; nothing
// when curl cannot say which address it was.
std::optional<std::string> connectFailure(CURL* easy, const std::string& url) {
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  const std::string reason = osErrno != 0 ? SocketErrorText(osErrno) : "";
  CURLU* parsed = curl_url();
  if (parsed == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK
      && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK
      && curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = fmt::format("cannot connect to {}:{}{}: is the server running?", host, port,
                      reason.empty() ? "" : " (" + reason + ")");
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return out;
}

}  // namespace

Result HttpRequest::Finish(CURLcode code) {
  if (failure_) {
    return failure_;
  }
  if (code == CURLE_COULDNT_CONNECT) {
    if (std::optional<std::string> plain = connectFailure(easy_.get(), url_)) {
      fail(Error{fmt::format("GET {}: {}", url_, *plain)}, ClassifyTransport(code));
      return failure_;
    }
  }
  if (code != CURLE_OK) {
    std::string text = fmt::format("GET {}: {}", url_, curl_easy_strerror(code));
    std::string_view detail = trim(errorBuffer_);
    if (!detail.empty() && detail != curl_easy_strerror(code)) {
      text += fmt::format(" ({})", detail);
    }
    fail(Error{std::move(text)}, ClassifyTransport(code));
    return failure_;
  }
  // A body with no bytes still starts, so its status is checked and its target told.
  if (!bodyStarted_) {
    (void)startBody();
  }
  return failure_;
}

Result HttpGet(const std::string& url, const HttpSettings& settings, const BodySink& sink) {
  HttpRequest request(url, sink, settings);
  if (Result err = request.Prepare()) {
    return err;
  }
  return request.Finish(curl_easy_perform(request.Easy()));
}

Download::Download(std::string url, Expect expect, BodyTarget target, const HttpSettings& settings)
    : url_(std::move(url)),
      check_(std::move(expect)),
      target_(std::move(target)),
      settings_(settings),
      plan_(settings.retry) {}

Result Download::Begin() {
  bodyThisAttempt_ = false;
  rangeRefused_ = false;
  request_ = std::make_unique<HttpRequest>(
      url_, [this](std::string_view chunk) { return received(chunk); }, settings_);
  if (resumeFrom_ > 0) {
    request_->ResumeFrom(resumeFrom_, validator_);
  } else if (rangeParts_ > 1 && check_.Expected().size
             && *check_.Expected().size >= kRangedMinBytes) {
    request_->RequestRange(0, std::nullopt, "");
  }
  if (acceptGzip_) {
    request_->AcceptGzip();
  }
  request_->OnBodyStart([this](const BodyHead& head) { return started(head); });
  return request_->Prepare();
}

Result Download::started(const BodyHead& head) {
  bodyThisAttempt_ = true;
  if (head.partial && resumeFrom_ > 0) {
    if (Result err = checkResumed(head)) {
      rangeRefused_ = true;
      return err;
    }
  } else {
    if (!head.offset) {
      rangeRefused_ = true;
      return Error{fmt::format("GET {}: a partial answer that names no range", url_)};
    }
    if (*head.offset != 0) {
      rangeRefused_ = true;
      return Error{fmt::format("GET {}: the server sent the body from byte {} on, not from 0", url_,
                               *head.offset)};
    }
    if (held_ > 0) {
      // The whole body again: what the target holds goes.
      held_ = 0;
      if (Result err = target_.restart()) {
        return err;
      }
      if (Result err = check_.Restart()) {
        return err;
      }
    }
    total_ = head.total;
  }
  // A body that says at once it is longer than the size is not worth its first byte.
  if (head.length && check_.Overruns(*head.offset + *head.length)) {
    return SizeOverrunError(*check_.Expected().size);
  }
  // A large whole from a server that answers ranges, named so that every range can be held
  // to it, comes in ranges instead: this answer stops before its first byte.
  const std::string& named = head.etag.empty() ? head.lastModified : head.etag;
  if (rangeParts_ > 1 && target_.writeAt && resumeFrom_ == 0 && head.total
      && *head.total >= kRangedMinBytes && (head.acceptsRanges || head.partial) && !named.empty()) {
    rangesPending_ = true;
    validator_ = named;
    validatorIsETag_ = !head.etag.empty();
    return Error{fmt::format("GET {}: fetched in ranges", url_)};
  }
  return std::nullopt;
}

// A server or a cache may answer a range from a body other than the one held, whatever
// If-Range said: appending it would splice two bodies into one file.
Result Download::checkResumed(const BodyHead& head) const {
  if (!head.offset) {
    return Error{fmt::format("GET {}: a partial answer that names no range", url_)};
  }
  if (*head.offset != held_) {
    return Error{fmt::format("GET {}: the server sent the body from byte {} on, not from {}", url_,
                             *head.offset, held_)};
  }
  // The validator sent in If-Range is compared with the same header of the answer.
  const std::string& named = validatorIsETag_ ? head.etag : head.lastModified;
  if (named != validator_) {
    return Error{fmt::format("GET {}: the rest sent is named {}, not {} as the body resumed", url_,
                             named.empty() ? "by nothing" : named, validator_)};
  }
  if (head.total != total_) {
    return Error{fmt::format("GET {}: the rest sent does not end a whole of {} bytes", url_,
                             total_.value_or(0))};
  }
  return std::nullopt;
}

Result Download::received(std::string_view chunk) {
  if (Result err = check_.Feed(chunk)) {
    return err;
  }
  if (Result err = target_.write(chunk)) {
    return err;
  }
  held_ += chunk.size();
  return std::nullopt;
}

// A range's chunk counts as held once written, so that a body that starts again drops it; the
// checks hear it only in order.
Result Download::receivedAt(uint64_t offset, std::string_view chunk) {
  if (Result err = target_.writeAt(offset, chunk)) {
    return err;
  }
  held_ += chunk.size();
  return std::nullopt;
}

Result Download::inOrder(std::string_view chunk) {
  if (Result err = check_.Feed(chunk)) {
    return err;
  }
  if (target_.inOrder) {
    return target_.inOrder(chunk);
  }
  return std::nullopt;
}

Download::Outcome Download::End(CURLcode code) {
  Result err = request_->Finish(code);
  FailureKind kind = request_->Kind();
  const std::optional<double> retryAfter = request_->RetryAfter();
  const std::string validator = request_->Validator();
  const bool validatorIsETag = request_->ValidatorIsETag();
  const long status = request_->Status();
  const bool resumed = resumeFrom_ > 0;
  request_.reset();
  if (!err || rangesPending_) {
    return {.verify = true};
  }
  if (rangeRefused_ || (resumed && (status == 412 || status == 416))) {
    // The part held cannot be continued: the next attempt asks for the whole body.
    kind = FailureKind::Transient;
    resumeFrom_ = 0;
  } else if (bodyThisAttempt_) {
    // A body cut after bytes the server named goes on from there; any other starts again.
    if (kind == FailureKind::Transient && held_ > 0 && !validator.empty() && total_) {
      resumeFrom_ = held_;
      validator_ = validator;
      validatorIsETag_ = validatorIsETag;
    } else {
      resumeFrom_ = 0;
    }
  }
  if (FallsBackToHttp11(code, settings_.version)) {
    // Tried again at once, as the first attempt over HTTP/1.1 rather than one of the retries.
    settings_.version = HttpVersion::Http11;
    if (settings_.onRetry && (!settings_.http11Warned || !settings_.http11Warned->exchange(true))) {
      settings_.onRetry(fmt::format("HTTP/2 failed for {} ({}); trying again over HTTP/1.1", url_,
                                    curl_easy_strerror(code)));
    }
    return {.retryIn = 0.0};
  }
  return retryOrEnd(std::move(*err), kind, retryAfter);
}

std::optional<Download::Outcome> Download::FetchRanged() {
  if (rangesPending_) {
    rangesPending_ = false;
    RangedOutcome got = FetchRanges(
        RangedBody{.url = url_,
                   .total = *total_,
                   .validator = validator_,
                   .validatorIsETag = validatorIsETag_,
                   .tailFirst = directoryFirst_},
        rangeParts_, settings_,
        RangeTarget{.writeAt = [this](uint64_t offset,
                                      std::string_view chunk) { return receivedAt(offset, chunk); },
                    .readBack = target_.readBack,
                    .inOrder = [this](std::string_view chunk) { return inOrder(chunk); }});
    if (got.changed) {
      // Another body than the one the ranges began: the next attempt starts it again.
      resumeFrom_ = 0;
      return retryOrEnd(std::move(*got.error), FailureKind::Transient, std::nullopt);
    }
    if (got.error) {
      return Outcome{.error = std::move(got.error)};
    }
  }
  return std::nullopt;
}

Download::Outcome Download::Verify() {
  if (std::optional<Outcome> ranged = FetchRanged()) {
    return std::move(*ranged);
  }
  Result err = check_.Finish();
  if (!err) {
    return {};
  }
  // The bytes are wrong: another attempt starts from the first one.
  resumeFrom_ = 0;
  return retryOrEnd(std::move(*err), FailureKind::Mismatch, std::nullopt);
}

Download::Outcome Download::retryOrEnd(Error err,
                                       FailureKind kind,
                                       std::optional<double> retryAfter) {
  const std::optional<double> wait =
      settings_.stop.Stopped() ? std::nullopt : plan_.Next(kind, retryAfter, jitter());
  if (!wait) {
    return {.error = std::move(err)};
  }
  // The URL leads the line already.
  std::string_view reason = err.message;
  if (const std::string prefix = "GET " + url_ + ": "; reason.starts_with(prefix)) {
    reason.remove_prefix(prefix.size());
  }
  if (settings_.onRetry) {
    settings_.onRetry(fmt::format("Retrying {} in {:.1f} s (attempt {} of {}): {}", url_, *wait,
                                  plan_.Attempt(), plan_.Attempts(), reason));
  }
  return {.retryIn = wait};
}

Result Download::Run() {
  for (;;) {
    if (Result err = Begin()) {
      request_.reset();
      return err;
    }
    Outcome outcome = End(curl_easy_perform(Easy()));
    if (outcome.verify) {
      outcome = Verify();
    }
    if (!outcome.retryIn) {
      return std::move(outcome.error);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(*outcome.retryIn));
  }
}

namespace {

// A whole body into `target`, tried again as the settings say. Text shrinks well and gzip is
// cheap to make. Downloads ask for no encoding: their bytes are checked and resumed as
// published, and a server's on-the-fly compression of a large body can cost more than it
// saves.
Result getWhole(const std::string& url, const HttpSettings& settings, BodyTarget target) {
  Download download(url, Expect{}, std::move(target), settings);
  download.AcceptGzip();
  return download.Run();
}

}  // namespace

Result HttpGetString(const std::string& url, const HttpSettings& settings, std::string& body) {
  std::string received;
  if (Result err = getWhole(url, settings,
                            BodyTarget{.write = [&received](std::string_view chunk) -> Result {
                                         received.append(chunk);
                                         return std::nullopt;
                                       },
                                       .restart = [&received]() -> Result {
                                         received.clear();
                                         return std::nullopt;
                                       }})) {
    return err;
  }
  body = std::move(received);
  return std::nullopt;
}

Result HttpGetFile(const std::string& url, const HttpSettings& settings, UniqueFd& out) {
  UniqueFd file;
  if (Result err = OpenScratchFile(file)) {
    return err;
  }
  const int fd = file.Get();
  if (Result err = getWhole(
          url, settings,
          BodyTarget{
              .write = [fd](std::string_view chunk) { return WriteAll(fd, chunk, "scratch file"); },
              .restart = [fd] { return EmptyFile(fd, "scratch file"); }})) {
    return err;
  }
  if (Result err = RewindFile(fd, "scratch file")) {
    return err;
  }
  out = std::move(file);
  return std::nullopt;
}

Result downloadFile(const std::string& url,
                    const std::string& saveTo,
                    const HttpSettings& http,
                    const Expect& expect) {
  AtomicFile body;
  if (Result err = body.Open(saveTo, kDownloadMode, LinkPolicy::Replace, TempFile::Unnamed)) {
    return err;
  }
  Download download(
      url, expect,
      BodyTarget{.write = [&body](std::string_view chunk) { return body.Write(chunk); },
                 .restart =
                     [&body, &saveTo]() {
                       body.Discard();
                       return body.Open(saveTo, kDownloadMode, LinkPolicy::Replace,
                                        TempFile::Unnamed);
                     }},
      http);
  if (Result err = download.Run()) {
    return err;
  }
  return body.Commit();
}

}  // namespace corvane
