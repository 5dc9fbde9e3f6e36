#pragma once
// Runs the built program as a child process with chosen arguments, input and environment,
// and collects its exit status and both output streams.

#include <functional>
#include <string>
#include <vector>

namespace corvane::testing_support {

struct RunOptions {
  std::string input;  // written to the child's standard input, then closed
  // "NAME=value" entries added over the test's environment, whose CORVANE_ settings are
  // replaced by fixed values first (run_binary.cc lists them).
  std::vector<std::string> env;
  std::string cwd;  // the child's working directory; empty keeps the test's
  // Called with the child's standard output so far, each time more arrives; when it returns
  // true the child gets one SIGINT, as from a Ctrl-C (on Windows a Ctrl-Break, the child
  // running in a process group of its own). When set, standard input stays open after
  // `input` until the child ends, as a terminal's would.
  std::function<bool(const std::string&)> interruptWhen;
};

struct RunResult {
  int status = -1;  // the exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `binary` with `args`; a child still running after two minutes is killed.
RunResult RunProgram(const std::string& binary,
                     const std::vector<std::string>& args,
                     const RunOptions& options = {});

}  // namespace corvane::testing_support
