#include "app/archive.h"
#include "app/fs.h"
#include "app/http.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>

#ifdef _WIN32
// psapi.h takes its types from windows.h, so it comes second.
// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

using testing_support::BuildZip;
using testing_support::LoopbackServer;
using testing_support::TempDir;
using testing_support::ZipMember;

// Memory check, not a speed test: a download and its extraction stream, so a member far
// larger than the memory they may use passes through both.
constexpr uint64_t kLargeSize = 300ull << 20;
constexpr long kMaxGrowthKiB = 64 << 10;

// The process's peak resident memory in KiB.
long peakKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
    ADD_FAILURE() << "GetProcessMemoryInfo: " << ::GetLastError();
    return 0;
  }
  return static_cast<long>(counters.PeakWorkingSetSize >> 10);
#else
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::stol(line.substr(6));
    }
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
#endif
}

// Starts the peak over from the memory in use now, where the system allows it; elsewhere the
// peak so far stays the base.
void resetPeak() {
#ifndef _WIN32
  std::ofstream("/proc/self/clear_refs") << "5";
#endif
}

// Bytes with a period that does not divide any buffer size.
void pattern(uint64_t offset, char* out, size_t n) {
  static const std::string period = [] {
    std::string s(251 + 65536, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
      s[i] = static_cast<char>(i % 251);
    }
    return s;
  }();
  while (n > 0) {
    size_t take = std::min<size_t>(n, 65536);
    std::copy_n(period.data() + offset % 251, take, out);
    out += take;
    offset += take;
    n -= take;
  }
}

TEST(LargeDownloadMemory, DownloadAndUnzipOfALargeFileStayFlat) {
  TempDir dir;
  const std::string source = dir / "source.zip";
  ZipMember big("big.bin", "", ZIP_CM_STORE);
  big.generatedSize = kLargeSize;
  big.generate = pattern;
  BuildZip(source, {big});

  const UniqueFd fd = OpenRegularFile(source);
  ASSERT_TRUE(fd.Valid());
  const std::optional<uint64_t> zipSize = OpenFileSize(fd.Get());
  ASSERT_TRUE(zipSize);
  // One buffer for the whole response: fresh ones would pile up in ASan's quarantine.
  std::vector<char> chunk(1 << 16);
  LoopbackServer server;
  server.server().Get("/big.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        *zipSize, "application/zip", [&](size_t offset, size_t length, httplib::DataSink& sink) {
          const int64_t n = ReadAt(fd.Get(), chunk.data(), std::min(length, chunk.size()), offset);
          return n > 0 && sink.write(chunk.data(), size_t(n));
        });
  });
  server.Start();

  resetPeak();
  const long before = peakKiB();

  Result err = downloadFile(server.Url("/big.zip"), dir / "temp-archive.zip", HttpSettings{});
  ASSERT_FALSE(err) << err->message;
  ASSERT_TRUE(std::filesystem::create_directory(dir / "out"));
  err = unzip(dir / "temp-archive.zip", dir / "out");
  ASSERT_FALSE(err) << err->message;

  const long growth = peakKiB() - before;
  EXPECT_LT(growth, kMaxGrowthKiB) << "peak RSS grew by " << growth << " KiB";

  std::ifstream in(dir / "out/big.bin", std::ios::binary);
  std::vector<char> got(1 << 20), want(1 << 20);
  uint64_t offset = 0;
  while (in.read(got.data(), std::streamsize(got.size())) || in.gcount() > 0) {
    const auto n = static_cast<size_t>(in.gcount());
    pattern(offset, want.data(), n);
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + long(n), want.begin())) << "at " << offset;
    offset += n;
  }
  EXPECT_EQ(offset, kLargeSize);
}

}  // namespace
}  // namespace corvane
