#include "optrune/flags.h"

namespace optrune {

Flag::Flag() = default;

}  // namespace optrune
