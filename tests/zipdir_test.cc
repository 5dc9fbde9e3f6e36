/*
 * Holds ZipDirectory to libzip's view of an archive, and checks that it returns nothing for
 * archives it does not take. Archives come from BuildZip, from rawZip where exact header bytes
 * matter, or from patching a few bytes of a good archive. Accepted ones are opened by both readers
 * and compared member by member, and one is also unpacked by both settings of fastInflate. Refused
 * ones only need an empty result from ZipDirectory::Read.
 */
#include "app/zipdir.h"

#include "app/archive.h"
#include "app/fs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <zlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace {

using testing_support::BuildZip;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::UnixAttributes;
using testing_support::WriteFile;
using testing_support::ZipGet16;
using testing_support::ZipGet32;
using testing_support::ZipMember;
using testing_support::ZipPut32;

// Closes a zip_t without writing anything back, which suits handles that are only read from.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

using ZipReader = std::unique_ptr<zip_t, ZipDiscard>;

// Zip numbers are little-endian whatever the host, so the low byte goes first: 0x0102 is appended
// as 02 01. put32 and put64 keep that order by writing their low half first.
void put16(std::string& out, uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  put16(out, uint16_t(v & 0xffff));
  put16(out, uint16_t(v >> 16));
}

void put64(std::string& out, uint64_t v) {
  put32(out, uint32_t(v & 0xffffffff));
  put32(out, uint32_t(v >> 32));
}

// A stored member of a zip file written byte by byte, for the shapes libzip does not write:
// zip64 fields for small members, extra fields of any kind.
struct RawMember {
  std::string name;
  std::string data;
  bool zip64 = false;        // sizes and offset moved to a zip64 field
  std::string centralExtra;  // further extra fields of its directory entry
};

// The zip file of `members`, with zip64 end records when `zip64End`.
std::string rawZip(const std::vector<RawMember>& members, bool zip64End) {
  std::string out;
  std::string directory;
  for (const RawMember& m : members) {
    const uint32_t crc =
        uint32_t(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), uInt(m.data.size())));
    // Taken before the local header is appended, because the directory entry must point at the
    // header's first byte.
    const uint64_t offset = out.size();
    out += "PK\3\4";
    put16(out, 20);
    put16(out, 0);  // flags
    put16(out, 0);  // stored
    put32(out, 0);  // time and date
    put32(out, crc);
    // The local header keeps the real sizes even for a zip64 member; only the directory entry
    // moves them. The data is stored, so both sizes are the same.
    put32(out, uint32_t(m.data.size()));
    put32(out, uint32_t(m.data.size()));
    put16(out, uint16_t(m.name.size()));
    put16(out, 0);
    out += m.name;
    out += m.data;

    std::string extra;
    if (m.zip64) {
      // Field id 1, then a length of 24 for three 8-byte values. Their order is fixed: size,
      // compressed size, offset. Each is present because its 32-bit counterpart below is
      // 0xffffffff.
      put16(extra, 0x0001);
      put16(extra, 24);
      put64(extra, m.data.size());
      put64(extra, m.data.size());
      put64(extra, offset);
    }
    // Appended as it is, so the caller supplies ids and lengths and can make them inconsistent on
    // purpose.
    extra += m.centralExtra;
    directory += "PK\1\2";
    // The high byte is the host system, 3 for Unix, and the low byte is version 4.5, the one that
    // brought in zip64.
    put16(directory, 3 << 8 | 45);  // made on Unix
    put16(directory, 45);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, m.zip64 ? 0xffffffff : uint32_t(m.data.size()));
    put32(directory, m.zip64 ? 0xffffffff : uint32_t(m.data.size()));
    put16(directory, uint16_t(m.name.size()));
    put16(directory, uint16_t(extra.size()));
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, UnixAttributes(0100640));
    put32(directory, m.zip64 ? 0xffffffff : uint32_t(offset));
    directory += m.name;
    directory += extra;
  }
  // Must be read before the directory is appended, since it is the offset the end records give.
  const uint64_t directoryAt = out.size();
  out += directory;
  if (zip64End) {
    const uint64_t endAt = out.size();
    out += "PK\6\6";
    // The record's size without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, members.size());
    put64(out, members.size());
    put64(out, directory.size());
    put64(out, directoryAt);
    // The locator leads a reader that starts at the end of the file back to the zip64 end record
    // at endAt.
    out += "PK\6\7";
    put32(out, 0);
    put64(out, endAt);
    put32(out, 1);
  }
  out += "PK\5\6";
  put32(out, 0);
  // The all-ones values send a reader to the zip64 end record for the real numbers.
  put16(out, zip64End ? 0xffff : uint16_t(members.size()));
  put16(out, zip64End ? 0xffff : uint16_t(members.size()));
  put32(out, zip64End ? 0xffffffff : uint32_t(directory.size()));
  put32(out, zip64End ? 0xffffffff : uint32_t(directoryAt));
  put16(out, 0);
  return out;
}

