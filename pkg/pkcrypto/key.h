// Keys for signing and verification: ECDSA P-256 and RSA private and public
// keys on OpenSSL 3, held by small shared-ownership handles.
//
// A PrivateKey or PublicKey is a cheap, copyable handle to an immutable
// OpenSSL key; copies share the key. Handles are safe to use from any number
// of threads at once. An empty handle (default-constructed) holds no key and
// every operation given one fails with ErrUnsupportedKey.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>

#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::pkcrypto {

// "unable to parse"
inline const ErrorClass ErrParse{"unable to parse"};
// "unable to generate signature"
inline const ErrorClass ErrSign{"unable to generate signature"};
// "unsupported key type"
inline const ErrorClass ErrUnsupportedKey{"unsupported key type"};
// "signature verification error"
inline const ErrorClass ErrVerifySignature{"signature verification error"};

// The kinds of key that the operations accept.
enum class KeyType { kNone, kECDSA, kRSA, kOther };

namespace internal {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
// Shared ownership of an EVP_PKEY; takes over one reference.
std::shared_ptr<EVP_PKEY> AdoptPkey(EVP_PKEY* p);
// Shares p, adding one reference (p may be null).
std::shared_ptr<EVP_PKEY> SharePkey(EVP_PKEY* p);
KeyType TypeOf(const EVP_PKEY* p);
// The type name used in "unsupported key type" messages.
std::string TypeName(const EVP_PKEY* p, bool is_private);
}  // namespace internal

class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

  KeyType Type() const { return internal::TypeOf(key_.get()); }
  bool empty() const { return key_ == nullptr; }
  // The OpenSSL key, owned by this handle (nullptr when empty).
  EVP_PKEY* get() const { return key_.get(); }
  // Name of the key's type for error messages ("*ecdsa.PublicKey", ...).
  std::string TypeName() const { return internal::TypeName(key_.get(), false); }

  // The PKIX SubjectPublicKeyInfo DER encoding. EC keys are written with a
  // named curve and an uncompressed point, whatever form they were read in.
  // Fails with ErrUnsupportedKey for an empty handle or a key it cannot encode.
  Result<io::Bytes> MarshalPKIX() const;

  // Whether both hold the same public key (compared by their PKIX bytes).
  bool Equal(const PublicKey& other) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

  KeyType Type() const { return internal::TypeOf(key_.get()); }
  bool empty() const { return key_ == nullptr; }
  EVP_PKEY* get() const { return key_.get(); }
  std::string TypeName() const { return internal::TypeName(key_.get(), true); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// A new ECDSA P-256 key from the system's secure random source. On failure
// the key generator's error.
Result<PrivateKey> GeneratePrivateKey();

// The public half of an ECDSA or RSA private key; any other kind (or an empty
// handle) gives ErrUnsupportedKey "<type name>".
Result<PublicKey> PublicKeyFromPrivate(const PrivateKey& key);

// The PKCS #8 DER form of a private key, and back (for storing identities).
Result<io::Bytes> MarshalPrivateKey(const PrivateKey& key);
Result<PrivateKey> ParsePrivateKey(io::ConstByteSpan der);

// Reads a PKIX SubjectPublicKeyInfo DER encoding; ErrParse on failure.
Result<PublicKey> ParsePublicKey(io::ConstByteSpan der);

// The text of the current OpenSSL error queue (cleared), or fallback.
std::string OpenSSLErrorText(std::string_view fallback);

}  // namespace kuvra::pkg::pkcrypto
