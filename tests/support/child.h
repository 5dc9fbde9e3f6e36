#pragma once
// The platform half of RunProgram: this process's environment, and one child run with its
// three standard streams through pipes.

#include "tests/support/run_binary.h"

#include <string>
#include <vector>

namespace corvane::testing_support {

// This process's environment, "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// Runs `binary` with `args` and exactly the environment `env`, writing options.input to its
// standard input and collecting its output streams; it runs in options.cwd when that is set,
// and is killed when still running after two minutes.
RunResult RunChild(const std::string& binary,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const RunOptions& options);

}  // namespace corvane::testing_support
