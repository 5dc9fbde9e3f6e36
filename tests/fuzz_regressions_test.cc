// Replays every kept fuzz input, the seeds under fuzz/corpus/ and the inputs that once broke
// a target under fuzz/regressions/, through the bodies the fuzzers run.

#include "fuzz/targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvane::fuzz {
namespace {

namespace fs = std::filesystem;

using Body = int (*)(const uint8_t*, size_t);

// Feeds each stored input once to the given body. A body fails by throwing, which is reported
// here, or by crashing, which ends the test program; its return value is ignored.
void replay(const std::string& target, Body body) {
  int replayed = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(CORVANE_FUZZ_DIR) / kind / target;
    std::error_code ec;
    // A target may lack either folder; only having no input in both is a failure.
    if (!fs::is_directory(dir, ec)) {
      continue;
    }
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(dir)) {
      // Names that start with a dot are skipped, as they are not inputs.
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) {
        inputs.push_back(entry.path());
      }
    }
    // Directory order is unspecified, so sorting keeps the replay order the same from run to run.
    std::sort(inputs.begin(), inputs.end());
    for (const fs::path& path : inputs) {
      SCOPED_TRACE(path.string());
      std::ifstream in(path, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      try {
        body(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      } catch (const std::exception& e) {
        // Recorded without stopping, so the remaining inputs still run.
        ADD_FAILURE() << e.what();
      }
      ++replayed;
    }
  }
  // Without this check a wrong folder or a misspelt target would pass with nothing tested.
  EXPECT_GT(replayed, 0) << "no inputs for " << target << " under " << CORVANE_FUZZ_DIR;
}

TEST(FuzzRegressions, Decoder) {
  // The text must match the target's folder name under both kinds.
  replay("decoder", FuzzDecoder);
}

TEST(FuzzRegressions, Unzip) {
  replay("unzip", FuzzUnzip);
}

TEST(FuzzRegressions, Flags) {
  replay("flags", FuzzFlags);
}

TEST(FuzzRegressions, Record) {
  replay("record", FuzzRecord);
}

TEST(FuzzRegressions, Journal) {
  replay("journal", FuzzJournal);
}

TEST(FuzzRegressions, ZipDir) {
  replay("zipdir", FuzzZipDir);
}

}  // namespace
}  // namespace corvane::fuzz
