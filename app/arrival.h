#pragma once
// The bytes of a body that are in its file while the rest still arrives: the ranges of a large
// download write at their places at once, and an archive may be read from them before the last
// range is in.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace corvane {

class BodyArrival {
 public:
  explicit BodyArrival(uint64_t total) : total_(total) {}

  BodyArrival(const BodyArrival&) = delete;
  BodyArrival& operator=(const BodyArrival&) = delete;

  // The body's length once it is whole.
  uint64_t Total() const { return total_; }

  // Bytes `offset` to offset + length are written, and readable from the file.
  void Written(uint64_t offset, uint64_t length);

  // The fetch is over: whatever is not written by now never will be.
  void End();

  // Waits until bytes `first` to `end` (exclusive; those past the total do not count) are
  // written: true then, false when the fetch ended without them.
  [[nodiscard]] bool WaitFor(uint64_t first, uint64_t end) const;

 private:
  bool holds(uint64_t first, uint64_t end) const;  // under mu_

  // A thread waiting for bytes `first` to `end`: it is woken only once they are in.
  struct Waiter {
    uint64_t first;
    uint64_t end;
    std::condition_variable cv;
  };

  const uint64_t total_;
  mutable std::mutex mu_;
  // The written stretches, each from its key to its value (exclusive), none touching another.
  std::map<uint64_t, uint64_t> written_;
  mutable std::vector<Waiter*> waiters_;
  bool ended_ = false;
};

}  // namespace corvane
