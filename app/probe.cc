/*
 * Asks a server about a file over HTTP: AskUrl learns its length without reading the whole body,
 * and ConditionalGet fetches it into a scratch file unless the server answers that it is
 * unchanged. Both set up a curl handle and pass it to perform, which installs the callbacks. Those
 * fill an Exchange with headers and write the body to its file, if it has one. The caller then
 * judges the status, as perform reports only failed transfers.
 */
#include "app/probe.h"

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <string_view>

namespace corvane {

namespace {

struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlList = std::unique_ptr<curl_slist, CurlSlistFree>;

// The headers of the last response (a redirect's are dropped when the next status line
// comes) and where its body goes.
struct Exchange {
  std::string contentRange;
  std::optional<uint64_t> contentLength;
  Validators validators;
  int fd = -1;            // the body's file; -1 reads none
  Result writeFailure;    // writing the body failed
  bool cutShort = false;  // the body was not wanted past its first bytes
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// `name` has to be given in lower case, because only the characters of the line are folded. The
// size test comes first so that looking for the colon stays within the line.
bool headerNamed(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) {
      return false;
    }
  }
  value = trimmed(line.substr(name.size() + 1));
  return true;
}

std::optional<uint64_t> whole(std::string_view text) {
  // Nineteen digits always fit in 64 bits, so the sum below cannot overflow; longer numbers count
  // as malformed.
  if (text.empty() || text.size() > 19) {
    return std::nullopt;
  }
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* self) {
  auto& ex = *static_cast<Exchange*>(self);
  const std::string_view line(data, size * count);
  std::string_view value;
  if (line.starts_with("HTTP/")) {
    // The file belongs to the request, not to one response, so it is carried over the reset.
    // Without it the body after the status line would be taken as unwanted and cut short.
    const int fd = ex.fd;
    ex = Exchange{};
    ex.fd = fd;
  } else if (headerNamed(line, "content-range", value)) {
    ex.contentRange = std::string(value);
  } else if (headerNamed(line, "content-length", value)) {
    ex.contentLength = whole(value);
  } else if (headerNamed(line, "etag", value)) {
    ex.validators.etag = std::string(value);
  } else if (headerNamed(line, "last-modified", value)) {
    ex.validators.lastModified = std::string(value);
  }
  // Curl ends the transfer with an error when a callback returns another count than it was given.
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* self) {
  auto& ex = *static_cast<Exchange*>(self);
  if (ex.fd < 0) {
    // Only the headers were wanted: the transfer stops here.
    ex.cutShort = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (Result err = WriteAll(ex.fd, std::string_view(data, size * count), "the definition")) {
    // Curl itself reports just a general write error, so the real reason is kept here for perform.
    ex.writeFailure = std::move(err);
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

// Runs one request on `easy`, set up by the caller, with the common settings and callbacks.
[[nodiscard]] Result perform(
    CURL* easy, const std::string& url, const HttpSettings& http, Exchange& ex, long& status) {
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  // A server that sends nothing for the stall time is given up on.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, http.stallTimeoutSeconds);
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (ex.writeFailure) {
    return ex.writeFailure;
  }
  // A transfer that onBody stopped on purpose ends as a write error too; `cutShort` tells it from
  // a real failure, and its status and headers are valid.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && ex.cutShort)) {
    const std::string reason = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    return Error{fmt::format("GET {}: {}", url, reason)};
  }
  return std::nullopt;
}

// Statuses 404 and 410 get their own kind, so that a caller can tell a missing file from other
// failures.
Error statusError(const std::string& url, long status) {
  return Error{fmt::format("GET {}: HTTP {}", url, status),
               status == 404 || status == 410 ? Error::Kind::NotFound : Error::Kind::Other};
}

// The total of "bytes 0-0/1234"; nothing for "*" or a malformed value.
std::optional<uint64_t> rangeTotal(std::string_view contentRange) {
  const size_t slash = contentRange.rfind('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  return whole(trimmed(contentRange.substr(slash + 1)));
}

}  // namespace

// Asks for the first byte only. For a file of 1234 bytes, a 206 answer carries "bytes 0-0/1234"
// and the total is taken from there, since its Content-Length counts just the one byte sent. A
// server that ignores the range answers 200, whose Content-Length is the whole size. `out.length`
// can be empty on success, when the server names no size.
Result AskUrl(const std::string& url, const HttpSettings& http, UrlAnswer& out) {
  CurlEasy easy(curl_easy_init());
  if (!easy) {
    return Error{"GET " + url + ": could not create a curl handle"};
  }
  ConfigureEasy(easy.get(), http);
  curl_easy_setopt(easy.get(), CURLOPT_RANGE, "0-0");
  Exchange ex;
  long status = 0;
  if (Result err = perform(easy.get(), url, http, ex, status)) {
    return err;
  }
  if (status == 206) {
    out.length = rangeTotal(ex.contentRange);
    return std::nullopt;
  }
  if (status == 416) {
    // The range is refused (an empty file has no first byte): the headers alone say more.
    curl_easy_setopt(easy.get(), CURLOPT_RANGE, nullptr);
    curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
    ex = Exchange{};
    if (Result err = perform(easy.get(), url, http, ex, status)) {
      return err;
    }
  }
  if (status < 200 || status > 299) {
    return statusError(url, status);
  }
  out.length = ex.contentLength;
  return std::nullopt;
}

// On a 304 answer or an error, `body` and `got` stay as they were; they are set together once the
// whole file has arrived. With no known validators this is a plain GET.
Result ConditionalGet(const std::string& url,
                      const Validators& known,
                      const HttpSettings& http,
                      bool& notModified,
                      UniqueFd& body,
                      Validators& got) {
  notModified = false;
  UniqueFd file;
  if (Result err = OpenScratchFile(file)) {
    return err;
  }
  CurlEasy easy(curl_easy_init());
  if (!easy) {
    return Error{"GET " + url + ": could not create a curl handle"};
  }
  ConfigureEasy(easy.get(), http);
  CurlList headers;
  const auto add = [&](const std::string& header) {
    curl_slist* more = curl_slist_append(headers.get(), header.c_str());
    // A null result leaves the old list intact and still owned. Otherwise the returned head can be
    // the same pointer the list already had, so it is released first; reset alone would free the
    // list it is about to hold.
    if (more != nullptr) {
      (void)headers.release();
      headers.reset(more);
    }
  };
  if (!known.etag.empty()) {
    add("If-None-Match: " + known.etag);
  }
  if (!known.lastModified.empty()) {
    add("If-Modified-Since: " + known.lastModified);
  }
  // Curl keeps this pointer without copying the list, so `headers` has to live until the request
  // is done.
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  Exchange ex;
  ex.fd = file.Get();
  long status = 0;
  if (Result err = perform(easy.get(), url, http, ex, status)) {
    return err;
  }
  // Has to come before the range test below, which would report 304 as a failure.
  if (status == 304) {
    notModified = true;
    return std::nullopt;
  }
  if (status < 200 || status > 299) {
    return statusError(url, status);
  }
  // Writing left the file position at the end; the caller is to read from the start.
  if (RewindFile(file.Get(), "the scratch file")) {
    return Error{fmt::format("GET {}: rewind the scratch file", url)};
  }
  got = ex.validators;
  body = std::move(file);
  return std::nullopt;
}

}  // namespace corvane
