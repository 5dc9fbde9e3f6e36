#pragma once
// Set: the registered flags, the parser, and the positional arguments it collects.

#include "optrune/flags.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace optrune {

class Set {
 public:
  Set() = default;
  explicit Set(std::vector<std::string> args);

  std::vector<std::string> InputArgs;
  bool DoubleLineEscape = false;
  bool ExitOnError = false;

  // Creates a flag with a string value and no keys, owned by the set.
  Flag& Make();

  // Parses InputArgs into the flags and the positional arguments; stops at the first error.
  std::optional<Error> Parse();

  const std::vector<std::string>& Args() const { return args; }

  // Positional argument i, or "" outside the list.
  std::string Arg(long i) const;

  long NArg() const { return static_cast<long>(args.size()); }

 private:
  std::vector<std::string> args;
  std::vector<std::unique_ptr<Flag>> flags;
};

// The set over `args`, with both switches off.
Set New(std::vector<std::string> args);

}  // namespace optrune
