/*
 * Checks how a pack definition is decoded from JSON text into a Corvel, how it is encoded and
 * saved, and which warnings its version bounds give. The decoding tests pass literal documents
 * through two helpers: one expects success, the other returns the error text. The saving tests
 * write into a temporary folder and compare bytes with two literals, one of which is also decoded
 * and encoded again, holding reader and writer to the same form. Document order decides between
 * repeated keys and between decoding errors, so a change in the decoder's order of work shows up
 * here.
 */
#include "app/packs.h"

#include "app/fs.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <vector>

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::MissingFolderText;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::ShownFileMode;
using testing_support::TempDir;
using testing_support::WriteFile;

// A failed decode is recorded without ending the test, so callers go on with whatever the decoder
// left in out.
Corvel decode(std::string_view text) {
  Corvel out;
  Result err = DecodeCorvel(text, out);
  EXPECT_FALSE(err) << err->message;
  return out;
}

std::string decodeError(std::string_view text) {
  Corvel out;
  Result err = DecodeCorvel(text, out);
  return err ? err->message : "";
}

TEST(DecodeCorvel, ReadsEveryField) {
  const Corvel c = decode(R"({
    "name": "Pack", "simplename": "pack", "update-url": "http://h/pack.json",
    "author": "Ann", "version": "1.0.0.0", "forge-version": "1.12.2-14.23.5.2847",
    "corvane-version-minimum": "0.1.0.0", "corvane-version-maximum": "0.9.0.0",
    "profile-settings": {"javaArgs": "-Xmx4G", "n": 12345678901234567890, "f": 1.5,
                         "o": {"b": [true, null, -3]}},
    "mcl-version": {"type": "directory", "children": {
      "pack.json": {"type": "file", "url": "http://h/v.json", "version": "1.0.0.0"}}},
    "files": {"type": "directory", "filename": "ignored", "children": {
      "mods": {"type": "directory", "side": "client", "children": {
        "a": {"type": "file", "filename": "a.jar", "url": "http://h/a.jar"}}},
      "res": {"type": "zip-archive", "filename": "//", "url": "http://h/r.zip"}}}
  })");
  EXPECT_EQ(c.Name, "Pack");
  EXPECT_EQ(c.SimpleName, "pack");
  EXPECT_EQ(c.UpdateURL, "http://h/pack.json");
  EXPECT_EQ(c.Author, "Ann");
  EXPECT_EQ(c.Version, "1.0.0.0");
  EXPECT_EQ(c.ForgeVer, "1.12.2-14.23.5.2847");
  EXPECT_EQ(c.CorvaneMin, "0.1.0.0");
  EXPECT_EQ(c.CorvaneMax, "0.9.0.0");
  EXPECT_EQ(c.ProfileArgs, nlohmann::json::parse(R"({"javaArgs": "-Xmx4G",
      "n": 12345678901234567890, "f": 1.5, "o": {"b": [true, null, -3]}})"));
  // 12345678901234567890 is above the signed 64-bit maximum of 9223372036854775807 but fits an
  // unsigned one, so it must stay an integer and not turn into a double, which would lose digits.
  EXPECT_TRUE(c.ProfileArgs["n"].is_number_unsigned());
  EXPECT_EQ(c.MCLVersion.Children.at("pack.json").URL, "http://h/v.json");
  EXPECT_EQ(c.Files.FileName, "ignored");
  EXPECT_EQ(c.Files.Children.at("mods").Side, "client");
  EXPECT_EQ(c.Files.Children.at("mods").Children.at("a").FileName, "a.jar");
  EXPECT_EQ(c.Files.Children.at("res").Type, "zip-archive");
}

