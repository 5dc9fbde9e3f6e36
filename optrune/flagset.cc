#include "optrune/flagset.h"

namespace optrune {

Set::Set(std::vector<std::string> args) : InputArgs(std::move(args)) {}

}  // namespace optrune
