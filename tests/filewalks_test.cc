/*
 * Runs the install, update and remove walks over small file trees and compares the console lines,
 * the files on disk and, in some tests, the order of transfers. WalkConsole supplies a temporary
 * folder and captures the console; FileWalks adds a real loopback server, WalksFromMemory a fake
 * fetcher whose landing order a test can choose. Expected lines are written as Want values, which
 * Lines turns into matchers once the pack folder is known. The update cases first install a tree,
 * discard the lines of that step and then walk from the installed tree to the published one.
 * Folders are listed from above the pack where leftovers or escaped files must show.
 */
#include "app/filewalks.h"

#include "app/files.h"
#include "app/log.h"
#include "app/recorder.h"
#include "app/transfers.h"
#include "tests/support/fake_fetcher.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/walks.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane {
namespace {

// The walks' failures come from one attempt; the retries have tests of their own.
const TransferSettings kOneAttempt{.http = {.retry = {.retries = 0}}};

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::Matcher;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using testing_support::Dir;
using testing_support::Entry;
using testing_support::Exists;
using testing_support::FakeFetcher;
using testing_support::File;
using testing_support::InstallTree;
using testing_support::LoopbackServer;
using testing_support::MissingFileText;
using testing_support::NativePath;
using testing_support::NotAFolderText;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::UpdateTree;
using testing_support::WriteFile;
using testing_support::Zip;
using testing_support::ZipBytes;

// Every path below `root`, relative and sorted, folders with a trailing "/"; unlike ListTree it
// names a link by its own path rather than by where it leads.
std::vector<std::string> Tree(const std::string& root) {
  // A root that does not exist sets the error code at once, so the loop never starts and the list
  // is empty; an expected empty tree therefore also fits a missing folder.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    // is_directory follows a link, so a link to a folder needs the second test to stay without the
    // "/". The iterator does not descend into such links by default, and what they lead to is not
    // listed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      rel += "/";
    }
    out.push_back(rel);
  }
  // The iterator promises no order. The expected lists are written in this byte order, which puts
  // a folder such as "sub/" directly before its own contents when no other name falls between.
  std::sort(out.begin(), out.end());
  return out;
}

// Three members: "a.txt", the folder "sub/" and "sub/b.txt".
const std::string& PackZip() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid for the servers and fetchers that use it.
  static const std::string zip =
      ZipBytes({{"a.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "beta"}});
  return zip;
}

// One member: "top.txt".
const std::string& Pack2Zip() {
  // It shares no member name with PackZip, so an "a.txt" found after an update from one to the
  // other shows that the old folder was merged instead of replaced.
  static const std::string zip = ZipBytes({{"top.txt", "top"}});
  return zip;
}

// One expected console line. "{P}" in the text stands for the pack folder; a `prefix` line
// only fixes its start, because the cause after it comes from the library underneath.
struct Want {
  // Lines maps these to the console's info, warning and error prefixes.
  enum Level { I, W, E } level;

  std::string text;
  bool prefix = false;
};

// The text should end where the library's own words begin, as in "Failed to download k: ", so the
// test fixes which entry failed and at which step but not the wording of the cause.
Want Cause(Want::Level level, std::string text) {
  return Want{level, std::move(text), true};
}

// The path that starts at "{P}" runs to a blank, a bracket, a colon or the dots that end a
// "Removing" line; it is written in the program's form, with the system's separator.
std::string Replace(std::string text, const std::string& pack) {
  for (size_t at = text.find("{P}"); at != std::string::npos; at = text.find("{P}", at)) {
    // In "Removing {P}/sub..." the mark is at 9 and the dots are at 16, so the four characters
    // from 12, "/sub", are joined to the pack folder. Without a blank, bracket or colon the first
    // search gives npos, and the smaller position wins.
    const size_t end = std::min(text.find_first_of(" ):", at), text.find("...", at));
    const std::string path = NativePath(pack + text.substr(at + 3, end - at - 3));
    text.replace(at, std::min(end, text.size()) - at, path);
    // The search goes on behind the inserted path. Its own characters, such as the colon of a
    // Windows drive, are thus never taken for the end of a mark.
    at += path.size();
  }
  return text;
}

// Keeps the order of the wants; whether that order counts is up to the caller, who passes the
// result to ElementsAreArray or to UnorderedElementsAreArray. The level is checked along with the
// text, since its prefix is part of the line.
std::vector<Matcher<std::string>> Lines(const std::vector<Want>& wants, const std::string& pack) {
  std::vector<Matcher<std::string>> out;
  for (const Want& w : wants) {
    const std::string_view prefix = w.level == Want::I   ? kInfoPrefix
                                    : w.level == Want::W ? kWarnPrefix
                                                         : kErrorPrefix;
    const std::string start = std::string(prefix) + Replace(w.text, pack);
    // Even a line with an open cause must end in the console's line ending, so a line cut short or
    // left unfinished does not match.
    if (w.prefix) {
      out.push_back(AllOf(StartsWith(start), EndsWith(std::string(kNewline))));
    } else {
      out.push_back(Eq(start + std::string(kNewline)));
    }
  }
  return out;
}

// A pack folder and the console, taken line by line.
class WalkConsole : public ::testing::Test {
 protected:
  // Only the path of the pack folder is set here. The folder itself is left to the walk or to the
  // test's own files, which lets a test check that a skipped root creates nothing.
  void SetUp() override {
    pack_ = dir_ / "pack";
    SetConsoleStreams(&out_, &in_);
  }

  // The hook may hold a pointer to this fixture and the streams are its members, so both are taken
  // back before the fixture is destroyed.
  void TearDown() override {
    SetBeforeLineHook({});
    SetConsoleStreams(nullptr, nullptr);
  }

  // The console lines written since the last call, each with its line feed.
  std::vector<std::string> TakeLines() {
    std::vector<std::string> lines;
    const std::string text = out_.str();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // The line feed stays with its line. Text after the last feed becomes a line of its own, so
      // unfinished output is seen by the matchers instead of being dropped.
      end = end == std::string::npos ? text.size() : end + 1;
      lines.push_back(text.substr(start, end - start));
      start = end;
    }
    // Emptying the buffer is what makes the next call start at the new lines; the update tests
    // call once just to discard what the install wrote.
    out_.str("");
    return lines;
  }

  TempDir dir_;
  std::string pack_;
  std::ostringstream out_;
  std::istringstream in_;
};

// The walks on the engine, against a loopback server.
class FileWalks : public WalkConsole {
 protected:
  // The routes are registered before the server starts. "/missing" has none, which is how the
  // tests get a 404.
  void SetUp() override {
    server_.Serve("/one.jar", "one");
    server_.Serve("/two.jar", "two");
    server_.Serve("/dl/Mod-1.2.jar", "mod");
    server_.Serve("/pack.zip", PackZip());
    server_.Serve("/pack2.zip", Pack2Zip());
    server_.Serve("/notzip", "this is not a zip archive");
    // Promises a long body, sends a little and drops the connection.
    server_.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // The length announced is 100000, but the provider writes 7 bytes and returns false, which
      // ends the response early. The client sees a transfer that began well and then broke, unlike
      // a 404.
      res.set_content_provider(100000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("partial", 7);
                                 return false;
                               });
    });
    // Arms the console hook (see ThrowAtTheNextLine) before it answers.
    server_.server().Get(R"(/throw/(.+))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           // Set before the answer goes out, so the flag is already up when the
                           // completion of this request writes its first line.
                           throwArmed_ = true;
                           // The part after "/throw/" picks the answer: "404" gives that status,
                           // "notzip" a body that is no archive, and other names such as "two.jar"
                           // the body "two".
                           const std::string what = req.matches[1];
                           if (what == "404") {
                             res.status = 404;
                             return;
                           }
                           res.set_content(what == "notzip" ? "this is not a zip archive" : "two",
                                           "application/octet-stream");
                         });
    server_.Start();
    WalkConsole::SetUp();
  }

 public:
  // The table cases build their entries through this.
  std::string Url(const std::string& path) const { return server_.Url(path); }

 protected:
  // The first console line written after a "/throw/" request was answered throws instead.
  void ThrowAtTheNextLine() {
    SetBeforeLineHook([this] {
      // The exchange lowers the flag as it reads it, so one request causes one throw. The line
      // that then reports the failure passes the same hook and must get through.
      if (throwArmed_.exchange(false)) {
        throw std::runtime_error("the console threw");
      }
    });
  }

  // Atomic because the server's handler raises it while the hook reads it from whichever thread
  // writes the console line.
  std::atomic<bool> throwArmed_{false};
  LoopbackServer server_;
};