TEST(DecodeCorvel, KeyMatching) {
  // Exact keys first, then any case; unknown keys are ignored.
  Corvel c = decode(R"({"NAME": "upper", "SimpleName": "s", "Update-URL": "u",
                        "unknown": [1, {"x": 2}], "name_": 3, "files": {"TYPE": "directory",
                        "Children": {"Mods": {"Type": "file", "FileName": "m.jar"}}}})");
  // The number under "name_" would be a wrong kind for a string field, so the decode succeeding at
  // all shows that near matches are skipped and their values are not checked.
  EXPECT_EQ(c.Name, "upper");
  EXPECT_EQ(c.SimpleName, "s");
  EXPECT_EQ(c.UpdateURL, "u");
  EXPECT_EQ(c.Files.Type, "directory");
  // Child keys are names, never folded.
  ASSERT_EQ(c.Files.Children.count("Mods"), 1u);
  EXPECT_EQ(c.Files.Children.at("Mods").FileName, "m.jar");

  // The long s (U+017F) folds to s.
  c = decode("{\"\xC5\xBFimplename\": \"long-s\", \"nam\xC3\xA9\": \"not a match\"}");
  // C5 BF is the UTF-8 form of the long s, so the key matches "simplename" once folded. An
  // accented e does not fold to a plain e, so the other key is unknown and Name stays empty in
  // this new Corvel.
  EXPECT_EQ(c.SimpleName, "long-s");
  EXPECT_EQ(c.Name, "");
}

TEST(DecodeCorvel, RepeatedKeysTakeTheLastInDocumentOrder) {
  Corvel c = decode(R"({"name": "exact", "Name": "folded"})");
  EXPECT_EQ(c.Name, "folded");
  c = decode(R"({"Name": "folded", "name": "exact"})");
  EXPECT_EQ(c.Name, "exact");
  c = decode(R"({"name": "a", "name": null})");
  EXPECT_EQ(c.Name, "a");

  // A repeated object decodes over the first; its repeated "children" key replaces the
  // children whole, and a repeated child key replaces the child.
  c = decode(R"({"files": {"type": "directory", "url": "u1", "children": {
                   "a": {"type": "file", "url": "a1"}, "b": {"type": "file"}}},
                 "FILES": {"url": "u2", "children": {"a": {"filename": "a.jar"},
                   "a": {"filename": "a2.jar"}}}})");
  EXPECT_EQ(c.Files.Type, "directory");
  EXPECT_EQ(c.Files.URL, "u2");
  ASSERT_EQ(c.Files.Children.size(), 1u);
  EXPECT_EQ(c.Files.Children.at("a").FileName, "a2.jar");
  // The child is rebuilt from an empty entry for the last "a", so neither "a1" nor "a.jar" carries
  // over into it.
  EXPECT_EQ(c.Files.Children.at("a").URL, "");
  // Within one entry too, whatever the case of the key.
  c = decode(R"({"files": {"children": {"a": {"type": "file"}}, "Children": {"b": null}}})");
  EXPECT_THAT(c.Files.Children, testing::ElementsAre(testing::Key("b")));

  // Settings: members add up across repeats, nested objects keep their last member.
  c = decode(R"({"profile-settings": {"a": 1, "b": 1},
                 "Profile-Settings": {"b": 2, "o": {"x": 1, "x": 2}}})");
  EXPECT_EQ(c.ProfileArgs, nlohmann::json::parse(R"({"a": 1, "b": 2, "o": {"x": 2}})"));
}

TEST(DecodeCorvel, Nulls) {
  Corvel c = decode("null");
  EXPECT_EQ(EncodeCorvel(c), EncodeCorvel(Corvel{}));
  c = decode("  null \n");
  EXPECT_TRUE(c.ProfileArgs.is_null());

  c = decode(R"({"name": null, "profile-settings": null, "mcl-version": null,
                 "files": {"type": null, "children": null}})");
  EXPECT_EQ(c.Name, "");
  EXPECT_TRUE(c.ProfileArgs.is_null());
  EXPECT_EQ(c.MCLVersion.Type, "");
  EXPECT_TRUE(c.Files.Children.empty());

  // A null child is an empty entry under its key; null inside settings stays a value.
  c = decode(R"({"files": {"children": {"x": null}}, "profile-settings": {"k": null}})");
  ASSERT_EQ(c.Files.Children.count("x"), 1u);
  EXPECT_EQ(c.Files.Children.at("x").Type, "");
  EXPECT_EQ(c.ProfileArgs, nlohmann::json::parse(R"({"k": null})"));

  // A later null empties the maps again.
  c = decode(R"({"profile-settings": {"a": 1}, "profile-settings": null,
                 "files": {"children": {"x": {}}, "children": null}})");
  // Null works differently by field: settings or children that were already filled are cleared,
  // whereas a string keeps its earlier value, as with "name": "a" followed by null.
  EXPECT_TRUE(c.ProfileArgs.is_null());
  EXPECT_TRUE(c.Files.Children.empty());
}

