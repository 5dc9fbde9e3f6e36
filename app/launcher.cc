#include "app/packs.h"

namespace corvane {

Result Corvel::InstallProfile(const std::string&, const std::string&) const {
  return Error{"not implemented"};
}

Result Corvel::UninstallProfile(const std::string&, const std::string&) const {
  return Error{"not implemented"};
}

void Corvel::InstallForge(const std::string&, const std::string&, const std::string&) const {}

}  // namespace corvane
