#pragma once
// What a test's console stream received, line by line.

#include <string>
#include <vector>

namespace corvane::testing_support {

// The lines of `out`, each without its info, warning or error prefix and its colour reset.
std::vector<std::string> ConsoleLines(const std::string& out);

}  // namespace corvane::testing_support