TEST(DecodeCorvel, WrongKindsFail) {
  // The message gives the path of keys from the top, joined by dots and spelled as in the
  // document, so "Version" keeps its capital. A wrong kind at the top has no path and gets a
  // sentence of its own.
  const struct {
    std::string_view doc, want;
  } cases[] = {
      {R"({"name": 1})", R"("name": want string, got number)"},
      {R"({"Version": true})", R"("Version": want string, got bool)"},
      {R"({"profile-settings": []})", R"("profile-settings": want object, got array)"},
      {R"({"files": "x"})", R"("files": want object, got string)"},
      {R"({"files": {"children": []}})", R"("files.children": want object, got array)"},
      {R"({"files": {"children": {"mods": {"children": {"a": {"url": {}}}}}}})",
       R"("files.children.mods.children.a.url": want string, got object)"},
      {R"({"mcl-version": {"children": {"a": 5}}})",
       R"("mcl-version.children.a": want object, got number)"},
      {"[]", "a pack definition is an object, not array"},
      {R"("text")", "a pack definition is an object, not string"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(decodeError(c.doc), c.want);
  }
}

TEST(DecodeCorvel, InvalidDocumentsFailWithTheParserMessage) {
  // The last document holds the byte FF, which can't occur in UTF-8, so it fails although its key
  // would be ignored.
  for (std::string_view doc :
       {"", "{", R"({"name": "a",})", "{} {}", "nul", "<html>404</html>", "{\"a\": \"\xFF\"}"}) {
    SCOPED_TRACE(doc);
    const std::string err = decodeError(doc);
    EXPECT_THAT(err, HasSubstr("parse error"));
  }

  // These 2000 brackets are never closed, so the text has a syntax error at its end too. Getting
  // the depth message shows that the limit stops the parser on the way in, before it reaches that
  // end.
  std::string deep(2000, '[');
  deep = R"({"profile-settings": {"a": )" + deep;
  EXPECT_THAT(decodeError(deep), HasSubstr("nested deeper"));
  std::string fine = std::string(900, '[') + std::string(900, ']');
  Corvel c = decode(R"({"profile-settings": {"a": )" + fine + "}}");
  EXPECT_TRUE(c.ProfileArgs["a"].is_array());
}

TEST(DecodeCorvel, ReportsTheFirstErrorOfTheWholeDocument) {
  // The brackets are balanced, so depth is the only reason to refuse them. 1001 arrays inside the
  // outer object make 1002 levels, while the 902 levels of the test above are accepted.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');

  // An entry's size and sha1 wait until its members are done and are then checked only if its type
  // is "file". With size -1 on files and -2 on child a, a child of type "file" fails first and
  // files.children.a.size is reported; without a type the child's size is not checked, and
  // files.size is reported.
  const struct {
    std::string doc, want;
  } cases[] = {
      // A syntax error or a refused document anywhere wins over any decoding error.
      {R"({"name": 1, "files": {"type": "file"} x})", "syntax error"},
      {R"({"files": {"children": {"a": {"url": 5}}}, "author": "a",)", "syntax error"},
      {R"({"files": {"type": "file", "size": -1}} {})", "syntax error"},
      {"[1, 2] 3", "syntax error"},
      {R"({"name": 1, "other": )" + deep + "}", "nested deeper"},
      {R"({"other": )" + deep + R"(, "name": "n"})", "nested deeper"},
      // An entry's checks are decoded after all its members, its children's errors included.
      {R"({"files": {"type": "file", "size": -1, "children": {"a": {"url": 5}}}})",
       R"("files.children.a.url": want string, got number)"},
      {R"({"files": {"type": "file", "sha1": "x", "url": 5}})",
       R"("files.url": want string, got number)"},
      {R"({"files": {"type": "file", "size": -1, "children": {"a": {"size": -2}}}})",
       R"("files.size": want a whole number of bytes, got -1)"},
      {R"({"files": {"type": "file", "size": -1, "children": {"a": {"type": "file", "size": -2}}}})",
       R"("files.children.a.size": want a whole number of bytes, got -2)"},
      // ... but before the members that follow the entry.
      {R"({"files": {"type": "file", "size": -1}, "name": 5})",
       R"("files.size": want a whole number of bytes, got -1)"},
      {R"({"files": {"children": {"a": {"type": "file", "sha1": 1}, "b": {"url": 2}}}})",
       R"("files.children.a.sha1": want string, got number)"},
      {R"({"files": {"type": "file", "sha1": {"type": "directory"}}})",
       R"("files.sha1": want string, got object)"},
      {R"({"Files": {"Children": {"a.b": {"URL": []}}}})",
       R"("Files.Children.a.b.URL": want string, got array)"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const std::string err = decodeError(c.doc);
    if (c.want.starts_with("\"")) {
      EXPECT_EQ(err, c.want);
    } else {
      EXPECT_THAT(err, HasSubstr(c.want));
      // The first case also has a number under "name". Its "want string" message must not appear,
      // since the syntax error further on takes over.
      EXPECT_THAT(err, Not(HasSubstr("want")));
    }
  }
}

TEST(DecodeCorvel, ValuesThatAreNotDecodedLeaveNoTrace) {
  // Entry keys inside an unknown key's value, a check given as an object, the settings or
  // a child belong to them alone.
  Corvel c = decode(R"({"files": {"type": "directory", "x": {"type": "file", "children": {"b": {}}},
                                  "sha1": {"type": "file", "url": "u"},
                                  "children": {"a": {"type": "file", "size": 5}}},
                        "other": {"name": "wrong", "files": null}, "name": "right",
                        "profile-settings": {"files": {"type": "file"}, "name": "k"}})");
  EXPECT_EQ(c.Name, "right");
  EXPECT_EQ(c.Files.Type, "directory");
  // The url inside the sha1 object must not land on files. That object is no error here because
  // the entry is a directory, whose checks are not applied.
  EXPECT_EQ(c.Files.URL, "");
  EXPECT_EQ(c.Files.Expected().size, std::nullopt);
  ASSERT_EQ(c.Files.Children.size(), 1u);
  EXPECT_EQ(c.Files.Children.at("a").Expected().size, 5u);
  EXPECT_EQ(c.ProfileArgs, nlohmann::json::parse(R"({"files": {"type": "file"}, "name": "k"})"));

  // A parent's checks wait for its last "type", past its children's own.
  c = decode(R"({"files": {"size": 3, "children": {"a": {"type": "directory", "size": 1}},
                           "type": "file"}})");
  // The size 3 is read before the type is known and must be kept until "file" arrives. The child
  // settles its own type as a directory, so its 1 is dropped without disturbing the waiting 3.
  EXPECT_EQ(c.Files.Expected().size, 3u);
  EXPECT_EQ(c.Files.Children.at("a").Expected().size, std::nullopt);
}

