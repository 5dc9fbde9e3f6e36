// The child process of RunProgram on POSIX systems: fork and execve, the three streams
// through pipes served by poll.
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace corvane::testing_support {

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  return out;
}

RunResult RunChild(const std::string& binary,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const RunOptions& options) {
  RunResult result;
  int in[2], out[2], err[2];
  // O_CLOEXEC drops these pipe ends at execve, while the copies dup2 makes below survive it. A
  // child that kept in[1] would never see its own input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return result;
  }

  std::vector<std::string> argStrings{binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv and envp only point into the string copies, which must stay unchanged until execve. They
  // are filled before fork because allocating in the child of a threaded process can deadlock.
  for (std::string& a : argStrings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env;
  std::vector<char*> envp;
  for (std::string& e : envStrings) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A relative `binary` is looked up from this new folder. Status 126 means chdir failed and 127
    // that execve did; _exit leaves the test's exit handlers and buffered output alone.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
      _exit(126);
    }
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // If this process kept its copies of the write ends, it would never read end of file from the
  // child's streams.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // Writing to a child that has closed its input now fails with EPIPE instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int inFd = in[1];
  if (options.input.empty()) {
    close(inFd);
    inFd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) {
      fds[n] = {out[0], POLLIN, 0};
      outIdx = n++;
    }
    if (errOpen) {
      fds[n] = {err[0], POLLIN, 0};
      errIdx = n++;
    }
    if (inFd >= 0) {
      fds[n] = {inFd, POLLOUT, 0};
      inIdx = n++;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    // The timeout brings a silent child back to the deadline check after a second at the latest.
    if (poll(fds, n, 1000) < 0) {
      break;
    }
    char buf[65536];
    auto drain = [&](int idx, int fd, std::string& sink, bool& open) {
      // A closed pipe with nothing left may report POLLHUP alone; read then returns 0 and the
      // stream is left out of the next round.
      if (idx >= 0 && (fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) {
          open = false;
        } else {
          sink.append(buf, static_cast<size_t>(got));
        }
      }
    };
    drain(outIdx, out[0], result.out, outOpen);
    drain(errIdx, err[0], result.err, errOpen);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(inFd, options.input.data() + written, options.input.size() - written);
      if (put <= 0) {
        close(inFd);
        inFd = -1;
      } else {
        written += static_cast<size_t>(put);
        if (written == options.input.size()) {
          close(inFd);
          inFd = -1;
        }
      }
    }
  }
  if (inFd >= 0) {
    close(inFd);
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit(3) gives 3; death by a signal, such as the SIGKILL above, gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace corvane::testing_support
