// The checksum and size keys of "file" and "zip-archive" entries in the definition document.

#include "app/files.h"
#include "app/packs.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

const std::string kSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kSha512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// A definition whose "files" holds `members` on a child "mod" of `type`.
std::string withEntry(const std::string& members, const std::string& type = "file") {
  // For the members "size": 0 this gives {"files": {"type": "directory", "children": {"mod":
  // {"type": "file", "size": 0}}}}. The members come after the type and must be valid JSON without
  // a comma at either end.
  return R"({"files": {"type": "directory", "children": {"mod": {"type": ")" + type + R"(", )"
         + members + "}}}}";
}

TEST(EntryChecks, DecodesGoodValues) {
  // An empty size means that none was given, which is different from 0. The keys are found in any
  // letter case, while a digest keeps the case it was written in. 18446744073709551615 is the
  // largest value 64 bits hold and must come through exactly.
  const struct {
    std::string members;
    std::string sha1, sha256, sha512;
    std::optional<uint64_t> size;
  } cases[] = {
      {R"("sha1": ")" + kSha1 + "\"", kSha1, "", "", {}},
      {R"("SHA256": "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")",
       "",
       "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
       "",
       {}},
      {R"("Sha512": ")" + kSha512 + "\"", "", "", kSha512, {}},
      {R"("size": 0)", "", "", "", 0},
      {R"("SIZE": 18446744073709551615)", "", "", "", UINT64_MAX},
      {R"("sha1": ")" + kSha1 + R"(", "sha256": ")" + kSha256 + R"(", "sha512": ")" + kSha512
           + R"(", "size": 3)",
       kSha1, kSha256, kSha512, 3},
      // A null leaves a value as it was; the last of repeated keys counts.
      {R"("size": 5, "size": null, "sha1": ")" + std::string(40, 'A') + R"(", "sha1": ")" + kSha1
           + "\"",
       kSha1, "", "", 5},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    // Both types that download have to treat the keys alike.
    for (const std::string type : {"file", "zip-archive"}) {
      Corvel def;
      const Result err = DecodeCorvel(withEntry(c.members, type), def);
      ASSERT_FALSE(err) << err->message;
      // at throws if "mod" is not there, so an entry lost in decoding fails the test and is not
      // compared as an empty one.
      const FileEntry& mod = def.Files.Children.at("mod");
      EXPECT_EQ(mod.Expected().sha1, c.sha1);
      EXPECT_EQ(mod.Expected().sha256, c.sha256);
      EXPECT_EQ(mod.Expected().sha512, c.sha512);
      EXPECT_EQ(mod.Expected().size, c.size);
    }
  }
}

TEST(EntryChecks, MalformedValuesMakeTheDefinitionUnreadable) {
  // Messages name a value by its path from the top of the document, with the key spelled as the
  // document has it: "SHA256" stays in capitals.
  const std::string at = "\"files.children.mod.";

  const struct {
    std::string members, want;
  } cases[] = {
      {R"("sha1": ")" + kSha1.substr(1) + "\"",
       at + R"(sha1": want 40 hex digits, got ")" + kSha1.substr(1) + "\""},
      {R"("sha1": ")" + kSha256 + "\"",
       at + R"(sha1": want 40 hex digits, got ")" + kSha256 + "\""},
      {R"("sha256": ")" + kSha256.substr(0, 63) + "g\"",
       at + R"(sha256": want 64 hex digits, got ")" + kSha256.substr(0, 63) + "g\""},
      {R"("sha512": ")" + kSha1 + "\"",
       at + R"(sha512": want 128 hex digits, got ")" + kSha1 + "\""},
      {R"("SHA256": " )" + kSha256.substr(1) + "\"",
       at + R"(SHA256": want 64 hex digits, got " )" + kSha256.substr(1) + "\""},
      {R"("sha1": "<")", at + R"(sha1": want 40 hex digits, got "\u003c")"},
      {R"("sha256": 5)", at + R"(sha256": want string, got number)"},
      {R"("sha1": [])", at + R"(sha1": want string, got array)"},
      {R"("size": -1)", at + R"(size": want a whole number of bytes, got -1)"},
      {R"("size": 1.5)", at + R"(size": want a whole number of bytes, got 1.5)"},
      {R"("size": 1e3)", at + R"(size": want a whole number of bytes, got 1000.0)"},
      {R"("size": 18446744073709551616)",
       at + R"(size": want a whole number of bytes, got 1.8446744073709552e+19)"},
      {R"("size": "12")", at + R"(size": want number, got string)"},
      {R"("Size": true)", at + R"(Size": want number, got bool)"},
      // Every value is checked, the ones a later key replaces too.
      {R"("size": -1, "size": 4)", at + R"(size": want a whole number of bytes, got -1)"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    Corvel def;
    const Result err = DecodeCorvel(withEntry(c.members), def);
    ASSERT_TRUE(err);
    // The whole message is compared, so a change of wording in the decoder has to be made here
    // too.
    EXPECT_EQ(err->message, c.want);
  }
  // In a root entry the path starts at the tree's key.
  Corvel def;
  // There are no "files" or "children" steps here, so the path is just the tree's key and the
  // member's.
  const Result err = DecodeCorvel(R"({"mcl-version": {"type": "file", "size": -2}})", def);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, R"("mcl-version.size": want a whole number of bytes, got -2)");
}

