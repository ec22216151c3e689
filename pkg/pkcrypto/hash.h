// SHA-256 digests: one-shot and incremental.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>

#include "platform/io/io.h"

namespace kuvra::pkg::pkcrypto {

using Digest = std::array<uint8_t, 32>;

// The 32-byte SHA-256 digest of data.
Digest SHA256Hash(io::ConstByteSpan data);

// An incremental SHA-256 hasher. Not thread-safe; movable, not copyable.
class Hasher : public io::Writer {
 public:
  Hasher();
  // Adds data; never fails.
  io::WriteResult Write(io::ConstByteSpan data) override;
  // The digest of everything written so far; the hasher can keep going.
  Digest Sum() const;
  void Reset();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// A new SHA-256 hasher.
inline std::unique_ptr<Hasher> NewHash() { return std::make_unique<Hasher>(); }

}  // namespace kuvra::pkg::pkcrypto
