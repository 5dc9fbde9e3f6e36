/*
 * Pins the retry rules as tables of inputs and exact results: which failures deserve another
 * attempt, how long to wait before it, and when to give up. Statuses and curl codes are sorted
 * into kinds of failure, and a plan turns a run of such kinds into waits. One helper drives a
 * fresh plan and collects its answers, so a plan test reads as a list of seconds. Jitter and the
 * current time are passed in as arguments, which keeps the results repeatable.
 */
#include "app/retry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(RetryClassify, TransientAndFinalFailures) {
  for (long status : {408, 425, 429, 500, 502, 503, 504}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(ClassifyStatus(status), FailureKind::Transient);
  }
  // A 5xx status alone does not earn a retry: 501 and 505 are final. Status 0, which curl reports
  // when no response came, is final here too.
  for (long status : {400, 401, 403, 404, 410, 416, 501, 505, 302, 0}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(ClassifyStatus(status), FailureKind::Final);
  }
  for (CURLcode code : {CURLE_COULDNT_CONNECT, CURLE_RECV_ERROR, CURLE_SEND_ERROR,
                        CURLE_GOT_NOTHING, CURLE_OPERATION_TIMEDOUT, CURLE_PARTIAL_FILE}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ClassifyTransport(code), FailureKind::Transient);
  }
  for (CURLcode code : {CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION,
                        CURLE_UNSUPPORTED_PROTOCOL, CURLE_TOO_MANY_REDIRECTS,
                        CURLE_COULDNT_RESOLVE_HOST, CURLE_WRITE_ERROR, CURLE_URL_MALFORMAT}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ClassifyTransport(code), FailureKind::Final);
  }
}

TEST(BackoffSeconds, DoublesWithJitterAndCap) {
  const RetrySettings settings{.retries = 10, .delaySeconds = 1};

  // n counts from 1, so the base wait is delaySeconds * 2^(n-1), and jitter moves it by up to a
  // fifth: n = 3 with 0.5 gives 4 * 1.1 = 4.4. Jitter outside -1 to 1 is clamped, so 7 gives 2 *
  // 1.2. The 30 second cap comes after the jitter; the other way round, n = 10 with -1 would give
  // 24.
  const struct {
    int n;
    double jitter, want;
  } cases[] = {
      {1, 0, 1},  {2, 0, 2},  {3, 0, 4},    {4, 0, 8},    {1, 1, 1.2}, {1, -1, 0.8}, {3, 0.5, 4.4},
      {5, 0, 16}, {6, 0, 30}, {5, 1, 19.2}, {10, -1, 30}, {64, 0, 30}, {2, 7, 2.4},  {2, -7, 1.6},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.jitter);
    EXPECT_DOUBLE_EQ(BackoffSeconds(settings, c.n, c.jitter), c.want);
  }
  EXPECT_DOUBLE_EQ(BackoffSeconds({.delaySeconds = 0.05}, 3, 0), 0.2);
  EXPECT_DOUBLE_EQ(BackoffSeconds({.delaySeconds = 0}, 3, 1), 0);
}

// The waits a plan gives for a run of failures, until it gives none.
std::vector<double> waits(const RetrySettings& settings,
                          const std::vector<FailureKind>& kinds,
                          std::optional<double> retryAfter = std::nullopt) {
  RetryPlan plan(settings);
  std::vector<double> out;
  for (FailureKind kind : kinds) {
    std::optional<double> wait = plan.Next(kind, retryAfter, 0);
    if (!wait) {
      break;
    }
    out.push_back(*wait);
    // The first try counts as attempt 1, so the plan stands at 2 after one wait.
    EXPECT_EQ(plan.Attempt(), static_cast<int>(out.size()) + 1);
  }
  return out;
}

TEST(RetryPlan, BoundsTheAttempts) {
  using K = FailureKind;
  // Twelve failures outnumber the waits of any plan below, so with 99 retries the 10 waits show
  // the plan's own limit and not the end of this list.
  const std::vector<K> transient(12, K::Transient);
  EXPECT_EQ(waits({.retries = 3}, transient), (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(waits({.retries = 0}, transient), std::vector<double>{});
  EXPECT_EQ(waits({.retries = 2, .delaySeconds = 0.5}, transient), (std::vector<double>{0.5, 1}));
  EXPECT_EQ(waits({.retries = 99}, transient).size(), 10u);
  EXPECT_EQ(RetryPlan({.retries = 2}).Attempts(), 3);

  EXPECT_EQ(waits({.retries = 3}, {K::Final}), std::vector<double>{});
  EXPECT_EQ(waits({.retries = 3}, {K::Transient, K::Final, K::Transient}), std::vector<double>{1});
  // A mismatch is tried once more, and counts among the attempts.
  EXPECT_EQ(waits({.retries = 3}, {K::Mismatch, K::Mismatch}), std::vector<double>{1});
  EXPECT_EQ(waits({.retries = 3}, {K::Mismatch, K::Transient, K::Transient, K::Mismatch}),
            (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(waits({.retries = 0}, {K::Mismatch}), std::vector<double>{});
}

TEST(RetryPlan, RetryAfterSetsTheWaitUpToTwoMinutes) {
  using K = FailureKind;
  const std::vector<K> transient(3, K::Transient);
  EXPECT_EQ(waits({.retries = 2}, transient, 7), (std::vector<double>{7, 7}));
  EXPECT_EQ(waits({.retries = 2}, transient, 120), (std::vector<double>{120, 120}));
  EXPECT_EQ(waits({.retries = 2}, transient, 0), (std::vector<double>{0, 0}));
  // One second over the limit ends the retries; the wait is not cut down to 120.
  EXPECT_EQ(waits({.retries = 2}, transient, 121), std::vector<double>{});
  EXPECT_EQ(waits({.retries = 2}, {K::Final}, 1), std::vector<double>{});
}

TEST(ParseRetryAfter, SecondsAndDates) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::time_t now = 784111777;

  // Dates give their distance from now, so 08:51:37 is 120 seconds away, and a past date gives 0.
  // The twenty-digit count does not fit in 64 bits and comes out as 1e9.
  const struct {
    std::string_view value;
    std::optional<double> want;
  } cases[] = {
      {"1", 1},
      {"120", 120},
      {"0", 0},
      {"99999999999999999999", 1e9},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10},
      {"Sunday, 06-Nov-94 08:51:37 GMT", 120},
      {"Sun Nov  6 08:49:38 1994", 1},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
}

TEST(ParseSeconds, Cases) {
  const struct {
    std::string_view text;
    std::optional<double> want;
  } cases[] = {
      {"1", 1},     {"0", 0},   {"0.05", 0.05}, {"30", 30},  {"2.5", 2.5},
      {"30.1", {}}, {"", {}},   {".5", {}},     {"5.", {}},  {"-1", {}},
      {"1e1", {}},  {" 1", {}}, {"0x10", {}},   {"1,5", {}}, {"nan", {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> got = ParseSeconds(c.text, 30);
    // ASSERT leaves the test on a mismatch, so *c.want below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace corvane
