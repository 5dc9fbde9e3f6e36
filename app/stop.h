#pragma once
// A stop token: a small copyable handle on a flag that a run's owner raises to ask the work
// holding it (transfers, extractions) to end early. The lower layers read it; they never set it.

#include <atomic>

namespace corvane {

class StopToken {
 public:
  // A token that never asks to stop.
  StopToken() = default;

  // A token on `flag`, which must outlive every copy of it.
  explicit StopToken(const std::atomic<bool>* flag) : flag_(flag) {}

  // Acquire order: whoever sees the flag raised also sees what its raiser wrote before it.
  bool Stopped() const { return flag_ != nullptr && flag_->load(std::memory_order_acquire); }

 private:
  const std::atomic<bool>* flag_ = nullptr;
};

}  // namespace corvane