// Builds the value whose encoding is kFullJson, so the two must change together. It includes <, >,
// & and U+2029, which the encoder writes as escapes.
Corvel fullDefinition() {
  Corvel c;
  c.Name = "Pack <One>";
  c.SimpleName = "pack";
  c.UpdateURL = "http://h/pack.json?a=1&b=2";
  c.Author = "Ann";
  c.Version = "1.0.0.0";
  c.ForgeVer = "14.23.5.2847";
  c.CorvaneMin = "0.1.0.0";
  c.CorvaneMax = "0.9.0.0";
  c.ProfileArgs = nlohmann::json::parse(
      R"({"z": 1, "a": {"y": [1, 2.5, "x"], "b": false}, "B": null, "line": "\u2029"})");
  c.MCLVersion.Type = "directory";
  c.MCLVersion.Children["pack.json"] = FileEntry{.Type = "file", .URL = "http://h/v.json"};
  c.Files.Type = "directory";
  c.Files.Children["mods"] = FileEntry{.Type = "directory", .Side = "client"};
  c.Files.Children["config"] =
      FileEntry{.Type = "zip-archive", .FileName = "//", .Version = "2.0.0.0", .URL = "u"};
  return c;
}

// Definition fields come in a fixed order, while children and settings are sorted by key: config
// precedes mods although it was added later, and "B" (42 hex) precedes "a" (61 hex). Entry fields
// that are empty are left out, so mods has no filename or url.
constexpr std::string_view kFullJson =
    R"({"name":"Pack \u003cOne\u003e","simplename":"pack",)"
    R"("update-url":"http://h/pack.json?a=1\u0026b=2","author":"Ann","version":"1.0.0.0",)"
    R"("forge-version":"14.23.5.2847","corvane-version-minimum":"0.1.0.0",)"
    R"("corvane-version-maximum":"0.9.0.0",)"
    R"("profile-settings":{"B":null,"a":{"b":false,"y":[1,2.5,"x"]},"line":"\u2029","z":1},)"
    R"("mcl-version":{"type":"directory","children":{"pack.json":{"type":"file",)"
    R"("url":"http://h/v.json"}}},"files":{"type":"directory","children":{)"
    R"("config":{"type":"zip-archive","filename":"//","version":"2.0.0.0","url":"u"},)"
    R"("mods":{"type":"directory","side":"client"}}}})";

