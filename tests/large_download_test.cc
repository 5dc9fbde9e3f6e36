#include "app/archive.h"
#include "app/http.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A field of /proc/self/status in KiB.
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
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

  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  struct stat st {};

  ASSERT_EQ(::fstat(fd, &st), 0);
  const auto zipSize = static_cast<size_t>(st.st_size);
  // One buffer for the whole response: fresh ones would pile up in ASan's quarantine.
  std::vector<char> chunk(1 << 16);
  LoopbackServer server;
  server.server().Get("/big.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        zipSize, "application/zip", [&](size_t offset, size_t length, httplib::DataSink& sink) {
          ssize_t n = ::pread(fd, chunk.data(), std::min(length, chunk.size()), off_t(offset));
          return n > 0 && sink.write(chunk.data(), size_t(n));
        });
  });
  server.Start();

  // Start the peak from here where the kernel allows it.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = statusKiB("VmHWM");

  Result err = downloadFile(server.Url("/big.zip"), dir / "temp-archive.zip", HttpSettings{});
  ASSERT_FALSE(err) << err->message;
  ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
  err = unzip(dir / "temp-archive.zip", dir / "out");
  ASSERT_FALSE(err) << err->message;

  const long growth = statusKiB("VmHWM") - before;
  EXPECT_LT(growth, kMaxGrowthKiB) << "peak RSS grew by " << growth << " KiB";
  ::close(fd);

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
