#pragma once
// Child processes: a command run with an argument vector in a folder of its own; and the
// name of the system this process runs on.

#include "app/error.h"

#include <string>
#include <vector>

namespace corvane {

// Runs argv[0], looked up on the PATH of the environment at call time, with `argv` as its
// arguments and `dir` as its working folder (this process's own never changes), and waits for
// it. Its standard input is /dev/null; its standard output and error go to the file `output`
// (created with 0644, or emptied) when given, else to /dev/null. Fails when it cannot be
// started, exits with a non-zero status or is ended by a signal; the message says which.
[[nodiscard]] Result RunProcess(const std::vector<std::string>& argv,
                                const std::string& dir,
                                const std::string& output = "");

// The operating system's name as the system gives it ("Linux", "Darwin", "Windows"); empty
// when the system will not say.
std::string OperatingSystemName();

}  // namespace corvane
