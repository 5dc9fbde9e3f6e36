// new, refresh and check through the built program: definitions written for a folder, brought
// up to date from a folder or their URLs, and checked offline and against a loopback server.

#include "app/authoring.h"
#include "app/digest.h"
#include "app/paths.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>

namespace corvane {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::ZipBytes;

// sha256 of "one\n".
const std::string kOne = "2c8b08da5ce60398e1f19af0e5dccc744df274b826abe585eaba68c525434806";

// Update and Finish return an error that is false when all went well. Failures are recorded with
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value, so the
// caller still gets hex, whatever it holds by then.
std::string sha256Hex(std::string_view data) {
  Hasher hasher(DigestKind::Sha256);
  std::string hex;
  EXPECT_FALSE(hasher.Update(data));
  EXPECT_FALSE(hasher.Finish(hex));
  return hex;
}

// Each test gets its own temporary folder and loopback site, so files and published paths never
// carry over from one test to the next.
class Authoring : public ::testing::Test {
 protected:
  // Puts -m and the Minecraft folder ahead of the action, so a test passes only the action and its
  // own options. HOME points into the temporary folder, and NO_COLOR keeps the output plain, which
  // the exact comparisons of r.out depend on.
  RunResult Corvane(std::vector<std::string> args) {
    args.insert(args.begin(), {"-m", mc});
    RunOptions options;
    options.env = {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "NO_COLOR=1"};
    return RunProgram(CORVANE_BINARY, args, options);
  }

