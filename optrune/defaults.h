#pragma once
// The package-wide default set, built from the process arguments, and the free functions
// that work on it.

#include "optrune/flagset.h"

#include <string>

namespace optrune {

// The default set: the process arguments without the program's own path.
Set& DefaultSet();

Flag& Make();
std::optional<Error> Parse();
std::string Arg(long i);
long NArg();
const std::vector<std::string>& Args();

}  // namespace optrune
