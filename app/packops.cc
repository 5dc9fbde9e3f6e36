#include "app/packs.h"

namespace corvane {

void Corvel::Install(const std::string&, const std::string&, const std::string&) const {}

void Corvel::Update(const Corvel&,
                    const std::string&,
                    const std::string&,
                    const std::string&) const {}

void Corvel::Uninstall(const std::string&, const std::string&, const std::string&) const {}

}  // namespace corvane