  // tmp has to stay declared before mc: members are initialized in declaration order, and mc's
  // initializer reads tmp.
  TempDir tmp;
  std::string mc = tmp / "minecraft";
  testing_support::Site site;
};

// A full round trip: the definition that new prints is published unchanged, passed through check,
// then installed, and the installed tree is compared with the folder it started from.
TEST_F(Authoring, NewDescribesAFolderThatThenInstalls) {
  const std::string folder = tmp / "My Pack";
  const std::string zip = ZipBytes({{"a.cfg", "a=1\n"}, {"sub/b.cfg", "b=1\n"}});
  // The space and the # both need percent-encoding in a URL; a bare # would begin a fragment and
  // cut the path short. The content is the four bytes kOne was taken from, hence the size of 4
  // expected below.
  WriteFile(folder + "/mods/Fast Mod#2.jar", "one\n");
  WriteFile(folder + "/mods/libs/core.jar", "two\n");
  WriteFile(folder + "/config.zip", zip);
  // The name does not match conf*.zip, so this entry must stay an ordinary file even though it
  // ends in .zip. Its content is no archive, so treating it as one could not yield the tree
  // expected at the end.
  WriteFile(folder + "/kept.zip", "not unpacked");
  std::filesystem::create_directories(folder + "/empty");

  auto r = Corvane({"new", folder, "--base-url", site.Url("/pack/"), "--unpack", "conf*.zip"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Parsing the whole output also proves that new prints nothing besides the definition, so it can
  // be redirected straight into a file.
  const json def = json::parse(r.out);
  EXPECT_EQ(def["name"], "My Pack");
  EXPECT_EQ(def["simplename"], "my-pack");
  const json& top = def["files"]["children"];
  // Compares the whole object, so an extra key fails as surely as a wrong value. The URL keeps the
  // slash between folders and encodes only within the names.
  EXPECT_EQ(top["mods"]["children"]["Fast Mod#2.jar"],
            json({{"type", "file"},
                  {"filename", "Fast Mod#2.jar"},
                  {"version", "1.0.0.0"},
                  {"url", site.Url("/pack/mods/Fast%20Mod%232.jar")},
                  {"sha256", kOne},
                  {"size", 4}}));
  // Not every file gets a filename: core.jar has none, and the install below still lands it at
  // mods/libs/core.jar.
  EXPECT_FALSE(top["mods"]["children"]["libs"]["children"]["core.jar"].contains("filename"));
  EXPECT_EQ(top["config.zip"]["type"], "zip-archive");
  // For an archive the filename is the folder it unpacks into, so the extension is dropped:
  // config.zip becomes config, and its a.cfg is later found at config/a.cfg.
  EXPECT_EQ(top["config.zip"]["filename"], "config");
  EXPECT_EQ(top["kept.zip"]["type"], "file");
  EXPECT_EQ(top["empty"], json({{"type", "directory"}}));

  // Published as the author's server would: the URLs' paths decoded into the folder's names.
  site.Put("/pack/mods/Fast Mod#2.jar", "one\n");
  site.Put("/pack/mods/libs/core.jar", "two\n");
  site.Put("/pack/config.zip", zip);
  site.Put("/pack/kept.zip", "not unpacked");
  site.Put("/def.json", r.out);
  auto checked = Corvane({"check", site.Url("/def.json")});
  EXPECT_EQ(checked.status, 0) << checked.out;
  // Zero warnings means that every downloaded entry carries a digest and a size, since check warns
  // about one without them.
  EXPECT_THAT(checked.out, HasSubstr("0 errors, 0 warnings"));

  WriteFile(mc + "/launcher_profiles.json", R"({"profiles": {}})");
  auto installed = Corvane({"--side", "server", "install", site.Url("/def.json")});
  EXPECT_EQ(installed.status, 0) << installed.out;
  std::vector<std::string> tree;
  for (std::string& path : ListTree(mc + "/corvane/my-pack")) {
    // The program's own records under .corvane/ are left out, as they are not part of the author's
    // folder. The saved corvane.json lies outside it and stays in the comparison.
    if (!path.starts_with(".corvane/")) {
      tree.push_back(std::move(path));
    }
  }
  // An exact match in order: config.zip itself must not be left beside its unpacked folder,
  // kept.zip must still be whole, and the empty folder must have been created.
  EXPECT_EQ(tree,
            (std::vector<std::string>{"config/", "config/a.cfg", "config/sub/", "config/sub/b.cfg",
                                      "corvane.json", "empty/", "kept.zip", "mods/",
                                      "mods/Fast Mod#2.jar", "mods/libs/", "mods/libs/core.jar"}));
}

// Each refusal must exit with 1, say why, and print no part of a definition.
TEST_F(Authoring, NewRefusesWhatItCannotDescribe) {
  WriteFile(tmp / "pack/a.jar", "one\n");

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };

  std::vector<Case> cases = {
      {{"new", tmp / "pack"}, "[Fatal] new needs --base-url, the http or https address"},
      {{"new", tmp / "pack", "--base-url", "ftp://host/"}, "[Fatal] new needs --base-url"},
      {{"new", tmp / "none", "--base-url", "http://host/"}, "is not a folder"},
      {{"new", tmp / "pack", "--base-url", "http://host/", "--simplename", ".."},
       "[Fatal] Simple name \"..\" is not a plain folder name"},
      {{"new"}, "[Fatal] new needs a folder"},
  };
  // Links to folders need a privilege on Windows (and wine makes none): POSIX only.
  if constexpr (kNativePathStyle == PathStyle::Posix) {
    // The link points back at the folder that holds it, so a walk that followed links would never
    // reach an end.
    WriteFile(tmp / "looped/a.jar", "one\n");
    std::filesystem::create_directory_symlink(tmp / "looped", tmp / "looped/again");
    cases.push_back(
        {{"new", tmp / "looped", "--base-url", "http://host/"}, "again is a link to a folder"});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = Corvane(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr(c.out));
    // A brace would mean that some of the JSON was printed before the refusal, leaving a
    // redirected file with a broken definition.
    EXPECT_THAT(r.out, Not(HasSubstr("{")));
  }
}

// A definition as an author keeps it: keys of their own, their own order and layout, one
// entry's bytes changed since its digest was written, others never digested.
constexpr std::string_view kStale = R"({"x-notes": ["keep", 1.5],
"name": "Demo", "simplename": "demo", "version": "1.0",
"files": {"type": "directory", "children": {
  "one": {"url": "{{BASE}}/files/one.jar", "type": "file", "comment": "first", "version": "1.2.3.4",
          "sha256": "2C8B08DA5CE60398E1F19AF0E5DCCC744DF274B826ABE585EABA68C525434806", "size": 4},
  "two": {"type": "file", "version": "2.0.0.0", "url": "{{BASE}}/files/sub/two%20b.jar",
          "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
          "size": 9, "children": {}},
  "three": {"type": "zip-archive", "url": "{{BASE}}/files/three.zip"},
  "other": {"type": "unknown", "url": "{{BASE}}/files/none"}}}})";

// `text` with each "{{NAME}}" replaced by its value.
std::string filled(std::string_view text, const std::map<std::string, std::string>& values) {
  // Works on a copy, one name at a time. The closing braces are part of the mark, so ZIP does not
  // match inside {{ZIPSIZE}}.
  std::string out(text);
  for (const auto& [name, value] : values) {
    const std::string mark = "{{" + name + "}}";
    // The search resumes where the value was just inserted, not after it, so a value must never
    // contain its own mark or the loop would not end.
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) {
      out.replace(at, mark.size(), value);
    }
  }
  return out;
}

