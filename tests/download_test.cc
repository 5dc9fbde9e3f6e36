/*
 * Downloads from a loopback server into temporary folders and checks what is left on disk after
 * success and failure. A body goes to a temporary file first and takes the destination's name only
 * when it is complete, so the tests list whole folders to catch leftovers. With Transfers the
 * callback decides by calling Commit, and Wait has to return before a test reads the results. The
 * last test passes a 300 MiB archive through download and unzip and limits how far the process's
 * peak memory may grow.
 */
#include "app/archive.h"
#include "app/fs.h"
#include "app/http.h"
#include "app/transfers.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

namespace corvane {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::BuildZip;
using testing_support::ListTree;
using testing_support::LoopbackServer;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::ZipMember;

// The mode a newly created file gets when it asks for the given one: with a umask of 022, 0666
// becomes 0644.
unsigned lessUmask(unsigned mode) {
  return mode & ~ProcessUmask();
}

TEST(DownloadFile, SavesTheBody) {
  LoopbackServer server;
  server.Serve("/pack.jar", "jar bytes");
  server.Start();
  TempDir dir;

  ASSERT_FALSE(downloadFile(server.Url("/pack.jar"), dir / "new.jar", HttpSettings{}));
  EXPECT_EQ(ReadFile(dir / "new.jar"), "jar bytes");
  EXPECT_EQ(Mode(dir / "new.jar"), lessUmask(0666));

  // A file that is replaced keeps its mode.
  WriteFile(dir / "old.jar", "old bytes");
  // 0600 is unlike the 0644 that a new file gets under a usual umask, so a replacement that forgot
  // the old mode would show.
  ASSERT_EQ(::chmod((dir / "old.jar").c_str(), 0600), 0);
  ASSERT_FALSE(downloadFile(server.Url("/pack.jar"), dir / "old.jar", HttpSettings{}));
  EXPECT_EQ(ReadFile(dir / "old.jar"), "jar bytes");
  EXPECT_EQ(Mode(dir / "old.jar"), 0600u);

  // A name as long as the file system allows still leaves room for the temporary file.
  const std::string longName(255, 'n');
  // 255 bytes is the usual limit for one name on Linux, so a temporary name made by adding a
  // suffix to this one would be too long to create.
  ASSERT_FALSE(downloadFile(server.Url("/pack.jar"), dir / longName, HttpSettings{}));
  EXPECT_EQ(ReadFile(dir / longName), "jar bytes");

  // The exact list also proves that no temporary file is left over.
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("new.jar", longName, "old.jar"));
}

TEST(DownloadFile, FailureLeavesTheDestinationAsItWas) {
  LoopbackServer server;
  server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not found page", "text/html");
  });
  // Promises 100000 bytes, sends half, and closes the connection.
  server.server().Get("/short", [](const httplib::Request&, httplib::Response& res) {
    // httplib calls the provider again with the offset reached so far. The first call, at 0, sends
    // 50000 bytes; the second, at 50000, returns false, which cuts the connection short of the
    // promised length.
    res.set_content_provider(100000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= 50000) {
                                 return false;
                               }
                               std::string half(50000, 'h');
                               return sink.write(half.data(), half.size());
                             });
  });
  server.Start();

  // One attempt: the retries have tests of their own.
  const HttpSettings oneAttempt{.retry = {.retries = 0}};

  // The first case fails on the status, the second only after part of the body has come in, when
  // there is already something to clean up.
  const struct {
    std::string path;
    std::string_view want;
  } cases[] = {
      {"/missing", "HTTP 404 Not Found"},
      {"/short", "Transferred a partial file"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    WriteFile(dir / "kept", "old content");

    Result err = downloadFile(server.Url(c.path), dir / "kept", oneAttempt);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message, HasSubstr(server.Url(c.path)));
    EXPECT_THAT(err->message, HasSubstr(c.want));
    EXPECT_EQ(ReadFile(dir / "kept"), "old content");

    // With no file there before, a failure must create none. The listing then shows only "kept",
    // so both attempts have removed their temporary files.
    EXPECT_TRUE(downloadFile(server.Url(c.path), dir / "fresh", oneAttempt));
    EXPECT_THAT(ListTree(dir.path()), ElementsAre("kept"));
  }
}

TEST(DownloadFile, UnwritableDestinationMakesNoRequest) {
  // The handler runs on a server thread while the test reads the count, so it has to be atomic.
  std::atomic<int> requests = 0;
  LoopbackServer server;
  server.server().Get("/f", [&requests](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("body", "text/plain");
  });
  server.Start();
  TempDir dir;
  WriteFile(dir / "plain", "a file, not a folder");
  ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0555), 0);

  // One destination has no parent folder, the other has a plain file where the folder should be.
  std::vector<std::string> dests = {dir / "missing/f", dir / "plain/f"};
  if (::geteuid() != 0) {  // permission bits do not stop root
    dests.push_back(dir / "locked/f");
  }
  for (const std::string& dest : dests) {
    SCOPED_TRACE(dest);
    Result err = downloadFile(server.Url("/f"), dest, HttpSettings{});
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message, HasSubstr(dest));
  }
  // The route would have answered, so a count of 0 shows that the destination is tried before the
  // server is contacted.
  EXPECT_EQ(requests, 0);
}

