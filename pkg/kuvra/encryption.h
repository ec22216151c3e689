// Keys, nonces, ciphers and encryption settings shared by the data path and
// the object store client. The numeric values are stored in configuration
// and in stream metadata and must not change.
#pragma once

#include <array>
#include <cstdint>

#include "platform/io/io.h"

namespace kuvra {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;

// A 32-byte encryption key. The bytes are wiped when the key is destroyed.
class Key {
 public:
  Key() = default;
  explicit Key(const std::array<uint8_t, kKeySize>& bytes) : bytes_(bytes) {}
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  // The stored bytes, readable and writable in place.
  std::array<uint8_t, kKeySize>& Raw() { return bytes_; }
  const std::array<uint8_t, kKeySize>& Raw() const { return bytes_; }
  bool IsZero() const;

  friend bool operator==(const Key&, const Key&) = default;

 private:
  std::array<uint8_t, kKeySize> bytes_{};
};

// A 24-byte nonce (AES-GCM uses its first 12 bytes).
class Nonce {
 public:
  Nonce() = default;
  explicit Nonce(const std::array<uint8_t, kNonceSize>& bytes) : bytes_(bytes) {}

  std::array<uint8_t, kNonceSize>& Raw() { return bytes_; }
  const std::array<uint8_t, kNonceSize>& Raw() const { return bytes_; }
  bool IsZero() const;

  friend bool operator==(const Nonce&, const Nonce&) = default;

 private:
  std::array<uint8_t, kNonceSize> bytes_{};
};

// A content key encrypted under a derived key.
using EncryptedPrivateKey = io::Bytes;

// The cipher of configuration and stored stream metadata.
enum class Cipher : uint8_t {
  Unencrypted = 0,
  AESGCM = 1,
  SecretBox = 2,
  Invalid = 3,
};

// The cipher suite of encryption parameters (one above Cipher).
enum class CipherSuite : uint8_t {
  EncUnspecified = 0,
  EncNull = 1,
  EncAESGCM = 2,
  EncSecretBox = 3,
};

// Unencrypted, AESGCM, SecretBox give EncNull, EncAESGCM, EncSecretBox;
// anything else gives EncUnspecified.
CipherSuite ToCipherSuite(Cipher c);
// EncNull, EncAESGCM, EncSecretBox give Unencrypted, AESGCM, SecretBox;
// anything else gives Invalid.
Cipher ToCipher(CipherSuite s);

struct EncryptionParameters;

struct EncryptionScheme {
  kuvra::Cipher cipher = kuvra::Cipher::Unencrypted;
  int32_t block_size = 0;  // bytes of plaintext per encryption block

  // {ToCipherSuite(Cipher), BlockSize}
  EncryptionParameters ToEncryptionParameters() const;
  bool IsZero() const { return cipher == kuvra::Cipher::Unencrypted && block_size == 0; }

  friend bool operator==(const EncryptionScheme&, const EncryptionScheme&) = default;
};

struct EncryptionParameters {
  kuvra::CipherSuite cipher_suite = kuvra::CipherSuite::EncUnspecified;
  int32_t block_size = 0;

  // {ToCipher(CipherSuite), BlockSize}
  EncryptionScheme ToEncryptionScheme() const { return {ToCipher(cipher_suite), block_size}; }
  bool IsZero() const { return cipher_suite == kuvra::CipherSuite::EncUnspecified && block_size == 0; }

  friend bool operator==(const EncryptionParameters&, const EncryptionParameters&) = default;
};

inline EncryptionParameters EncryptionScheme::ToEncryptionParameters() const {
  return {ToCipherSuite(cipher), block_size};
}

}  // namespace kuvra
