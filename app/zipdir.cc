#include "app/zipdir.h"

#include "app/arrival.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace corvane {

namespace {

constexpr size_t kEndLength = 22;            // the end of central directory record
constexpr size_t kLocatorLength = 20;        // the zip64 end record's locator
constexpr size_t kEnd64Length = 56;          // the zip64 end record without extensible data
constexpr size_t kEntryLength = 46;          // a directory entry without its names and fields
constexpr uint64_t kLocalHeaderLength = 30;  // a local header without its name and extra field
constexpr size_t kLongestComment = 65536;    // libzip's bound, one more than a comment can be
// libzip looks for the end record in this many bytes at the end of the file.
constexpr size_t kTailLength = kLongestComment + kEndLength + kLocatorLength;
// Holds the longest directory entry: its three variable parts are 64 KiB at most each.
constexpr size_t kReadChunk = 256 * 1024;
constexpr uint32_t kAllOnes32 = 0xFFFFFFFF;
constexpr uint16_t kZip64Field = 0x0001;
constexpr uint16_t kUnicodePathField = 0x7075;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

uint16_t get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(get16(p)) | static_cast<uint32_t>(get16(p + 2)) << 16;
}

uint64_t get64(const unsigned char* p) {
  return static_cast<uint64_t>(get32(p)) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

bool isMagic(const unsigned char* p, char third, char fourth) {
  return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

// Where the directory is read from: the file, and the bytes of it that are in when it is still
// arriving.
struct Source {
  int fd = -1;
  const BodyArrival* arriving = nullptr;
};

// Reads exactly `n` bytes at `offset`, once they are in.
bool readAt(const Source& source, uint64_t offset, unsigned char* out, size_t n) {
  if (source.arriving != nullptr && !source.arriving->WaitFor(offset, offset + n)) {
    return false;
  }
  const int fd = source.fd;
  while (n > 0) {
    const int64_t got = ReadAt(fd, out, n, offset);
    if (got <= 0) {
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Walks the bytes of [start, end) of the file, a window of them in memory at a time.
class Cursor {
 public:
  Cursor(const Source& source, uint64_t start, uint64_t end)
      : source_(source), next_(start), end_(end), buffer_(kReadChunk) {}

  // The next `n` bytes (at most kReadChunk), or nothing when the range or the file ends
  // first. They stay valid until the next call.
  const unsigned char* Get(size_t n) {
    if (n > end_ - next_ + (filled_ - at_) || n > buffer_.size()) {
      return nullptr;
    }
    if (filled_ - at_ < n) {
      std::memmove(buffer_.data(), buffer_.data() + at_, filled_ - at_);
      filled_ -= at_;
      at_ = 0;
      const size_t more =
          static_cast<size_t>(std::min<uint64_t>(buffer_.size() - filled_, end_ - next_));
      if (!readAt(source_, next_, buffer_.data() + filled_, more)) {
        return nullptr;
      }
      filled_ += more;
      next_ += more;
    }
    const unsigned char* out = buffer_.data() + at_;
    at_ += n;
    return out;
  }

  bool AtEnd() const { return next_ == end_ && at_ == filled_; }

 private:
  const Source source_;
  uint64_t next_;  // the file offset of the first byte not yet in the buffer
  const uint64_t end_;
  std::vector<unsigned char> buffer_;
  size_t at_ = 0;      // the first byte not handed out
  size_t filled_ = 0;  // the bytes in the buffer
};

// Where the directory lies, from the end records.
struct DirectoryPlace {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t count = 0;
};

// Finds the one end record and the directory it names. Only an end record that libzip would
// find alone, whose comment runs exactly to the end of the file, on one disk, with a directory
// that ends exactly where the end records begin, is taken.
std::optional<DirectoryPlace> findDirectory(const Source& source, uint64_t fileSize) {
  if (fileSize < kEndLength) {
    return std::nullopt;
  }
  const size_t tailLength = static_cast<size_t>(std::min<uint64_t>(fileSize, kTailLength));
  const uint64_t tailStart = fileSize - tailLength;
  std::vector<unsigned char> tail(tailLength);
  if (!readAt(source, tailStart, tail.data(), tail.size())) {
    return std::nullopt;
  }
  // The places libzip tries, in a tail of full length past room for the locator.
  const size_t first = tailLength >= kTailLength ? kLocatorLength : 0;
  std::optional<size_t> found;
  for (size_t at = first; at + kEndLength <= tailLength; ++at) {
    if (isMagic(&tail[at], 5, 6)) {
      if (found) {
        return std::nullopt;  // libzip weighs one against the other
      }
      found = at;
    }
  }
  if (!found) {
    return std::nullopt;
  }
  const unsigned char* end = &tail[*found];
  const uint64_t endAt = tailStart + *found;
  if (endAt + kEndLength + get16(end + 20) != fileSize) {
    return std::nullopt;
  }

  DirectoryPlace place;
  uint64_t directoryEnd = endAt;
  if (*found >= kLocatorLength && isMagic(end - kLocatorLength, 6, 7)) {
    const unsigned char* locator = end - kLocatorLength;
    const uint64_t end64At = get64(locator + 8);
    if (get32(locator + 4) != 0 || end64At > INT64_MAX
        || end64At + kEnd64Length > endAt - kLocatorLength) {
      return std::nullopt;
    }
    unsigned char end64[kEnd64Length];
    if (!readAt(source, end64At, end64, sizeof end64) || !isMagic(end64, 6, 6)
        || get64(end64 + 4) != endAt - kLocatorLength - end64At - 12) {
      return std::nullopt;
    }
    if (get32(end64 + 16) != 0 || get32(end64 + 20) != 0
        || get64(end64 + 24) != get64(end64 + 32)) {
      return std::nullopt;
    }
    place.count = get64(end64 + 32);
    place.size = get64(end64 + 40);
    place.offset = get64(end64 + 48);
    directoryEnd = end64At;
  } else {
    if (get32(end + 4) != 0 || get16(end + 8) != get16(end + 10)) {
      return std::nullopt;
    }
    place.count = get16(end + 10);
    place.size = get32(end + 12);
    place.offset = get32(end + 16);
  }
  if (place.offset > directoryEnd || place.size != directoryEnd - place.offset
      || place.count > place.size / kEntryLength) {
    return std::nullopt;
  }
  return place;
}

// A name libzip hands out as it is: printable ASCII, tab, CR and LF. libzip reads any other
// control character as a CP437 glyph and hands out its UTF-8 form, and a NUL would cut the
// name short.
bool plainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte < 0x80) || c == '\t' || c == '\n' || c == '\r';
  });
}

// Reads the extra fields of an entry: they must fill their space exactly, hold no Unicode
// path (libzip would take the name from it), and carry the zip64 values that the entry's
// fields mark as moved there, in order, filling that field exactly.
bool readExtra(const unsigned char* p,
               size_t n,
               ZipDirectoryEntry& entry,
               ZipEntries entries,
               bool sizeMoved,
               bool compressedMoved,
               bool offsetMoved) {
  bool zip64Seen = false;
  while (n >= 4) {
    const uint16_t id = get16(p);
    const uint16_t length = get16(p + 2);
    if (length > n - 4) {
      return false;
    }
    const unsigned char* data = p + 4;
    if (id == kUnicodePathField && entries == ZipEntries::Plain) {
      return false;
    }
    if (id == kZip64Field && !zip64Seen) {
      zip64Seen = true;  // libzip reads the first one only
      const size_t wanted = 8 * (size_t{sizeMoved} + compressedMoved + offsetMoved);
      if ((sizeMoved || compressedMoved || offsetMoved) && length != wanted) {
        return false;
      }
      if (sizeMoved) {
        entry.size = get64(data);
        data += 8;
      }
      if (compressedMoved) {
        entry.compressedSize = get64(data);
        data += 8;
      }
      if (offsetMoved) {
        entry.headerOffset = get64(data);
      }
    }
    p += 4 + length;
    n -= 4 + length;
  }
  return n == 0 && (zip64Seen || !(sizeMoved || compressedMoved || offsetMoved));
}

}  // namespace

