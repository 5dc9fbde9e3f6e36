// The interruption on Windows: Ctrl-C and Ctrl-Break ask the run to stop as SIGINT does, the
// console's closing, the user's logging off and a shutdown as SIGTERM does, so the exit
// statuses are the Linux ones (130 and 143). The console runs the handler on a thread of its
// own, not inside a signal.
#include "app/interrupt.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <mutex>

namespace corvane {

namespace {

std::atomic<void (*)()> signalHook{nullptr};
std::atomic<bool> runHandling{false};  // HandleInterruptions has run

std::mutex installMu;  // guards `installed`
bool installed = false;

BOOL WINAPI onConsoleEvent(DWORD event) {
  const bool stopKey = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  if (!stopKey && event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT
      && event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  if (void (*hook)() = signalHook.load()) {
    hook();
  }
  if (!runHandling.load()) {
    // The system's own handling: the process ends.
    return FALSE;
  }
  RequestInterruption(stopKey ? SIGINT : SIGTERM);
  if (!stopKey) {
    // The system ends the process as soon as this returns, and after a few seconds in any
    // case: until then the run writes what it knows and returns from main.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

void installLocked() {
  if (installed) {
    return;
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  installed = true;
}

}  // namespace

void HandleInterruptions() {
  std::lock_guard lock(installMu);
  runHandling.store(true);
  // A process started in a new process group ignores Ctrl-C until it asks for it again.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  installLocked();
}

// A write to a closed pipe fails with an error on Windows; there is no signal to ignore.
void IgnoreBrokenPipes() {}

void SetSignalHook(void (*hook)()) {
  std::lock_guard lock(installMu);
  signalHook.store(hook);
  if (hook != nullptr) {
    installLocked();
  } else if (installed && !runHandling.load()) {
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    installed = false;
  }
}

}  // namespace corvane
