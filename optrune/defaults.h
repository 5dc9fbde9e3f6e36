#pragma once
// The package-wide default set, built from the process arguments main hands over, and the free
// functions that work on it.

#include "optrune/flagset.h"

#include <string>

namespace optrune {

// Hands the process arguments to the default set, which takes them without the program's own
// path (argv[0]); main calls it before anything uses the set.
void SetProcessArgs(int argc, const char* const* argv);

// The default set: the arguments SetProcessArgs was given, or none before it was called.
Set& DefaultSet();

Flag& Make();
[[nodiscard]] std::optional<Error> Parse();
std::string Arg(long i);
long NArg();
const std::vector<std::string>& Args();

}  // namespace optrune
