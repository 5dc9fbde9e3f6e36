#include "app/version.h"

namespace corvane {

int Version::Compare(const Version&) const {
  return 0;
}

std::string Version::String() const {
  return "";
}

Result ParseVersion(std::string_view, Version&) {
  return Error{"not implemented"};
}

int ParseAndCompare(std::string_view, std::string_view, Result& err) {
  err = Error{"not implemented"};
  return -2;
}

}  // namespace corvane
