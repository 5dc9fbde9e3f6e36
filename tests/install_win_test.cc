// What only Windows does, through the built program under a loopback server: names Windows
// cannot hold, paths past MAX_PATH, a mod the game holds open, the Store launcher's file, a
// Ctrl-Break from the console and the Forge step's command line.

#include "app/fs.h"
#include "app/winsys.h"
#include "tests/support/held_file_win.h"
#include "tests/support/run_binary.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::HoldOpen;
using testing_support::ReadBack;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::UniqueHandle;
using testing_support::ZipBytes;

void writeFile(const std::string& path, std::string_view data) {
  ASSERT_FALSE(MakeDirs(path.substr(0, path.find_last_of('\\')), 0755));
  ASSERT_FALSE(WriteFileAtomically(path, data, 0644));
}

// Every entry below `root` by its path in Windows form, folders ending in "\" with no
// content; long paths included. `skipRecord` leaves the install record's folder out.
using Tree = std::map<std::string, std::string>;

void listInto(const std::string& root, const std::string& rel, bool skipRecord, Tree& out) {
  std::vector<std::string> names;
  EXPECT_FALSE(FolderNames(rel.empty() ? root : root + "\\" + rel, names));
  for (const std::string& name : names) {
    const std::string child = rel.empty() ? name : rel + "\\" + name;
    if (skipRecord && child == ".corvane") {
      continue;
    }
    if (IsFolder(root + "\\" + child)) {
      out[child + "\\"] = "";
      listInto(root, child, skipRecord, out);
    } else {
      out[child] = ReadBack(root + "\\" + child);
    }
  }
}

Tree treeOf(const std::string& root, bool skipRecord = false) {
  Tree out;
  listInto(root, "", skipRecord, out);
  return out;
}

json fileEntry(const std::string& name, const std::string& url, const std::string& version) {
  return {{"type", "file"}, {"filename", name}, {"version", version}, {"url", url}};
}

json folder(json children, const std::string& name = "") {
  json out = {{"type", "directory"}, {"children", std::move(children)}};
  if (!name.empty()) {
    out["filename"] = name;
  }
  return out;
}

class WindowsRun : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(mc + "\\launcher_profiles.json", R"({"profiles": {}})"); }

  json Pack(json files, const std::string& version = "1.0.0.0") {
    return {{"name", "Demo Pack"},       {"simplename", "demo"},
            {"author", "Ann"},           {"version", version},
            {"files", std::move(files)}, {"update-url", "{{BASE}}/demo.json"}};
  }

  void Publish(const json& pack) { site.Put("/demo.json", pack.dump()); }

  RunResult Corvane(std::vector<std::string> args,
                    std::string input = "",
                    std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"-m", mc});
    RunOptions options;
    options.input = std::move(input);
    options.env = {"APPDATA=" + tmp.path(), "NO_COLOR=1", "CORVANE_FORGE_URL=" + site.Url("")};
    options.env.insert(options.env.end(), env.begin(), env.end());
    return RunProgram(CORVANE_BINARY, args, options);
  }

  TempDir tmp;
  const std::string mc = tmp.path() + "\\minecraft";
  const std::string pack = mc + "\\corvane\\demo";
  testing_support::Site site;
};

