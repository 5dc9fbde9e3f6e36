#include "optrune/defaults.h"

#include <fstream>
#include <iterator>
#include <utility>

namespace optrune {

namespace {

// Constant-initialised, so no constructor that runs later can overwrite what the start-up
// hook stored here.
std::vector<std::string>* capturedArgs = nullptr;

// glibc calls the entries of .init_array with the process arguments before main. The vector
// lives for the whole process and stays reachable through capturedArgs.
void captureArgs(int argc, char** argv, char** /*envp*/) {
  if (capturedArgs != nullptr || argv == nullptr) {
    return;
  }
  auto* args = new std::vector<std::string>();
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    args->emplace_back(argv[i]);
  }
  capturedArgs = args;
}

[[gnu::section(".init_array"),
  gnu::used]] void (*captureArgsEntry)(int, char**, char**) = &captureArgs;

// The arguments without the program's path, as the kernel recorded them.
std::vector<std::string> argsFromProc() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      end = all.size();
    }
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) {
    args.erase(args.begin());
  }
  return args;
}

}  // namespace

Set& DefaultSet() {
  static Set set = New(capturedArgs != nullptr ? *capturedArgs : argsFromProc());
  return set;
}

Flag& Make() {
  return DefaultSet().Make();
}

std::optional<Error> Parse() {
  return DefaultSet().Parse();
}

std::string Arg(long i) {
  return DefaultSet().Arg(i);
}

long NArg() {
  return DefaultSet().NArg();
}

const std::vector<std::string>& Args() {
  return DefaultSet().Args();
}

}  // namespace optrune
