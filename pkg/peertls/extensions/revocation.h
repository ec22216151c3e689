// The revocation record: the time of a revocation, the double SHA-256 of the
// revoked public key and the CA's signature, with its self-describing
// serialised form (a type definition message followed by a value message),
// as carried in certificates and stored by the revocation database.
#pragma once

#include <array>
#include <cstdint>

#include "pkg/pkcrypto/certificate.h"
#include "pkg/pkcrypto/key.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::peertls::extensions {

// "extension error"
inline const ErrorClass kExtensionError{"extension error"};
// "revocation processing error"
inline const ErrorClass ErrRevocation{"revocation processing error"};
// "revocation database error"
inline const ErrorClass ErrRevocationDB{"revocation database error"};

// "a certificate in the chain is revoked", of class ErrRevocation.
extern const kuvra::Error ErrRevokedCert;
// "revocation timestamp is older than last known revocation", of class kExtensionError.
extern const kuvra::Error ErrRevocationTimestamp;

// The longest serialised record Unmarshal reads.
inline constexpr size_t kMaxRevocationSize = 64 * 1024;

struct Revocation {
  int64_t timestamp = 0;  // seconds since 1970-01-01 UTC
  io::Bytes key_hash;      // double SHA-256 of the revoked public key
  io::Bytes signature;    // by the CA over TBSBytes()

  // SHA-256 of KeyHash followed by a 10-byte zero buffer that starts with the
  // zig-zag varint of Timestamp.
  std::array<uint8_t, 32> TBSBytes() const;
  // Signature = HashAndSign(key, TBSBytes()); on failure the error, with
  // Signature unchanged.
  kuvra::Error Sign(const pkcrypto::PrivateKey& key);
  // Checks Signature under signer's public key: ErrUnsupportedKey for a
  // certificate without a usable key, else the verification result.
  kuvra::Error Verify(const pkcrypto::Certificate& signer) const;
  // The serialised form.
  Result<io::Bytes> Marshal() const;
  // Fills the record from the serialised form (fields left out stay zero).
  // Malformed, truncated or over-long input gives a plain error and leaves
  // the record unchanged.
  kuvra::Error Unmarshal(io::ConstByteSpan data);

  friend bool operator==(const Revocation&, const Revocation&) = default;
};

}  // namespace kuvra::pkg::peertls::extensions
