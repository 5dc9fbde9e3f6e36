// What the built program takes from the servers and the archives of a pack it installs: the
// rest of a cut body only when it is the same body, bodies sent encoded saved decoded, none of
// the program's own file names, and no archive whose members overlap or whose declared size
// is a bomb's.

#include "app/digest.h"
#include "tests/support/run_binary.h"
#include "tests/support/site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <zlib.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Answer;
using testing_support::BuildZip;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::PatchZipEntries;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::Site;
using testing_support::TempDir;
using testing_support::ZipBytes;
using testing_support::ZipMember;
using testing_support::ZipPut32;

// `size` bytes that differ with `seed` at every position, so a splice of two shows.
std::string pattern(size_t size, int seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // The letter at position 0 is 'l' for seed 1, as 11 % 26 is 11, and 'w' for seed 2. The i /
    // 1000 term moves the 26-letter cycle on by one every 1000 bytes, so the text does not simply
    // repeat.
    out[i] = static_cast<char>('a' + (i * 7 + i / 1000 + static_cast<size_t>(seed) * 11) % 26);
  }
  return out;
}

// `data` compressed by zlib: with the gzip wrapper, or with the zlib one that HTTP's
// "deflate" names.
std::string compressed(const std::string& data, bool gzip) {
  z_stream z{};
  // The zeroed stream leaves the allocator fields null, which makes zlib use its own. Window bits
  // of 15 give the zlib wrapper; adding 16 asks for the gzip one.
  EXPECT_EQ(
      deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The url keeps a {{BASE}} marker in place of the server's address, as no Site is at hand here.
// The entry has no sha256 or size; checked() adds them.
json fileEntry(const std::string& url, const std::string& name) {
  return {{"type", "file"}, {"version", "1"}, {"url", "{{BASE}}" + url}, {"filename", name}};
}

json zipEntry(const std::string& url, const std::string& name) {
  json e = fileEntry(url, name);
  e["type"] = "zip-archive";
  return e;
}

// The entry with its body's sha256 and size, as a pack author publishes them.
json checked(json e, const std::string& body) {
  Hasher hasher(DigestKind::Sha256);
  std::string hex;
  // Both calls return something true on failure, and || skips Finish once Update has failed. The
  // test is then marked failed, but the entry is still returned.
  if (hasher.Update(body) || hasher.Finish(hex)) {
    ADD_FAILURE() << "sha256 failed";
  }
  e["sha256"] = hex;
  e["size"] = body.size();
  return e;
}

class Trust : public ::testing::Test {
 protected:
  // Installs a server-side pack whose "files" tree holds `children`, with retries.
  RunResult Install(const json& children) {
    const json pack = {{"name", "Trust"},
                       {"simplename", "trust"},
                       {"author", "Ann"},
                       {"version", "1"},
                       {"files", {{"type", "directory"}, {"children", children}}}};
    site.Put("/pack.json", pack.dump());
    RunOptions options;
    // HOME points into the temporary folder, away from the real one. The longest exchange here is
    // three requests for one file: cut, range, whole.
    options.env = {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "CORVANE_RETRIES=3"};
    return RunProgram(CORVANE_BINARY,
                      {"-m", mc, "-s", "server", "-p", dir, "install", site.Url("/pack.json")},
                      options);
  }

  TempDir tmp;
  std::string mc = tmp / "minecraft";
  std::string dir = tmp / "pack";
  Site site;
};

// A validator counts only as its own kind: a Last-Modified with the text of the old ETag proves
// nothing. Nor is an equal ETag enough: a whole of 120000 bytes cannot continue one of 100000, and
// the range 60000-79999 brings 20000 of the 40000 bytes missing.
TEST_F(Trust, AResumeTakesOnlyTheRestOfTheSameBody) {
  const std::string v1 = pattern(100000, 1);
  const std::string v2 = pattern(100000, 2);
  const std::string longer = pattern(120000, 3);
  const std::string lastModified = "Mon, 21 Dec 2026 10:00:00 GMT";
  const std::string rest = "bytes=60000-";

  // The first answer is cut at 60 %; the second answers the range; the last one is sent to
  // every request after it.
  const struct {
    const char* name;
    Answer first;
    Answer second;
    const std::string& want;
    // An empty string is a request without a Range. A usable rest gives two entries, the plain
    // request and the one from byte 60000; a refused rest gives a third, plain again, whose whole
    // body replaces the 60000 bytes held.
    std::vector<std::string> ranges;  // of the requests the server saw
  } cases[] = {
      {"the same body",
       {.body = v1, .etag = "\"v1\"", .cutAfter = 60000},
       {.body = v1, .etag = "\"v1\""},
       v1,
       {"", rest}},
      {"the same date",
       {.body = v1, .lastModified = lastModified, .cutAfter = 60000},
       {.body = v1, .lastModified = lastModified},
       v1,
       {"", rest}},
      {"a changed body with its new ETag",
       {.body = v1, .etag = "\"v1\"", .cutAfter = 60000},
       {.body = v2, .etag = "\"v2\""},
       v2,
       {"", rest, ""}},
      {"a rest that names no ETag",
       {.body = v1, .etag = "\"v1\"", .cutAfter = 60000},
       {.body = v2},
       v2,
       {"", rest, ""}},
      {"a changed date",
       {.body = v1, .lastModified = lastModified, .cutAfter = 60000},
       {.body = v2, .lastModified = "Tue, 22 Dec 2026 10:00:00 GMT"},
       v2,
       {"", rest, ""}},
      {"an ETag sent as a date",
       {.body = v1, .etag = "\"v1\"", .cutAfter = 60000},
       {.body = v2, .lastModified = "\"v1\""},
       v2,
       {"", rest, ""}},
      {"the same ETag on a whole of another length",
       {.body = v1, .etag = "\"v1\"", .cutAfter = 60000},
       {.body = longer, .etag = "\"v1\""},
       longer,
       {"", rest, ""}},
      {"a rest that stops short of the end",
       {.body = v1, .etag = "\"v1\"", .cutAfter = 60000},
       {.body = v2, .etag = "\"v1\"", .contentRange = "bytes 60000-79999/100000"},
       v2,
       {"", rest, ""}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case, 0 to 7, gives it a path of its own, so Ranges(path) holds the
    // requests of this case alone.
    const std::string path = "/f/" + std::to_string(&c - cases);
    site.PutAnswers(path, {c.first, c.second});
    // Every case installs an entry `k` with version 1, so files left from the case before could
    // stand in for a download. On the first pass there is no folder yet, which remove_all accepts.
    std::filesystem::remove_all(dir);
    const RunResult r = Install({{"k", fileEntry(path, "k.jar")}});

    EXPECT_EQ(r.status, 0) << r.out;
    // Compared inside EXPECT_TRUE so that a mismatch prints the program's output and not two
    // bodies of 100000 bytes.
    EXPECT_TRUE(ReadFile(dir + "/k.jar") == c.want) << r.out;
    EXPECT_EQ(site.Ranges(path), c.ranges);
  }
}

TEST_F(Trust, AnEncodedBodyIsSavedDecoded) {
  const std::string jar = pattern(50000, 4);
  site.PutAnswers("/gzip.jar", {{.body = compressed(jar, true), .encoding = "gzip"}});
  site.PutAnswers("/deflate.jar", {{.body = compressed(jar, false), .encoding = "deflate"}});
  // The body is plain text under a `br` label, and entry b below has no digest, so a refusal comes
  // from the encoding and not from a checksum.
  site.PutAnswers("/br.jar", {{.body = jar, .encoding = "br"}});
  // The archive's own bytes are checked as published, not the stream they came in.
  const std::string zip = ZipBytes({{"a.txt", "a"}});
  site.PutAnswers("/z.zip", {{.body = compressed(zip, true), .encoding = "gzip"}});

  // g and d expect the sha256 and size of the 50000 decoded bytes; a check made on the compressed
  // stream would fail them.
  const RunResult r = Install({{"g", checked(fileEntry("/gzip.jar", "g.jar"), jar)},
                               {"d", checked(fileEntry("/deflate.jar", "d.jar"), jar)},
                               {"b", fileEntry("/br.jar", "b.jar")},
                               {"z", checked(zipEntry("/z.zip", "z"), zip)}});

  EXPECT_TRUE(ReadFile(dir + "/g.jar") == jar) << r.out;
  EXPECT_TRUE(ReadFile(dir + "/d.jar") == jar) << r.out;
  EXPECT_EQ(ReadFile(dir + "/z/a.txt"), "a");
  // An encoding curl cannot decode is refused, never saved as it came.
  EXPECT_THAT(r.out, HasSubstr("Failed to download b: GET " + site.Url("/br.jar")
                               + ": Unrecognized or bad HTTP Content or Transfer-Encoding"));
  EXPECT_FALSE(Exists(dir + "/b.jar"));
  EXPECT_THAT(r.out, Not(HasSubstr("Failed to download g")));
}

TEST_F(Trust, APackCannotNameTheProgramsOwnFiles) {
  site.Put("/f/x", "from the pack");
  // a.txt comes before the reserved member; the last check of the test finds it on disk although
  // the archive is reported as failed.
  site.Put("/f/saved.zip", ZipBytes({{"a.txt", "a"}, {"corvane.json", "{}"}}));
  site.Put("/f/record.zip", ZipBytes({{".CORVANE/", ""}, {".CORVANE/planted", "x"}}));
  site.Put("/f/deep.zip", ZipBytes({{"corvane.json", "deep"}}));
  // `sub/../corvane.json` is reserved once its path is resolved, and `Corvane.JSON` names the same
  // file where the file system ignores case. The name `//` unpacks an archive at the top of the
  // install folder, where its members meet the same rule; `deep` unpacks one level down, where
  // they do not.
  const RunResult r = Install({
      {"saved", fileEntry("/f/x", "corvane.json")},
      {"cleaned", fileEntry("/f/x", "sub/../corvane.json")},
      {"record", fileEntry("/f/x", ".corvane/planted")},
      {"folder", {{"type", "directory"}, {"filename", ".corvane"}}},
      {"cased", fileEntry("/f/x", "Corvane.JSON")},
      {"zsaved", zipEntry("/f/saved.zip", "//")},
      {"zrecord", zipEntry("/f/record.zip", "//")},
      // Below the install folder's top the names are the pack's.
      {"sub", {{"type", "directory"}, {"children", {{"own", fileEntry("/f/x", "corvane.json")}}}}},
      {"deep", zipEntry("/f/deep.zip", "deep")},
  });

  for (const char* key : {"saved", "cleaned", "record", "folder", "cased"}) {
    // NO_COLOR is not set for this run, so the line ends in the colour reset; matching up to the
    // newline pins the end of the message.
    EXPECT_THAT(r.out, HasSubstr(std::string("[Error] Refusing ") + key
                                 + ": the name is reserved for Corvane's own files\x1b[0m\n"));
  }
  for (const auto& [key, member] :
       {std::pair{"zsaved", "corvane.json"}, std::pair{"zrecord", ".CORVANE/"}}) {
    EXPECT_THAT(r.out, HasSubstr(std::string("Failed to unzip ") + key + ": unzip "));
    EXPECT_THAT(r.out, HasSubstr(std::string("member \"") + member
                                 + "\": the name is reserved for Corvane's own files"));
  }
  // The program's own corvane.json must have survived: the pack's text for that name, `from the
  // pack`, is not JSON, and the archived ones hold no name `Trust`.
  EXPECT_EQ(json::parse(ReadFile(dir + "/corvane.json"))["name"], "Trust");
  EXPECT_FALSE(Exists(dir + "/.corvane/planted"));
  EXPECT_FALSE(Exists(dir + "/.corvane/backups"));
  EXPECT_EQ(ReadFile(dir + "/sub/corvane.json"), "from the pack");
  EXPECT_EQ(ReadFile(dir + "/deep/corvane.json"), "deep");
  EXPECT_EQ(ReadFile(dir + "/a.txt"), "a");
}

TEST_F(Trust, ArchivesThatUnpackToFarMoreThanTheyHoldAreRefused) {
  // Two central entries over the bytes of one member.
  BuildZip(tmp / "overlap.zip", {ZipMember("a.bin", std::string(1 << 20, 'a')),
                                 ZipMember("b.bin", std::string(1 << 20, 'a'))});
  uint32_t firstHeader = 0;
  PatchZipEntries(tmp / "overlap.zip",
                  [&](std::string& bytes, size_t index, size_t entry, size_t header) {
                    if (index == 0) {
                      firstHeader = static_cast<uint32_t>(header);
                    } else {
                      // Bytes 42 to 45 of a central directory record give the offset of the local
                      // header. After this both records lead to a.bin's data. It relies on the
                      // first entry being visited before the second.
                      ZipPut32(bytes, entry + 42, firstHeader);
                    }
                  });
  site.Put("/f/overlap.zip", ReadFile(tmp / "overlap.zip"));
  // A few hundred bytes that declare 1.5 GiB.
  BuildZip(tmp / "bomb.zip", {ZipMember("big.bin", "x", ZIP_CM_STORE)});
  PatchZipEntries(tmp / "bomb.zip", [](std::string& bytes, size_t, size_t entry, size_t) {
    // Bytes 24 to 27 of the record hold the unpacked size. 0x60000000 is 1610612736, or 1.5 times
    // 2^30, while the member still stores the single byte `x`, so the refusal has to rest on the
    // declared size.
    ZipPut32(bytes, entry + 24, 0x60000000u);
  });
  site.Put("/f/bomb.zip", ReadFile(tmp / "bomb.zip"));

  const RunResult r = Install(
      {{"overlap", zipEntry("/f/overlap.zip", "o")}, {"bomb", zipEntry("/f/bomb.zip", "b")}});

  EXPECT_THAT(r.out, HasSubstr("Failed to unzip overlap: unzip "));
  EXPECT_THAT(r.out, HasSubstr(": members \"a.bin\" and \"b.bin\" overlap in the archive"));
  EXPECT_THAT(r.out, HasSubstr("Failed to unzip bomb: unzip "));
  EXPECT_THAT(r.out, HasSubstr("its members declare 1.5 GiB unpacked, more than 1000 times"));
  // ElementsAre() without arguments matches an empty list: not even a.bin, whose own record was
  // left as it was, stays behind.
  EXPECT_THAT(ListTree(dir + "/o"), ElementsAre());
  EXPECT_THAT(ListTree(dir + "/b"), ElementsAre());
}

}  // namespace
}  // namespace corvane
