#pragma once
// The live progress line of a walk's transfers on standard error: the percentage, files done
// of the total, bytes done (of the total where sizes are known), the recent rate, the time
// left and an archive being unpacked. It is cleared before every console line and prompt,
// when it goes away, and on SIGINT or SIGTERM.

#include "app/transfer_progress.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The terminal width that the progress line keeps within, from COLUMNS at start-up: when set
// it wins over the size the terminal reports; nothing restores the terminal's own.
void SetProgressColumns(std::optional<int> columns);

// The bytes received per second over the last few seconds.
class RateWindow {
 public:
  explicit RateWindow(double seconds) : seconds_(seconds) {}

  // Records that `bytes` had arrived in all at `at` seconds; times never go back.
  void Add(double at, uint64_t bytes);

  // Nothing until two samples lie apart in time.
  std::optional<double> Rate() const;

 private:
  struct Sample {
    double at;
    uint64_t bytes;
  };

  double seconds_;
  std::deque<Sample> samples_;
};

// What the progress line shows; Text turns it into the line.
struct ProgressFigures {
  uint64_t filesDone = 0;
  uint64_t filesTotal = 0;  // 0: not known
  uint64_t bytesDone = 0;
  uint64_t bytesExpected = 0;  // the sum of the sizes known so far
  uint64_t filesSized = 0;     // how many files the known sizes belong to
  std::optional<double> rate;  // bytes per second, recently
  std::string unpacking;       // the archive being unpacked; empty when none
  uint64_t membersDone = 0;
  uint64_t membersTotal = 0;
};

class Progress : public TransferProgress {
 public:
  // Draws onto `out`, and clears itself through the console's before-line hook, which it
  // holds until it is destroyed.
  explicit Progress(std::ostream& out);
  ~Progress() override;  // clears the line and removes the hook
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A line on standard error when it is a terminal; nothing otherwise, so that piped and
  // captured output stays exactly the log. It also clears the line on SIGINT and SIGTERM
  // before the signal's previous handling runs.
  static std::unique_ptr<Progress> OnTerminal();

  // The number of files the run will fetch, counted before it starts; AddFile then no longer
  // raises the total (unless more files come than were counted).
  void SetTotal(uint64_t files) override { counted_ = files; }

  void AddFile() override { queued_++; }

  void AddExpectedBytes(uint64_t n) override {
    expected_ += n;
    sized_++;
  }

  void AddBytes(uint64_t n) override {
    bytes_ += n;
    arrived_ += n;
  }

  // The rate still counts the dropped bytes, as they did arrive.
  void DropBytes(uint64_t n) override { bytes_ -= n; }

  void FileDone() override { done_++; }

  // Shows `done` of `total` members of the archive `name` being unpacked; done == total ends
  // it. While one archive is shown its count never goes back: members staged ahead and
  // members landed are told from different threads.
  void Unpacking(std::string_view name, uint64_t done, uint64_t total) override;

  // Redraws the line when a tenth of a second has passed since it was last drawn.
  void Tick() override;

  // Removes the line from the terminal; the next Tick draws it again.
  void Clear() override;

  // The line for `f`, at most `width` columns: "37%, 12/300 files, 45.1 MiB of 120.0 MiB,
  // 9.8 MiB/s, 8s left, unpacking config.zip 120/800". Parts that do not fit are left out,
  // the least telling first.
  static std::string Text(const ProgressFigures& f, size_t width);

 private:
  void clearLocked();  // under the console's lock
  ProgressFigures figures(double seconds);
  void watchSignals();
  void restoreSignals();

  std::ostream& out_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<uint64_t> counted_{0};
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> bytes_{0};    // of the bodies as they stand
  std::atomic<uint64_t> arrived_{0};  // every byte received, restarted bodies' included
  std::atomic<uint64_t> expected_{0};
  std::atomic<uint64_t> sized_{0};
  std::atomic<int64_t> lastDrawMs_{-1000};
  std::mutex mu_;  // guards the window and the archive
  RateWindow window_;
  std::string unpacking_;
  uint64_t membersDone_ = 0;
  uint64_t membersTotal_ = 0;
  bool shown_ = false;  // under the console's lock
  bool watching_ = false;
};

}  // namespace corvane
