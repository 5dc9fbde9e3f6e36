#include "app/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace corvane {

namespace {

std::atomic<int> interruption{0};
std::atomic<bool> writesStopped{false};
std::atomic<int> notInstalled{0};

void onSignal(int signal) {
  if (interruption.load() != 0) {
    if (signal == SIGINT) {
      ::_exit(128 + SIGINT);
    }
    return;
  }
  // The signal first: a reader that sees writes stopped (an acquire load) also sees why.
  interruption.store(signal);
  writesStopped.store(true);
}

}  // namespace

void HandleInterruptions() {
  struct sigaction action {};

  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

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
  onSignal(signal);
}

}  // namespace corvane
