// curl's global set-up for every test program, as main does it for the binary: one guard that
// lives from before the first test to after the last.

#include "app/http.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvane::testing_support {
namespace {

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_ = std::make_unique<CurlGlobal>(); }

  void TearDown() override { curl_.reset(); }

 private:
  std::unique_ptr<CurlGlobal> curl_;
};

// GoogleTest owns the environment once registered.
[[maybe_unused]] ::testing::Environment* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace
}  // namespace corvane::testing_support
