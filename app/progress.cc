#include "app/progress.h"

#include "app/log.h"

#include <unistd.h>

#include <iostream>

namespace corvane {

namespace {

constexpr int64_t kRedrawMs = 100;
constexpr std::string_view kClearLine = "\r\x1b[K";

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

}  // namespace

Progress::Progress(std::ostream& out) : out_(out), start_(std::chrono::steady_clock::now()) {
  SetBeforeLineHook([this] { clearLocked(); });
}

Progress::~Progress() {
  SetBeforeLineHook({});
  Clear();
}

std::unique_ptr<Progress> Progress::OnTerminal() {
  if (::isatty(STDERR_FILENO) != 1) {
    return nullptr;
  }
  return std::make_unique<Progress>(std::cerr);
}

void Progress::Tick() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  int64_t last = lastDrawMs_.load();
  if (nowMs - last < kRedrawMs || !lastDrawMs_.compare_exchange_strong(last, nowMs)) {
    return;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const std::string line = std::string(kClearLine) + Text(done_, total_, bytes_, seconds);
  WithConsoleLock([&] {
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
    out_.clear();
    shown_ = true;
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
}

std::string Progress::Text(uint64_t done, uint64_t total, uint64_t bytes, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  return fmt::format("{}/{} files, {}, {}/s", done, total, sizeText(static_cast<double>(bytes)),
                     sizeText(rate));
}

}  // namespace corvane
