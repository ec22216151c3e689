// Whole-buffer AES-256-GCM and NaCl secretbox, in the same forms as one
// block of the transformers: AES-GCM ciphertext then the 16-byte tag;
// the 16-byte secretbox authenticator then the ciphertext.
#pragma once

#include "pkg/encryption/transform.h"

namespace kuvra::pkg::encryption {

// AES-256-GCM seal with the 12-byte nonce and no additional data; only the
// cipher's set-up can fail (wrapped in Error).
Result<io::Bytes> EncryptAESGCM(io::ConstByteSpan data, KeyBytes key, const AESGCMNonce& nonce);
// Opens an AES-GCM seal. Fails with Error "empty cipher data" for empty
// input and with ErrDecryptFailed wrapped around "cipher: message
// authentication failed" when it does not authenticate.
Result<io::Bytes> DecryptAESGCM(io::ConstByteSpan cipher_data, KeyBytes key,
                                const AESGCMNonce& nonce);

// Secretbox seal under the 24-byte nonce; cannot fail.
io::Bytes EncryptSecretBox(io::ConstByteSpan data, KeyBytes key, NonceBytes nonce);
// Opens a secretbox seal; any failure (an input shorter than 16 bytes
// included) gives ErrDecryptFailed with no message.
Result<io::Bytes> DecryptSecretBox(io::ConstByteSpan cipher_data, KeyBytes key, NonceBytes nonce);

// HMAC-SHA512 of message keyed with key (64 bytes into out).
kuvra::Error HMACSHA512(KeyBytes key, io::ConstByteSpan message, std::span<uint8_t, 64> out);

}  // namespace kuvra::pkg::encryption