// A name Windows would take for a device, or change, is refused as a path out of the folder
// is; so is an entry that differs from a sibling only in case, and an archive member of such
// a name. Nothing of theirs lands anywhere, and the rest of the pack installs.
TEST_F(WindowsRun, NamesWindowsCannotHoldAreRefused) {
  const struct {
    std::string name, why;
  } bad[] = {
      {"CON", "\"CON\" is a device name on Windows"},
      {"aux.txt", "\"aux.txt\" is a device name on Windows"},
      {"COM1.jar", "\"COM1.jar\" is a device name on Windows"},
      {"lpt9", "\"lpt9\" is a device name on Windows"},
      {"mod.jar.", "\"mod.jar.\" ends in a dot, which Windows drops from a name"},
      {"mod.jar ", "\"mod.jar \" ends in a space, which Windows drops from a name"},
      {"a<b", "\"a<b\" holds '<', which Windows does not allow in a name"},
      {"a>b", "\"a>b\" holds '>', which Windows does not allow in a name"},
      {"mod.jar:stream", "\"mod.jar:stream\" holds ':', which Windows does not allow in a name"},
      {"a\"b", "\"a\"b\" holds '\"', which Windows does not allow in a name"},
      {"a|b", "\"a|b\" holds '|', which Windows does not allow in a name"},
      {"a?b", "\"a?b\" holds '?', which Windows does not allow in a name"},
      {"a*b", "\"a*b\" holds '*', which Windows does not allow in a name"},
  };

  site.Put("/f/body", "the body of a refused entry");
  site.Put("/f/ok", "ok");
  site.Put("/f/twin", "twin");
  site.Put("/f/bad.zip", ZipBytes({{"fine.txt", "fine"}, {"sub/NUL.cfg", "member bytes"}}));
  json mods = {{"A-mod", fileEntry("Mod.jar", "{{BASE}}/f/ok", "1.0.0.0")},
               {"B-mod", fileEntry("mod.JAR", "{{BASE}}/f/twin", "1.0.0.0")}};
  json children = {{"ok", fileEntry("ok.txt", "{{BASE}}/f/ok", "1.0.0.0")},
                   {"mods", folder(mods)},
                   {"zip",
                    {{"type", "zip-archive"},
                     {"filename", "config"},
                     {"version", "1.0.0.0"},
                     {"url", "{{BASE}}/f/bad.zip"}}}};
  for (size_t i = 0; i < std::size(bad); ++i) {
    children["bad" + std::to_string(i)] = fileEntry(bad[i].name, "{{BASE}}/f/body", "1.0.0.0");
  }
  children["dir-con"] = folder({{"x", fileEntry("x.txt", "{{BASE}}/f/body", "1.0.0.0")}}, "con");
  Publish(Pack(folder(children)));

  auto r = Corvane({"install", site.Url("/demo.json")});
  EXPECT_EQ(r.status, 1) << r.out;
  for (size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(bad[i].name);
    EXPECT_THAT(r.out,
                HasSubstr("[Error] Refusing bad" + std::to_string(i) + ": " + bad[i].why + "\n"));
  }
  EXPECT_THAT(r.out, HasSubstr("[Error] Refusing dir-con: \"con\" is a device name on Windows\n"));
  EXPECT_THAT(r.out, HasSubstr("[Error] Refusing B-mod: " + pack + "\\mods\\mod.JAR differs from "
                               + pack + "\\mods\\Mod.jar only in case"));
  EXPECT_THAT(r.out, HasSubstr("\"NUL.cfg\" is a device name on Windows"));
  EXPECT_THAT(r.out, Not(HasSubstr("the body of a refused entry")));
  EXPECT_THAT(r.out, Not(HasSubstr("member bytes")));

  // Nothing but the pack's good entries and the program's own files, in the pack's folder
  // and the whole temporary folder alike.
  const Tree tree = treeOf(pack, true);
  EXPECT_EQ(tree.at("ok.txt"), "ok");
  EXPECT_EQ(tree.at("mods\\Mod.jar"), "ok");
  for (const auto& [path, body] : tree) {
    EXPECT_NE(body, "the body of a refused entry") << path;
    EXPECT_NE(body, "member bytes") << path;
    EXPECT_NE(body, "twin") << path;
  }
  for (const auto& [path, body] : treeOf(tmp.path())) {
    EXPECT_NE(body, "the body of a refused entry") << path;
  }

  // An update that brings a case twin of an installed file refuses it the same way, and the
  // installed file keeps its bytes.
  json v2 = Pack(folder(children), "2.0");
  v2["files"]["children"]["mods"]["children"]["C-mod"] =
      fileEntry("MOD.jar", "{{BASE}}/f/twin", "1.0.0.0");
  Publish(v2);
  auto updated = Corvane({"update", "demo"});
  EXPECT_EQ(updated.status, 1) << updated.out;
  EXPECT_THAT(updated.out, HasSubstr("[Error] Refusing C-mod: " + pack
                                     + "\\mods\\MOD.jar differs "
                                       "from "));
  EXPECT_EQ(ReadBack(pack + "\\mods\\Mod.jar"), "ok");
}

