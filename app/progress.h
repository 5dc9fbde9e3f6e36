#pragma once
// The live progress line of a walk's transfers on standard error: files done of total, bytes
// received and the rate. It is cleared before every console line and when it goes away.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace corvane {

class Progress {
 public:
  // Draws onto `out`, and clears itself through the console's before-line hook, which it
  // holds until it is destroyed.
  explicit Progress(std::ostream& out);
  ~Progress();  // clears the line and removes the hook
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A line on standard error when it is a terminal; nothing otherwise, so that piped and
  // captured output stays exactly the log.
  static std::unique_ptr<Progress> OnTerminal();

  void AddFile() { total_++; }

  void AddBytes(uint64_t n) { bytes_ += n; }

  void FileDone() { done_++; }

  // Redraws the line when a tenth of a second has passed since it was last drawn. Any thread.
  void Tick();

  // Removes the line from the terminal; the next Tick draws it again.
  void Clear();

  // The line's text: "12/300 files, 45.1 MiB, 9.8 MiB/s".
  static std::string Text(uint64_t done, uint64_t total, uint64_t bytes, double seconds);

 private:
  void clearLocked();  // under the console's lock

  std::ostream& out_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int64_t> lastDrawMs_{-1000};
  bool shown_ = false;  // under the console's lock
};

}  // namespace corvane
