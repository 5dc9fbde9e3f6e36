/*
 * Turns the failure of a request into a wait in seconds or a refusal to go on. The classifiers
 * give the failure's kind and ParseRetryAfter the server's wait, the two inputs RetryPlan::Next
 * weighs; without a server's wait it falls back on BackoffSeconds. A plan counts the attempts of a
 * single request, so its state must not be shared between requests. ParseSeconds stands apart from
 * that path and reads a setting.
 */
#include "app/retry.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

namespace corvane {

namespace {

// Empty text is refused, so callers need no check of their own before converting; so are signs and
// spaces.
bool allDigits(std::string_view text) {
  return !text.empty()
         && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

FailureKind ClassifyTransport(CURLcode code) {
  switch (code) {
  case CURLE_COULDNT_CONNECT:     // refused
  case CURLE_SEND_ERROR:          // reset while sending
  case CURLE_RECV_ERROR:          // reset while receiving
  case CURLE_GOT_NOTHING:         // closed before any response
  case CURLE_HTTP2_STREAM:        // a stream reset by the server
  case CURLE_OPERATION_TIMEDOUT:  // the connect or the stall time-out
  case CURLE_PARTIAL_FILE:        // a body cut short
    return FailureKind::Transient;
  default:
    return FailureKind::Final;
  }
}

FailureKind ClassifyStatus(long status) {
  switch (status) {
  case 408:
  case 425:
  case 429:
  case 500:
  case 502:
  case 503:
  case 504:
    return FailureKind::Transient;
  default:
    return FailureKind::Final;
  }
}

std::optional<double> ParseRetryAfter(std::string_view value, std::time_t now) {
  if (allDigits(value)) {
    // Anything past the longest wait is as good as far away; the digits may not fit a number.
    if (value.size() > 9) {
      return 1e9;
    }
    // At most nine digits get here, so the value fits even a 32-bit long and stol cannot throw.
    return static_cast<double>(std::stol(std::string(value)));
  }
  // curl_getdate is lenient, so only a value that starts with a letter, as the weekday of an HTTP
  // date does, reaches it; "-5" and "1.5" end here.
  if (value.empty() || !std::isalpha(static_cast<unsigned char>(value.front()))) {
    return std::nullopt;
  }
  const std::time_t date = curl_getdate(std::string(value).c_str(), nullptr);
  if (date == -1) {
    return std::nullopt;
  }
  return std::max(0.0, std::difftime(date, now));
}

double BackoffSeconds(const RetrySettings& settings, int n, double jitter) {
  // Clamping `n` keeps the power of two finite and takes anything below 1 as the first retry. With
  // a delay of 1 s, n = 3 gives 4 s and n = 6 gives 32 s, cut to 30 below; jitter comes before the
  // cap, so -1 still brings the latter to 25.6 s.
  const double base = settings.delaySeconds * std::ldexp(1.0, std::clamp(n, 1, 64) - 1);
  const double scaled = base * (1 + 0.2 * std::clamp(jitter, -1.0, 1.0));
  return std::min(scaled, kMaxRetryDelaySeconds);
}

RetryPlan::RetryPlan(const RetrySettings& settings)
    : settings_(settings), retries_(std::clamp(settings.retries, 0, kMaxRetries)) {}

std::optional<double> RetryPlan::Next(FailureKind kind,
                                      std::optional<double> retryAfter,
                                      double jitter) {
  if (kind == FailureKind::Final || attempt_ >= Attempts()) {
    return std::nullopt;
  }
  if (kind == FailureKind::Mismatch) {
    if (mismatchRetried_) {
      return std::nullopt;
    }
    mismatchRetried_ = true;
  }
  // `attempt_` still numbers the attempt that failed, which is also the number of the retry to
  // come, so it is raised only afterwards.
  double wait = BackoffSeconds(settings_, attempt_, jitter);
  if (retryAfter) {
    if (*retryAfter > kMaxRetryAfterSeconds) {
      return std::nullopt;
    }
    wait = std::max(0.0, *retryAfter);
  }
  ++attempt_;
  return wait;
}

std::optional<double> ParseSeconds(std::string_view text, double max) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  if (!allDigits(whole) || whole.size() > 9) {
    return std::nullopt;
  }
  // A point needs digits on both sides: "1." and ".5" are refused, and "1.2.3" fails on its second
  // point.
  if (dot != std::string_view::npos && !allDigits(text.substr(dot + 1))) {
    return std::nullopt;
  }
  // By hand, since strtod would follow the locale's decimal point.
  double value = 0;
  for (char c : whole) {
    value = value * 10 + (c - '0');
  }
  if (dot != std::string_view::npos) {
    double scale = 0.1;
    for (char c : text.substr(dot + 1)) {
      value += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace corvane