TEST(Transfers, FetchHandsTheUncommittedBodyToDone) {
  LoopbackServer server;
  server.Serve("/a", "body of a");
  server.Start();
  TempDir dir;
  Transfers transfers(TransferSettings{});

  std::atomic<int> calls = 0;  // the `done`s may run on other threads, side by side
  transfers.Fetch(server.Url("/a"), dir / "a", [&](Result err, AtomicFile& body) {
    ++calls;
    // ASSERT in a lambda leaves only the lambda, not the test. The count of calls is checked at
    // the end, so a callback that did not run is noticed as well.
    ASSERT_FALSE(err) << err->message;
    // Until Commit, the complete body exists only under its temporary path, so a callback can
    // inspect it before the destination appears.
    EXPECT_FALSE(testing_support::Exists(dir / "a"));
    EXPECT_EQ(ReadFile(body.TempPath()), "body of a");
    EXPECT_FALSE(body.Commit());
  });
  // The callback holds references to this function's locals and may run on another thread, so
  // nothing is read until Wait returns.
  transfers.Wait();
  EXPECT_EQ(ReadFile(dir / "a"), "body of a");

  // A body that `done` leaves alone is discarded.
  transfers.Fetch(server.Url("/a"), dir / "b", [&](Result err, AtomicFile&) {
    ++calls;
    EXPECT_FALSE(err);
  });
  transfers.Fetch(server.Url("/none"), dir / "c", [&](Result err, AtomicFile& body) {
    ++calls;
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message, HasSubstr("HTTP 404 Not Found"));
    // A failed body refuses to be committed, so a callback that ignores its error still cannot put
    // a partial file in place.
    EXPECT_TRUE(body.Commit());
  });
  // The second Wait has nothing left to wait for. It must return at once and not run a callback
  // again, which the count of 3 confirms.
  transfers.Wait();
  transfers.Wait();
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(ListTree(dir.path()), ElementsAre("a"));
}

// Memory check, not a speed test: a download and its extraction stream, so a member far
// larger than the memory they may use passes through both.
constexpr uint64_t kLargeSize = 300ull << 20;
// 64 << 10 KiB is 64 MiB, about a fifth of the file, so holding the whole of it in memory at
// either step goes over the limit.
constexpr long kMaxGrowthKiB = 64 << 10;

// A field of /proc/self/status in KiB.
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      // The line looks like "VmHWM:   1234 kB". stol skips the blanks after the colon and stops at
      // the unit, giving 1234.
      return std::stol(line.substr(field.size() + 1));
    }
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// Bytes with a period that does not divide any buffer size.
void pattern(uint64_t offset, char* out, size_t n) {
  static const std::string period = [] {
    // The table is one period longer than the largest copy, so a copy can start at any remainder.
    // The worst case starts at 250 and takes 65536 bytes, ending at 65786 of 65787.
    std::string s(251 + 65536, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
      s[i] = static_cast<char>(i % 251);
    }
    return s;
  }();
  while (n > 0) {
    size_t take = std::min<size_t>(n, 65536);
    // The bytes depend on the offset alone, so the check at the end can produce any stretch again
    // without keeping the file.
    std::copy_n(period.data() + offset % 251, take, out);
    out += take;
    offset += take;
    n -= take;
  }
}

TEST(LargeDownloadMemory, DownloadAndUnzipOfALargeFileStayFlat) {
  TempDir dir;
  const std::string source = dir / "source.zip";
  // Stored without compression. The repeating pattern would otherwise shrink to a small archive,
  // and the download would no longer be a large one.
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
          // pread takes its position from the offset it is given, so the descriptor keeps no state
          // between calls. At most 64 KiB go out per call, and an error or end of file returns
          // false and stops the response.
          ssize_t n = ::pread(fd, chunk.data(), std::min(length, chunk.size()), off_t(offset));
          return n > 0 && sink.write(chunk.data(), size_t(n));
        });
  });
  server.Start();

  // Start the peak from here where the kernel allows it.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Where the reset above has no effect, this is the peak since the process started, and the
  // growth counts only what goes beyond it.
  const long before = statusKiB("VmHWM");

  Result err = downloadFile(server.Url("/big.zip"), dir / "temp-archive.zip", HttpSettings{});
  ASSERT_FALSE(err) << err->message;
  ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
  err = unzip(dir / "temp-archive.zip", dir / "out");
  ASSERT_FALSE(err) << err->message;

  // The peak is read before the comparison below allocates its own buffers, so they do not count.
  const long growth = statusKiB("VmHWM") - before;
  EXPECT_LT(growth, kMaxGrowthKiB) << "peak RSS grew by " << growth << " KiB";
  ::close(fd);

  std::ifstream in(dir / "out/big.bin", std::ios::binary);
  std::vector<char> got(1 << 20), want(1 << 20);
  uint64_t offset = 0;
  // A read that hits the end of the file fails but may still have delivered bytes, and gcount
  // keeps those in the comparison.
  while (in.read(got.data(), std::streamsize(got.size())) || in.gcount() > 0) {
    const auto n = static_cast<size_t>(in.gcount());
    pattern(offset, want.data(), n);
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + long(n), want.begin())) << "at " << offset;
    offset += n;
  }
  // The loop compares only the bytes that are there, so a file cut short would pass it. The total
  // catches that.
  EXPECT_EQ(offset, kLargeSize);
}

}  // namespace
}  // namespace corvane
