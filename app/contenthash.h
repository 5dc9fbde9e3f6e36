#pragma once
// Content hashes: XXH3-128 of a file's bytes, the stamp of a file as it landed (its size,
// time and hash), and the hash of a file on disk. They tell an edited file from the one that
// landed, not an attack from an accident; checksums a pack gives are digest's.

#include "app/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct XXH3_state_s;

namespace corvane {

// What a file's bytes hash to (XXH3-128).
struct ContentHash {
  uint64_t high = 0;
  uint64_t low = 0;

  friend bool operator==(const ContentHash&, const ContentHash&) = default;
};

struct Xxh3StateFree {
  void operator()(XXH3_state_s* state) const;
};

using Xxh3State = std::unique_ptr<XXH3_state_s, Xxh3StateFree>;

// Hashes bytes as they go by.
class ContentHasher {
 public:
  ContentHasher();

  void Update(std::string_view bytes);

  ContentHash Digest() const;

 private:
  Xxh3State state_;
};

// A file as it landed: its size, modification time and the hash of its bytes.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  ContentHash hash;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Hashes the file at `path` by reading it; only files whose size or time changed need this.
[[nodiscard]] Result HashFile(const std::string& path, ContentHash& out);

}  // namespace corvane
