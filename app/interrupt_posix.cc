// The signal handling on POSIX systems: every sigaction of the program is made here.
#include "app/interrupt.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace corvane {

namespace {

std::atomic<void (*)()> signalHook{nullptr};
std::atomic<bool> runHandling{false};  // HandleInterruptions has run

std::mutex installMu;  // guards the three below
bool installed = false;

struct sigaction previousInt {};

struct sigaction previousTerm {};

extern "C" void onSignal(int signal) {
  if (void (*hook)() = signalHook.load()) {
    hook();
  }
  if (runHandling.load()) {
    RequestInterruption(signal);
    return;
  }
  // Only the hook asked for the signal: what it did before, now.
  ::sigaction(signal, signal == SIGINT ? &previousInt : &previousTerm, nullptr);
  ::raise(signal);
}

void installLocked() {
  if (installed) {
    return;
  }

  struct sigaction action {};

  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previousInt);
  ::sigaction(SIGTERM, &action, &previousTerm);
  installed = true;
}

}  // namespace

void HandleInterruptions() {
  std::lock_guard lock(installMu);
  runHandling.store(true);
  installLocked();
}

void IgnoreBrokenPipes() {
  struct sigaction action {};

  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void SetSignalHook(void (*hook)()) {
  std::lock_guard lock(installMu);
  signalHook.store(hook);
  if (hook != nullptr) {
    installLocked();
  } else if (installed && !runHandling.load()) {
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    installed = false;
  }
}

}  // namespace corvane
