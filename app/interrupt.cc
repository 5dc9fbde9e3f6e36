#include "app/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace corvane {

namespace {

std::atomic<int> interruption{0};
std::atomic<bool> writesStopped{false};
std::atomic<int> notInstalled{0};

}  // namespace

int Interruption() {
  return interruption.load();
}

bool WritesStopped() {
  return writesStopped.load(std::memory_order_acquire);
}

StopToken WritesStopToken() {
  return StopToken(&writesStopped);
}

void WritesResume() {
  writesStopped.store(false);
}

void NoteNotInstalled(int count) {
  notInstalled.fetch_add(count);
}

int NotInstalled() {
  return notInstalled.load();
}

void RequestInterruption(int signal) {
  if (interruption.load() != 0) {
    if (signal == SIGINT) {
      std::_Exit(128 + SIGINT);
    }
    return;
  }
  // The signal first: a reader that sees writes stopped (an acquire load) also sees why.
  interruption.store(signal);
  writesStopped.store(true);
}

}  // namespace corvane
