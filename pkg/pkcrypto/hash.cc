/*
 * Computes SHA-256 through OpenSSL, either in one call or by feeding a context piece by piece and
 * reading the digest at any point.
 */
#include "pkg/pkcrypto/hash.h"

#include <openssl/sha.h>

#include <cstdlib>

namespace kuvra::pkg::pkcrypto {

Digest SHA256Hash(io::ConstByteSpan data) {
  Digest d;
  ::SHA256(data.data(), data.size(), d.data());
  return d;
}

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();  // out of memory
  Reset();
}

void Hasher::Reset() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

io::WriteResult Hasher::Write(io::ConstByteSpan data) {
  EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
  return {data.size(), {}};
}

Digest Hasher::Sum() const {
  Digest d;
  std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
  unsigned int n = 0;
  // Finalizing ends a context, so Sum finalizes a copy and ctx_ can take further writes.
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1) std::abort();
  EVP_DigestFinal_ex(copy.get(), d.data(), &n);
  return d;
}

}  // namespace kuvra::pkg::pkcrypto
