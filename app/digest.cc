#include "app/digest.h"

#include "app/fs.h"

#include <openssl/evp.h>

#include <memory>

namespace corvane {

namespace {

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

}  // namespace

Result Sha1File(const std::string& path, std::string& hex) {
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
    return Error{"SHA-1: cannot set up the digest"};
  }
  if (Result err = ReadFileChunks(path, [&](std::string_view chunk) -> Result {
        if (EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) != 1) {
          return Error{"SHA-1: digest update failed"};
        }
        return std::nullopt;
      })) {
    return err;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    return Error{"SHA-1: digest failed"};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  hex = std::move(out);
  return std::nullopt;
}

}  // namespace corvane
