#include "app/digest.h"

#include "app/fs.h"
#include "app/pool.h"

#include <fmt/format.h>

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane {

namespace {

const EVP_MD* digestType(DigestKind kind) {
  switch (kind) {
  case DigestKind::Sha1:
    return EVP_sha1();
  case DigestKind::Sha256:
    return EVP_sha256();
  case DigestKind::Sha512:
    return EVP_sha512();
  }
  return nullptr;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lowerHex(char c) {
  return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerHex(a[i]) != lowerHex(b[i])) {
      return false;
    }
  }
  return true;
}

constexpr DigestKind kKinds[] = {DigestKind::Sha1, DigestKind::Sha256, DigestKind::Sha512};
// Small chunks join the one queued before them, and a pool thread is woken only once this
// much waits: one wake-up per chunk would cost more than the hashing saves. The last part of a
// body is hashed by the thread that finishes the check.
constexpr size_t kJoinBelow = 1 << 20;
constexpr size_t kDrainAt = 1 << 20;

}  // namespace

// The digests of one body and the chunks that wait for them. One thread at a time hashes
// the queue (`hashing`), so the chunks reach the hashers in order: a pool task, or a thread
// that cannot wait for one that may not have started yet.
struct BodyCheck::Digests {
  std::vector<Hasher> hashers;  // one for each digest given, in the order of Finish
  std::mutex mu;
  std::condition_variable cv;  // a chunk was hashed, or the queue ran empty
  std::deque<std::string> queued;
  size_t queuedBytes = 0;
  bool scheduled = false;  // a pool task is queued to hash
  bool hashing = false;    // a thread hashes the queue
  Result failure;          // the first failed update

  // The pool task: hashes the queue unless another thread does.
  void drain() {
    std::unique_lock lock(mu);
    scheduled = false;
    if (!hashing) {
      hashAll(lock);
    }
  }

  // Hashes the queue until it is empty, with `lock` held and no other thread hashing.
  void hashAll(std::unique_lock<std::mutex>& lock) {
    hashing = true;
    while (!queued.empty()) {
      std::string chunk = std::move(queued.front());
      queued.pop_front();
      lock.unlock();
      for (Hasher& hasher : hashers) {
        if (Result err = hasher.Update(chunk)) {
          lock.lock();
          failure = failure ? failure : err;
          lock.unlock();
        }
      }
      lock.lock();
      queuedBytes -= chunk.size();
      cv.notify_all();
    }
    hashing = false;
    cv.notify_all();
  }

  // Returns once no other thread hashes the queue, which it empties.
  void drop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return !hashing; });
    queued.clear();
    queuedBytes = 0;
  }

  // Returns once every queued chunk has been hashed, the rest of them on this thread.
  void finish() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return !hashing; });
    hashAll(lock);
  }
};

std::string_view DigestName(DigestKind kind) {
  switch (kind) {
  case DigestKind::Sha1:
    return "sha1";
  case DigestKind::Sha256:
    return "sha256";
  case DigestKind::Sha512:
    return "sha512";
  }
  return "";
}

size_t DigestHexLength(DigestKind kind) {
  switch (kind) {
  case DigestKind::Sha1:
    return 40;
  case DigestKind::Sha256:
    return 64;
  case DigestKind::Sha512:
    return 128;
  }
  return 0;
}

bool IsDigestHex(DigestKind kind, std::string_view hex) {
  if (hex.size() != DigestHexLength(kind)) {
    return false;
  }
  for (char c : hex) {
    if (!isHexDigit(c)) {
      return false;
    }
  }
  return true;
}

const std::string& Expect::Digest(DigestKind kind) const {
  switch (kind) {
  case DigestKind::Sha1:
    return sha1;
  case DigestKind::Sha256:
    return sha256;
  case DigestKind::Sha512:
    break;
  }
  return sha512;
}

void Hasher::CtxFree::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Hasher::Hasher(DigestKind kind) : kind_(kind), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), digestType(kind), nullptr) != 1) {
    failure_ = Error{fmt::format("{}: cannot set up the digest", DigestName(kind))};
  }
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

