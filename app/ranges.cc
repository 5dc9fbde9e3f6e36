#include "app/ranges.h"

#include "app/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace corvane {

namespace {

constexpr int kPollMs = 100;
constexpr size_t kReadChunk = 256 << 10;
// The most bytes read back and handed on between two turns of the transfers: the ranges still
// arriving wait no longer than that takes.
constexpr uint64_t kReadPerTurn = 2 << 20;
// A tail fetched first is this share of the body, within these bounds: a directory of ten
// thousand members takes about a megabyte.
constexpr uint64_t kTailShare = 64;
constexpr uint64_t kTailLeast = 256 << 10;
constexpr uint64_t kTailMost = 4 << 20;
// Behind such a tail the chunks: this many for each connection, within these bounds.
constexpr uint64_t kChunksPerConnection = 3;
constexpr uint64_t kChunkLeast = 2 << 20;
constexpr uint64_t kChunkMost = 16 << 20;

using Clock = std::chrono::steady_clock;

struct CurlMultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

using CurlMulti = std::unique_ptr<CURLM, CurlMultiFree>;

double jitter() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(-1.0, 1.0)(engine);
}

// One range of the body, bytes `first` to `last`.
struct Part {
  Part(uint64_t first, uint64_t last, const RetrySettings& retry)
      : first(first), last(last), plan(retry) {}

  uint64_t Length() const { return last - first + 1; }

  uint64_t first;
  uint64_t last;
  uint64_t got = 0;  // bytes received and written, across attempts
  RetryPlan plan;
  std::unique_ptr<HttpRequest> request;  // the running attempt
  std::optional<Clock::time_point> retryAt;
  bool done = false;
  bool changed = false;  // the attempt's answer came from another body
};

class RangedFetch {
 public:
  RangedFetch(const RangedBody& body,
              int parts,
              const HttpSettings& settings,
              const RangeTarget& target)
      : body_(body), settings_(settings), target_(target) {
    connections_ = static_cast<size_t>(std::clamp(parts, 1, kMaxRanges));
    const uint64_t count = connections_;
    if (!body.tailFirst || count == 1) {
      const uint64_t size = (body.total + count - 1) / count;
      for (uint64_t first = 0; first < body.total; first += size) {
        parts_.push_back(
            std::make_unique<Part>(first, std::min(body.total, first + size) - 1, settings.retry));
      }
      starts_.assign(parts_.size(), 0);
      std::iota(starts_.begin(), starts_.end(), size_t{0});
      return;
    }
    // The tail, then the front in chunks a few times smaller than a connection's share, each
    // connection taking the next chunk once its own is in: the bytes come in about in order.
    const uint64_t tail =
        std::min(std::clamp(body.total / kTailShare, kTailLeast, kTailMost), body.total - 1);
    const uint64_t front = body.total - tail;
    const uint64_t size =
        std::clamp(front / (count * kChunksPerConnection), kChunkLeast, kChunkMost);
    for (uint64_t first = 0; first < front; first += size) {
      parts_.push_back(
          std::make_unique<Part>(first, std::min(front, first + size) - 1, settings.retry));
    }
    parts_.push_back(std::make_unique<Part>(front, body.total - 1, settings.retry));
    starts_.push_back(parts_.size() - 1);
    for (size_t i = 0; i + 1 < parts_.size(); ++i) {
      starts_.push_back(i);
    }
  }

  ~RangedFetch() {
    for (auto& part : parts_) {
      if (part->request && multi_) {
        curl_multi_remove_handle(multi_.get(), part->request->Easy());
      }
    }
  }