// What refresh makes of it.
constexpr std::string_view kRefreshed = R"({
  "x-notes": [
    "keep",
    1.5
  ],
  "name": "Demo",
  "simplename": "demo",
  "version": "1.0",
  "files": {
    "type": "directory",
    "children": {
      "one": {
        "url": "{{BASE}}/files/one.jar",
        "type": "file",
        "comment": "first",
        "version": "1.2.3.4",
        "sha256": "2C8B08DA5CE60398E1F19AF0E5DCCC744DF274B826ABE585EABA68C525434806",
        "size": 4
      },
      "two": {
        "type": "file",
        "version": "2.0.0.1",
        "url": "{{BASE}}/files/sub/two%20b.jar",
        "sha256": "27dd8ed44a83ff94d557f9fd0412ed5a8cbca69ea04922d88c01184a07300a5a",
        "size": 4,
        "children": {}
      },
      "three": {
        "type": "zip-archive",
        "url": "{{BASE}}/files/three.zip",
        "sha256": "{{ZIP}}",
        "size": {{ZIPSIZE}}
      },
      "other": {
        "type": "unknown",
        "url": "{{BASE}}/files/none"
      }
    }
  }
}
)";

// Runs refresh three times on one definition: a dry run that must not write, the real run, and a
// dry run that must find nothing left to do.
TEST_F(Authoring, RefreshFromAFolderKeepsTheDocument) {
  const std::string base = "https://packs.example";
  const std::string def = tmp / "def.json";
  const std::string stale = filled(kStale, {{"BASE", base}});
  WriteFile(def, stale);
  WriteFile(tmp / "files/one.jar", "one\n");
  // The entry's URL says two%20b.jar while the file's name has a real space, so the match depends
  // on decoding the URL's path first.
  WriteFile(tmp / "files/sub/two b.jar", "two\n");
  const std::string zip = ZipBytes({{"a.cfg", "a=1\n"}});
  WriteFile(tmp / "files/three.zip", zip);

  // With --check, pending changes are reported through exit status 1, which lets a script tell a
  // stale definition from a current one.
  auto check = Corvane({"refresh", def, "--from", tmp / "files", "--check"});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_EQ(check.out,
            "[Info] files.children.two: its bytes changed; version 2.0.0.0 would be raised to "
            "2.0.0.1\n"
            "[Info] files.children.three: its digests and size would be written\n"
            "[Info] 2 of 3 entries would change in "
                + def + "\n");
  EXPECT_EQ(ReadFile(def), stale);

  auto r = Corvane({"refresh", def, "--from", tmp / "files"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "[Info] files.children.two: its bytes changed; version 2.0.0.0 raised to 2.0.0.1\n"
            "[Info] Refreshed "
                + def + ": 2 of 3 entries updated, 1 versions raised\n");
  // Compares the text, not the parsed JSON, because key order is part of what must survive: the
  // author's own keys stay, "one" keeps its capital digest, and new keys go after the existing
  // ones.
  EXPECT_EQ(ReadFile(def), filled(kRefreshed, {{"BASE", base},
                                               {"ZIP", sha256Hex(zip)},
                                               {"ZIPSIZE", std::to_string(zip.size())}}));

  // What the real run wrote must count as current, otherwise each refresh would raise the versions
  // again.
  auto again = Corvane({"refresh", def, "--from", tmp / "files", "--check"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out, "[Info] 0 of 3 entries would change in " + def + "\n");
}

// One entry fails among three, and the results for the others must still be saved.
TEST_F(Authoring, RefreshFromUrlsReadsEveryEntryAndReportsTheFailures) {
  const std::string def = tmp / "def.json";
  WriteFile(def, filled(kStale, {{"BASE", site.Url("")}}));
  site.Put("/files/one.jar", "one\n");
  // Six bytes in place of the recorded nine, with another digest, so "two" is updated. three.zip
  // is deliberately not published and answers 404.
  site.Put("/files/sub/two b.jar", "three\n");

  auto r = Corvane({"refresh", def});
  // The status is 1 because one entry failed, even though the definition was rewritten with what
  // did succeed.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("[Info] files.children.two: its bytes changed; version 2.0.0.0 "
                               "raised to 2.0.0.1\n"));
  EXPECT_THAT(r.out, HasSubstr("[Error] files.children.three: "));
  EXPECT_THAT(r.out, HasSubstr("HTTP 404"));
  const json after = json::parse(ReadFile(def));
  const json& children = after["files"]["children"];
  EXPECT_EQ(children["two"]["size"], 6);
  EXPECT_EQ(children["two"]["sha256"], sha256Hex("three\n"));
  // A failed entry stays as it was, with no digest made up for it.
  EXPECT_FALSE(children["three"].contains("sha256"));
  // Nothing but the definition is left beside it.
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"def.json"}));
}

