#include "app/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace corvane {

namespace {

std::atomic<int> interruption{0};
std::atomic<bool> writesStopped{false};
std::atomic<int> notInstalled{0};
// Written to by the handler, so that a wait for input on any thread wakes whichever thread the
// signal reached; it is never drained, since a run stays interrupted.
int wakeRead = -1;
int wakeWrite = -1;

void onSignal(int signal) {
  if (interruption.load() != 0) {
    if (signal == SIGINT) {
      ::_exit(128 + SIGINT);
    }
    return;
  }
  // The flag first: whoever sees a write stopped also sees why.
  interruption.store(signal);
  writesStopped.store(true);
  if (wakeWrite >= 0) {
    const char byte = 0;
    // Async-signal-safe; a full pipe already wakes every wait.
    (void)!::write(wakeWrite, &byte, 1);
  }
}

}  // namespace

void HandleInterruptions() {
  if (wakeRead < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead = fds[0];
      wakeWrite = fds[1];
    }
  }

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
  return writesStopped.load(std::memory_order_relaxed);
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

std::string ReadInputLine() {
  std::string line;
  while (interruption.load() == 0) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead, POLLIN, 0}};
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

void RequestInterruption(int signal) {
  onSignal(signal);
}

}  // namespace corvane
