#include "app/progress.h"

#include "app/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace corvane {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

TEST(ProgressText, Cases) {
  const struct {
    std::string name;
    ProgressFigures f;
    size_t width;
    std::string want;
  } cases[] = {
      {"nothing yet", {}, 80, "0 files, 0 B"},
      {"files counted, sizes unknown, no rate yet",
       {.filesDone = 1, .filesTotal = 3, .bytesDone = 1536},
       80,
       "33%, 1/3 files, 1.5 KiB"},
      {"every size known: bytes give the percentage and the time left",
       {.filesDone = 12,
        .filesTotal = 300,
        .bytesDone = 45 * kMiB,
        .bytesExpected = 120 * kMiB,
        .filesSized = 300,
        .rate = 9.5 * kMiB},
       200,
       "37%, 12/300 files, 45.0 MiB of 120.0 MiB, 9.5 MiB/s, 8s left"},
      {"some sizes known: the time left is guessed from them",
       {.filesDone = 1,
        .filesTotal = 4,
        .bytesDone = 1 * kMiB,
        .bytesExpected = 2 * kMiB,
        .filesSized = 2,
        .rate = 1.0 * kMiB},
       200,
       "25%, 1/4 files, 1.0 MiB, 1.0 MiB/s, 3s left"},
      {"minutes and hours",
       {.filesTotal = 2, .bytesExpected = 600 * kMiB, .filesSized = 2, .rate = 1.0 * kMiB},
       200,
       "0%, 0/2 files, 0 B of 600.0 MiB, 1.0 MiB/s, 10m00s left"},
      {"hours",
       {.filesTotal = 1, .bytesExpected = 7300ull * kMiB, .filesSized = 1, .rate = 1.0 * kMiB},
       200,
       "0%, 0/1 files, 0 B of 7.1 GiB, 1.0 MiB/s, 2h01m left"},
      {"more bytes than announced stop at 100% and no time left",
       {.filesDone = 1,
        .filesTotal = 1,
        .bytesDone = 3000,
        .bytesExpected = 2000,
        .filesSized = 1,
        .rate = 100},
       200,
       "100%, 1/1 files, 2.9 KiB of 2.0 KiB, 100 B/s, 0s left"},
      {"a stalled transfer shows no time left",
       {.filesTotal = 1, .bytesExpected = 2000, .filesSized = 1, .rate = 0},
       200,
       "0%, 0/1 files, 0 B of 2.0 KiB, 0 B/s"},
      {"an archive being unpacked, its name made printable",
       {.filesDone = 2,
        .filesTotal = 3,
        .unpacking = "con\x1b[31mfig.zip",
        .membersDone = 120,
        .membersTotal = 800},
       200,
       "66%, 2/3 files, 0 B, unpacking con?[31mfig.zip 120/800"},
      {"narrow: the least telling parts go first, the order stays",
       {.filesDone = 12,
        .filesTotal = 300,
        .bytesDone = 45 * kMiB,
        .bytesExpected = 120 * kMiB,
        .filesSized = 300,
        .rate = 9.5 * kMiB},
       39,
       "37%, 12/300 files, 9.5 MiB/s, 8s left"},
      {"narrower",
       {.filesDone = 12,
        .filesTotal = 300,
        .bytesDone = 45 * kMiB,
        .bytesExpected = 120 * kMiB,
        .filesSized = 300,
        .rate = 9.5 * kMiB},
       20,
       "37%, 8s left"},
      {"narrowest: the first part cut", {.filesDone = 12, .bytesDone = 45 * kMiB}, 4, "12 f"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Progress::Text(c.f, c.width);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.width);
  }
}

TEST(RateWindow, RateOverTheLastSecondsOnly) {
  RateWindow window(5);
  EXPECT_EQ(window.Rate(), std::nullopt);
  window.Add(0, 0);
  EXPECT_EQ(window.Rate(), std::nullopt);
  window.Add(1, 1000);
  EXPECT_DOUBLE_EQ(*window.Rate(), 1000);
  // A burst long ago leaves the window: ten seconds later only the last five count.
  for (int s = 2; s <= 11; ++s) {
    window.Add(s, 1000 + static_cast<uint64_t>(s - 1) * 100);
  }
  EXPECT_DOUBLE_EQ(*window.Rate(), 100);
}

// Routes the console to string streams for one test.
class ConsoleCapture {
 public:
  ConsoleCapture() { SetConsoleStreams(&out_, &in_); }

  ~ConsoleCapture() { SetConsoleStreams(nullptr, nullptr); }

  std::string Output() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::istringstream in_;
};

TEST(Progress, DrawsOnItsStreamAndClearsBeforeEveryLine) {
  std::ostringstream status;
  ConsoleCapture console;
  {
    Progress progress(status);
    progress.AddFile();
    progress.AddBytes(100);
    progress.Tick();  // the first tick always draws
    ASSERT_THAT(status.str(), testing::StartsWith("\r\x1b[K0%, 0/1 files, 100 B"));
    const std::string drawn = status.str();
    Infof("Downloading {} v{}", "a", "1");
    EXPECT_EQ(status.str(), drawn + "\r\x1b[K");
    Infof("no line to clear now");
    EXPECT_EQ(status.str(), drawn + "\r\x1b[K");
  }
  EXPECT_EQ(console.Output(),
            "[Info] Downloading a v1\x1b[0m\n"
            "[Info] no line to clear now\x1b[0m\n");
}

TEST(Progress, ACountedTotalIsNotRaisedByQueuedFilesAndGoesAtTheEnd) {
  std::ostringstream status;
  ConsoleCapture console;
  {
    Progress progress(status);
    progress.SetTotal(4);
    progress.AddFile();
    progress.AddFile();
    progress.AddExpectedBytes(1000);
    progress.Unpacking("big.zip", 3, 10);
    progress.Tick();
    EXPECT_EQ(status.str(), "\r\x1b[K0%, 0/4 files, 0 B, unpacking big.zip 3/10");
  }
  EXPECT_THAT(status.str(), testing::EndsWith("\r\x1b[K"));
}

}  // namespace
}  // namespace corvane
