#include "app/packs.h"

namespace corvane {

bool Corvel::CheckVersion() const {
  return true;
}

Result Corvel::Save(const std::string&) const {
  return Error{"not implemented"};
}

Result DecodeCorvel(std::string_view, Corvel&) {
  return Error{"not implemented"};
}

std::string EncodeCorvel(const Corvel&) {
  return "";
}

}  // namespace corvane
