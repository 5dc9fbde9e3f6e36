/*
 * Keeps the process arguments and the default set in function-local statics made on first use, and
 * forwards the free functions to that set. SetProcessArgs replaces the whole set with a new one,
 * so flags are declared after it.
 */
#include "optrune/defaults.h"

#include <utility>

namespace optrune {

namespace {

std::vector<std::string>& processArgs() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void SetProcessArgs(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    args.emplace_back(argv[i]);
  }
  processArgs() = std::move(args);
  DefaultSet() = New(processArgs());
}

Set& DefaultSet() {
  static Set set = New(processArgs());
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
