#include "optrune/values.h"
