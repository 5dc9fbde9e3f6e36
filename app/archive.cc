#include "app/archive.h"

namespace corvane {

Result unzip(const std::string&, const std::string&) {
  return Error{"not implemented"};
}

}  // namespace corvane