// Shows which fields are written even when empty. The first five strings, the settings and the two
// entries with their type remain; forge-version and both version bounds vanish.
constexpr std::string_view kMinimalJson =
    R"({"name":"","simplename":"","update-url":"","author":"","version":"",)"
    R"("profile-settings":null,"mcl-version":{"type":""},"files":{"type":""}})";

class CorvelSave : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(CorvelSave, WritesCompactDocumentsByteForByte) {
  const std::string path = dir_ / "corvane.json";
  ASSERT_FALSE(fullDefinition().Save(path));
  EXPECT_EQ(ReadFile(path), kFullJson);
  // The mode follows the usual rule for new files: a umask of 022 leaves 0644 and one of 077
  // leaves 0600.
  EXPECT_EQ(Mode(path), ShownFileMode(0644u & ~ProcessUmask()));

  // What was saved reads back to the same document.
  EXPECT_EQ(EncodeCorvel(decode(kFullJson)), kFullJson);

  const std::string minimal = dir_ / "minimal.json";
  ASSERT_FALSE(Corvel{}.Save(minimal));
  EXPECT_EQ(ReadFile(minimal), kMinimalJson);

  Corvel empty;
  empty.ProfileArgs = nlohmann::json::object();
  EXPECT_THAT(EncodeCorvel(empty), HasSubstr(R"("profile-settings":{},)"));
}

TEST_F(CorvelSave, ReplacesALongerFileWhole) {
  const std::string path = dir_ / "corvane.json";
  // The old text is longer than the new document, so a write over it that didn't cut the file
  // would leave a tail of x behind.
  WriteFile(path, std::string(10000, 'x'));
  ASSERT_FALSE(Corvel{}.Save(path));
  EXPECT_EQ(ReadFile(path), kMinimalJson);
  EXPECT_EQ(ListTree(dir_.path()), std::vector<std::string>{"corvane.json"});
}