std::optional<ZipDirectory> ZipDirectory::Read(const std::string& path,
                                               ZipEntries entries,
                                               const BodyArrival* arriving) {
  ZipDirectory dir;
  dir.fd_ = OpenRegularFile(path);
  std::optional<uint64_t> size = dir.fd_.Valid() ? OpenFileSize(dir.fd_.Get()) : std::nullopt;
  if (size && arriving != nullptr) {
    size = arriving->Total();
  }
  if (!size) {
    return std::nullopt;
  }
  dir.fileSize_ = *size;
  const Source source{.fd = dir.fd_.Get(), .arriving = arriving};
  const std::optional<DirectoryPlace> place = findDirectory(source, dir.fileSize_);
  if (!place) {
    return std::nullopt;
  }

  dir.entries_.reserve(static_cast<size_t>(place->count));
  Cursor cursor(source, place->offset, place->offset + place->size);
  for (uint64_t i = 0; i < place->count; ++i) {
    const unsigned char* p = cursor.Get(kEntryLength);
    if (p == nullptr || !isMagic(p, 1, 2)) {
      return std::nullopt;
    }
    const uint16_t flags = get16(p + 8);
    ZipDirectoryEntry entry;
    entry.madeBy = p[5];
    entry.method = get16(p + 10);
    entry.crc = get32(p + 16);
    entry.compressedSize = get32(p + 20);
    entry.size = get32(p + 24);
    const uint16_t nameLength = get16(p + 28);
    const uint16_t extraLength = get16(p + 30);
    const uint16_t commentLength = get16(p + 32);
    const uint16_t disk = get16(p + 34);
    entry.attributes = get32(p + 38);
    entry.headerOffset = get32(p + 42);
    const bool plain =
        (flags & kFlagEncrypted) == 0 && (entry.method == kStored || entry.method == kDeflated);
    if ((!plain && entries == ZipEntries::Plain) || disk != 0) {
      return std::nullopt;
    }
    const bool sizeMoved = entry.size == kAllOnes32;
    const bool compressedMoved = entry.compressedSize == kAllOnes32;
    const bool offsetMoved = entry.headerOffset == kAllOnes32;

    const unsigned char* rest = cursor.Get(size_t{nameLength} + extraLength + commentLength);
    if (rest == nullptr) {
      return std::nullopt;
    }
    const std::string_view name(reinterpret_cast<const char*>(rest), nameLength);
    const std::string_view comment(reinterpret_cast<const char*>(rest) + nameLength + extraLength,
                                   commentLength);
    // libzip refuses a comment marked UTF-8 that is not; plain ASCII always is.
    if (entries == ZipEntries::Plain
        && (!plainName(name)
            || ((flags & kFlagUtf8) != 0
                && !std::all_of(comment.begin(), comment.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x80; })))) {
      return std::nullopt;
    }
    if (!readExtra(rest + nameLength, extraLength, entry, entries, sizeMoved, compressedMoved,
                   offsetMoved)
        || entry.headerOffset > INT64_MAX) {
      return std::nullopt;
    }
    if (dir.names_.size() > UINT32_MAX - name.size() - 1) {
      return std::nullopt;
    }
    entry.nameAt = static_cast<uint32_t>(dir.names_.size());
    dir.names_.append(name);
    dir.names_.push_back('\0');
    dir.entries_.push_back(entry);
  }
  if (!cursor.AtEnd()) {
    return std::nullopt;
  }
  return dir;
}

std::optional<std::pair<size_t, size_t>> ZipDirectory::Overlapping() const {
  std::vector<size_t> order(entries_.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [this](size_t a, size_t b) {
    return entries_[a].headerOffset < entries_[b].headerOffset;
  });
  // In the order of their offsets, a member that reaches into any later one reaches into the
  // next.
  for (size_t i = 1; i < order.size(); ++i) {
    const ZipDirectoryEntry& before = entries_[order[i - 1]];
    const uint64_t length = before.compressedSize > UINT64_MAX - kLocalHeaderLength
                                ? UINT64_MAX
                                : before.compressedSize + kLocalHeaderLength;
    if (entries_[order[i]].headerOffset - before.headerOffset < length) {
      return std::pair{std::min(order[i - 1], order[i]), std::max(order[i - 1], order[i])};
    }
  }
  return std::nullopt;
}

}  // namespace corvane