// The walks on a fetcher that serves the same bodies from memory, in the order a test picks.
class WalksFromMemory : public WalkConsole {
 public:
  // The host is never contacted: the address only has to be the same string in the tree and in the
  // fetcher.
  std::string Url(const std::string& path) const { return "http://pack.test" + path; }

 protected:
  // "/missing" is left out here as well, and the cases that use it expect a failed download. A
  // test with its own fetcher calls this only if it wants these bodies.
  void Serve(FakeFetcher& fetcher) const {
    fetcher.Serve(Url("/one.jar"), "one");
    fetcher.Serve(Url("/two.jar"), "two");
    fetcher.Serve(Url("/pack.zip"), PackZip());
    fetcher.Serve(Url("/pack2.zip"), Pack2Zip());
    fetcher.Serve(Url("/notzip"), "this is not a zip archive");
    // The number matches the server's "/cut": 100000 bytes announced less 7 sent leaves 99993.
    fetcher.Fail(Url("/cut"), "transfer closed with 99993 bytes remaining to read");
  }
};

// One tree mixes entries that must land with others that must not: the two for the server are
// passed over without a line, the unknown type gets a warning and the path outside the pack an
// error. None of them stops its siblings.
TEST_F(FileWalks, InstallPutsEachTypeInPlaceAndSkipsWhatDoesNotApply) {
  // Files already there are overwritten when the tree names them and kept otherwise.
  WriteFile(pack_ + "/readme.txt", "old");
  WriteFile(pack_ + "/keep.txt", "keep");
  WriteFile(pack_ + "/cfg/a.txt", "old");
  WriteFile(pack_ + "/cfg/other.txt", "other");

  // Only the type is changed, so the child is complete and could be installed. That no odd.jar
  // appears shows that an unknown type is not descended into.
  FileEntry odd = Dir({{"inner", File(Url("/one.jar"), "1", "odd.jar")}});
  odd.Type = "folder";
  // With "//" the archive unpacks straight into the pack, which puts top.txt beside readme.txt.
  // The child added to it must have no effect, because an archive's content comes from its zip.
  FileEntry overlay = Zip(Url("/pack2.zip"), "3", "//");
  overlay.Children = {{"ignored", File(Url("/one.jar"), "1", "ignored.jar")}};
  const FileEntry root = Dir({
      {"readme", File(Url("/one.jar"), "1.0.0.0", "readme.txt")},
      {"mods", Dir({{"m", File(Url("/dl/Mod-1.2.jar"), "1.2.0.0")}})},
      {"cfg", Zip(Url("/pack.zip"), "2.0.0.0")},
      {"res", overlay},
      {"srv", Dir({{"s", File(Url("/one.jar"), "1", "s.jar")}}, "", "server")},
      {"srvfile", File(Url("/one.jar"), "1", "srv.jar", "server")},
      {"odd", odd},
      {"esc", File(Url("/one.jar"), "1", "../escape.jar")},
  });

  InstallTree(root, pack_, kOneAttempt);

  const std::vector<std::string> lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  // The root has an empty key, so its line ends in a blank after "directory". It must come first;
  // the order of the remaining lines is left open by the check below.
  EXPECT_EQ(lines.front(),
            std::string(kInfoPrefix) + "Creating directory " + std::string(kNewline));
  EXPECT_THAT(lines, UnorderedElementsAreArray(Lines(
                         {
                             {Want::I, "Creating directory "},
                             {Want::I, "Downloading readme v1.0.0.0"},
                             {Want::I, "Creating directory mods"},
                             {Want::I, "Downloading m v1.2.0.0"},
                             {Want::I, "Downloading and unzipping cfg v2.0.0.0"},
                             {Want::I, "Downloading and unzipping res v3"},
                             {Want::W, "Skipping odd: unknown type \"folder\""},
                             {Want::E, "Refusing esc: its path leaves the folder of its parent"},
                         },
                         pack_)));
  // The listing starts one folder above the pack, where an "escape.jar" or a forgotten temporary
  // file would show up.
  EXPECT_THAT(
      Tree(dir_.path()),
      ElementsAreArray({"pack/", "pack/cfg/", "pack/cfg/a.txt", "pack/cfg/other.txt",
                        "pack/cfg/sub/", "pack/cfg/sub/b.txt", "pack/keep.txt", "pack/mods/",
                        "pack/mods/Mod-1.2.jar", "pack/readme.txt", "pack/top.txt"}));
  EXPECT_EQ(ReadFile(pack_ + "/readme.txt"), "one");
  EXPECT_EQ(ReadFile(pack_ + "/keep.txt"), "keep");
  EXPECT_EQ(ReadFile(pack_ + "/mods/Mod-1.2.jar"), "mod");
  // Installing an archive merges it into its folder: a.txt is overwritten by the zip's member,
  // while other.txt, which the zip does not hold, stays. An update of the same archive replaces
  // the folder instead.
  EXPECT_EQ(ReadFile(pack_ + "/cfg/a.txt"), "alpha");
  EXPECT_EQ(ReadFile(pack_ + "/cfg/other.txt"), "other");
  EXPECT_EQ(ReadFile(pack_ + "/cfg/sub/b.txt"), "beta");
  EXPECT_EQ(ReadFile(pack_ + "/top.txt"), "top");
}

TEST_F(FileWalks, InstallSkipsARootOfTheOtherSide) {
  // The side is checked before anything else happens to the root, so there is neither a "Creating
  // directory" line nor a pack folder, although the child alone would apply.
  InstallTree(Dir({{"a", File(Url("/one.jar"), "1")}}, "", "server"), pack_, kOneAttempt);
  EXPECT_THAT(TakeLines(), ::testing::IsEmpty());
  EXPECT_FALSE(Exists(pack_));
}

