// verify and repair through the built program: an installed pack with a file deleted, one
// edited by the player, and bytes damaged behind the record's back, with and without --full;
// what repair fetches again and what it keeps.

#include "app/digest.h"
#include "tests/support/file_time.h"
#include "tests/support/native_path.h"
#include "tests/support/run_binary.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace corvane {
namespace {

using nlohmann::json;
using testing_support::NativePath;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::SetWriteTimeNs;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::WriteTimeNs;
using testing_support::ZipBytes;

std::string sha256Hex(std::string_view data) {
  Hasher hasher(DigestKind::Sha256);
  std::string hex;
  // Update and Finish return an error or nothing, so false means success here.
  EXPECT_FALSE(hasher.Update(data));
  EXPECT_FALSE(hasher.Finish(hex));
  return hex;
}

// Writes `data` over the file at `path`, keeping its modification time or moving it by
// `shift`.
void overwrite(const std::string& path,
               const std::string& data,
               std::chrono::nanoseconds shift = {}) {
  // Read before the write, which would set the time to now. A zero shift restores the old time,
  // and hours(1) adds 3600 * 10^9 ns, so the file looks edited an hour after it landed.
  const int64_t time = WriteTimeNs(path);
  WriteFile(path, data);
  SetWriteTimeNs(path, time + shift.count());
}

class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(mc + "/launcher_profiles.json", R"({"profiles": {}})");
    // Serves the body and returns an entry with its sha256 and size. The config archive below gets
    // neither, so the definition has no digest to hold its bytes against.
    const auto file = [&](const std::string& path, const std::string& body) {
      site.Put(path, body);
      return json{{"type", "file"},
                  {"version", "1.0.0.0"},
                  {"url", site.Url(path)},
                  {"sha256", sha256Hex(body)},
                  {"size", body.size()}};
    };
    site.Put("/config.zip", ZipBytes({{"a.cfg", "a=1\n"}, {"b.cfg", "b=1\n"}}));
    json def = {
        {"name", "Demo"},
        {"simplename", "demo"},
        {"version", "1.0"},
        {"files",
         {{"type", "directory"},
          {"children",
           {{"mods",
             {{"type", "directory"},
              {"children", {{"a", file("/a.jar", "jar a\n")}, {"b", file("/b.jar", "jar b\n")}}}}},
            {"options", file("/options.txt", "fov:70\n")},
            {"config",
             {{"type", "zip-archive"},
              {"version", "1.0.0.0"},
              {"url", site.Url("/config.zip")}}}}}}}};
    site.Put("/def.json", def.dump());
    auto r = Corvane({"install", site.Url("/def.json")});
    ASSERT_EQ(r.status, 0) << r.out;
  }

  RunResult Corvane(std::vector<std::string> args) {
    args.insert(args.begin(), {"-m", mc});
    RunOptions options;
    // NO_COLOR leaves the output without escape codes, so the tests can compare it whole.
    options.env = {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "NO_COLOR=1"};
    return RunProgram(CORVANE_BINARY, args, options);
  }

  TempDir tmp;
  std::string mc = tmp / "minecraft";
  // In the platform's own form, as the program's messages print it. It is built from `mc`, so it
  // has to be declared after it.
  std::string pack = NativePath(mc + "/corvane/demo");
  testing_support::Site site;
};

