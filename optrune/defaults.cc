#include "optrune/defaults.h"
