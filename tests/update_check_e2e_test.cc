// The update's conditional fetch and list --json through the built program: the definition's
// validators from the last run that finished with nothing failed, a 304 that ends the update
// without a body, and the runs that must not use them.

#include "app/record.h"
#include "tests/support/loopback_server.h"
#include "tests/support/native_path.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace corvane {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::NativePath;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

// Publishes one definition with an ETag and a Last-Modified date, answering 304 to a request
// that names them (unless told to ignore the headers), and counts what it is asked and sends.
class Publisher {
 public:
  struct Seen {
    std::string ifNoneMatch;
    std::string ifModifiedSince;
    int status = 0;
    size_t bodyBytes = 0;
  };

  Publisher() {
    server_.server().Get("/def.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard hold(mu_);
      Seen seen{req.get_header_value("If-None-Match"), req.get_header_value("If-Modified-Since")};
      if (!ignoreHeaders_ && seen.ifNoneMatch == etag_) {
        res.status = 304;
      } else {
        res.set_header("ETag", etag_);
        res.set_header("Last-Modified", "Mon, 21 Dec 2026 10:00:00 GMT");
        res.set_content(body_, "application/json");
        seen.bodyBytes = body_.size();
      }
      seen.status = res.status == 304 ? 304 : 200;
      seen_.push_back(seen);
    });
    server_.server().Get("/f/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      if (req.matches[1] == "missing.jar") {
        res.status = 404;
        return;
      }
      res.set_content("bytes of " + std::string(req.matches[1]), "application/octet-stream");
    });
    server_.Start();
  }

  // The definition with these files (name to URL path), tagged `etag`.
  void Publish(const std::string& etag, const std::map<std::string, std::string>& files) {
    json children = json::object();
    for (const auto& [name, path] : files) {
      children[name] = {{"type", "file"}, {"version", "1.0.0.0"}, {"url", Url(path)}};
    }
    json def = {{"name", "Demo"},
                {"simplename", "demo"},
                {"update-url", Url("/def.json")},
                {"version", etag},
                {"files", {{"type", "directory"}, {"children", children}}}};
    std::lock_guard hold(mu_);
    etag_ = "\"" + etag + "\"";
    body_ = def.dump();
  }

  void IgnoreHeaders() {
    std::lock_guard hold(mu_);
    ignoreHeaders_ = true;
  }

  // The definition's requests since the last call.
  std::vector<Seen> Take() {
    std::lock_guard hold(mu_);
    return std::exchange(seen_, {});
  }

  std::string Url(const std::string& path) const { return server_.Url(path); }

 private:
  std::mutex mu_;
  std::string etag_;
  std::string body_;
  bool ignoreHeaders_ = false;
  std::vector<Seen> seen_;
  testing_support::LoopbackServer server_;  // last: it stops before what it reads goes away
};

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(mc + "/launcher_profiles.json", R"({"profiles": {}})"); }

  RunResult Corvane(std::vector<std::string> args) {
    args.insert(args.begin(), {"-m", mc});
    RunOptions options;
    options.env = {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "NO_COLOR=1"};
    return RunProgram(CORVANE_BINARY, args, options);
  }

  json List() {
    auto r = Corvane({"list", "--json"});
    EXPECT_EQ(r.status, 0) << r.out;
    return json::parse(r.out);
  }

  // Installs, then runs the first update, which has no validators yet and keeps the ones it
  // gets.
  void InstallAndUpdateOnce() {
    publisher.Publish("v1", {{"a.jar", "/f/a.jar"}});
    ASSERT_EQ(Corvane({"install", publisher.Url("/def.json")}).status, 0);
    auto first = Corvane({"update", "demo"});
    ASSERT_EQ(first.status, 0) << first.out;
    const auto seen = publisher.Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].ifNoneMatch, "");
  }

  TempDir tmp;
  std::string mc = tmp / "minecraft";
  Publisher publisher;
};

TEST_F(UpdateCheck, A304EndsTheUpdateWithoutABodyAndAServerIgnoringTheHeadersGetsAFullOne) {
  InstallAndUpdateOnce();

  auto cheap = Corvane({"update", "demo"});
  EXPECT_EQ(cheap.status, 0) << cheap.out;
  EXPECT_EQ(cheap.out.substr(cheap.out.find("[Info] Fetching")),
            "[Info] Fetching updated corvel definition from " + publisher.Url("/def.json")
                + "\n[Info] Demo is up to date\n");
  auto seen = publisher.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ifNoneMatch, "\"v1\"");
  EXPECT_EQ(seen[0].ifModifiedSince, "Mon, 21 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(seen[0].status, 304);
  EXPECT_EQ(seen[0].bodyBytes, 0u);

  publisher.IgnoreHeaders();
  auto full = Corvane({"update", "demo"});
  EXPECT_EQ(full.status, 0) << full.out;
  EXPECT_THAT(full.out, HasSubstr("[Info] Updating Demo by  to vv1"));
  EXPECT_THAT(full.out, Not(HasSubstr("up to date")));
  seen = publisher.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 200);

  const json packs = List();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0], json({{"simplename", "demo"},
                            {"name", "Demo"},
                            {"version", "v1"},
                            {"side", "client"},
                            {"path", NativePath(mc + "/corvane/demo")},
                            {"finished", true},
                            {"failed", 0}}));
}

TEST_F(UpdateCheck, AfterAFailedOrUnfinishedRunTheUpdateAsksForTheWholeDefinition) {
  InstallAndUpdateOnce();

  // A new version whose new file fails: the run does not finish.
  publisher.Publish("v2", {{"a.jar", "/f/a.jar"}, {"b.jar", "/f/missing.jar"}});
  auto failed = Corvane({"update", "demo"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(publisher.Take().at(0).ifNoneMatch, "\"v1\"");
  json packs = List();
  EXPECT_EQ(packs.at(0)["finished"], false);
  EXPECT_EQ(packs.at(0)["failed"], 1);

  // So the next update gets the whole definition again, and tries the failed entry.
  auto retried = Corvane({"update", "demo"});
  EXPECT_EQ(retried.status, 1);
  EXPECT_THAT(retried.out, HasSubstr("b.jar"));
  auto seen = publisher.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ifNoneMatch, "");
  EXPECT_EQ(seen[0].status, 200);

  // Once it lands, the validators are kept; a run killed after that leaves its journal.
  publisher.Publish("v2", {{"a.jar", "/f/a.jar"}, {"b.jar", "/f/b.jar"}});
  ASSERT_EQ(Corvane({"update", "demo"}).status, 0);
  EXPECT_EQ(List().at(0)["finished"], true);
  publisher.Take();
  WriteFile(mc + "/corvane/demo/.corvane/journal",
            EncodeJournalLine(
                JournalEvent{.kind = JournalEvent::Kind::Began, .stamp = FileStamp{.mtimeNs = 1}}));
  EXPECT_EQ(List().at(0)["finished"], false);
  auto afterKill = Corvane({"update", "demo"});
  EXPECT_EQ(afterKill.status, 0) << afterKill.out;
  seen = publisher.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ifNoneMatch, "");
}

}  // namespace
}  // namespace corvane
