#pragma once
// A one-way flag that test threads wait on.

#include <condition_variable>
#include <mutex>

namespace corvane::testing_support {

class Signal {
 public:
  void Raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }

  // True once raised; false when `bound` passed first.
  template <typename Duration>
  bool WaitFor(Duration bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace corvane::testing_support
