#include "app/corvane.h"

namespace corvane {

int Main(int, char**) {
  return 0;
}

}  // namespace corvane