// Each case lists the complete output of check for one document, apart from the closing summary,
// which the loop adds.
TEST_F(Authoring, CheckReportsEachMistakeOnItsLine) {
  // head and url supply all that a sound definition needs, digest and size included, so a case
  // reports only the mistake it plants.
  const std::string head = R"("name": "P", "simplename": "p", )";
  const std::string url = R"("url": "http://h/a.jar", "sha256": ")" + kOne + R"(", "size": 4)";

  const struct {
    std::string doc;
    std::vector<std::string> lines;
    int status;
  } cases[] = {
      {"{\"name\": \"P\",\n  \"files\": }",
       {"[Error] parse error at line 2, column 12: syntax error while parsing value - "
        "unexpected '}'; expected '[', '{', or a literal"},
       1},
      {R"({"simplename": "p", "files": {"type": "directory"}})",
       {"[Error] the definition has no \"name\""},
       1},
      {"{" + head + R"("files": {"type": "directory", "children": {"mods": {"type": "directory",
          "children": {"jei": {"type": "file", "verison": "1.0.0.0", )"
           + url + "}}}}}}",
       {"[Error] \"verison\" in files.children.mods.children.jei: did you mean \"version\"?"},
       1},
      {"{" + head + R"("files": {"type": "directory", "children": {"a": {"type": "File"}}}})",
       {"[Error] files.children.a: unknown type \"File\""},
       1},
      {"{" + head
           + R"("corvane-version-maximum": "0.x", "files": {"type": "directory", "children": {
          "a": {"type": "file", "version": "1.0.a.0", )"
           + url + "}}}}",
       {"[Error] corvane-version-maximum: version \"0.x\" does not parse: The amount of levels "
        "(2) is incorrect",
        "[Error] files.children.a: version \"1.0.a.0\" does not parse: The third level is not an "
        "integer"},
       1},
      {"{" + head + R"("files": {"type": "directory", "children": {
          "a": {"type": "file", "filename": "x.jar", )"
           + url + R"(}, "b": {"type": "file", "filename": "./x.jar", )" + url + R"(},
          "c": {"type": "file", "filename": "x.jar", "side": "server", )"
           + url + "}}}}",
       {"[Error] files.children.a and files.children.b land on the same path",
        "[Error] files.children.a and files.children.c land on the same path",
        "[Error] files.children.b and files.children.c land on the same path"},
       1},
      {"{" + head + R"("files": {"type": "directory", "children": {
          "up": {"type": "directory", "filename": "../.."}}}})",
       {"[Error] files.children.up: its path leaves its parent folder"},
       1},
      {"{" + head + R"("files": {"type": "directory", "children": {
          "a": {"type": "zip-archive", "url": "http://h/a.zip", "size": "4"}}}})",
       {"[Error] files.children.a.size: a string where a number belongs",
        "[Warning] files.children.a: no \"sha256\": its download is not checked"},
       1},
      {"{" + head + R"("files": {"type": "directory", "children": {
          "a": {"type": "file", "url": "http://h/a.jar"}}}})",
       {"[Warning] files.children.a: no \"sha256\" and no \"size\": its download is not checked"},
       0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const std::string path = tmp / "def.json";
    WriteFile(path, c.doc);
    auto r = Corvane({"check", path});
    EXPECT_EQ(r.status, c.status);
    std::string want;
    size_t errors = 0;
    // Whatever is not an error is a warning. The case with the quoted size has two lines, one of
    // them an error, so its summary reads "1 errors, 1 warnings".
    for (const std::string& line : c.lines) {
      want += line + "\n";
      errors += line.starts_with("[Error]") ? 1 : 0;
    }
    want +=
        fmt::format("[Info] {}: {} errors, {} warnings\n", path, errors, c.lines.size() - errors);
    // Equality, not a substring, so a second complaint caused by the same mistake would fail the
    // case. Even the document that does not parse must end with the summary.
    EXPECT_EQ(r.out, want);
  }
}

