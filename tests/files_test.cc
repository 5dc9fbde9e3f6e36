/*
 * Checks three functions of the file tree's entries: which side an entry applies to, which path it
 * resolves to below its parent, and how it is written as JSON. The first two run from tables: a
 * loop builds a FileEntry out of a row's fields, calls the method and compares the result, with a
 * trace naming the row. Paths are cleaned on both sides before they are compared, so the tables
 * can be written with "/" on either system. Refused paths are expected as nullopt, never as some
 * corrected path.
 */
#include "app/files.h"

#include "app/paths.h"
#include "tests/support/native_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane {
namespace {

using testing_support::NativePath;

// The side is compared exactly: empty and "both" apply to client and server, "client" and "server"
// to their own side. "Client" with a capital and "client " with a trailing blank match neither, so
// nothing is trimmed or folded.
TEST(FileEntryCheckSide, Cases) {
  const struct {
    std::string_view entrySide;
    Side current;
    bool want;
  } cases[] = {
      {"", Side::Client, true},         {"", Side::Server, true},
      {"client", Side::Client, true},   {"client", Side::Server, false},
      {"server", Side::Server, true},   {"server", Side::Client, false},
      {"Client", Side::Client, false},  {"Client", Side::Server, false},
      {"both", Side::Client, true},     {"both", Side::Server, true},
      {"client ", Side::Client, false}, {"neither", Side::Client, false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entrySide) + " on " + std::string(SideName(c.current)));
    FileEntry entry;
    entry.Side = c.entrySide;
    EXPECT_EQ(entry.checkSide(c.current), c.want);
  }
}

// A path as the system writes it, so that "/a/b" and Windows' "\\a\\b" compare equal.
std::optional<std::string> cleaned(const std::optional<std::string>& path) {
  // A refusal passes through unchanged, so a row that wants nullopt cannot match a path that
  // merely cleans to something short.
  if (!path) {
    return std::nullopt;
  }
  return CleanPath(*path);
}

// Directories and archives fall back to the key when they have no filename, files to what follows
// the last "/" of the URL. "//" names the parent itself. Dots are resolved before the check, so
// "a/../b.jar" is accepted as "b.jar" while "a/../../escape.jar" is refused.
TEST(FileEntryPath, Cases) {
  const std::string p = "/mc/corvane/pack";
  // Windows holds no "?" in a name, so there such a name is refused.
  const std::optional<std::string> query = kNativePathStyle == PathStyle::Windows
                                               ? std::nullopt
                                               : std::optional(p + "/get?name=a.jar&v=2");

  // The names are string_views because two rows hold a NUL inside: built from a plain literal they
  // would end there, so those rows give the length.
  const struct {
    std::string_view type, fileName, url, key;
    std::optional<std::string> want;
  } cases[] = {
      {"directory", "", "", "mods", p + "/mods"},
      {"directory", "config/sub", "", "mods", p + "/config/sub"},
      {"directory", "//", "", "mods", p},
      {"directory", "", "", "", p},
      {"zip-archive", "//", "http://h/a.zip", "res", p},
      {"zip-archive", "", "http://h/a.zip", "res", p + "/res"},
      {"zip-archive", "./x/../y/", "http://h/a.zip", "res", p + "/y"},
      {"file", "", "http://h/download/Mod-1.2.jar", "ignored", p + "/Mod-1.2.jar"},
      {"file", "", "http://h/get?name=a.jar&v=2", "k", query},
      {"file", "", "http://h/a.jar#frag", "k", p + "/a.jar#frag"},
      {"file", "", "plain.jar", "k", p + "/plain.jar"},
      {"file", "", "http://h/dir/", "k", p},
      {"file", "", "", "k", p},
      {"file", "libs/extra.jar", "http://h/x.jar", "k", p + "/libs/extra.jar"},
      {"file", "a/../b.jar", "http://h/x.jar", "k", p + "/b.jar"},
      {"file", "/abs.jar", "http://h/x.jar", "k", p + "/abs.jar"},
      // Other types, exactly compared, stay at the parent.
      {"folder", "x", "", "k", p},
      {"File", "x", "", "k", p},
      {"", "x", "", "k", p},
      // Anything that would leave the parent is refused.
      {"file", "../escape.jar", "http://h/x.jar", "k", std::nullopt},
      {"file", "a/../../escape.jar", "http://h/x.jar", "k", std::nullopt},
      {"file", "", "http://h/..", "k", std::nullopt},
      {"directory", "", "", "..", std::nullopt},
      {"directory", "..", "", "k", std::nullopt},
      {"zip-archive", "../../..", "http://h/a.zip", "k", std::nullopt},
      // A NUL byte would cut the path short at the system call: "..\0x" would reach it as "..".
      {"directory", std::string_view("..\0x", 4), "", "k", std::nullopt},
      {"file", std::string_view("ok\0.jar", 7), "http://h/x.jar", "k", std::nullopt},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " filename=" + std::string(c.fileName)
                 + " url=" + std::string(c.url) + " key=" + std::string(c.key));
    FileEntry entry;
    entry.Type = c.type;
    entry.FileName = c.fileName;
    entry.URL = c.url;
    EXPECT_EQ(cleaned(entry.path(p, c.key)), cleaned(c.want));
  }
}

