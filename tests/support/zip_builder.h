#pragma once
// Real zip files for tests, written with libzip: each member's name, bytes, compression,
// version-made-by system and external attributes are chosen by the test, and a member's
// stored CRC or data can be spoiled afterwards.

#include <zip.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing_support {

struct ZipMember {
  explicit ZipMember(std::string name, std::string data = "", int method = ZIP_CM_DEFLATE)
      : name(std::move(name)), data(std::move(data)), method(method) {}

  // Sets the version-made-by system and the external attributes.
  ZipMember& MadeOn(uint8_t madeOn, uint32_t externalAttributes) {
    system = madeOn;
    attributes = externalAttributes;
    return *this;
  }

  std::string name;
  std::string data;
  int method = ZIP_CM_DEFLATE;         // a libzip ZIP_CM_* method
  std::optional<uint8_t> system;       // high byte of "version made by" (Unix when unset)
  std::optional<uint32_t> attributes;  // external attributes (libzip's default when unset)
  bool badCrc = false;                 // the stored CRC-32 is altered after writing
  bool badData = false;                // the first stored data byte is altered after writing
  // A member too large to hold: `generate` fills `n` bytes at `offset`, `data` is unused.
  uint64_t generatedSize = 0;
  std::function<void(uint64_t offset, char* out, size_t n)> generate;
};

// External attributes that carry a Unix mode, as Unix zip tools write them.
constexpr uint32_t UnixAttributes(uint32_t mode) {
  return mode << 16;
}

// Writes `members`, in this order, as the zip file `path`. Failures are test failures.
void BuildZip(const std::string& path, const std::vector<ZipMember>& members);

// Little-endian fields of a zip file's bytes.
uint32_t ZipGet32(const std::string& bytes, size_t at);
uint16_t ZipGet16(const std::string& bytes, size_t at);
void ZipPut32(std::string& bytes, size_t at, uint32_t value);

// Calls `patch` with the bytes, the index and the offsets of the central-directory entry and
// the local header of each member of the small zip file `path`, in order, and writes the bytes
// back. Failures are test failures.
void PatchZipEntries(
    const std::string& path,
    const std::function<void(std::string& bytes, size_t index, size_t entry, size_t header)>&
        patch);

}  // namespace corvane::testing_support

namespace corvane::testing_support {

// The bytes of a zip of plain members made on Unix: each pair is a name and its data; a name
// ending in "/" is a folder (0755), any other a file (0644).
std::string ZipBytes(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace corvane::testing_support