TEST_F(Verify, TellsMissingChangedAndDamagedFilesApart) {
  auto clean = Corvane({"verify", "demo"});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_EQ(clean.out, "[Info] 5 files intact, 0 changed, 0 damaged, 0 missing\n");

  std::filesystem::remove(pack + "/mods/a.jar");
  // Same length, but an hour newer than at the install, which reads as the player's edit.
  overwrite(pack + "/options.txt", "fov:90\n", std::chrono::hours(1));
  // Same size and time: only a digest tells.
  overwrite(pack + "/mods/b.jar", "jar B\n");
  // Older than the row: not the player's edit.
  overwrite(pack + "/config/b.cfg", "b=2\n", -std::chrono::hours(1));

  const std::string aJar = NativePath("mods/a.jar");
  const std::string bJar = NativePath("mods/b.jar");
  const std::string bCfg = NativePath("config/b.cfg");
  auto stamps = Corvane({"verify", "demo"});
  EXPECT_EQ(stamps.status, 1);
  // The 2 intact files are config/a.cfg and mods/b.jar: without --full the damage in b.jar goes
  // unseen, as its size and time still match. The lines come in path order, not grouped by state.
  EXPECT_EQ(stamps.out, "[Warning] Damaged: " + bCfg + ": its bytes differ from those that landed\n"
                        + "[Warning] Missing: " + aJar + "\n"
                        + "[Warning] Changed since it was installed: options.txt\n"
                          "[Info] 2 files intact, 1 changed, 1 damaged, 1 missing\n");

  auto full = Corvane({"verify", "--full", "--path", pack});
  EXPECT_EQ(full.status, 1);
  // With the digests checked, b.jar moves from intact to damaged and a.cfg is the 1 intact file
  // left. The reasons differ: b.cfg is held against what landed, b.jar against the definition's
  // sha256.
  EXPECT_EQ(full.out, "[Warning] Damaged: " + bCfg + ": its bytes differ from those that landed\n"
                      + "[Warning] Missing: " + aJar + "\n"
                      + "[Warning] Damaged: " + bJar + ": its sha256 differs from the definition's\n"
                      + "[Warning] Changed since it was installed: options.txt\n"
                        "[Info] 1 files intact, 1 changed, 2 damaged, 1 missing\n");

  auto asJson = Corvane({"verify", "--json", "--full", "demo"});
  EXPECT_EQ(asJson.status, 1);
  const json doc = json::parse(asJson.out);
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["simplename"], "demo");
  EXPECT_EQ(doc[0]["intact"], 1);
  std::vector<std::string> states;
  // The list holds the four files that are not intact; a.cfg shows up in the `intact` count alone.
  for (const json& file : doc[0]["files"]) {
    states.push_back(file["path"].get<std::string>() + " " + file["state"].get<std::string>());
  }
  EXPECT_EQ(states,
            (std::vector<std::string>{
                NativePath("config/b.cfg") + " damaged", NativePath("mods/a.jar") + " missing",
                NativePath("mods/b.jar") + " damaged", "options.txt changed"}));
}

TEST_F(Verify, RepairFetchesWhatIsMissingAndKeepsTheEditUnlessForced) {
  std::filesystem::remove(pack + "/mods/a.jar");
  // A member of an archive, not a file with a url of its own, so its bytes can come back only out
  // of config.zip.
  std::filesystem::remove(pack + "/config/a.cfg");
  overwrite(pack + "/options.txt", "fov:90\n", std::chrono::hours(1));

  auto repaired = Corvane({"repair", "demo"});
  // Keeping the player's edit is not a failure: the status is 0, and the next verify still counts
  // options.txt as changed.
  EXPECT_EQ(repaired.status, 0) << repaired.out;
  EXPECT_THAT(repaired.out,
              ::testing::HasSubstr("[Info] Keeping your changes to options.txt (--force replaces "
                                   "it)\n"));
  EXPECT_EQ(ReadFile(pack + "/mods/a.jar"), "jar a\n");
  EXPECT_EQ(ReadFile(pack + "/config/a.cfg"), "a=1\n");
  EXPECT_EQ(ReadFile(pack + "/options.txt"), "fov:90\n");
  EXPECT_EQ(Corvane({"verify", "demo"}).out,
            "[Warning] Changed since it was installed: options.txt\n"
            "[Info] 4 files intact, 1 changed, 0 damaged, 0 missing\n");

  auto forced = Corvane({"repair", "--force", "demo"});
  EXPECT_EQ(forced.status, 0) << forced.out;
  EXPECT_EQ(ReadFile(pack + "/options.txt"), "fov:70\n");
  std::vector<std::string> backups;
  // The search goes by the end of the path, so it does not depend on how backups are arranged.
  // Comparing the whole list also shows that one copy was made: the repair without --force, which
  // kept the file, made none.
  for (const std::string& path : testing_support::ListTree(pack + "/.corvane/backups")) {
    if (path.ends_with("options.txt")) {
      backups.push_back(ReadFile(pack + "/.corvane/backups/" + path));
    }
  }
  EXPECT_EQ(backups, std::vector<std::string>{"fov:90\n"});
  EXPECT_EQ(Corvane({"verify", "demo"}).out,
            "[Info] 5 files intact, 0 changed, 0 damaged, 0 missing\n");
  EXPECT_EQ(Corvane({"repair", "demo"}).out, "[Info] Nothing to repair in " + pack + "\n");
}

TEST_F(Verify, NeedsAnInstalledPackWithARecord) {
  auto none = Corvane({"verify", "other"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.out, ::testing::HasSubstr("[Fatal] Failed to read corvel definition: "));

  // Takes away the record but leaves the pack's files. The definition can still be read, so the
  // error is now about the record, unlike the one for `other`.
  std::filesystem::remove_all(pack + "/.corvane");
  auto unrecorded = Corvane({"verify", "demo"});
  EXPECT_EQ(unrecorded.status, 1);
  EXPECT_EQ(unrecorded.out, "[Fatal] Failed to verify " + pack + ": " + pack
                                + " has no install record to compare with\n");
}

}  // namespace
}  // namespace corvane
