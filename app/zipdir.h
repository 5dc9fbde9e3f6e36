#pragma once
// A zip file's central directory read without libzip, for the archives whose members are all
// stored or deflated, unencrypted and named in plain ASCII, with one end record that accounts
// for every byte from the directory to the end of the file: a few dozen bytes a member where
// libzip keeps hundreds. Whatever this reader does not take is left to libzip, which then reads
// the archive as before; what it takes, libzip would read to the same entries.

#include "app/fs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

class BodyArrival;

// One member as the central directory describes it, with zip64 values in place.
struct ZipDirectoryEntry {
  uint64_t size = 0;            // inflated
  uint64_t compressedSize = 0;  // as stored
  uint64_t headerOffset = 0;    // of its local header
  uint32_t nameAt = 0;          // where its name starts in the names
  uint32_t crc = 0;
  uint32_t attributes = 0;  // external
  uint16_t method = 0;      // 0 stored, 8 deflated
  uint8_t madeBy = 0;       // the system of "version made by"
};

// Which archives ZipDirectory::Read takes.
enum class ZipEntries {
  Plain,  // only those whose members this reader unpacks
  Any,    // any method, flag and name too, for their sizes and places only
};

class ZipDirectory {
 public:
  // Reads the directory of the zip file at `path`, which stays open for the members' bytes;
  // nothing when the file cannot be opened or read, or holds anything `entries` leaves to
  // libzip. A file still `arriving` is read at its whole length, each part once it is in.
  static std::optional<ZipDirectory> Read(const std::string& path,
                                          ZipEntries entries = ZipEntries::Plain,
                                          const BodyArrival* arriving = nullptr);

  // Two members whose bytes overlap, by index, when there are any: each member takes at least
  // the fixed part of its local header and its compressed data from its header's offset on.
  // An archive whose entries share bytes unpacks to far more than its own size.
  std::optional<std::pair<size_t, size_t>> Overlapping() const;

  size_t Size() const { return entries_.size(); }

  const ZipDirectoryEntry& Entry(size_t index) const { return entries_[index]; }

  // The member's name, NUL-terminated; valid while the directory lives.
  const char* Name(size_t index) const { return names_.data() + entries_[index].nameAt; }

  // The open archive, and its size when it was opened.
  int Fd() const { return fd_.Get(); }

  uint64_t FileSize() const { return fileSize_; }

 private:
  UniqueFd fd_;
  uint64_t fileSize_ = 0;
  std::vector<ZipDirectoryEntry> entries_;
  std::string names_;  // each name followed by a NUL
};

}  // namespace corvane