TEST(FileEntryPath, WorksBelowRelativeParents) {
  FileEntry dir{.Type = "directory"};
  EXPECT_EQ(dir.path("pack", "mods"), NativePath("pack/mods"));
  EXPECT_EQ(dir.path("../pack", "mods"), NativePath("../pack/mods"));
  // Joined and cleaned this is "../other/x.jar", which lies beside "../pack". The ".." the parent
  // itself begins with must not excuse the one in the filename.
  FileEntry climbing{.Type = "file", .FileName = "../other/x.jar"};
  EXPECT_EQ(climbing.path("../pack", "k"), std::nullopt);
  // "/a/bc" is not beneath "/a/b" although it starts with it.
  FileEntry sibling{.Type = "directory", .FileName = "../bc"};
  EXPECT_EQ(sibling.path("/a/b", "k"), std::nullopt);
}

// The type is written even when empty, and the other fields only when they hold something.
TEST(AppendFileEntryJson, KeysInOrderEmptiesLeftOut) {
  std::string out;
  AppendFileEntryJson(out, FileEntry{});
  EXPECT_EQ(out, R"({"type":""})");

  FileEntry full{.Type = "directory",
                 .FileName = "<a&b>",
                 .Version = "1.0.0.0",
                 .Side = "client",
                 .URL = "http://h/x?a=1&b=2"};
  full.Children["b"] = FileEntry{.Type = "file", .URL = "http://h/b.jar"};
  full.Children["B"] = FileEntry{.Type = "zip-archive", .FileName = "//"};
  full.Children["a"] = FileEntry{.Type = "directory",
                                 .Children = {{"z", FileEntry{.Type = "file", .Side = "server"}}}};
  // Children come out in byte order of their keys: "B" (0x42), "a" (0x61), "b" (0x62), then this
  // key, whose first byte is 0xE2. It is the UTF-8 form of U+2028 and is written as an escape.
  full.Children["\xE2\x80\xA8"] = FileEntry{.Type = "x"};
  // Text already in the string must stay, since the function appends.
  out = "prefix:";
  AppendFileEntryJson(out, full);
  EXPECT_EQ(out,
            "prefix:"
            R"({"type":"directory","filename":"\u003ca\u0026b\u003e","version":"1.0.0.0",)"
            R"("side":"client","url":"http://h/x?a=1\u0026b=2","children":{)"
            R"("B":{"type":"zip-archive","filename":"//"},)"
            R"("a":{"type":"directory","children":{"z":{"type":"file","side":"server"}}},)"
            R"("b":{"type":"file","url":"http://h/b.jar"},)"
            R"("\u2028":{"type":"x"}}})");
}

}  // namespace
}  // namespace corvane
