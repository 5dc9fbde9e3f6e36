// The libFuzzer entry point of one target: CMake names the body in CORVANE_FUZZ_BODY.

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return corvane::fuzz::CORVANE_FUZZ_BODY(data, size);
}