// In each case a single child goes wrong and the walk still returns normally. The rows fix what
// remains: a file keeps its old content, an archive leaves the folder made for it before the
// download, and a user's file that happens to be called temp-archive.zip is not touched.
TEST_F(FileWalks, InstallFailuresStayWithTheirEntry) {
  const struct {
    std::string name;
    std::function<FileEntry(FileWalks&)> child;  // installed under key "k"
    std::function<void(const std::string& pack)> setup;
    std::vector<Want> wants;
    std::vector<std::string> tree;  // below the pack folder afterwards
    std::map<std::string, std::string> contents;
  } cases[] = {
      {"file answered 404, no version",
       [](FileWalks& t) { return File(t.Url("/missing"), "", "k.jar"); },
       nullptr,
       {{Want::I, "Downloading k v"}, Cause(Want::E, "Failed to download k: ")},
       {},
       {}},
      {"file cut mid-body keeps the old file",
       [](FileWalks& t) { return File(t.Url("/cut"), "2", "k.jar"); },
       [](const std::string& p) { WriteFile(p + "/k.jar", "old"); },
       {{Want::I, "Downloading k v2"}, Cause(Want::E, "Failed to download k: ")},
       {"k.jar"},
       {{"k.jar", "old"}}},
      {"file in a folder nothing creates",
       [](FileWalks& t) { return File(t.Url("/one.jar"), "1", "libs/k.jar"); },
       nullptr,
       {{Want::I, "Downloading k v1"}, Cause(Want::E, "Failed to download k: ")},
       {},
       {}},
      {"archive answered 404",
       [](FileWalks& t) { return Zip(t.Url("/missing"), "1"); },
       nullptr,
       {{Want::I, "Downloading and unzipping k v1"}, Cause(Want::E, "Failed to download k: ")},
       {"k/"},
       {}},
      {"archive cut mid-body",
       [](FileWalks& t) { return Zip(t.Url("/cut"), "1"); },
       nullptr,
       {{Want::I, "Downloading and unzipping k v1"}, Cause(Want::E, "Failed to download k: ")},
       {"k/"},
       {}},
      {"archive that is no zip",
       [](FileWalks& t) { return Zip(t.Url("/notzip"), "1"); },
       [](const std::string& p) { WriteFile(p + "/k/temp-archive.zip", "a file of the user"); },
       {{Want::I, "Downloading and unzipping k v1"}, Cause(Want::E, "Failed to unzip k: ")},
       {"k/", "k/temp-archive.zip"},
       {{"k/temp-archive.zip", "a file of the user"}}},
      {"archive folder blocked by a file",
       [](FileWalks& t) { return Zip(t.Url("/pack.zip"), "1"); },
       [](const std::string& p) { WriteFile(p + "/k", "x"); },
       {{Want::I, "Downloading and unzipping k v1"},
        Cause(Want::W, "Failed to create directory for k: ")},
       {"k"},
       {{"k", "x"}}},
      {"directory blocked by a file: its children fail one by one",
       [](FileWalks& t) {
         return Dir({{"f", File(t.Url("/one.jar"), "1", "f.jar")}});
       },
       [](const std::string& p) { WriteFile(p + "/k", "x"); },
       {{Want::I, "Creating directory k"},
        Cause(Want::W, "Failed to create k: "),
        {Want::I, "Downloading f v1"},
        Cause(Want::E, "Failed to download f: ")},
       {"k"},
       {{"k", "x"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a folder of its own, so files left by one row cannot satisfy the next.
    TempDir dir;
    const std::string pack = dir / "pack";
    // The pack exists beforehand so that a setup can place files in it. The walk still writes its
    // "Creating directory" line for the root, since a folder already there is no failure.
    std::filesystem::create_directories(pack);
    if (c.setup) {
      c.setup(pack);
    }
    InstallTree(Dir({{"k", c.child(*this)}}), pack, kOneAttempt);

    // The root's line comes before those of the row. With one child the lines have a fixed order,
    // so they are compared in sequence.
    std::vector<Want> wants = {{Want::I, "Creating directory "}};
    wants.insert(wants.end(), c.wants.begin(), c.wants.end());
    EXPECT_THAT(TakeLines(), ElementsAreArray(Lines(wants, pack)));
    EXPECT_EQ(Tree(pack), c.tree);
    for (const auto& [rel, want] : c.contents) {
      EXPECT_EQ(ReadFile(pack + "/" + rel), want) << rel;
    }
  }
}

// The rules the rows pin down: the type is compared first, then the version, and equal versions
// end the matter. A replacement is fetched in full before the old file or folder is given up, so a
// failure leaves the old one usable. Removed keys go before the new content lands, and new keys
// are installed afterwards. Whether an entry takes part in an update is decided by the side of the
// installed entry, not of the published one.
TEST_F(WalksFromMemory, UpdateOutcomes) {
  const struct {
    std::string name;
    std::function<FileEntry(WalksFromMemory&)> installed, published;  // the two roots
    std::function<void(const std::string& pack)> afterInstall;
    std::vector<Want> wants;  // in any order
    std::vector<std::string> tree;
    std::map<std::string, std::string> contents;
  } cases[] = {
      {"higher version replaces the file",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/two.jar"), "1.0.0.1", "a.jar")}});
       },
       nullptr,
       {{Want::I, "Updating a from v1.0.0.0 to v1.0.0.1"}},
       {"a.jar"},
       {{"a.jar", "two"}}},
      {"lower version replaces the file",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory& t) {
         // The versions are compared part by part, so 0 against 1 in the first place decides,
         // whatever the 9 says. A lower version changes the wording of the line; the file is
         // replaced just as for a higher one.
         return Dir({{"a", File(t.Url("/two.jar"), "0.9.0.0", "a.jar")}});
       },
       nullptr,
       {{Want::I, "Downgrading a from v1.0.0.0 to v0.9.0.0"}},
       {"a.jar"},
       {{"a.jar", "two"}}},
      {"equal versions change nothing, whatever the URL, name or side",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory& t) {
         // The URL, the filename and the side all differ here, and still nothing is fetched,
         // renamed or removed. A publisher's change takes effect only together with a new version.
         return Dir({{"a", File(t.Url("/two.jar"), "1.0.0.0", "b.jar", "server")}});
       },
       nullptr,
       {},
       {"a.jar"},
       {{"a.jar", "one"}}},
      {"equal versions do not fetch a file gone missing",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory& t) {
         // The update does not repair: with equal versions the missing a.jar is neither noticed
         // nor fetched.
         return Dir({{"a", File(t.Url("/two.jar"), "1.0.0.0", "a.jar")}});
       },
       [](const std::string& p) { std::filesystem::remove(p + "/a.jar"); },
       {},
       {},
       {}},
      {"three-level published version",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/two.jar"), "1.0.1", "a.jar")}});
       },
       nullptr,
       {{Want::E, "Failed to parse version entry of a"}},
       {"a.jar"},
       {{"a.jar", "one"}}},
      {"empty installed version",
       [](WalksFromMemory& t) {
         return Dir({{"a", Zip(t.Url("/pack.zip"), "")}});
       },
       [](WalksFromMemory& t) {
         // The published version is well formed, but the installed one is empty, and one
         // unreadable side is enough to leave the old folder as it was.
         return Dir({{"a", Zip(t.Url("/pack2.zip"), "1.0.0.0")}});
       },
       nullptr,
       {{Want::E, "Failed to parse version entry of a"}},
       {"a/", "a/a.txt", "a/sub/", "a/sub/b.txt"},
       {}},
      {"removed key",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory&) { return Dir({}); },
       nullptr,
       {{Want::I, "Removing a v1.0.0.0..."}},
       {},
       {}},
      {"new key",
       [](WalksFromMemory&) { return Dir({}); },
       [](WalksFromMemory& t) {
         return Dir({{"b", File(t.Url("/two.jar"), "2", "b.jar")}});
       },
       nullptr,
       {{Want::I, "Downloading b v2"}},
       {"b.jar"},
       {{"b.jar", "two"}}},
      {"a file moved from key A to key B keeps its name and stays",
       [](WalksFromMemory& t) {
         return Dir({{"A", File(t.Url("/one.jar"), "1.0.0.0", "x.jar")}});
       },
       [](WalksFromMemory& t) {
         // Both keys name x.jar. The removal of A has to come before B lands, or it would delete
         // the file just downloaded.
         return Dir({{"B", File(t.Url("/two.jar"), "1.0.0.0", "x.jar")}});
       },
       nullptr,
       {{Want::I, "Removing A v1.0.0.0..."}, {Want::I, "Downloading B v1.0.0.0"}},
       {"x.jar"},
       {{"x.jar", "two"}}},
      {"a removed key's file taken over by an updated sibling stays",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "x.jar")},
                     {"b", File(t.Url("/one.jar"), "1.0.0.0", "y.jar")}});
       },
       [](WalksFromMemory& t) {
         // Here y.jar belongs to the vanished "b" and is also the new name of "a". It is removed
         // for "b" first, then "a" lands on it, and x.jar goes as the old file of "a".
         return Dir({{"a", File(t.Url("/two.jar"), "1.0.0.1", "y.jar")}});
       },
       nullptr,
       {{Want::I, "Removing b v1.0.0.0..."}, {Want::I, "Updating a from v1.0.0.0 to v1.0.0.1"}},
       {"y.jar"},
       {{"y.jar", "two"}}},
      {"a renamed file lands at its new path only",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/two.jar"), "1.0.0.1", "b.jar")}});
       },
       nullptr,
       {{Want::I, "Updating a from v1.0.0.0 to v1.0.0.1"}},
       {"b.jar"},
       {{"b.jar", "two"}}},
      {"a missing folder is created again and the missing old file is reported",
       [](WalksFromMemory& t) {
         return Dir({{"d", Dir({{"x", File(t.Url("/one.jar"), "1.0.0.0", "x.jar")}})}});
       },
       [](WalksFromMemory& t) {
         // The old and the new path are the same, and the old file is already gone. Failing to
         // remove it is only a warning: the new file lands all the same.
         return Dir({{"d", Dir({{"x", File(t.Url("/two.jar"), "1.0.0.1", "x.jar")}})}});
       },
       [](const std::string& p) { std::filesystem::remove_all(p + "/d"); },
       {{Want::I, "Creating directory d"},
        {Want::I, "Updating x from v1.0.0.0 to v1.0.0.1"},
        {Want::W, "Failed to remove file at {P}/d/x.jar: " + MissingFileText()}},
       {"d/", "d/x.jar"},
       {{"d/x.jar", "two"}}},
      {"a missing folder that cannot be made again is reported",
       [](WalksFromMemory&) {
         return Dir({{"d", Dir({}, "sub/d")}});
       },
       [](WalksFromMemory&) {
         // The entry is unchanged, yet its folder is checked and made again. With a plain file at
         // "sub" this fails there, and the line names "sub", the part of the path that stood in
         // the way, instead of "sub/d".
         return Dir({{"d", Dir({}, "sub/d")}});
       },
       [](const std::string& p) {
         std::filesystem::remove_all(p + "/sub");
         WriteFile(p + "/sub", "x");
       },
       {{Want::I, "Creating directory d"},
        {Want::W, "Failed to create d: mkdir {P}/sub: " + NotAFolderText()}},
       {"sub"},
       {{"sub", "x"}}},
      {"a failed download keeps the old file",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/missing"), "1.0.0.1", "a.jar")}});
       },
       nullptr,
       {{Want::I, "Updating a from v1.0.0.0 to v1.0.0.1"},
        Cause(Want::E, "Failed to download a: ")},
       {"a.jar"},
       {{"a.jar", "one"}}},
      {"a download cut mid-body keeps the old file",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/cut"), "1.0.0.1", "a.jar")}});
       },
       nullptr,
       {{Want::I, "Updating a from v1.0.0.0 to v1.0.0.1"},
        Cause(Want::E, "Failed to download a: ")},
       {"a.jar"},
       {{"a.jar", "one"}}},
      {"a renamed file whose new folder is missing keeps the old file",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory& t) {
         // The walk makes no folders for a file's own filename, so a missing "lib" fails the
         // download and a.jar stays. An archive differs: further down "x/newz" is created with
         // both its levels.
         return Dir({{"a", File(t.Url("/two.jar"), "1.0.0.1", "lib/a.jar")}});
       },
       nullptr,
       {{Want::I, "Updating a from v1.0.0.0 to v1.0.0.1"},
        Cause(Want::E, "Failed to download a: ")},
       {"a.jar"},
       {{"a.jar", "one"}}},
      {"an archive's folder is replaced whole",
       [](WalksFromMemory& t) {
         return Dir({{"z", Zip(t.Url("/pack.zip"), "1.0.0.0")}});
       },
       [](WalksFromMemory& t) {
         // The folder is exchanged, not merged: a.txt and "sub" of the old zip are gone, and so is
         // local.txt, which no zip contained.
         return Dir({{"z", Zip(t.Url("/pack2.zip"), "1.0.0.1")}});
       },
       [](const std::string& p) { WriteFile(p + "/z/local.txt", "local"); },
       {{Want::I, "Updating z from v1.0.0.0 to v1.0.0.1"}},
       {"z/", "z/top.txt"},
       {{"z/top.txt", "top"}}},
      {"a renamed archive moves to its new folder",
       [](WalksFromMemory& t) {
         return Dir({{"z", Zip(t.Url("/pack.zip"), "1.0.0.0")}});
       },
       [](WalksFromMemory& t) {
         return Dir({{"z", Zip(t.Url("/pack2.zip"), "1.0.0.1", "x/newz")}});
       },
       nullptr,
       {{Want::I, "Updating z from v1.0.0.0 to v1.0.0.1"}},
       {"x/", "x/newz/", "x/newz/top.txt"},
       {}},
      {"an archive answered 404 keeps the old folder",
       [](WalksFromMemory& t) {
         return Dir({{"z", Zip(t.Url("/pack.zip"), "1.0.0.0")}});
       },
       [](WalksFromMemory& t) {
         return Dir({{"z", Zip(t.Url("/missing"), "1.0.0.1")}});
       },
       nullptr,
       {{Want::I, "Updating z from v1.0.0.0 to v1.0.0.1"},
        Cause(Want::E, "Failed to download z: ")},
       {"z/", "z/a.txt", "z/sub/", "z/sub/b.txt"},
       {{"z/a.txt", "alpha"}}},
      {"an archive cut mid-body keeps the old folder",
       [](WalksFromMemory& t) {
         return Dir({{"z", Zip(t.Url("/pack.zip"), "1.0.0.0")}});
       },
       [](WalksFromMemory& t) {
         return Dir({{"z", Zip(t.Url("/cut"), "1.0.0.1")}});
       },
       nullptr,
       {{Want::I, "Updating z from v1.0.0.0 to v1.0.0.1"},
        Cause(Want::E, "Failed to download z: ")},
       {"z/", "z/a.txt", "z/sub/", "z/sub/b.txt"},
       {{"z/a.txt", "alpha"}}},
      {"an archive that is no zip keeps the old folder",
       [](WalksFromMemory& t) {
         return Dir({{"z", Zip(t.Url("/pack.zip"), "1.0.0.0")}});
       },
       [](WalksFromMemory& t) {
         // The download succeeds and only unpacking fails. The old folder can survive this only
         // because the new archive is unpacked elsewhere before the exchange.
         return Dir({{"z", Zip(t.Url("/notzip"), "1.0.0.1")}});
       },
       nullptr,
       {{Want::I, "Updating z from v1.0.0.0 to v1.0.0.1"}, Cause(Want::E, "Failed to unzip z: ")},
       {"z/", "z/a.txt", "z/sub/", "z/sub/b.txt"},
       {{"z/a.txt", "alpha"}}},
      {"an archive filling its parent's folder replaces that whole folder",
       [](WalksFromMemory& t) {
         return Dir({{"z", Zip(t.Url("/pack.zip"), "1.0.0.0", "//")},
                     {"f", File(t.Url("/one.jar"), "1.0.0.0", "f.jar")}});
       },
       [](WalksFromMemory& t) {
         // "//" makes the pack itself the archive's folder, so exchanging it takes f.jar along.
         // The entry "f" has equal versions and is therefore not fetched again, which leaves
         // top.txt alone.
         return Dir({{"z", Zip(t.Url("/pack2.zip"), "1.0.0.1", "//")},
                     {"f", File(t.Url("/one.jar"), "1.0.0.0", "f.jar")}});
       },
       nullptr,
       {{Want::I, "Updating z from v1.0.0.0 to v1.0.0.1"}},
       {"top.txt"},
       {}},
      {"an archive moved into its parent's folder joins what is there",
       [](WalksFromMemory& t) {
         return Dir({{"z", Zip(t.Url("/pack.zip"), "1.0.0.0")},
                     {"f", File(t.Url("/one.jar"), "1.0.0.0", "f.jar")}});
       },
       [](WalksFromMemory& t) {
         // The old folder is "z" and the new one the pack, so only "z" is removed. The pack was
         // not this archive's folder before, and f.jar in it survives.
         return Dir({{"z", Zip(t.Url("/pack2.zip"), "1.0.0.1", "//")},
                     {"f", File(t.Url("/one.jar"), "1.0.0.0", "f.jar")}});
       },
       nullptr,
       {{Want::I, "Updating z from v1.0.0.0 to v1.0.0.1"}},
       {"f.jar", "top.txt"},
       {{"f.jar", "one"}}},
      {"an archive moved from its parent's folder into a folder of its own",
       [](WalksFromMemory& t) {
         return Dir({{"z", Zip(t.Url("/pack.zip"), "1.0.0.0", "//")}});
       },
       [](WalksFromMemory& t) {
         // The old folder is the pack itself and the new one lies inside it. Clearing the old
         // content must not take "own" with it.
         return Dir({{"z", Zip(t.Url("/pack2.zip"), "1.0.0.1", "own")}});
       },
       nullptr,
       {{Want::I, "Updating z from v1.0.0.0 to v1.0.0.1"}},
       {"own/", "own/top.txt"},
       {}},
      {"installed file, published archive: the file goes, the archive is unpacked",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory& t) {
         // The filename keeps the path the same while the type changes, so the file a.jar must
         // give way before a folder of that name can stand there.
         return Dir({{"a", Zip(t.Url("/pack2.zip"), "1.0.0.1", "a.jar")}});
       },
       nullptr,
       {{Want::I, "Replacing a: the file becomes a zip-archive"}},
       {"a.jar/", "a.jar/top.txt"},
       {}},
      {"installed archive, published file: the folder goes, the file lands",
       [](WalksFromMemory& t) {
         return Dir({{"z", Zip(t.Url("/pack.zip"), "1.0.0.0")}});
       },
       [](WalksFromMemory& t) {
         // Without a filename the file is named after its URL, pack2.zip. As a "file" it is stored
         // byte for byte and not unpacked.
         return Dir({{"z", File(t.Url("/pack2.zip"), "1.0.0.1")}});
       },
       nullptr,
       {{Want::I, "Replacing z: the zip-archive becomes a file"}},
       {"pack2.zip"},
       {{"pack2.zip", Pack2Zip()}}},
      {"installed archive, published file at the folder's path: swapped in",
       [](WalksFromMemory& t) {
         return Dir({{"z", Zip(t.Url("/pack.zip"), "1.0.0.0")}});
       },
       [](WalksFromMemory& t) {
         // Both versions are 1.0.0.0. A change of type is a replacement regardless of the
         // versions, so equality does not stop it. The new file takes the very path of the old
         // folder, which has to be moved out of the way first.
         return Dir({{"z", File(t.Url("/two.jar"), "1.0.0.0", "z")}});
       },
       nullptr,
       {{Want::I, "Replacing z: the zip-archive becomes a file"}},
       {"z"},
       {{"z", "two"}}},
      {"installed directory, published file: the folder goes, the file lands",
       [](WalksFromMemory& t) {
         return Dir({{"d", Dir({{"x", File(t.Url("/one.jar"), "1.0.0.0", "x.jar")}})}});
       },
       [](WalksFromMemory& t) {
         // No version is given for the directory, and no parse error results, since a change of
         // type needs no comparison. The whole folder goes, including the child x.jar.
         return Dir({{"d", File(t.Url("/two.jar"), "1.0.0.1")}});
       },
       nullptr,
       {{Want::I, "Replacing d: the directory becomes a file"}},
       {"two.jar"},
       {{"two.jar", "two"}}},
      {"installed file, published directory: the file goes, the folder is made",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory& t) {
         // Once the file is gone the directory is installed like a new one, children included, so
         // the child's version "1" is accepted.
         return Dir({{"a", Dir({{"x", File(t.Url("/two.jar"), "1")}})}});
       },
       nullptr,
       {{Want::I, "Replacing a: the file becomes a directory"},
        {Want::I, "Creating directory a"},
        {Want::I, "Downloading x v1"}},
       {"a/", "a/two.jar"},
       {{"a/two.jar", "two"}}},
      {"a renamed directory keeps its folder and takes its new children",
       [](WalksFromMemory& t) {
         return Dir({{"d", Dir({{"x", File(t.Url("/one.jar"), "1.0.0.0", "x.jar")}})}});
       },
       [](WalksFromMemory& t) {
         // A directory's new filename is not acted on: the folder stays "d" and the children are
         // walked there, so y.jar lands beside x.jar and no "renamed" appears.
         return Dir({{"d", Dir({{"x", File(t.Url("/one.jar"), "1.0.0.0", "x.jar")},
                                {"y", File(t.Url("/two.jar"), "1", "y.jar")}},
                               "renamed")}});
       },
       nullptr,
       {{Want::I, "Downloading y v1"}},
       {"d/", "d/x.jar", "d/y.jar"},
       {}},
      {"an installed entry of the other side stays out, even when it now applies",
       [](WalksFromMemory& t) {
         return Dir({{"s", File(t.Url("/one.jar"), "1.0.0.0", "s.jar", "server")},
                     {"d", Dir({{"x", File(t.Url("/one.jar"), "1", "x.jar")}}, "", "server")}});
       },
       [](WalksFromMemory& t) {
         // Both entries were passed over at install because they were for the server. The walk
         // goes by that installed side, so they remain absent although the published ones name no
         // side.
         return Dir({{"s", File(t.Url("/two.jar"), "1.0.0.1", "s.jar")},
                     {"d", Dir({{"x", File(t.Url("/one.jar"), "1", "x.jar")}})}});
       },
       nullptr,
       {},
       {},
       {}},
      {"an entry moved to the other side is still replaced, not removed",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory& t) {
         // The reverse case: the installed entry applied here, so the published one replaces it
         // even though it is meant for the server.
         return Dir({{"a", File(t.Url("/two.jar"), "1.0.0.1", "a.jar", "server")}});
       },
       nullptr,
       {{Want::I, "Updating a from v1.0.0.0 to v1.0.0.1"}},
       {"a.jar"},
       {{"a.jar", "two"}}},
      {"children whose new paths leave the folder are refused",
       [](WalksFromMemory& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](WalksFromMemory& t) {
         // "../a.jar" resolves to a place beside the pack and "../../b" to one higher still. The
         // first belongs to an update, the second to a new key, and both are refused without a
         // line about a download; the old a.jar is kept.
         return Dir({{"a", File(t.Url("/two.jar"), "1.0.0.1", "../a.jar")},
                     {"b", Zip(t.Url("/pack2.zip"), "1", "../../b")}});
       },
       nullptr,
       {{Want::E, "Refusing a: its path leaves the folder of its parent"},
        {Want::E, "Refusing b: its path leaves the folder of its parent"}},
       {"a.jar"},
       {{"a.jar", "one"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pack = dir / "pack";
    const FileEntry installed = c.installed(*this);
    // The install and the update get a fetcher each, so that the jobs counted further down belong
    // to one walk.
    FakeFetcher installs;
    Serve(installs);
    InstallTree(installed, pack, installs);
    if (c.afterInstall) {
      c.afterInstall(pack);
    }
    // Drops the install's lines; the rows list only what the update writes.
    TakeLines();

    FakeFetcher updates;
    Serve(updates);
    UpdateTree(installed, c.published(*this), pack, updates);

    // The progress line's count is the walk's own.
    EXPECT_EQ(installs.ExpectedFiles(), installs.Jobs().size());
    EXPECT_EQ(updates.ExpectedFiles(), updates.Jobs().size());

    // The rows are not written in the order of the output, so only the set of lines is compared.
    // Tests further down check the order where it matters.
    EXPECT_THAT(TakeLines(), UnorderedElementsAreArray(Lines(c.wants, pack)));
    // Nothing is left of temporary archives or staging folders, beside the pack either.
    std::vector<std::string> want = {"pack/"};
    for (const std::string& rel : c.tree) {
      want.push_back("pack/" + rel);
    }
    EXPECT_EQ(Tree(dir.path()), want);
    for (const auto& [rel, content] : c.contents) {
      EXPECT_EQ(ReadFile(pack + "/" + rel), content) << rel;
    }
  }
}

TEST_F(WalksFromMemory, ArchivesIntoOneFolderLandInTheOrderReached) {
  // Both archives unpack into "x"; the fetcher lands the later one first wherever the walk
  // allows it.
  FakeFetcher fetcher;
  // The name same.txt is in both zips and shows which landed last; only-first.txt proves that the
  // first was unpacked too and not skipped or cleared away.
  fetcher.Serve(Url("/first.zip"), ZipBytes({{"same.txt", "first"}, {"only-first.txt", "1"}}));
  fetcher.Serve(Url("/second.zip"), ZipBytes({{"same.txt", "second"}}));
  // If both transfers were open at once, this choice would land the second first and same.txt
  // would end as "first". Passing therefore needs the walk to hold the second back.
  fetcher.ChooseWith(FakeFetcher::Latest);

  InstallTree(
      Dir({{"a", Zip(Url("/first.zip"), "1", "x")}, {"b", Zip(Url("/second.zip"), "1", "x")}}),
      pack_, fetcher);

  EXPECT_EQ(ReadFile(pack_ + "/x/same.txt"), "second");
  EXPECT_THAT(Tree(pack_), ElementsAreArray({"x/", "x/only-first.txt", "x/same.txt"}));
}

// A file another program holds open is named as the player finds it beneath the install
// folder; one outside it keeps its full path.
TEST_F(WalksFromMemory, AFileInUseIsNamedBeneathTheInstallFolder) {
  FakeFetcher fetcher;
  // The "./" in the path checks that it is cleaned before the install folder is cut off, giving
  // "mods/jei.jar".
  fetcher.Fail(Url("/jei.jar"), InUseError(pack_ + "/mods/./jei.jar"));
  fetcher.Fail(Url("/other.jar"), InUseError("/elsewhere/other.jar"));

  InstallTree(Dir({{"mods", Dir({{"jei", File(Url("/jei.jar"), "1.0.0.0", "jei.jar")}})},
                   {"other", File(Url("/other.jar"), "1.0.0.0", "other.jar")}}),
              pack_, fetcher);

  const std::string inUse =
      " is in use by another program (is Minecraft running? close it and run the same command "
      "again)";
  // The walk also writes its creating and downloading lines. They are not the subject here, so the
  // two failures need only be among the lines.
  EXPECT_THAT(TakeLines(),
              testing::IsSupersetOf(
                  Lines({{Want::E, "Failed to download jei: " + NativePath("mods/jei.jar") + inUse},
                         {Want::E, "Failed to download other: /elsewhere/other.jar" + inUse}},
                        pack_)));
}

TEST_F(WalksFromMemory, UpdateInstallsNewKeysOnlyAfterTheReplacementsLanded) {
  // Key "a" moves from a.jar to a2.jar; the new key "b" takes a.jar. Replacing "a" removes
  // a.jar once a2.jar has landed, so "b" must not be fetched before that.
  FakeFetcher fetcher;
  fetcher.Serve(Url("/a2.jar"), "a version 2");
  fetcher.Serve(Url("/b.jar"), "b version 1");
  fetcher.ChooseWith(FakeFetcher::Latest);
  // The installed file is written directly instead of running an install, so the fetcher needs no
  // body for a1.jar and its events are those of the update.
  WriteFile(pack_ + "/a.jar", "a version 1");

  UpdateTree(Dir({{"a", File(Url("/a1.jar"), "1.0.0.0", "a.jar")}}),
             Dir({{"a", File(Url("/a2.jar"), "2.0.0.0", "a2.jar")},
                  {"b", File(Url("/b.jar"), "1.0.0.0", "a.jar")}}),
             pack_, fetcher);

  // The sequence is the proof: "b" is not even requested until a2.jar is done. Had both been
  // requested first, the fetcher would have landed b.jar before it, and the removal of a.jar would
  // have deleted b's file.
  EXPECT_THAT(fetcher.Events(),
              ElementsAre("fetch " + Url("/a2.jar"), "wait", "done " + Url("/a2.jar"),
                          "fetch " + Url("/b.jar"), "wait", "done " + Url("/b.jar")));
  EXPECT_THAT(Tree(pack_), ElementsAreArray({"a.jar", "a2.jar"}));
  EXPECT_EQ(ReadFile(pack_ + "/a.jar"), "b version 1");
  EXPECT_EQ(ReadFile(pack_ + "/a2.jar"), "a version 2");
  EXPECT_THAT(TakeLines(),
              ElementsAreArray(Lines({{Want::I, "Updating a from v1.0.0.0 to v2.0.0.0"},
                                      {Want::I, "Downloading b v1.0.0.0"}},
                                     pack_)));
}

TEST_F(WalksFromMemory, CrossingRenamesLandAsOneAfterTheOther) {
  // "a" moves from x.jar to y.jar and "b" from z.jar to x.jar. Replacing "a" removes x.jar,
  // so "b" must land after that even when the fetcher would rather land it first.
  FakeFetcher fetcher;
  fetcher.Serve(Url("/a2.jar"), "a version 2");
  fetcher.Serve(Url("/b2.jar"), "b version 2");
  fetcher.ChooseWith(FakeFetcher::Latest);
  WriteFile(pack_ + "/x.jar", "a version 1");
  WriteFile(pack_ + "/z.jar", "b version 1");

  UpdateTree(Dir({{"a", File(Url("/a1.jar"), "1.0.0.0", "x.jar")},
                  {"b", File(Url("/b1.jar"), "1.0.0.0", "z.jar")}}),
             Dir({{"a", File(Url("/a2.jar"), "2.0.0.0", "y.jar")},
                  {"b", File(Url("/b2.jar"), "2.0.0.0", "x.jar")}}),
             pack_, fetcher);

  // z.jar is gone as the old file of "b", and x.jar exists again with new content. Landing "b"
  // first would have left y.jar alone.
  EXPECT_THAT(Tree(pack_), ElementsAreArray({"x.jar", "y.jar"}));
  EXPECT_EQ(ReadFile(pack_ + "/x.jar"), "b version 2");
  EXPECT_EQ(ReadFile(pack_ + "/y.jar"), "a version 2");
}

TEST_F(WalksFromMemory, ARemovalWaitsForATransferStillWritingThere) {
  // Two directories share the folder "shared". The first is still installing its new key at
  // x.jar when the walk reaches the second, whose vanished key names the same file: the
  // removal comes after the transfer, in the walk's order. Completions run on a thread of
  // their own, as the engine's do.
  FakeFetcher fetcher;
  fetcher.Serve(Url("/c.jar"), "c version 2");
  // With completions on another thread the walk can reach the second directory while the first
  // one's transfer is open, so it has to wait for it explicitly.
  fetcher.CompleteOn(FakeFetcher::Thread::Worker);
  WriteFile(pack_ + "/shared/x.jar", "b version 1");

  // Two keys with the same filename resolve to one folder. Neither directory knows of the other's
  // entries, so only the file's path links the transfer and the removal.
  const FileEntry installed =
      Dir({{"d1", Dir({}, "shared")},
           {"d2", Dir({{"b", File(Url("/b1.jar"), "1.0.0.0", "x.jar")}}, "shared")}});
  const FileEntry published =
      Dir({{"d1", Dir({{"c", File(Url("/c.jar"), "2.0.0.0", "x.jar")}}, "shared")},
           {"d2", Dir({}, "shared")}});
  UpdateTree(installed, published, pack_, fetcher);

  EXPECT_THAT(
      TakeLines(),
      ElementsAreArray(Lines(
          {{Want::I, "Downloading c v2.0.0.0"}, {Want::I, "Removing b v1.0.0.0..."}}, pack_)));
  // The removal for "b" takes the file that "c" has just put there. What counts is that the result
  // follows the walk's order and does not depend on which thread was faster.
  EXPECT_FALSE(Exists(pack_ + "/shared/x.jar"));
  const std::vector<std::string> events = fetcher.Events();
  const auto settled =
      std::find(events.begin(), events.end(), "settle " + NativePath(pack_ + "/shared/x.jar"));
  // The walk must have asked for the path to settle at all before the next line can look at what
  // came after it.
  ASSERT_NE(settled, events.end());
  // The entry right behind the request is the end of the transfer, so the wait lasted until the
  // file had landed.
  EXPECT_EQ(*std::next(settled), "done " + Url("/c.jar"));
}

// The throw comes from the first console line written by a completion. It must neither end the
// walk nor vanish: the entry gets a failure line carrying the exception's text, and staging files
// are still cleaned up.
TEST_F(FileWalks, AnExceptionInACompletionIsTheEntrysFailure) {
  const struct {
    std::string name;
    std::function<FileEntry(FileWalks&)> installed;  // nullptr: the published tree is installed
    std::function<FileEntry(FileWalks&)> published;
    std::function<void(const std::string& pack)> afterInstall;
    std::vector<Want> wants;
    std::vector<std::string> tree;  // below the pack folder afterwards
  } cases[] = {
      {"installed file answered 404",
       nullptr,
       [](FileWalks& t) {
         // The line that throws is the report of the 404 itself. The error shown in the end is
         // therefore the console's and not the status.
         return Dir({{"k", File(t.Url("/throw/404"), "1", "k.jar")}});
       },
       nullptr,
       {{Want::I, "Creating directory "},
        {Want::I, "Downloading k v1"},
        {Want::E, "Failed to download k: the console threw"}},
       {}},
      {"installed archive that is no zip",
       nullptr,
       [](FileWalks& t) {
         return Dir({{"k", Zip(t.Url("/throw/notzip"), "1")}});
       },
       nullptr,
       {{Want::I, "Creating directory "},
        {Want::I, "Downloading and unzipping k v1"},
        {Want::E, "Failed to unzip k: the console threw"}},
       {"k/"}},
      {"updated file whose old copy went missing",
       [](FileWalks& t) {
         return Dir({{"a", File(t.Url("/one.jar"), "1.0.0.0", "a.jar")}});
       },
       [](FileWalks& t) {
         // The download succeeds here. The first line afterwards is the warning about the missing
         // old a.jar, and as it throws, the new file does not land either: the expected tree is
         // empty.
         return Dir({{"a", File(t.Url("/throw/two.jar"), "1.0.0.1", "a.jar")}});
       },
       [](const std::string& p) { std::filesystem::remove(p + "/a.jar"); },
       {{Want::I, "Updating a from v1.0.0.0 to v1.0.0.1"},
        {Want::E, "Failed to download a: the console threw"}},
       {}},
      {"updated archive that is no zip",
       [](FileWalks& t) {
         return Dir({{"z", Zip(t.Url("/pack.zip"), "1.0.0.0")}});
       },
       [](FileWalks& t) {
         // The throw hits the report that unpacking failed, at a point where the staged files
         // exist. They must go and the old folder must stay.
         return Dir({{"z", Zip(t.Url("/throw/notzip"), "1.0.0.1")}});
       },
       nullptr,
       {{Want::I, "Updating z from v1.0.0.0 to v1.0.0.1"},
        {Want::E, "Failed to unzip z: the console threw"}},
       {"z/", "z/a.txt", "z/sub/", "z/sub/b.txt"}},
  };

  // Installed once for the whole table. It stays quiet until a "/throw/" request raises the flag,
  // so the installs that prepare an update run undisturbed.
  ThrowAtTheNextLine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pack = dir / "pack";
    std::filesystem::create_directories(pack);
    // The count runs on from earlier tests and rows, so only its growth says something about this
    // row.
    const int failures = FailureLines();
    if (c.installed) {
      const FileEntry installed = c.installed(*this);
      InstallTree(installed, pack, TransferSettings{});
      if (c.afterInstall) {
        c.afterInstall(pack);
      }
      TakeLines();
      UpdateTree(installed, c.published(*this), pack, TransferSettings{});
    } else {
      InstallTree(c.published(*this), pack, TransferSettings{});
    }

    EXPECT_THAT(TakeLines(), ElementsAreArray(Lines(c.wants, pack)));
    // A failure whose first report threw must still be counted.
    EXPECT_GT(FailureLines(), failures);
    // Nothing is left of temporary archives or staging folders, beside the pack either.
    std::vector<std::string> want = {"pack/"};
    for (const std::string& rel : c.tree) {
      want.push_back("pack/" + rel);
    }
    EXPECT_EQ(Tree(dir.path()), want);
  }
}

