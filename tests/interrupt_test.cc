#include "app/interrupt.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace {

int hookFd = -1;

void writeMark() {
  (void)!::write(hookFd, "h", 1);
}

struct Ending {
  int signal = 0;     // the signal that ended the child, or 0
  int status = -1;    // its exit status otherwise
  std::string marks;  // what the hook wrote
};

// Runs `body` in a child process and tells how it ended and what its hook wrote.
template <typename Body>
Ending inChild(Body body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    hookFd = fds[1];
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  Ending ending;
  char buf[16];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    ending.marks.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = 0;
  EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
  if (WIFSIGNALED(wstatus)) {
    ending.signal = WTERMSIG(wstatus);
  } else {
    ending.status = WEXITSTATUS(wstatus);
  }
  return ending;
}

// The hook runs before the signal's own handling: without the run's handlers the signal
// still ends the process; with them a first SIGINT asks the run to stop and a second ends it
// with 130, the hook running each time. A removed hook leaves the default handling.
TEST(SignalHook, RunsBeforeTheSignalsOwnHandling) {
  const Ending alone = inChild([] {
    SetSignalHook(writeMark);
    ::raise(SIGTERM);
  });
  EXPECT_EQ(alone.signal, SIGTERM);
  EXPECT_EQ(alone.marks, "h");

  const Ending removed = inChild([] {
    SetSignalHook(writeMark);
    SetSignalHook(nullptr);
    ::raise(SIGINT);
  });
  EXPECT_EQ(removed.signal, SIGINT);
  EXPECT_EQ(removed.marks, "");

  const Ending run = inChild([] {
    HandleInterruptions();
    SetSignalHook(writeMark);
    ::raise(SIGINT);
    if (Interruption() != SIGINT || !WritesStopped()) {
      ::_exit(3);
    }
    ::raise(SIGINT);
    ::_exit(4);
  });
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 128 + SIGINT);
  EXPECT_EQ(run.marks, "hh");
}

}  // namespace
}  // namespace corvane
