// The signal handling on POSIX systems: every sigaction of the program is made here.
#include "app/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace corvane {

namespace {

std::atomic<void (*)()> signalHook{nullptr};
std::atomic<bool> runHandling{false};  // HandleInterruptions has run

std::mutex installMu;  // guards the three below
bool installed = false;

struct sigaction previousInt {};

struct sigaction previousTerm {};

// Written to by the handler, so that a wait for input wakes whichever thread the signal
// reached; it is never drained, since a run stays interrupted.
int wakeRead = -1;
int wakeWrite = -1;

extern "C" void onSignal(int signal) {
  if (void (*hook)() = signalHook.load()) {
    hook();
  }
  if (runHandling.load()) {
    RequestInterruption(signal);
    if (wakeWrite >= 0) {
      const char byte = 0;
      // A full pipe already wakes every wait.
      (void)!::write(wakeWrite, &byte, 1);
    }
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
  if (wakeRead < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead = fds[0];
      wakeWrite = fds[1];
    }
  }
  runHandling.store(true);
  installLocked();
}

std::string ReadInputLine() {
  std::string line;
  while (Interruption() == 0) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    // The handler runs on any thread: poll returns for its byte on the pipe, not for EINTR.
    const int rc = ::poll(fds, wakeRead >= 0 ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    line.push_back(byte);
    if (byte == '\n') {
      break;
    }
  }
  return line;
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
