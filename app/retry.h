#pragma once
// When a failed request is tried again and after how long: which failures are passing ones,
// the backoff with its jitter, and the server's Retry-After.

#include <curl/curl.h>

#include <ctime>
#include <optional>
#include <string_view>

namespace corvane {

inline constexpr int kMaxRetries = 10;
inline constexpr double kMaxRetryDelaySeconds = 30;  // also the longest backoff
inline constexpr double kMaxRetryAfterSeconds = 120;

// How requests are tried again, read once at start-up.
struct RetrySettings {
  int retries = 3;            // attempts after the first, 0 to kMaxRetries
  double delaySeconds = 1.0;  // the wait before the first retry; it doubles for each one after
};

// How a failed attempt counts for trying again.
enum class FailureKind {
  Transient,  // the network or the server failed in passing
  Mismatch,   // the body arrived whole but is not what the pack names; a stale cache may have
              // served it
  Final,      // another attempt would fail the same way
};

// Refused or reset connections, connect and stall time-outs and bodies cut short are
// transient; anything else curl reports (TLS, a refused scheme, too many redirects) is final.
FailureKind ClassifyTransport(CURLcode code);

// 408, 425, 429, 500, 502, 503 and 504 are transient; every other status is final.
FailureKind ClassifyStatus(long status);

// The wait a Retry-After header value (without the white space around it) asks for, in
// seconds from `now`: delta-seconds, or an HTTP date (a date already past asks for none).
// Nothing when the value is neither.
std::optional<double> ParseRetryAfter(std::string_view value, std::time_t now);

// The wait before retry `n` (from 1): the delay x 2^(n-1), scaled by 1 + 0.2 x `jitter`
// (`jitter` from -1 to 1), at most kMaxRetryDelaySeconds.
double BackoffSeconds(const RetrySettings& settings, int n, double jitter);

// The attempts of one request, one after the other.
class RetryPlan {
 public:
  explicit RetryPlan(const RetrySettings& settings);

  // The number of the attempt being made, from 1.
  int Attempt() const { return attempt_; }

  // The most attempts there are, the first included.
  int Attempts() const { return retries_ + 1; }

  // After the current attempt failed as `kind`, the wait in seconds before the next one,
  // which becomes the current attempt. Nothing when the failure is final, the attempts are
  // used up, a mismatch already had its one retry, or `retryAfter` (the server's wait in
  // seconds, when it named one) is longer than kMaxRetryAfterSeconds. The server's wait
  // replaces the backoff; `jitter` (-1 to 1) spreads the backoff of requests failing together.
  std::optional<double> Next(FailureKind kind, std::optional<double> retryAfter, double jitter);

 private:
  RetrySettings settings_;
  int retries_;
  int attempt_ = 1;
  bool mismatchRetried_ = false;
};

// A number of seconds as a setting gives it: decimal digits with an optional fraction
// ("1", "0.05"), from 0 to `max`.
std::optional<double> ParseSeconds(std::string_view text, double max);

}  // namespace corvane
