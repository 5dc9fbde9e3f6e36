#include "tests/support/run_binary.h"

#include "tests/support/child.h"

#include <cctype>
#include <map>
#include <string_view>

namespace corvane::testing_support {

namespace {

// Every setting the program reads, at a fixed value, so that the caller's environment cannot
// change a result. The time-outs are the program's defaults; the Forge server is a closed
// loopback port, so a test that forgets to serve one never reaches the internet; transfers
// are not retried.
constexpr const char* kPinnedSettings[] = {
    "CORVANE_JOBS=8",           "CORVANE_CONNECT_TIMEOUT=30",
    "CORVANE_STALL_TIMEOUT=60", "CORVANE_FORGE_URL=http://127.0.0.1:9",
    "CORVANE_RETRIES=0",        "CORVANE_RETRY_DELAY=0.05",
};

// The key an entry is known by: its name, in capitals on Windows, where names are the same
// in any case ("Path" and "PATH").
std::string envKey(const std::string& entry) {
  std::string name = entry.substr(0, entry.find('=', 1));
#ifdef _WIN32
  for (char& c : name) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
#endif
  return name;
}

// The test's environment without its CORVANE_ variables, then the pinned settings, then
// `extra`; a later entry replaces an earlier one of the same name.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  auto add = [&vars](const std::string& entry) { vars[envKey(entry)] = entry; };
  for (const std::string& entry : CurrentEnvironment()) {
    if (!std::string_view(entry).starts_with("CORVANE_")) {
      add(entry);
    }
  }
  for (const char* entry : kPinnedSettings) {
    add(entry);
  }
  for (const std::string& entry : extra) {
    add(entry);
  }
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) {
    out.push_back(entry);
  }
  return out;
}

}  // namespace

RunResult RunProgram(const std::string& binary,
                     const std::vector<std::string>& args,
                     const RunOptions& options) {
  return RunChild(binary, args, mergedEnv(options.env), options);
}

}  // namespace corvane::testing_support
