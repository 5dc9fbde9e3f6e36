#include "app/arrival.h"

#include <algorithm>
#include <iterator>

namespace corvane {

void BodyArrival::Written(uint64_t offset, uint64_t length) {
  if (length == 0) {
    return;
  }
  uint64_t first = offset;
  uint64_t end = offset + length;
  {
    std::lock_guard lock(mu_);
    // Each range writes on from where it stands, so the usual case extends the stretch that
    // ends at `offset`; a stretch it reaches is joined to it.
    auto next = written_.upper_bound(first);
    if (next != written_.begin()) {
      auto before = std::prev(next);
      if (before->second >= first) {
        first = before->first;
        end = std::max(end, before->second);
        written_.erase(before);
      }
    }
    while (next != written_.end() && next->first <= end) {
      end = std::max(end, next->second);
      next = written_.erase(next);
    }
    written_.emplace(first, end);
    // Notified under the lock: a waiter woken leaves and destroys its condition.
    for (Waiter* waiter : waiters_) {
      if (waiter->first >= first && waiter->end <= end) {
        waiter->cv.notify_one();
      }
    }
  }
}

void BodyArrival::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  for (Waiter* waiter : waiters_) {
    waiter->cv.notify_one();
  }
}

bool BodyArrival::holds(uint64_t first, uint64_t end) const {
  auto at = written_.upper_bound(first);
  if (at == written_.begin()) {
    return false;
  }
  --at;
  return at->first <= first && at->second >= end;
}

bool BodyArrival::WaitFor(uint64_t first, uint64_t end) const {
  end = std::min(end, total_);
  if (first >= end) {
    return true;
  }
  std::unique_lock lock(mu_);
  if (holds(first, end)) {
    return true;
  }
  Waiter waiter{.first = first, .end = end, .cv = {}};
  waiters_.push_back(&waiter);
  waiter.cv.wait(lock, [&] { return ended_ || holds(first, end); });
  std::erase(waiters_, &waiter);
  return holds(first, end);
}

}  // namespace corvane
