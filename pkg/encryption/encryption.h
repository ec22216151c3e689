// Ciphers, keys and nonces in the system's own types.
// See transform.h for the block transformers and the stream and range
// adapters, ciphers.h for the whole-buffer primitives and path.h for path
// encryption.
//
// All functions are pure functions of their arguments and safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/encryption/ciphers.h"
#include "pkg/encryption/transform.h"
#include "pkg/kuvra/encryption.h"

namespace kuvra::pkg::encryption {

// The first 12 bytes of a nonce.
AESGCMNonce ToAESGCMNonce(const Nonce& nonce);

// The block transformer of the cipher: cipher 0 gives the no-op transformer
// (the block size is not checked), 1 AES-GCM, 2 secretbox. Fails with
// ErrInvalidConfig "encryption type %d is not supported" for other ciphers,
// and "encrypted block size %d too small" for a block size of 16 or less.
Result<TransformerPtr> NewEncrypter(Cipher cipher, const Key& key, const Nonce& starting_nonce,
                                    int encrypted_block_size);
Result<TransformerPtr> NewDecrypter(Cipher cipher, const Key& key, const Nonce& starting_nonce,
                                    int encrypted_block_size);

// Whole-buffer encryption in the form of one block under nonce. Empty data
// gives an empty result under any cipher; cipher 0 returns the data
// unchanged; another unsupported cipher fails with ErrInvalidConfig.
Result<io::Bytes> Encrypt(io::ConstByteSpan data, Cipher cipher, const Key& key, const Nonce& nonce);
// The reverse of Encrypt; authentication failures give ErrDecryptFailed.
Result<io::Bytes> Decrypt(io::ConstByteSpan cipher_data, Cipher cipher, const Key& key,
                          const Nonce& nonce);

// Encrypt of the 32 bytes of key_to_encrypt.
Result<EncryptedPrivateKey> EncryptKey(const Key& key_to_encrypt, Cipher cipher, const Key& key,
                                       const Nonce& nonce);
// Decrypt (its error unchanged), the first 32 bytes of the plaintext (or all
// of it when shorter) copied into a zero key.
Result<Key> DecryptKey(const EncryptedPrivateKey& key_to_decrypt, Cipher cipher, const Key& key,
                       const Nonce& nonce);

// The first 32 bytes of HMAC-SHA512 keyed with key over message.
Result<Key> DeriveKey(const Key& key, std::string_view message);

// Adds amount to nonce in place as a little-endian number; answers whether
// part of it did not fit. Fails with "amount was negative" (class Error).
Result<bool> Increment(Nonce& nonce, int64_t amount);

// The size of data_size plaintext bytes once padded to whole blocks (at least
// 4 bytes of padding) and encrypted with scheme; fails as NewEncrypter.
Result<int64_t> CalcEncryptedSize(int64_t data_size, const EncryptionScheme& scheme);

}  // namespace kuvra::pkg::encryption
