/*
 * Keeps one status line on a terminal in step with transfer counters, and takes it away before
 * other output. The counters are atomics that transfers bump at any time; Tick lets one caller per
 * interval through, copies them into a ProgressFigures, has Text lay out the line and writes it
 * under the console's lock. Clear and the console's before-line hook both end in clearLocked,
 * while a signal handler sees only the global flag that mirrors the shown line.
 */
#include "app/progress.h"

#include "app/interrupt.h"
#include "app/log.h"
#include "app/terminal.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>

namespace corvane {

namespace {

constexpr int64_t kRedrawMs = 100;
constexpr double kRateWindowSeconds = 5;
constexpr size_t kDefaultColumns = 80;
// Back to the first column, then erase to the end of the line, so a shorter redraw leaves no tail
// of a longer one.
constexpr std::string_view kClearLine = "\r\x1b[K";
constexpr std::string_view kSeparator = ", ";

std::atomic<int> gColumns{0};  // 0: ask the terminal

// What the signal hook needs: whether a line stands on standard error.
std::atomic<bool> gShownOnStderr{false};

// Runs inside the signal handler: only async-signal-safe calls here.
void clearOnSignal() {
  // The console's lock is out of reach here, as the interrupted thread may hold it; this atomic
  // flag stands in for `shown_`.
  if (gShownOnStderr.load()) {
    WriteUnbuffered(StdStream::Error, kClearLine);
  }
}

size_t terminalColumns() {
  if (int columns = gColumns.load(); columns > 0) {
    return static_cast<size_t>(columns);
  }
  if (std::optional<int> columns = TerminalColumns(StdStream::Error)) {
    return static_cast<size_t>(*columns);
  }
  return kDefaultColumns;
}

// 1536 gives "1.5 KiB". The division stops at the last unit, so larger values just grow in TiB.
std::string sizeText(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) {
    return fmt::format("{:.0f} {}", bytes, kUnits[unit]);
  }
  return fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

// "8s", "1m05s", "2h03m".
std::string durationText(double seconds) {
  // Rounds up, so 0.2 seconds reads "1s" and 59.5 becomes 60, shown as "1m00s".
  const auto whole = static_cast<uint64_t>(std::ceil(std::max(seconds, 0.0)));
  if (whole < 60) {
    return fmt::format("{}s", whole);
  }
  if (whole < 3600) {
    return fmt::format("{}m{:02}s", whole / 60, whole % 60);
  }
  return fmt::format("{}h{:02}m", whole / 3600, whole / 60 % 60);
}

}  // namespace

void SetProgressColumns(std::optional<int> columns) {
  gColumns = columns.value_or(0);
}

void RateWindow::Add(double at, uint64_t bytes) {
  // With a window of 5 and samples at 0, 1 and 6, adding 6 drops 0, because 1 already reaches the
  // window's start. Two samples stay even after a long pause, so Rate keeps a pair to compare.
  samples_.push_back(Sample{at, bytes});
  // One sample at or before the window's start stays, so the window spans its full length.
  while (samples_.size() > 2 && samples_[1].at <= at - seconds_) {
    samples_.pop_front();
  }
}

std::optional<double> RateWindow::Rate() const {
  if (samples_.size() < 2 || samples_.back().at <= samples_.front().at) {
    return std::nullopt;
  }
  // The subtraction is unsigned, so recorded totals must not fall. figures() therefore feeds
  // `arrived_`, which DropBytes leaves alone, and not `bytes_`.
  const double bytes = static_cast<double>(samples_.back().bytes - samples_.front().bytes);
  return bytes / (samples_.back().at - samples_.front().at);
}

Progress::Progress(std::ostream& out)
    : out_(out), start_(std::chrono::steady_clock::now()), window_(kRateWindowSeconds) {
  SetBeforeLineHook([this] { clearLocked(); });
}

Progress::~Progress() {
  // The order matters: the hook captures `this`, so it goes first, and the line is cleared while
  // `watching_` is still true, or clearLocked would leave the global flag set.
  SetBeforeLineHook({});
  Clear();
  restoreSignals();
}

std::unique_ptr<Progress> Progress::OnTerminal() {
  if (!IsTerminal(StdStream::Error)) {
    return nullptr;
  }
  auto progress = std::make_unique<Progress>(std::cerr);
  progress->watchSignals();
  return progress;
}

void Progress::watchSignals() {
  SetSignalHook(clearOnSignal);
  watching_ = true;
}

void Progress::restoreSignals() {
  if (!watching_) {
    return;
  }
  SetSignalHook(nullptr);
  watching_ = false;
}

void Progress::Unpacking(std::string_view name, uint64_t done, uint64_t total) {
  std::lock_guard lock(mu_);
  if (done >= total) {
    // Another archive's end leaves the shown one in place.
    if (unpacking_ == name) {
      unpacking_.clear();
    }
    return;
  }
  // A late report of 90/800 after 120/800 is dropped; a different total counts as a new unpacking.
  if (unpacking_ == name && membersTotal_ == total && done < membersDone_) {
    return;
  }
  unpacking_ = name;
  membersDone_ = done;
  membersTotal_ = total;
}

ProgressFigures Progress::figures(double seconds) {
  ProgressFigures f;
  f.filesDone = done_;
  // 300 counted and 12 queued give 300; 305 queued give 305. Without SetTotal the queued count
  // stands alone.
  f.filesTotal = std::max(counted_.load(), queued_.load());
  f.bytesDone = bytes_;
  f.bytesExpected = expected_;
  f.filesSized = sized_;
  std::lock_guard lock(mu_);
  window_.Add(seconds, arrived_);
  f.rate = window_.Rate();
  f.unpacking = unpacking_;
  f.membersDone = membersDone_;
  f.membersTotal = membersTotal_;
  return f;
}

void Progress::Tick() {
  // Nothing to tell before the first file.
  if (counted_ == 0 && queued_ == 0) {
    return;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  int64_t last = lastDrawMs_.load();
  // If two threads both read 500 at 620 ms, one stores 620 and draws; the other's exchange fails
  // and it returns. The initial -1000 lets the first call through at once.
  if (nowMs - last < kRedrawMs || !lastDrawMs_.compare_exchange_strong(last, nowMs)) {
    return;
  }
  const ProgressFigures f = figures(std::chrono::duration<double>(elapsed).count());
  // One column stays free: a line that fills the last one wraps on some terminals.
  const std::string line = std::string(kClearLine) + Text(f, terminalColumns() - 1);
  WithConsoleLock([&] {
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
    // A failed write would otherwise leave the error state set and silence later output on this
    // stream.
    out_.clear();
    shown_ = true;
    if (watching_) {
      gShownOnStderr = true;
    }
  });
}

void Progress::Clear() {
  WithConsoleLock([this] { clearLocked(); });
}

void Progress::clearLocked() {
  if (!shown_) {
    return;
  }
  out_.write(kClearLine.data(), static_cast<std::streamsize>(kClearLine.size()));
  out_.flush();
  out_.clear();
  shown_ = false;
  if (watching_) {
    gShownOnStderr = false;
  }
}

std::string Progress::Text(const ProgressFigures& f, size_t width) {
  const bool allSized = f.filesTotal > 0 && f.filesSized >= f.filesTotal && f.bytesExpected > 0;
  // Until every size is known, the total is guessed from the sizes known so far.
  std::optional<double> bytesTotal;
  if (allSized) {
    bytesTotal = static_cast<double>(f.bytesExpected);
  } else if (f.filesSized > 0 && f.filesTotal > 0) {
    // 30 MiB over 3 sized files out of 12 suggests 120 MiB. This guess feeds only the time left,
    // not the percentage or the sizes shown.
    bytesTotal = static_cast<double>(f.bytesExpected) / static_cast<double>(f.filesSized)
                 * static_cast<double>(f.filesTotal);
  }

  // The parts in the order they are shown; `rank` orders them by what they tell, 0 first.
  struct Part {
    int rank;
    std::string text;
  };

  std::vector<Part> parts;
  std::optional<double> fraction;
  if (allSized) {
    fraction = static_cast<double>(f.bytesDone) / static_cast<double>(f.bytesExpected);
  } else if (f.filesTotal > 0) {
    fraction = static_cast<double>(f.filesDone) / static_cast<double>(f.filesTotal);
  }
  if (fraction) {
    // Truncation keeps 99.9% at 99. The cap matters because the counters are read one by one and
    // may disagree for a moment.
    parts.push_back({0, fmt::format("{}%", static_cast<int>(std::min(*fraction, 1.0) * 100))});
  }
  parts.push_back({2, f.filesTotal > 0 ? fmt::format("{}/{} files", f.filesDone, f.filesTotal)
                                       : fmt::format("{} files", f.filesDone)});
  parts.push_back({5, allSized ? fmt::format("{} of {}", sizeText(static_cast<double>(f.bytesDone)),
                                             sizeText(static_cast<double>(f.bytesExpected)))
                               : sizeText(static_cast<double>(f.bytesDone))});
  if (f.rate) {
    parts.push_back({4, fmt::format("{}/s", sizeText(*f.rate))});
  }
  if (f.rate && *f.rate > 0 && bytesTotal) {
    const double left = std::max(*bytesTotal - static_cast<double>(f.bytesDone), 0.0);
    parts.push_back({1, fmt::format("{} left", durationText(left / *f.rate))});
  }
  if (!f.unpacking.empty()) {
    parts.push_back({3, fmt::format("unpacking {} {}/{}", EscapeControls(f.unpacking),
                                    f.membersDone, f.membersTotal)});
  }

  // Parts join by rank while they fit, then show in their own order.
  std::vector<size_t> byRank(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    byRank[i] = i;
  }
  std::stable_sort(byRank.begin(), byRank.end(),
                   [&](size_t a, size_t b) { return parts[a].rank < parts[b].rank; });
  std::vector<bool> keep(parts.size(), false);
  size_t used = 0;
  for (size_t i : byRank) {
    const size_t cost = parts[i].text.size() + (used > 0 ? kSeparator.size() : 0);
    // A part that does not fit is skipped, but lower ranks are still tried. At width 24, "37%" and
    // "8s left" use 12, "12/300 files" would need 26, and "9.8 MiB/s" then fits at 23.
    if (used + cost <= width) {
      keep[i] = true;
      used += cost;
    }
  }
  std::string line;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (keep[i]) {
      if (!line.empty()) {
        line.append(kSeparator);
      }
      line.append(parts[i].text);
    }
  }
  if (line.empty() && !parts.empty()) {
    // Not even one part fits, so the top-ranked one is cut: "37%" at width 2 becomes "37".
    line = parts[byRank[0]].text.substr(0, width);
  }
  return line;
}

}  // namespace corvane
