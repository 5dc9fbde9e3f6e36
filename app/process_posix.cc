// Child processes on POSIX systems.
#include "app/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

extern char** environ;

namespace corvane {

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);

  SpawnActions() = default;
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  ~SpawnActions() {
    if (rc == 0) {
      posix_spawn_file_actions_destroy(&actions);
    }
  }
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  int rc = posix_spawnattr_init(&attr);

  SpawnAttributes() = default;
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  ~SpawnAttributes() {
    if (rc == 0) {
      posix_spawnattr_destroy(&attr);
    }
  }
};

// The first executable `command` in an absolute entry of PATH. The child changes folder
// before it executes, so an empty or relative entry would find a program inside the install
// folder, where a pack's archive may have put one: those entries are passed over.
std::optional<std::string> findOnPath(const std::string& command) {
  if (command.find('/') != std::string::npos) {
    return command;
  }
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!entries.empty()) {
    const size_t colon = entries.find(':');
    const std::string_view entry = entries.substr(0, colon);
    entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
    if (entry.empty() || entry.front() != '/') {
      continue;
    }
    std::string candidate = std::string(entry) + "/" + command;

    struct stat st {};

    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)
        && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

Error spawnError(const std::string& what, int rc) {
  return Error{fmt::format("{}: {}", what, std::strerror(rc))};
}

}  // namespace

Result RunProcess(const std::vector<std::string>& argv, const std::string& dir) {
  if (argv.empty()) {
    return Error{"no command to run"};
  }
  const std::string& command = argv.front();

  // The spawn reports a failed change of folder with the same code as a missing command;
  // look first so the message names the right one.
  struct stat st {};

  if (::stat(dir.c_str(), &st) != 0) {
    return Error{fmt::format("working folder {}: {}", dir, std::strerror(errno))};
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error{fmt::format("working folder {}: {}", dir, std::strerror(ENOTDIR))};
  }

  SpawnActions actions;
  if (actions.rc != 0) {
    return spawnError(command, actions.rc);
  }
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    if (int rc = posix_spawn_file_actions_addopen(&actions.actions, fd, "/dev/null", flags, 0)) {
      return spawnError(command, rc);
    }
  }
  // Only the child moves into the folder; the chdir happens between fork and exec.
  if (int rc = posix_spawn_file_actions_addchdir_np(&actions.actions, dir.c_str())) {
    return spawnError(command, rc);
  }

  // The child starts with default signal handling and nothing blocked, whatever this
  // process has set up for itself.
  SpawnAttributes attributes;
  if (attributes.rc != 0) {
    return spawnError(command, attributes.rc);
  }
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes.attr, &all);
  posix_spawnattr_setsigmask(&attributes.attr, &none);
  posix_spawnattr_setflags(&attributes.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  const std::optional<std::string> program = findOnPath(command);
  if (!program) {
    return Error{fmt::format("{}: not found on the search path", command)};
  }
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, program->c_str(), &actions.actions, &attributes.attr, args.data(),
                           environ)) {
    return spawnError(command, rc);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Error{fmt::format("waiting for {}: {}", command, std::strerror(errno))};
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) {
      return Error{fmt::format("{} exited with status {}", command, WEXITSTATUS(status))};
    }
    return std::nullopt;
  }
  if (WIFSIGNALED(status)) {
    return Error{fmt::format("{} was ended by signal {} ({})", command, WTERMSIG(status),
                             ::strsignal(WTERMSIG(status)))};
  }
  return Error{fmt::format("{} ended with wait status {}", command, status)};
}

std::string OperatingSystemName() {
  struct utsname u {};

  if (::uname(&u) != 0) {
    return "";
  }
  return u.sysname;
}

}  // namespace corvane