// Every member as libzip reads it and as the directory does.
void expectSameAsLibzip(const std::string& path) {
  const std::optional<ZipDirectory> dir = ZipDirectory::Read(path);
  // A failed ASSERT leaves only this function, so the calling test goes on to its next archive.
  ASSERT_TRUE(dir);
  int code = 0;
  ZipReader zip(zip_open(path.c_str(), ZIP_RDONLY, &code));
  ASSERT_TRUE(zip) << code;
  // Members are matched by index below, so the counts must agree first, and the order is checked
  // along with the contents.
  ASSERT_EQ(dir->Size(), zip_get_num_entries(zip.get(), 0));
  for (size_t i = 0; i < dir->Size(); ++i) {
    SCOPED_TRACE(i);
    const ZipDirectoryEntry& entry = dir->Entry(i);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(zip.get(), i, 0, &st), 0);
    uint8_t madeBy = 0;
    uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(zip.get(), i, 0, &madeBy, &attributes), 0);
    EXPECT_STREQ(dir->Name(i), zip_get_name(zip.get(), i, 0));
    EXPECT_EQ(entry.size, st.size);
    EXPECT_EQ(entry.compressedSize, st.comp_size);
    EXPECT_EQ(entry.crc, st.crc);
    EXPECT_EQ(entry.method, st.comp_method);
    EXPECT_EQ(entry.madeBy, madeBy);
    EXPECT_EQ(entry.attributes, attributes);
  }
}

TEST(ZipDirectory, ReadsWhatLibzipReads) {
  TempDir dir;
  const std::string mixed = dir / "mixed.zip";
  BuildZip(mixed, {ZipMember("folder/"), ZipMember("folder/deflated.txt", std::string(5000, 'd')),
                   ZipMember("stored.bin", "stored bytes", ZIP_CM_STORE), ZipMember("empty"),
                   ZipMember("dos.txt", "x").MadeOn(0, 0x21)});
  expectSameAsLibzip(mixed);

  // More members than the end record counts: libzip adds zip64 end records.
  std::vector<ZipMember> many;
  // The end record's count has 16 bits and stops at 65535.
  for (int i = 0; i < 70000; ++i) {
    many.emplace_back(fmt::format("m/{:05}", i), std::to_string(i), ZIP_CM_STORE);
  }
  const std::string manyPath = dir / "many.zip";
  BuildZip(manyPath, many);
  expectSameAsLibzip(manyPath);

  const std::string zip64 = dir / "zip64.zip";
  // The values are tiny, so a reader that ignored the zip64 fields would see 0xffffffff instead of
  // 5 or 6.
  WriteFile(zip64, rawZip({{.name = "a.txt", .data = "first", .zip64 = true},
                           {.name = "b/c.txt", .data = "second", .zip64 = true}},
                          true));
  expectSameAsLibzip(zip64);
}

TEST(ZipDirectory, UnpacksZip64FieldsAsLibzipDoes) {
  TempDir dir;
  const std::string archive = dir / "zip64.zip";
  WriteFile(archive, rawZip({{.name = "a.txt", .data = "first", .zip64 = true},
                             {.name = "plain.txt", .data = "plain"},
                             {.name = "b/c.txt", .data = "second", .zip64 = true}},
                            true));
  ASSERT_TRUE(ZipDirectory::Read(archive));
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast);
    // Each pass gets its own folder, so files left by the first cannot satisfy the second.
    const std::string out = dir / (fast ? "fast" : "stream");
    ASSERT_EQ(MakeFolder(out, 0755), 0);
    ASSERT_FALSE(unzip(archive, out, UnzipOptions{.fastInflate = fast}));
    EXPECT_EQ(ReadFile(out + "/a.txt"), "first");
    EXPECT_EQ(ReadFile(out + "/plain.txt"), "plain");
    EXPECT_EQ(ReadFile(out + "/b/c.txt"), "second");
  }
}