  RangedOutcome Run() {
    multi_.reset(curl_multi_init());
    if (!multi_) {
      return {.error = Error{"GET " + body_.url + ": could not create a curl multi handle"}};
    }
    // One connection per range: a multiplexed stream would share the one connection's cap.
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});
    while (started_ < std::min(connections_, starts_.size())) {
      if (Result err = start(*parts_[starts_[started_++]])) {
        return {.error = std::move(err)};
      }
    }
    for (;;) {
      if (settings_.stop.Stopped()) {
        return {.error = Error{"GET " + body_.url + ": interrupted"}};
      }
      for (auto& part : parts_) {
        if (part->retryAt && *part->retryAt <= Clock::now()) {
          part->retryAt.reset();
          if (Result err = start(*part)) {
            return {.error = std::move(err)};
          }
        }
      }
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) {
          continue;
        }
        Part* part = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &part);
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_.get(), msg->easy_handle);
        if (RangedOutcome out = ended(*part, code); out.error) {
          return out;
        }
      }
      for (auto& part : parts_) {
        if (part->request && part->request->CheckStall()) {
          curl_multi_remove_handle(multi_.get(), part->request->Easy());
          if (RangedOutcome out = ended(*part, CURLE_OK); out.error) {
            return out;
          }
        }
      }
      // Once every range is in, nothing else waits for the reading back.
      const bool allIn = std::all_of(parts_.begin(), parts_.end(),
                                     [](const std::unique_ptr<Part>& part) { return part->done; });
      if (Result err = handOn(allIn ? std::numeric_limits<uint64_t>::max() : kReadPerTurn)) {
        return {.error = std::move(err)};
      }
      if (next_ == parts_.size()) {
        return {};
      }
      curl_multi_poll(multi_.get(), nullptr, 0, behind() ? 0 : pollTimeoutMs(), nullptr);
    }
  }

 private:
  // Makes and adds the part's next attempt, from its first missing byte.
  Result start(Part& part) {
    part.changed = false;
    part.request = std::make_unique<HttpRequest>(
        body_.url, [this, &part](std::string_view chunk) { return received(part, chunk); },
        settings_);
    part.request->RequestRange(part.first + part.got, part.last, body_.validator);
    part.request->OnBodyStart([this, &part](const BodyHead& head) { return started(part, head); });
    if (Result err = part.request->Prepare()) {
      return err;
    }
    curl_easy_setopt(part.request->Easy(), CURLOPT_PRIVATE, &part);
    if (CURLMcode code = curl_multi_add_handle(multi_.get(), part.request->Easy());
        code != CURLM_OK) {
      return Error{"GET " + body_.url + ": " + curl_multi_strerror(code)};
    }
    return std::nullopt;
  }

  // A range is taken only from a 206 of the body named at first: the same validator, the
  // same whole length, from the byte asked for.
  Result started(Part& part, const BodyHead& head) {
    const std::string& named = body_.validatorIsETag ? head.etag : head.lastModified;
    if (!head.partial || !head.offset || *head.offset != part.first + part.got
        || named != body_.validator || head.rangeTotal != body_.total) {
      part.changed = true;
      return Error{fmt::format("GET {}: bytes {}-{} came from another body than the one named {}",
                               body_.url, part.first + part.got, part.last, body_.validator)};
    }
    return std::nullopt;
  }

  Result received(Part& part, std::string_view chunk) {
    if (part.got + chunk.size() > part.Length()) {
      return Error{fmt::format("GET {}: more than bytes {}-{} sent for them", body_.url, part.first,
                               part.last)};
    }
    if (Result err = target_.writeAt(part.first + part.got, chunk)) {
      return err;
    }
    // The range the order has reached hands its bytes on as they come, once nothing of it
    // waits to be read back.
    if (&part == parts_[next_].get() && handed_ == part.got) {
      if (Result err = target_.inOrder(chunk)) {
        return err;
      }
      handed_ += chunk.size();
    }
    part.got += chunk.size();
    return std::nullopt;
  }

  // After an attempt left the multi handle: the range is in, waits for a retry, or ends the
  // fetch.
  RangedOutcome ended(Part& part, CURLcode code) {
    Result err = part.request->Finish(code);
    const FailureKind kind = part.request->Kind();
    const std::optional<double> retryAfter = part.request->RetryAfter();
    part.request.reset();
    if (!err && part.got != part.Length()) {
      err = Error{fmt::format("GET {}: bytes {}-{} ended after {} of them", body_.url, part.first,
                              part.last, part.got)};
    }
    if (!err) {
      part.done = true;
      // Its connection goes on with the next range not yet begun.
      if (started_ < starts_.size()) {
        if (Result err = start(*parts_[starts_[started_++]])) {
          return {.error = std::move(err)};
        }
      }
      return {};
    }
    if (part.changed) {
      return {.error = std::move(err), .changed = true};
    }
    const std::optional<double> wait =
        settings_.stop.Stopped() ? std::nullopt : part.plan.Next(kind, retryAfter, jitter());
    if (!wait) {
      return {.error = std::move(err)};
    }
    std::string_view reason = err->message;
    if (const std::string prefix = "GET " + body_.url + ": "; reason.starts_with(prefix)) {
      reason.remove_prefix(prefix.size());
    }
    if (settings_.onRetry) {
      settings_.onRetry(fmt::format("Retrying {} from byte {} in {:.1f} s (attempt {} of {}): {}",
                                    body_.url, part.first + part.got, *wait, part.plan.Attempt(),
                                    part.plan.Attempts(), reason));
    }
    part.retryAt =
        Clock::now()
        + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*wait));
    return {};
  }

  // Hands on up to `budget` bytes that are written and follow those handed on already, read
  // back from where they were written; moves the order on past each range that is in.
  Result handOn(uint64_t budget) {
    while (next_ < parts_.size()) {
      Part& part = *parts_[next_];
      while (handed_ < part.got && budget > 0) {
        const size_t want =
            static_cast<size_t>(std::min({uint64_t{buffer_.size()}, part.got - handed_, budget}));
        size_t got = 0;
        if (Result err = target_.readBack(part.first + handed_, buffer_.data(), want, got)) {
          return err;
        }
        if (got == 0) {
          return Error{fmt::format("read back bytes {}-{} of {}: the file ended at byte {}",
                                   part.first, part.last, body_.url, part.first + handed_)};
        }
        if (Result err = target_.inOrder(std::string_view(buffer_.data(), got))) {
          return err;
        }
        handed_ += got;
        budget -= got;
      }
      if (!part.done || handed_ < part.Length()) {
        return std::nullopt;
      }
      ++next_;
      handed_ = 0;
    }
    return std::nullopt;
  }

  // Whether written bytes wait to be handed on.
  bool behind() const { return next_ < parts_.size() && handed_ < parts_[next_]->got; }

  // Until the first retry is due, at most kPollMs.
  int pollTimeoutMs() const {
    int timeout = kPollMs;
    const auto now = Clock::now();
    for (const auto& part : parts_) {
      if (part->retryAt) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*part->retryAt - now).count() + 1;
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, timeout));
      }
    }
    return timeout;
  }

  const RangedBody& body_;
  const HttpSettings& settings_;
  const RangeTarget& target_;
  std::vector<std::unique_ptr<Part>> parts_;  // in the body's order
  std::vector<size_t> starts_;                // the parts in the order they begin
  size_t started_ = 0;                        // of starts_, begun
  size_t connections_ = 1;                    // ranges under way at once
  size_t next_ = 0;                           // the first range not yet handed on whole
  uint64_t handed_ = 0;                       // the bytes of that range handed on
  std::vector<char> buffer_ = std::vector<char>(kReadChunk);
  // Destroyed before the parts: the destructor has taken their handles out of it first.
  CurlMulti multi_;
};

}  // namespace

RangedOutcome FetchRanges(const RangedBody& body,
                          int parts,
                          const HttpSettings& settings,
                          const RangeTarget& target) {
  RangedFetch fetch(body, parts, settings, target);
  return fetch.Run();
}

}  // namespace corvane
