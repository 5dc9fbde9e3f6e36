#pragma once
// Child processes: a command run with an argument vector in a folder of its own; and the
// name of the system this process runs on.

#include "app/error.h"

#include <string>
#include <vector>

namespace corvane {

// Runs argv[0], looked up on the PATH of the environment at call time, with `argv` as its
// arguments and `dir` as its working folder (this process's own never changes), its standard
// streams on /dev/null, and waits for it. Fails when it cannot be started, exits with a
// non-zero status or is ended by a signal; the message says which.
[[nodiscard]] Result RunProcess(const std::vector<std::string>& argv, const std::string& dir);

// The operating system's name as the system gives it ("Linux", "Darwin", "Windows"); empty
// when the system will not say.
std::string OperatingSystemName();

}  // namespace corvane
