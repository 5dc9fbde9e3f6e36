#pragma once
// Requests that ask a server about a URL rather than download it: what it would send for a
// file (its status and length, from one byte of it), and a definition fetched only when it
// changed since the copy that its validators (ETag, Last-Modified) name.

#include "app/error.h"
#include "app/fs.h"
#include "app/http.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// What a server says of a URL: its whole length in bytes, when it gives one.
struct UrlAnswer {
  std::optional<uint64_t> length;
};

// Asks for the first byte of `url` (Range: bytes=0-0), or for its headers (HEAD) when the
// server refuses the range; the length comes from Content-Range, or Content-Length when the
// whole body is offered (which is not read). An error for a transport failure or a final
// status outside 2xx.
[[nodiscard]] Result AskUrl(const std::string& url, const HttpSettings& http, UrlAnswer& out);

// What names one response's body for a later conditional request.
struct Validators {
  std::string etag;
  std::string lastModified;

  bool Empty() const { return etag.empty() && lastModified.empty(); }

  friend bool operator==(const Validators&, const Validators&) = default;
};

// One GET of `url` sending If-None-Match and If-Modified-Since for `known` (none when empty).
// A 304 sets `notModified` and reads no body; otherwise the body goes to a scratch file,
// `body` open at its start, and `got` holds the response's validators. No retries: the
// caller falls back to an ordinary fetch on an error.
[[nodiscard]] Result ConditionalGet(const std::string& url,
                                    const Validators& known,
                                    const HttpSettings& http,
                                    bool& notModified,
                                    UniqueFd& body,
                                    Validators& got);

}  // namespace corvane
