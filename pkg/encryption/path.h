// Path encryption and the key chain along a path.
//
// A path is cut at every "/" into components; each component is encrypted
// under the key of its parent and the nonce derived from its own key, so
// the same path always encrypts to the same text and the encryption of a
// path's first components is the first components of its encryption.
#pragma once

#include <string>
#include <string_view>

#include "pkg/encryption/encryption.h"

namespace kuvra::pkg::encryption {

// The encrypted path: each component as the URL-safe base64 (no padding)
// of its nonce prefix (12 bytes for AES-GCM, 24 otherwise) and its
// ciphertext. The empty path, or cipher 0, comes back unchanged. Fails with
// Error wrapped around the cipher's failure.
Result<std::string> EncryptPath(std::string_view path, Cipher cipher, const Key& key);

// The plaintext path. Cipher 0 returns the path unchanged. Fails (class
// Error) on text that is not URL-safe base64 without padding, on a
// component shorter than its nonce prefix, on a component that does not
// authenticate (wrapping ErrDecryptFailed), and on an empty ciphertext whose
// nonce prefix is not the one of the empty component.
Result<std::string> DecryptPath(std::string_view path, Cipher cipher, const Key& key);

// The key after the first depth components of the plaintext path: key,
// then DeriveKey(previous, "path:" + component) for each. The empty path
// gives key itself. Fails with "negative depth" or "depth greater than path
// length" (class Error).
Result<Key> DerivePathKey(std::string_view path, const Key& key, int depth);

// DeriveKey(DerivePathKey(path, key, all components), "content").
Result<Key> DeriveContentKey(std::string_view path, const Key& key);

}  // namespace kuvra::pkg::encryption
