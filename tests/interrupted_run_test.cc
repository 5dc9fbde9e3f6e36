// A run that a signal asked to stop, in a process of its own: the request is never taken back.
// Its last line says how many files it left undone, and nothing when it left none.

#include "app/http.h"
#include "app/interrupt.h"
#include "app/log.h"
#include "app/packops.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <sstream>
#include <string>

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Site;
using testing_support::TempDir;

const CurlGlobal curlGlobal;

TEST(InterruptedRun, CountsTheFilesItLeftUndone) {
  Site site;
  site.Put("/a.jar", "a");
  TempDir tmp;
  FileEntry file{.Type = "file", .FileName = "a.jar", .Version = "1", .URL = site.Url("/a.jar")};
  Corvel pack{.Name = "Pack", .SimpleName = "pack"};
  pack.Files.Type = "directory";
  RequestInterruption(SIGINT);

  // The count is the process's: the cases add up in order.
  const struct {
    std::map<std::string, FileEntry> children;
    std::string want;  // the line's text; empty for no line at all
  } cases[] = {
      {{}, ""},
      {{{"a", file}},
       "Interrupted: 1 file was not installed; run the same command again to finish"},
  };

  const Settings settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.children.size());
    pack.Files.Children = c.children;
    std::ostringstream out;
    std::istringstream in;
    SetConsoleStreams(&out, &in);
    InstallPack(pack, tmp / std::to_string(c.children.size()), tmp / "mc", Side::Server, settings);
    SetConsoleStreams(nullptr, nullptr);
    if (c.want.empty()) {
      EXPECT_THAT(out.str(), Not(HasSubstr("Interrupted")));
    } else {
      EXPECT_THAT(out.str(), HasSubstr("[Error] " + c.want + "\x1b[0m\n"));
    }
  }
}

}  // namespace
}  // namespace corvane