// A pack folder deep enough that its files' paths pass 260 characters installs, updates and
// uninstalls as any other.
TEST_F(WindowsRun, APathPastMaxPathInstallsUpdatesAndUninstalls) {
  std::string deep = tmp.path() + "\\packs";
  while (deep.size() < 200) {
    deep += "\\" + std::string(30, 'p');
  }
  json nested = folder(
      {{"jar", fileEntry("a-mod-with-a-rather-long-file-name-" + std::string(40, 'n') + ".jar",
                         "{{BASE}}/f/mod1", "1.0.0.0")}},
      std::string(40, 'm'));
  site.Put("/f/mod1", "one");
  site.Put("/f/mod2", "two");
  site.Put("/f/cfg.zip",
           ZipBytes({{std::string(50, 'c') + "/" + std::string(50, 'f') + ".cfg", "cfg"}}));
  json zip = {{"type", "zip-archive"},
              {"filename", "config"},
              {"version", "1.0.0.0"},
              {"url", "{{BASE}}/f/cfg.zip"}};
  Publish(Pack(folder({{"mods", nested}, {"zip", zip}})));

  auto installed = Corvane({"install", "-p", deep, site.Url("/demo.json")});
  ASSERT_EQ(installed.status, 0) << installed.out;
  const std::string jar = deep + "\\" + std::string(40, 'm')
                          + "\\a-mod-with-a-rather-long-file-name-" + std::string(40, 'n') + ".jar";
  const std::string cfg =
      deep + "\\config\\" + std::string(50, 'c') + "\\" + std::string(50, 'f') + ".cfg";
  ASSERT_GT(jar.size(), 260u);
  ASSERT_GT(cfg.size(), 260u);
  EXPECT_EQ(ReadBack(jar), "one");
  EXPECT_EQ(ReadBack(cfg), "cfg");

  json v2 = Pack(folder({{"mods", nested}, {"zip", zip}}), "2.0");
  v2["files"]["children"]["mods"]["children"]["jar"]["version"] = "2.0.0.0";
  v2["files"]["children"]["mods"]["children"]["jar"]["url"] = "{{BASE}}/f/mod2";
  Publish(v2);
  auto updated = Corvane({"update", "-p", deep});
  ASSERT_EQ(updated.status, 0) << updated.out;
  EXPECT_EQ(ReadBack(jar), "two");

  auto removed = Corvane({"uninstall", "-p", deep, "-y"});
  ASSERT_EQ(removed.status, 0) << removed.out;
  EXPECT_TRUE(IsMissing(deep));
  EXPECT_TRUE(IsFolder(deep.substr(0, deep.find_last_of('\\'))));
}

