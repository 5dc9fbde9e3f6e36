#include "app/download.h"

namespace corvane {

Result downloadFile(const std::string&, const std::string&) {
  return Error{"not implemented"};
}

struct Transfers::Impl {};

Transfers::Transfers() : impl_(std::make_unique<Impl>()) {}

Transfers::~Transfers() = default;

void Transfers::Fetch(std::string, std::string, Done) {}

void Transfers::Barrier() {}

void Transfers::Wait() {}

}  // namespace corvane
