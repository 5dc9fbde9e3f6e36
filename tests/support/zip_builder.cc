/*
 * Writes zip archives with libzip and can then damage chosen members in the finished file. Member
 * data comes from memory or, piece by piece, from a generator; libzip reads it only in zip_close,
 * so the members and generators must live until then. Damage is done by walking the central
 * directory and patching bytes in place, which leaves every offset valid. ZipBytes runs the same
 * build in a scratch folder and returns the file's bytes.
 */
#include "tests/support/zip_builder.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

namespace corvane::testing_support {

namespace {

// Feeds a generated member to libzip a piece at a time.
struct Generator {
  const ZipMember* member = nullptr;
  uint64_t position = 0;
  zip_error_t error{};
};

// Returns -1 on failure, with the reason kept in `error` until libzip asks for it through
// ZIP_SOURCE_ERROR.
zip_int64_t generatorCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
  auto* gen = static_cast<Generator*>(state);
  switch (cmd) {
  case ZIP_SOURCE_OPEN:
    // Each opening starts again from the first byte.
    gen->position = 0;
    return 0;
  case ZIP_SOURCE_READ: {
    // With 100 bytes to generate and a buffer of 64, the reads give 64, 36 and then 0, which tells
    // libzip the data has ended.
    uint64_t n = std::min<uint64_t>(length, gen->member->generatedSize - gen->position);
    gen->member->generate(gen->position, static_cast<char*>(data), static_cast<size_t>(n));
    gen->position += n;
    return static_cast<zip_int64_t>(n);
  }
  case ZIP_SOURCE_CLOSE:
    return 0;
  case ZIP_SOURCE_STAT: {
    auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &gen->error);
    if (st == nullptr) {
      return -1;
    }
    zip_stat_init(st);
    st->size = gen->member->generatedSize;
    // libzip trusts only the fields flagged in `valid`.
    st->valid |= ZIP_STAT_SIZE;
    return sizeof(zip_stat_t);
  }
  case ZIP_SOURCE_ERROR:
    return zip_error_to_data(&gen->error, data, length);
  case ZIP_SOURCE_FREE:
    // Nothing to free: BuildZip owns the Generator.
    return 0;
  case ZIP_SOURCE_SUPPORTS:
    return ZIP_SOURCE_SUPPORTS_READABLE;
  default:
    zip_error_set(&gen->error, ZIP_ER_OPNOTSUPP, 0);
    return -1;
  }
}

// Spoils the CRC or the data of the members that ask for it.
void spoil(const std::string& path, const std::vector<ZipMember>& members) {
  // Entry i belongs to members[i] because BuildZip adds them in that order.
  PatchZipEntries(path, [&](std::string& bytes, size_t i, size_t entry, size_t local) {
    ASSERT_LT(i, members.size()) << "more members than built in " << path;
    const ZipMember& member = members[i];
    if (member.badCrc) {
      // XOR with a nonzero value always changes the CRC. Both the central directory and the local
      // header hold a copy, and both get the same wrong one.
      const uint32_t crc = ZipGet32(bytes, entry + 16) ^ 0x5a5a5a5a;
      ZipPut32(bytes, entry + 16, crc);
      ZipPut32(bytes, local + 14, crc);
    }
    if (member.badData) {
      // The data follows the 30 fixed bytes of the local header, the name and the extra field:
      // with a 5-byte name and no extra field it starts at local + 35. The stored CRC stays as it
      // was.
      const size_t data = local + 30 + ZipGet16(bytes, local + 26) + ZipGet16(bytes, local + 28);
      ASSERT_LT(data, bytes.size());
      bytes[data] = char(bytes[data] ^ 0xff);
    }
  });
}

}  // namespace