// The game holds a mod open: the update fails for that file alone with what to do, and the
// same command once the game is closed leaves the tree a clean install would.
TEST_F(WindowsRun, AModTheGameHoldsFailsAsInUseAndTheNextRunConverges) {
  site.Put("/f/jei1", "jei one");
  site.Put("/f/jei2", "jei two");
  site.Put("/f/cfg1", "cfg one");
  site.Put("/f/cfg2", "cfg two");
  const auto version = [](const std::string& n) {
    return folder(
        {{"mods", folder({{"jei", fileEntry("jei.jar", "{{BASE}}/f/jei" + n, n + ".0.0.0")}})},
         {"cfg", fileEntry("options.txt", "{{BASE}}/f/cfg" + n, n + ".0.0.0")}});
  };
  Publish(Pack(version("1"), "1"));
  ASSERT_EQ(Corvane({"install", site.Url("/demo.json")}).status, 0);
  Publish(Pack(version("2"), "2"));

  {
    UniqueHandle game = HoldOpen(pack + "\\mods\\jei.jar");
    ASSERT_NE(game.get(), INVALID_HANDLE_VALUE);
    auto held = Corvane({"update", "demo"});
    EXPECT_EQ(held.status, 1) << held.out;
    EXPECT_THAT(held.out, HasSubstr("[Error] Failed to download jei: mods\\jei.jar is in use by "
                                    "another program (is Minecraft running? close it and run "
                                    "the same command again)\n"));
    EXPECT_EQ(ReadBack(pack + "\\mods\\jei.jar"), "jei one");
    EXPECT_EQ(ReadBack(pack + "\\options.txt"), "cfg two");
  }

  auto again = Corvane({"update", "demo"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr("jei"));
  EXPECT_EQ(ReadBack(pack + "\\mods\\jei.jar"), "jei two");

  // A clean install of the same version, elsewhere.
  const std::string clean = tmp.path() + "\\clean";
  ASSERT_EQ(Corvane({"install", "-p", clean, site.Url("/demo.json")}).status, 0);
  EXPECT_EQ(treeOf(pack, true), treeOf(clean, true));
  EXPECT_EQ(Corvane({"update", "demo"}).status, 0) << "nothing is left to do";
}

// A scanner holds the new mod for a moment: the rename waits, is tried again and succeeds.
TEST_F(WindowsRun, AFileHeldForAMomentIsRetried) {
  site.Put("/f/jei1", "jei one");
  site.Put("/f/jei2", "jei two");
  const auto version = [](const std::string& n) {
    return folder(
        {{"mods", folder({{"jei", fileEntry("jei.jar", "{{BASE}}/f/jei" + n, n + ".0.0.0")}})}});
  };
  Publish(Pack(version("1"), "1"));
  ASSERT_EQ(Corvane({"install", site.Url("/demo.json")}).status, 0);
  Publish(Pack(version("2"), "2"));

  const std::string jar = pack + "\\mods\\jei.jar";
  UniqueHandle scanner = HoldOpen(jar);
  ASSERT_NE(scanner.get(), INVALID_HANDLE_VALUE);
  // The handle goes 300 ms after the download's temporary beside the jar appears, while the
  // program waits to try the rename again.
  bool stagedWhileHeld = false;
  std::thread release([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::vector<std::string> names;
      (void)FolderNames(pack + "\\mods", names);
      bool staged = false;
      for (const std::string& name : names) {
        staged = staged || IsLeftTemporary(name);
      }
      if (staged) {
        stagedWhileHeld = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    scanner.reset();
  });
  auto r = Corvane({"update", "demo"});
  release.join();
  EXPECT_TRUE(stagedWhileHeld);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("in use")));
  EXPECT_EQ(ReadBack(jar), "jei two");
}

