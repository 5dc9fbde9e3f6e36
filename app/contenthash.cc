/*
 * Computes XXH3-128 hashes of bytes that arrive in pieces: HashFile feeds a file's chunks to a
 * ContentHasher in order and takes the digest at the end.
 */
#include "app/contenthash.h"

#include "app/fs.h"

#include <xxhash.h>

namespace corvane {

void Xxh3StateFree::operator()(XXH3_state_s* state) const {
  XXH3_freeState(state);
}

ContentHasher::ContentHasher() : state_(XXH3_createState()) {
  XXH3_128bits_reset(state_.get());
}

void ContentHasher::Update(std::string_view bytes) {
  XXH3_128bits_update(state_.get(), bytes.data(), bytes.size());
}

ContentHash ContentHasher::Digest() const {
  const XXH128_hash_t h = XXH3_128bits_digest(state_.get());
  return ContentHash{.high = h.high64, .low = h.low64};
}

Result HashFile(const std::string& path, ContentHash& out) {
  ContentHasher hasher;
  if (Result err = ReadFileChunks(path, [&](std::string_view chunk) -> Result {
        hasher.Update(chunk);
        return std::nullopt;
      })) {
    return err;
  }
  // Reached only after a complete read; on failure `out` keeps its old value.
  out = hasher.Digest();
  return std::nullopt;
}

}  // namespace corvane