// Files as servers offer them: one with ranges, one that refuses them (416 for a range, its
// length to HEAD), and one missing; it counts the HEAD requests.
class Origin {
 public:
  // The routes are set before Start, so no request can arrive ahead of them. httplib also passes
  // HEAD requests to handlers registered with Get, which is how plain comes to see both.
  Origin() {
    server_.server().Get("/ranged.jar", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("four", "application/octet-stream");
    });
    const auto plain = [this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "HEAD") {
        heads++;
      }
      // A refused range carries no length here, so the caller has to ask again with HEAD, which
      // gets the full 7 bytes' length.
      if (req.has_header("Range")) {
        res.status = 416;
        return;
      }
      res.set_content("seven!\n", "application/octet-stream");
    };
    server_.server().Get("/plain.jar", plain);
    server_.Start();
  }

  std::string Url(const std::string& path) const { return server_.Url(path); }

  // Atomic because the handler raises it on a server thread while the test reads it. Declared
  // before server_, it is also destroyed after it. Only requests for /plain.jar are counted.
  std::atomic<int> heads{0};

 private:
  testing_support::LoopbackServer server_;
};

TEST_F(Authoring, CheckOnlineAsksEveryUrlAndComparesItsLength) {
  Origin origin;
  // Every entry has the digest of "one\n", which none of the served bodies match. No digest error
  // is expected below, so check --online is held to comparing lengths, not contents.
  const auto file = [&](const std::string& name, const std::string& path, int size) {
    return json{{"type", "file"},
                {"filename", name},
                {"url", origin.Url(path)},
                {"sha256", kOne},
                {"size", size}};
  };

  // json keeps object keys sorted, so the prefixes a- to e- fix the order in which the entries are
  // reported.
  json def = {{"name", "P"},
              {"simplename", "p"},
              {"files",
               {{"type", "directory"},
                {"children",
                 {{"a-ranged", file("a-ranged", "/ranged.jar", 4)},
                  {"b-ranged-lie", file("b-ranged-lie", "/ranged.jar", 5)},
                  {"c-plain", file("c-plain", "/plain.jar", 7)},
                  {"d-plain-lie", file("d-plain-lie", "/plain.jar", 70)},
                  {"e-missing", file("e-missing", "/missing.jar", 4)}}}}}};
  const std::string path = tmp / "def.json";
  WriteFile(path, def.dump());

  auto offline = Corvane({"check", path});
  EXPECT_EQ(offline.status, 0) << offline.out;
  // Without --online no server is asked, so the wrong sizes go unnoticed and the status stays 0.
  EXPECT_EQ(origin.heads, 0);

  auto r = Corvane({"check", "--online", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[Error] files.children.b-ranged-lie: " + origin.Url("/ranged.jar")
                       + " is 4 bytes, but its \"size\" says 5\n"
                         "[Error] files.children.d-plain-lie: "
                       + origin.Url("/plain.jar")
                       + " is 7 bytes, but its \"size\" says 70\n"
                         "[Error] files.children.e-missing: GET "
                       + origin.Url("/missing.jar") + ": HTTP 404\n[Info] " + path
                       + ": 3 errors, 0 warnings\n");
  // One HEAD for each of the two entries on /plain.jar: the refused range leads to exactly one
  // further question, and the answer is not shared between entries with the same URL.
  EXPECT_EQ(origin.heads, 2);
}

// Encoding works on bytes: the é is two bytes in UTF-8 and becomes %C3%A9. The percent sign is
// encoded too, as %25, or decoding could not restore the name.
TEST(PercentEncoding, SegmentsRoundTrip) {
  const struct {
    std::string_view in, encoded;
  } cases[] = {
      {"Mod-1.2_a~b.jar", "Mod-1.2_a~b.jar"},
      {"My Mod#1.jar", "My%20Mod%231.jar"},
      {"été.jar", "%C3%A9t%C3%A9.jar"},
      {"100%?", "100%25%3F"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in), c.encoded);
    EXPECT_EQ(PercentDecode(c.encoded), c.in);
  }
  // Malformed escapes are kept as they are rather than rejected. Decoding goes on after them: %zz
  // stays, while the %41 behind it still becomes A.
  EXPECT_EQ(PercentDecode("a%2"), "a%2");
  EXPECT_EQ(PercentDecode("a%zz%41"), "a%zzA");
}

// A pattern must cover the whole name, so *.zip refuses config.zip.jar. A star may stand for
// nothing, as in a*b against ab, and c*g*.zip needs two stars to share out "onfi" and "-big".
TEST(GlobMatch, Cases) {
  const struct {
    std::string_view pattern, name;
    bool want;
  } cases[] = {
      {"*.zip", "config.zip", true},
      {"*.zip", "config.zip.jar", false},
      {"conf?g.zip", "config.zip", true},
      {"c*g*.zip", "config-big.zip", true},
      {"*", "", true},
      {"a*b", "ab", true},
      {"a*b", "abc", false},
      {"res/*.zip", "res/a.zip", true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + std::string(c.name));
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.want);
  }
}

}  // namespace
}  // namespace corvane