// The Store launcher's file alone is the one edited; with both there, both are, each named.
TEST_F(WindowsRun, TheStoreLaunchersFileAloneOrBesideTheOther) {
  site.Put("/f/ok", "ok");
  Publish(Pack(folder({{"ok", fileEntry("ok.txt", "{{BASE}}/f/ok", "1.0.0.0")}})));
  const std::string main = mc + "\\launcher_profiles.json";
  const std::string store = mc + "\\launcher_profiles_microsoft_store.json";

  const struct {
    bool withMain;
    std::vector<std::string> edited;
  } cases[] = {
      {false, {"launcher_profiles_microsoft_store.json"}},
      {true, {"launcher_profiles.json", "launcher_profiles_microsoft_store.json"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.withMain);
    (void)RemoveFileIfPresent(main);
    if (c.withMain) {
      writeFile(main, R"({"profiles": {"abc": {"name": "mine"}}})");
    }
    writeFile(store, R"({"profiles": {"xyz": {"name": "store"}}})");

    auto installed = Corvane({"install", site.Url("/demo.json")});
    ASSERT_EQ(installed.status, 0) << installed.out;
    for (const std::string& file : c.edited) {
      EXPECT_THAT(installed.out, HasSubstr("[Info] Adding Demo Pack to " + file + "\n"));
      const json doc = json::parse(ReadBack(mc + "\\" + file));
      EXPECT_EQ(doc["profiles"]["Demo Pack"]["gameDir"], pack) << file;
      EXPECT_EQ(doc["profiles"].size(), 2u) << file;
    }
    EXPECT_EQ(IsMissing(main), !c.withMain) << "no launcher file of its own is made";

    auto removed = Corvane({"uninstall", "demo", "-y"});
    ASSERT_EQ(removed.status, 0) << removed.out;
    for (const std::string& file : c.edited) {
      EXPECT_THAT(removed.out, HasSubstr("[Info] Removing Demo Pack from " + file + "\n"));
      const json doc = json::parse(ReadBack(mc + "\\" + file));
      EXPECT_FALSE(doc["profiles"].contains("Demo Pack")) << file;
      EXPECT_EQ(doc["profiles"].size(), 1u) << file;
    }
  }
}

// A Ctrl-Break sent to the run's process group while a download is under way ends it as
// Ctrl-C does on Linux; the same command again finishes the job.
TEST_F(WindowsRun, CtrlBreakDuringADownloadEndsTheRunAndItResumes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  site.Put("/f/a", "a");
  testing_support::LoopbackServer slow;
  slow.server().Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    res.set_content("held", "application/octet-stream");
  });
  slow.Start();
  json files = folder({{"a", fileEntry("a.txt", "{{BASE}}/f/a", "1.0.0.0")},
                       {"held", fileEntry("held.txt", slow.Url("/held"), "1.0.0.0")}});
  Publish(Pack(files));

  RunOptions options;
  options.env = {"APPDATA=" + tmp.path(), "NO_COLOR=1"};
  options.interruptWhen = [](const std::string& out) {
    return out.find("Downloading held v1.0") != std::string::npos;
  };
  auto r = RunProgram(CORVANE_BINARY, {"-m", mc, "install", site.Url("/demo.json")}, options);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[Error] Interrupted: "));
  EXPECT_TRUE(IsMissing(pack + "\\held.txt"));

  auto resumed = Corvane({"install", site.Url("/demo.json")}, "y\n");
  EXPECT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_EQ(ReadBack(pack + "\\held.txt"), "held");
  EXPECT_EQ(ReadBack(pack + "\\a.txt"), "a");
}

// The Forge step hands java the installer's path in a folder whose name has blanks and the
// characters a shell would read; java gets it back whole, and runs in that folder.
TEST_F(WindowsRun, TheForgeStepsCommandLineSurvivesBlanksAndQuotes) {
  const std::string jarPath =
      "/maven/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";
  site.Put(jarPath, "PK\003\004 stand-in");
  site.Put("/f/ok", "ok");
  json p = Pack(folder({{"ok", fileEntry("ok.txt", "{{BASE}}/f/ok", "1.0.0.0")}}));
  p["forge-version"] = "1.20.1-47.2.0";
  Publish(p);
  const std::string dir = tmp.path() + "\\my  packs\\O'Neil & co %PATH% ^x \xc3\xa9t\xc3\xa9";
  const std::string log = tmp.path() + "\\java-args.txt";
  const std::string javaDir = [] {
    std::string d = CORVANE_FAKE_JAVA_DIR;
    std::replace(d.begin(), d.end(), '/', '\\');
    return d;
  }();
  const char* systemPath = std::getenv("PATH");

  auto r = Corvane({"install", "-p", dir, site.Url("/demo.json")}, "y\n",
                   {"PATH=" + javaDir + ";" + (systemPath != nullptr ? systemPath : ""),
                    "FAKE_JAVA_LOG=" + log});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[Info] Starting Forge installer...\n"));
  std::vector<std::string> lines;
  const std::string text = ReadBack(log);
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], dir);
  EXPECT_THAT(lines[1], testing::EndsWith("\\java.exe"));
  EXPECT_EQ(lines[2], "-jar");
  EXPECT_EQ(lines[3], dir + "\\forge-installer.jar");
}

}  // namespace
}  // namespace corvane
