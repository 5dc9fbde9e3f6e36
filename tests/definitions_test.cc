// Where definitions come from: the published document at a URL and the local copy.

#include "app/corvane.h"
#include "app/http.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testing_support::LoopbackServer;
using testing_support::TempDir;
using testing_support::WriteFile;

// A namespace-scope object, so it is built before the tests in this file run and stays alive until
// the program ends.
const CurlGlobal curlGlobal;

constexpr char kGood[] = R"({"name": "Sky", "simplename": "sky", "version": "1.0"})";

class FetchDefinition : public ::testing::Test {
 protected:
  // GoogleTest calls this before each test on a new fixture, so no test sees another's server. The
  // routes are registered before Start, while nothing can be requesting them yet.
  void SetUp() override {
    server.Serve("/good.json", kGood, "application/json");
    server.Serve("/empty.json", "");
    server.Serve("/dotdot.json", R"({"name": "Sky", "simplename": ".."})");
    server.Serve("/slash.json", R"({"name": "Sky", "simplename": "a/b"})");
    // The raw string sends both backslashes over the wire, and JSON decodes them to one, so the
    // simplename tested is a\b.
    server.Serve("/backslash.json", R"({"name": "Sky", "simplename": "a\\b"})");
    server.Serve("/null.json", "null");
    // Serve is given no status, so the 404 comes from a handler that sets it. The HTML body must
    // not be taken for a definition.
    server.server().Get("/missing.json", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html><body>Not here</body></html>", "text/html");
    });
    server.Start();
  }

  Result Fetch(const std::string& path, Corvel& out) {
    return fetchDefinition(out, server.Url(path), HttpSettings{});
  }

  LoopbackServer server;
};

// Redirects and protocols are the HTTP client's, tested in http_test.cc.
TEST_F(FetchDefinition, DecodesAGoodDocument) {
  Corvel def;
  EXPECT_EQ(Fetch("/good.json", def), std::nullopt);
  EXPECT_EQ(def.Name, "Sky");
  EXPECT_EQ(def.SimpleName, "sky");
}

TEST_F(FetchDefinition, Failures) {
  // Each want is a part of the message. The quotes in it belong to the match: for "/dotdot.json"
  // the message must contain the two dots between double quotes. The backslash case expects a
  // single backslash, so the name shows unescaped.
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/missing.json", "HTTP 404 Not Found"},
      {"/empty.json", "No data received!"},
      {"/dotdot.json", "\"..\""},
      {"/slash.json", "\"a/b\""},
      {"/backslash.json", "\"a\\b\""},
      {"/null.json", "the definition has no \"simplename\""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Corvel def;
    Result err = Fetch(c.path, def);
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->message, HasSubstr(c.want));
  }
  // The loop accepts the text anywhere in a message; here it must be the whole message. The
  // dereference relies on the loop, whose ASSERT leaves the test if this path gives no error.
  Corvel def;
  EXPECT_EQ(Fetch("/empty.json", def)->message, "No data received!");
}

// readDefinition is given a folder and finds corvane.json inside it.
TEST(ReadDefinition, ReadsTheLocalCopyAndRefusesWhatFails) {
  TempDir dir;
  WriteFile(dir / "good/corvane.json", kGood);
  WriteFile(dir / "empty/corvane.json", "");
  WriteFile(dir / "wrongkind/corvane.json", R"({"name": 5})");
  WriteFile(dir / "dotdot/corvane.json", R"({"name": "x", "simplename": ".."})");

  Corvel good;
  EXPECT_EQ(readDefinition(good, dir / "good"), std::nullopt);
  EXPECT_EQ(good.SimpleName, "sky");

  // "missing" is the one folder not written above, so it stands for a pack without a local copy.
  // The loop variable is a std::string so that it can be joined to the temporary folder's path.
  for (const std::string folder : {"missing", "empty", "wrongkind", "dotdot"}) {
    SCOPED_TRACE(folder);
    Corvel def;
    Result err = readDefinition(def, dir / folder);
    ASSERT_TRUE(err.has_value());
    // That text belongs to an empty download. An empty local file has to fail with a message of
    // its own.
    EXPECT_NE(err->message, "No data received!");
  }
}

}  // namespace
}  // namespace corvane