Result Hasher::Update(std::string_view chunk) {
  if (failure_) {
    return failure_;
  }
  if (EVP_DigestUpdate(ctx_.get(), chunk.data(), chunk.size()) != 1) {
    return Error{fmt::format("{}: digest update failed", DigestName(kind_))};
  }
  return std::nullopt;
}

Result Hasher::Finish(std::string& hex) {
  if (failure_) {
    return failure_;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) {
    return Error{fmt::format("{}: digest failed", DigestName(kind_))};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  if (Result err = Reset()) {
    return err;
  }
  hex = std::move(out);
  return std::nullopt;
}

Result Hasher::Reset() {
  if (failure_) {
    return failure_;
  }
  if (EVP_DigestInit_ex(ctx_.get(), digestType(kind_), nullptr) != 1) {
    return Error{fmt::format("{}: cannot set up the digest", DigestName(kind_))};
  }
  return std::nullopt;
}

BodyCheck::BodyCheck(Expect expect) : expect_(std::move(expect)) {
  for (DigestKind kind : kKinds) {
    if (!expect_.Digest(kind).empty()) {
      if (!digests_) {
        digests_ = std::make_shared<Digests>();
      }
      digests_->hashers.emplace_back(kind);
    }
  }
}

BodyCheck::~BodyCheck() {
  if (digests_) {
    digests_->drop();
  }
}

Result BodyCheck::Feed(std::string_view chunk) {
  if (Overruns(received_ + chunk.size())) {
    overran_ = true;
    return SizeOverrunError(*expect_.size);
  }
  received_ += chunk.size();
  if (!digests_ || chunk.empty()) {
    return std::nullopt;
  }
  Digests& d = *digests_;
  std::unique_lock lock(d.mu);
  // Past the bound the feeder waits for the thread that hashes, or hashes itself when none
  // does: the pool's task may not have started.
  while (d.queuedBytes > 0 && d.queuedBytes + chunk.size() > kMaxQueuedBytes) {
    if (d.hashing) {
      d.cv.wait(lock);
    } else {
      d.hashAll(lock);
    }
  }
  if (d.failure) {
    return d.failure;
  }
  if (!d.queued.empty() && d.queued.back().size() < kJoinBelow) {
    d.queued.back().append(chunk);
  } else {
    d.queued.emplace_back(chunk);
  }
  d.queuedBytes += chunk.size();
  if (!d.scheduled && !d.hashing && d.queuedBytes >= kDrainAt) {
    d.scheduled = ThreadPool::Shared().TrySubmit([digests = digests_] { digests->drain(); });
  }
  return std::nullopt;
}

Result BodyCheck::Restart() {
  received_ = 0;
  overran_ = false;
  if (!digests_) {
    return std::nullopt;
  }
  digests_->drop();
  digests_->failure.reset();
  for (Hasher& hasher : digests_->hashers) {
    if (Result err = hasher.Reset()) {
      return err;
    }
  }
  return std::nullopt;
}

Result BodyCheck::Finish() {
  if (expect_.size && received_ != *expect_.size) {
    return Error{fmt::format("size mismatch: expected {} bytes, got {}", *expect_.size, received_)};
  }
  if (!digests_) {
    return std::nullopt;
  }
  digests_->finish();
  if (digests_->failure) {
    return digests_->failure;
  }
  for (Hasher& hasher : digests_->hashers) {
    std::string got;
    if (Result err = hasher.Finish(got)) {
      return err;
    }
    const std::string& want = expect_.Digest(hasher.Kind());
    if (!sameHex(want, got)) {
      return Error{
          fmt::format("{} mismatch: expected {}, got {}", DigestName(hasher.Kind()), want, got)};
    }
  }
  return std::nullopt;
}

Error SizeOverrunError(uint64_t size) {
  return Error{fmt::format("size mismatch: expected {} bytes, the body runs past them", size)};
}

Result Sha1File(const std::string& path, std::string& hex) {
  Hasher hasher(DigestKind::Sha1);
  if (Result err =
          ReadFileChunks(path, [&](std::string_view chunk) { return hasher.Update(chunk); })) {
    return err;
  }
  return hasher.Finish(hex);
}

}  // namespace corvane