void BuildZip(const std::string& path, const std::vector<ZipMember>& members) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(zip, nullptr) << "zip_open " << path << " failed with " << code;

  // libzip keeps raw pointers to the generators, so each is allocated on its own and stays put
  // when the vector grows.
  std::vector<std::unique_ptr<Generator>> generators;
  for (const ZipMember& member : members) {
    zip_source_t* source = nullptr;
    if (member.generate) {
      generators.push_back(std::make_unique<Generator>());
      generators.back()->member = &member;
      source = zip_source_function(zip, generatorCallback, generators.back().get());
    } else {
      // The final 0 leaves the buffer with the caller: libzip will not free it.
      source = zip_source_buffer(zip, member.data.data(), member.data.size(), 0);
    }
    ASSERT_NE(source, nullptr) << zip_strerror(zip);
    zip_int64_t index = zip_file_add(zip, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The text is copied first, as zip_discard frees it. A source that was not added still
      // belongs to the caller.
      std::string why = zip_strerror(zip);
      zip_source_free(source);
      zip_discard(zip);
      FAIL() << "zip_file_add " << member.name << ": " << why;
    }
    const auto at = static_cast<zip_uint64_t>(index);
    EXPECT_EQ(zip_set_file_compression(zip, at, member.method, 0), 0) << zip_strerror(zip);
    // When only one of the two is set, the other falls back to Unix or to 0.
    if (member.system || member.attributes) {
      EXPECT_EQ(zip_file_set_external_attributes(zip, at, 0, member.system.value_or(ZIP_OPSYS_UNIX),
                                                 member.attributes.value_or(0)),
                0)
          << zip_strerror(zip);
    }
  }
  if (zip_close(zip) != 0) {
    std::string why = zip_strerror(zip);
    // A failed zip_close leaves the archive open, so it has to be discarded.
    zip_discard(zip);
    FAIL() << "zip_close " << path << ": " << why;
  }

  if (std::any_of(members.begin(), members.end(),
                  [](const ZipMember& m) { return m.badCrc || m.badData; })) {
    spoil(path, members);
  }
}

}  // namespace corvane::testing_support

namespace corvane::testing_support {

std::string ZipBytes(const std::vector<std::pair<std::string, std::string>>& members) {
  TempDir scratch;
  std::vector<ZipMember> list;
  for (const auto& [name, data] : members) {
    // A name ending in "/" gets a folder's mode, any other a regular file's.
    list.emplace_back(name, data)
        .MadeOn(ZIP_OPSYS_UNIX, UnixAttributes(name.ends_with('/') ? 040755 : 0100644));
  }
  BuildZip(scratch / "build.zip", list);
  return ReadFile(scratch / "build.zip");
}

// Zip numbers are little-endian: the bytes 50 4b 05 06 read as 0x06054b50. The uint8_t casts keep
// bytes of 0x80 and above from being sign-extended.
uint32_t ZipGet32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8
         | uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

uint16_t ZipGet16(const std::string& b, size_t at) {
  return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

void ZipPut32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + i] = char((v >> (8 * i)) & 0xff);
  }
}

void PatchZipEntries(const std::string& path,
                     const std::function<void(std::string&, size_t, size_t, size_t)>& patch) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(bytes.size(), 22u);
  // The end record takes 22 bytes without its comment, so this is the last place it can start; a
  // comment moves it further forward in the file.
  size_t eocd = bytes.size() - 22;
  while (ZipGet32(bytes, eocd) != 0x06054b50) {
    ASSERT_GT(eocd, 0u) << "no end of central directory in " << path;
    --eocd;
  }
  size_t entry = ZipGet32(bytes, eocd + 16);
  // The end record holds the entry count at 10 and the directory's offset at 16. `patch` must keep
  // the size of `bytes`, or the offsets used here go stale.
  for (size_t i = 0; i < ZipGet16(bytes, eocd + 10); ++i) {
    ASSERT_EQ(ZipGet32(bytes, entry), 0x02014b50u) << "bad central directory in " << path;
    patch(bytes, i, entry, ZipGet32(bytes, entry + 42));
    // A central entry is 46 fixed bytes plus name, extra field and comment: a 9-byte name alone
    // moves on by 55.
    entry += 46 + ZipGet16(bytes, entry + 28) + ZipGet16(bytes, entry + 30)
             + ZipGet16(bytes, entry + 32);
  }
  // A failed check above returns first and leaves the file unchanged.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace corvane::testing_support