TEST(EntryChecks, IgnoredOnEntriesThatDoNotDownload) {
  // The type may come after the keys; even values that would be malformed pass.
  for (const std::string type : {"directory", "folder", ""}) {
    SCOPED_TRACE(type);
    Corvel def;
    // "x" and -1 would both be refused on a file. As the type comes last here, the decoder cannot
    // judge them when it meets them, only once the type is known.
    const std::string doc = R"({"files": {"sha1": "x", "size": -1, "sha256": ")" + kSha256
                            + R"(", "type": ")" + type + R"("}})";
    const Result err = DecodeCorvel(doc, def);
    ASSERT_FALSE(err) << err->message;
    // The encoded text is searched for parts of the key names, so a trace of them anywhere in the
    // document would show.
    EXPECT_EQ(EncodeCorvel(def).find("sha"), std::string::npos);
    EXPECT_EQ(EncodeCorvel(def).find("size"), std::string::npos);
  }
  // A tree given twice that ends a directory keeps none from the file it was before.
  Corvel def;
  // The second "files" goes on from the first instead of starting empty. The size of 3 was valid
  // while the entry was a file and has to go when the type becomes directory.
  ASSERT_FALSE(DecodeCorvel(
      R"({"files": {"type": "file", "size": 3}, "files": {"type": "directory"}})", def));
  EXPECT_EQ(def.Files.Expected().size, std::nullopt);

  // A record holding them on a directory saves without them too.
  std::string out;
  // This record is built by hand and skips the decoder, so the encoder must leave the keys out by
  // itself.
  AppendFileEntryJson(out,
                      FileEntry{.Type = "directory", .Checks = Expect{.sha1 = kSha1, .size = 3}});
  EXPECT_EQ(out, R"({"type":"directory"})");
}

TEST(EntryChecks, SavedAfterTheUrlInOrderAsGiven) {
  std::string out;
  // The order of the keys is fixed because the text is compared as a whole. A size of 0 is
  // written, since it is a given value and not a missing one, and the digest in capitals is not
  // turned to lowercase. The child has only a type, and its unset members do not appear.
  AppendFileEntryJson(out,
                      FileEntry{.Type = "file",
                                .FileName = "m.jar",
                                .Version = "1.0.0.0",
                                .Side = "client",
                                .URL = "http://h/m.jar",
                                .Checks = Expect{.sha1 = "A9993E364706816ABA3E25717850C26C9CD0D89D",
                                                 .sha256 = kSha256,
                                                 .sha512 = kSha512,
                                                 .size = 0},
                                .Children = {{"c", FileEntry{.Type = "x"}}}});
  EXPECT_EQ(out, R"({"type":"file","filename":"m.jar","version":"1.0.0.0","side":"client",)"
                 R"("url":"http://h/m.jar","sha1":"A9993E364706816ABA3E25717850C26C9CD0D89D",)"
                 R"("sha256":")"
                     + kSha256 + R"(","sha512":")" + kSha512
                     + R"(","size":0,"children":{"c":{"type":"x"}}})");

  out.clear();
  // Without a URL the checks still follow the type, and the digests that are not set leave no
  // empty keys.
  AppendFileEntryJson(out, FileEntry{.Type = "zip-archive", .Checks = Expect{.sha256 = kSha256}});
  EXPECT_EQ(out, R"({"type":"zip-archive","sha256":")" + kSha256 + R"("})");
  out.clear();
  // The largest 64-bit value must be written as unsigned: as a signed number it would come out as
  // -1.
  AppendFileEntryJson(out,
                      FileEntry{.Type = "file", .Checks = Expect{.size = 18446744073709551615u}});
  EXPECT_EQ(out, R"({"type":"file","size":18446744073709551615})");
}

TEST(EntryChecks, SavedCopyReadsBackByteForByte) {
  // The text uses the encoder's own key order and spacing, with the null and the empty type that
  // it writes for unset parts. Any other layout would decode just as well but not come back byte
  // for byte.
  const std::string tail = R"(,"profile-settings":null,"mcl-version":{"type":""},"files":)";
  const std::string head =
      R"({"name":"p","simplename":"p","update-url":"","author":"","version":"")";
  // Entries with a digest and a size, with one digest and with none stand side by side, so checks
  // that leak from one entry into the next would change the text.
  const std::string withChecks =
      head + tail
      + R"({"type":"directory","children":{"a":{"type":"file","url":"http://h/a",)"
        R"("sha256":"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",)"
        R"("size":3},"b":{"type":"zip-archive","url":"http://h/b","sha1":")"
      + kSha1 + R"("},"c":{"type":"file","url":"http://h/c"}}}})";
  // A document from a pack without checks must not gain any keys by being saved.
  const std::string without =
      head + tail + R"({"type":"directory","children":{"c":{"type":"file","url":"http://h/c"}}}})";
  for (const std::string& doc : {withChecks, without}) {
    SCOPED_TRACE(doc);
    Corvel def;
    const Result err = DecodeCorvel(doc, def);
    ASSERT_FALSE(err) << err->message;
    // This compares text and not fields, so a change in digest case, key order or number format
    // fails here even if the meaning is the same.
    EXPECT_EQ(EncodeCorvel(def), doc);
  }
}

}  // namespace
}  // namespace corvane