// Calls Update for a single entry, without a tree around it. Old and new path are the same, and
// the failed download must be reported after the line that announces the update.
TEST_F(FileWalks, UpdateLogsTheVersionLineBeforeItsFailures) {
  const FileEntry installed = File(Url("/one.jar"), "1.0.0.0");
  WriteFile(pack_ + "/a.jar", "one");
  NullRecorder none;
  Transfers transfers(kOneAttempt);
  Update(installed, File(Url("/missing"), "2.0.0.0"), pack_ + "/a.jar", pack_ + "/a.jar", "a",
         {.recorder = none}, transfers);
  // The lines are taken while the Transfers object is still alive, so the failure has to be
  // written by the time Update returns, not when the transfers are torn down.
  EXPECT_THAT(TakeLines(),
              ElementsAreArray(Lines({{Want::I, "Updating a from v1.0.0.0 to v2.0.0.0"},
                                      Cause(Want::E, "Failed to download a: ")},
                                     pack_)));
}

// Calls Remove directly, one entry per row. Folders and archives are announced by their path,
// files by key and version. A folder that is already missing counts as removed, while a missing
// file is an error. An entry for the other side or of an unknown type writes no line and removes
// nothing, even though a file or folder exists at its path.
TEST_F(FileWalks, RemoveEachType) {
  const struct {
    std::string name;
    FileEntry entry;
    std::string rel;  // the entry's path below the pack folder
    std::string key;
    std::vector<Want> wants;
    std::vector<std::string> tree;  // below the temporary folder afterwards
  } cases[] = {
      {"directory goes whole, other side and unnamed files included",
       Dir({{"x", File("http://h/x.jar", "1")}}),
       "",
       "",
       {{Want::I, "Removing {P}..."}},
       {"outside/", "outside/o.txt"}},
      {"archive folder goes whole",
       Zip("http://h/a.zip", "1"),
       "sub",
       "z",
       {{Want::I, "Removing {P}/sub..."}},
       {"outside/", "outside/o.txt", "pack/", "pack/f.jar", "pack/link", "pack/server.jar"}},
      {"file goes alone",
       File("http://h/f.jar", "1.2.0.0"),
       "f.jar",
       "f",
       {{Want::I, "Removing f v1.2.0.0..."}},
       {"outside/", "outside/o.txt", "pack/", "pack/link", "pack/server.jar", "pack/sub/",
        "pack/sub/deep/", "pack/sub/deep/d.txt", "pack/sub/s.txt"}},
      {"a link is removed, not followed",
       Dir({}),
       "link",
       "l",
       {{Want::I, "Removing {P}/link..."}},
       {"outside/", "outside/o.txt", "pack/", "pack/f.jar", "pack/server.jar", "pack/sub/",
        "pack/sub/deep/", "pack/sub/deep/d.txt", "pack/sub/s.txt"}},
      {"an already missing folder is fine",
       Dir({}),
       "gone",
       "g",
       {{Want::I, "Removing {P}/gone..."}},
       {"outside/", "outside/o.txt", "pack/", "pack/f.jar", "pack/link", "pack/server.jar",
        "pack/sub/", "pack/sub/deep/", "pack/sub/deep/d.txt", "pack/sub/s.txt"}},
      {"an already missing file is a failure",
       File("http://h/g.jar", "1"),
       "g.jar",
       "g",
       {{Want::I, "Removing g v1..."},
        {Want::E, "Failed to remove g ({P}/g.jar): " + MissingFileText()}},
       {"outside/", "outside/o.txt", "pack/", "pack/f.jar", "pack/link", "pack/server.jar",
        "pack/sub/", "pack/sub/deep/", "pack/sub/deep/d.txt", "pack/sub/s.txt"}},
      {"a folder that cannot be reached",
       Zip("http://h/a.zip", "1"),
       "f.jar/inner",
       "z",
       {{Want::I, "Removing {P}/f.jar/inner..."},
        Cause(Want::E, "Failed to remove {P}/f.jar/inner: ")},
       {"outside/", "outside/o.txt", "pack/", "pack/f.jar", "pack/link", "pack/server.jar",
        "pack/sub/", "pack/sub/deep/", "pack/sub/deep/d.txt", "pack/sub/s.txt"}},
      {"an entry of the other side stays",
       File("http://h/server.jar", "1", "", "server"),
       "server.jar",
       "s",
       {},
       {"outside/", "outside/o.txt", "pack/", "pack/f.jar", "pack/link", "pack/server.jar",
        "pack/sub/", "pack/sub/deep/", "pack/sub/deep/d.txt", "pack/sub/s.txt"}},
      {"an entry of another type does nothing",
       Entry("folder", "", "1", "", ""),
       "sub",
       "o",
       {},
       {"outside/", "outside/o.txt", "pack/", "pack/f.jar", "pack/link", "pack/server.jar",
        "pack/sub/", "pack/sub/deep/", "pack/sub/deep/d.txt", "pack/sub/s.txt"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies, because the rows are constant and the Windows branch below has to adapt what it
    // expects.
    std::vector<std::string> tree = c.tree;
    std::vector<Want> wants = c.wants;
#ifdef _WIN32
    // The link is POSIX's (wine makes none that the Windows calls see): the fixture has none.
    if (c.rel == "link") {
      continue;
    }
    std::erase(tree, "pack/link");
    // Windows tells a path through a file from a missing one by no error: nothing is there.
    if (c.rel == "f.jar/inner") {
      // The dropped entry is the failure line at the end; the line announcing the removal is still
      // expected.
      wants.pop_back();
    }
#endif
    TempDir dir;
    const std::string pack = dir / "pack";
    WriteFile(pack + "/f.jar", "f");
    WriteFile(pack + "/server.jar", "s");
    WriteFile(pack + "/sub/s.txt", "s");
    WriteFile(pack + "/sub/deep/d.txt", "d");
    // Lies beside the pack and is where the link leads. Were the link followed on removal, o.txt
    // would be missing from the listing.
    WriteFile(dir / "outside/o.txt", "o");
#ifndef _WIN32
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (pack + "/link").c_str()), 0);
#endif

    NullRecorder none;
    // The row without a relative path is the pack itself, and joining would leave a "/" at its
    // end.
    Remove(c.entry, c.rel.empty() ? pack : NativePath(pack + "/" + c.rel), c.key,
           {.recorder = none});

    EXPECT_THAT(TakeLines(), ElementsAreArray(Lines(wants, pack)));
    EXPECT_EQ(Tree(dir.path()), tree);
  }
}

// With "//" the archive's folder is the pack, so a key that vanishes from the published tree takes
// the entire pack folder with it.
TEST_F(FileWalks, UpdateRemovesAnArchiveFillingItsParentsFolder) {
  const FileEntry installed = Dir({{"z", Zip(Url("/pack.zip"), "1.0.0.0", "//")}});
  InstallTree(installed, pack_, kOneAttempt);
  // No entry names this file; it checks that the folder goes as a whole and not merely the members
  // of the zip.
  WriteFile(pack_ + "/unnamed.txt", "u");
  TakeLines();

  UpdateTree(installed, Dir({}), pack_, kOneAttempt);

  // The line names the pack's path and not the key "z", and it is the only one: the root's folder
  // is not created again afterwards.
  EXPECT_THAT(TakeLines(), ElementsAreArray(Lines({{Want::I, "Removing {P}..."}}, pack_)));
  EXPECT_FALSE(Exists(pack_));
}

}  // namespace
}  // namespace corvane
