/*
 * Splits captured console text at newlines and strips the log prefix and the trailing colour reset
 * from each line, so tests can compare the messages alone.
 */
#include "tests/support/console_lines.h"

#include "app/log.h"

#include <sstream>
#include <string_view>

namespace corvane::testing_support {

std::vector<std::string> ConsoleLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    for (std::string_view prefix : {kInfoPrefix, kWarnPrefix, kErrorPrefix}) {
      if (line.starts_with(prefix)) {
        line.erase(0, prefix.size());
      }
    }
    if (line.ends_with("\x1b[0m")) {
      // The reset sequence is four bytes: ESC, [, 0 and m.
      line.resize(line.size() - 4);
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace corvane::testing_support