// The end record's offset in a zip file of one end record and no comment.
size_t endRecord(const std::string& bytes) {
  // 4 bytes of signature, four 2-byte numbers, two 4-byte ones and a 2-byte comment length make
  // 22. From its start, the disk number is at 4, the counts at 8 and 10, the directory size at 12,
  // its offset at 16 and the comment length at 20.
  return bytes.size() - 22;
}

TEST(ZipDirectory, LeavesToLibzipWhatItDoesNotTake) {
  TempDir dir;
  const std::string plainPath = dir / "plain.zip";
  BuildZip(plainPath, {ZipMember("a.txt", "aaaa"), ZipMember("b.txt", "bbbb", ZIP_CM_STORE)});
  const std::string plain = ReadFile(plainPath);
  // The directory starts with its first entry, so this is where the cases below patch the member
  // a.txt.
  const size_t firstEntry = ZipGet32(plain, endRecord(plain) + 16);

  std::string unicodePath;
  put16(unicodePath, 0x7075);
  put16(unicodePath, 5 + 5);
  unicodePath += '\1';
  put32(unicodePath, uint32_t(crc32(0, reinterpret_cast<const Bytef*>("a.txt"), 5)));
  unicodePath += "\xc3\xa9.txt";

  // Each case builds its bytes when called, mostly from its own copy of `plain`, so one patch does
  // not carry over to the next.
  const struct {
    const char* what;
    std::function<std::string()> bytes;
  } cases[] = {
      {"an encrypted member",
       [&] {
         std::string b = plain;
         // Flags are at offset 8 of a directory entry, and bit 0 marks encryption.
         b[firstEntry + 8] |= 1;
         return b;
       }},
      {"another method",
       [&] {
         std::string b = plain;
         b[firstEntry + 10] = 12;  // bzip2
         return b;
       }},
      {"a name outside ASCII",
       [&] {
         const std::string path = dir / "utf8.zip";
         BuildZip(path, {ZipMember("caf\xc3\xa9.txt", "x")});
         return ReadFile(path);
       }},
      {"a Unicode path field",
       [&] {
         return rawZip({{.name = "a.txt", .data = "a", .centralExtra = unicodePath}}, false);
       }},
      {"zip64 values without their field",
       [&] {
         std::string b = rawZip({{.name = "a.txt", .data = "a"}}, false);
         // Offset 20 of a directory entry is the compressed size. All ones there promises a zip64
         // field, and this entry has no extra field at all.
         ZipPut32(b, ZipGet32(b, endRecord(b) + 16) + 20, 0xffffffff);
         return b;
       }},
      {"an extra field that overruns its space",
       [&] {
         std::string field;
         put16(field, 0x5455);
         // Claims 9 bytes where 3 follow, so the field would run past the entry's extra space of 7
         // bytes.
         put16(field, 9);
         field += "xyz";
         return rawZip({{.name = "a.txt", .data = "a", .centralExtra = field}}, false);
       }},
      {"bytes after the end record", [&] { return plain + "junk"; }},
      {"bytes before the archive", [&] { return "#!/bin/sh\n" + plain; }},
      {"a second end record in the comment",
       [&] {
         std::string b = plain;
         const std::string comment = "PK\5\6 and more than twenty-two bytes";
         // The comment has 35 bytes, so its length fits the low byte, and the high byte is already
         // zero. Being longer than 22, it leaves room for a whole end record after the second
         // signature.
         b[endRecord(b) + 20] = char(comment.size());
         return b + comment;
       }},
      {"a member more than the count",
       [&] {
         std::string b = plain;
         // Both counts change together, so they agree with each other and conflict only with the
         // two entries in the directory.
         b[endRecord(b) + 8] = b[endRecord(b) + 10] = 1;
         return b;
       }},
      {"another disk",
       [&] {
         std::string b = plain;
         b[endRecord(b) + 4] = 1;
         return b;
       }},
      {"a directory that ends before the end record",
       [&] {
         std::string b = plain;
         // One byte less leaves a gap between the directory's stated end and the end record.
         ZipPut32(b, endRecord(b) + 12, ZipGet32(b, endRecord(b) + 12) - 1);
         return b;
       }},
      {"an empty file", [] { return std::string(); }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "case.zip";
    WriteFile(path, c.bytes());
    EXPECT_FALSE(ZipDirectory::Read(path));
  }
  // The unpatched archive is still accepted, which ties the refusals of its patched copies to the
  // patches.
  EXPECT_TRUE(ZipDirectory::Read(plainPath));
  EXPECT_FALSE(ZipDirectory::Read(dir / "missing.zip"));
}

}  // namespace
}  // namespace corvane
