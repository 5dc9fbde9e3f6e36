#pragma once
// Checksums: running SHA digests fed a body as it streams, the checks a download must pass
// (its digests and its size), and the SHA-1 of a file on disk.

#include "app/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

namespace corvane {

enum class DigestKind { Sha1, Sha256, Sha512 };

// "sha1", "sha256" or "sha512".
std::string_view DigestName(DigestKind kind);

// The number of hex digits of a digest: 40, 64 or 128.
size_t DigestHexLength(DigestKind kind);

// Whether `hex` is a digest of `kind`: exactly its number of hex digits, either case.
bool IsDigestHex(DigestKind kind, std::string_view hex);

// What a downloaded body must be; an empty digest or no size checks nothing.
struct Expect {
  std::string sha1;  // hex digits as the pack gives them, either case
  std::string sha256;
  std::string sha512;
  std::optional<uint64_t> size;  // in bytes

  bool Empty() const { return sha1.empty() && sha256.empty() && sha512.empty() && !size; }

  // The hex given for `kind`; empty when none.
  const std::string& Digest(DigestKind kind) const;

  friend bool operator==(const Expect&, const Expect&) = default;
};

// One running digest. Chunks go in as they arrive; Finish gives the digest of all of them
// since construction or the last Reset.
class Hasher {
 public:
  explicit Hasher(DigestKind kind);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  DigestKind Kind() const { return kind_; }

  [[nodiscard]] Result Update(std::string_view chunk);

  // The digest in lower-case hex; the hasher starts again from nothing afterwards.
  [[nodiscard]] Result Finish(std::string& hex);

  // Forgets every chunk fed so far.
  [[nodiscard]] Result Reset();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };

  DigestKind kind_;
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
  Result failure_;  // set up failed; every call returns it
};

// Checks a body against an Expect while it streams: each given digest runs over the chunks,
// and the count of bytes may not pass the size. A resumed body goes on feeding the same
// check; a body that starts again from its first byte calls Restart first. The digests run on
// the process's thread pool, so that the thread receiving many bodies only counts and copies;
// at most kMaxQueuedBytes of one body wait for them before Feed waits, or hashes them itself
// when the pool has not got to them.
class BodyCheck {
 public:
  static constexpr size_t kMaxQueuedBytes = 8 << 20;

  explicit BodyCheck(Expect expect);
  ~BodyCheck();  // waits for its digests
  BodyCheck(const BodyCheck&) = delete;
  BodyCheck& operator=(const BodyCheck&) = delete;

  const Expect& Expected() const { return expect_; }

  uint64_t Received() const { return received_; }

  // Whether a body of `total` bytes is past the size.
  bool Overruns(uint64_t total) const { return expect_.size && total > *expect_.size; }

  // Whether the last Feed was refused because the body ran past the size.
  bool Overran() const { return overran_; }

  // Takes the next chunk; an error once the body runs past the size (the chunk is then not
  // counted), or when a digest fails.
  [[nodiscard]] Result Feed(std::string_view chunk);

  // Starts again from the body's first byte.
  [[nodiscard]] Result Restart();

  // After the whole body: the size first, then sha1, sha256 and sha512; the first that does
  // not match, as "sha256 mismatch: expected <as given>, got <lower-case hex>".
  [[nodiscard]] Result Finish();

 private:
  struct Digests;

  Expect expect_;
  std::shared_ptr<Digests> digests_;  // nothing when no digest is given
  uint64_t received_ = 0;
  bool overran_ = false;
};

// The error for a body that ran past `size` bytes.
Error SizeOverrunError(uint64_t size);

// The SHA-1 of the file at `path` as 40 lower-case hex digits, read in chunks. On failure
// `hex` is left as it was.
[[nodiscard]] Result Sha1File(const std::string& path, std::string& hex);

}  // namespace corvane