TEST_F(CorvelSave, FailsIntoAMissingFolderAndCreatesNone) {
  const std::string path = dir_ / "missing/corvane.json";
  Result err = Corvel{}.Save(path);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, StartsWith("Failed to write: "));
  EXPECT_THAT(err->message, HasSubstr(MissingFolderText()));
  EXPECT_FALSE(Exists(dir_ / "missing"));
}

// Windows has no file size limit to lower.
#ifndef _WIN32
TEST_F(CorvelSave, FailedWriteKeepsThePreviousCopy) {
  const std::string path = dir_ / "corvane.json";
  WriteFile(path, "previous");

  // A file size limit below the document makes the write fail with EFBIG, for root too.
  struct rlimit saved {};

  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit goes down to 16 bytes. The hard limit stays, so the process may raise the
  // soft one again afterwards without special rights.
  small.rlim_cur = 16;
  // By default SIGXFSZ ends the process. With the signal ignored, the write returns an error that
  // Save can report.
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result err = fullDefinition().Save(path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  // The limit and the signal handler belong to the whole process, so both are put back before this
  // assertion, which may leave the test early.
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, StartsWith("Failed to write: "));
  EXPECT_THAT(err->message, HasSubstr(std::strerror(EFBIG)));
  EXPECT_EQ(ReadFile(path), "previous");
  EXPECT_EQ(ListTree(dir_.path()), std::vector<std::string>{"corvane.json"});
}
#endif

TEST_F(CorvelSave, RefusesNumbersJsonCannotSpell) {
  Corvel c;
  // nlohmann reads a braced list of pairs that start with a string as an object. This is {"a": [1,
  // NaN]}, so the bad number has to be found inside an array.
  c.ProfileArgs = {{"a", {1, std::nan("")}}};
  Result err = c.Save(dir_ / "corvane.json");
  ASSERT_TRUE(err);
  // nlohmann's own dump writes NaN and infinities as null, which would change the settings
  // silently; Save refuses them instead.
  EXPECT_EQ(err->message, "Failed to marshal: unsupported value: NaN");
  c.ProfileArgs = {{"a", -std::numeric_limits<double>::infinity()}};
  err = c.Save(dir_ / "corvane.json");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Failed to marshal: unsupported value: -Inf");
  EXPECT_FALSE(Exists(dir_ / "corvane.json"));
}

TEST(VersionRangeWarnings, ComparesTheGivenVersionAndNamesBoth) {
  const std::string greater = "Corvane version greater than maximum supported by requested corvel";
  const std::string smaller = "Corvane version smaller than minimum supported by requested corvel";
  const std::string badMax = "Failed to parse maximum supported Corvane version";

  const struct {
    std::string_view name, min, max;
    std::vector<std::string> want;
  } cases[] = {
      {"no bounds", "", "", {}},
      {"the bounds themselves", "2.0.0.0", "2.0.0.0", {}},
      {"above the maximum",
       "",
       "1.9.9.9",
       {greater + ": this pack supports Corvane up to 1.9.9.9; this is 2.0.0.0"}},
      {"below the minimum",
       "2.0.0.1",
       "",
       {smaller + ": this pack supports Corvane 2.0.0.1 or later; this is 2.0.0.0"}},
      {"outside both, maximum first",
       "3.0.0.0",
       "1.0.0.0",
       {greater + ": this pack supports Corvane 3.0.0.0 to 1.0.0.0; this is 2.0.0.0",
        smaller + ": this pack supports Corvane 3.0.0.0 to 1.0.0.0; this is 2.0.0.0"}},
      {"unparsable maximum compared by its levels",
       "",
       "1.x",
       {badMax + " \"1.x\"", greater + ": this pack supports Corvane up to 1.x; this is 2.0.0.0"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Corvel corvel;
    corvel.CorvaneMin = c.min;
    corvel.CorvaneMax = c.max;
    EXPECT_EQ(VersionRangeWarnings(corvel, Version{2, 0, 0, 0}), c.want);
  }
}

}  // namespace
}  // namespace corvane
