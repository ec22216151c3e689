/*
 * Turns a cipher value, a key and a nonce into a concrete operation: a block transformer for
 * streams, or one whole-buffer call. The entry points switch on the cipher, cut the nonce to 12
 * bytes for AES-GCM and give secretbox the whole of it. Key encryption goes through the same
 * whole-buffer calls, and the size calculation builds a transformer just to ask for its block
 * sizes. No state is kept between calls.
 */
#include "pkg/encryption/encryption.h"

#include <algorithm>
#include <cstring>

namespace kuvra::pkg::encryption {

namespace {

kuvra::Error Unsupported(Cipher cipher) {
  return ErrInvalidConfig.Newf("encryption type {} is not supported", static_cast<int>(cipher));
}

}  // namespace

// Later nonce bytes are dropped, so two nonces that differ only from byte 12 on give the same
// AES-GCM nonce.
AESGCMNonce ToAESGCMNonce(const Nonce& nonce) {
  AESGCMNonce out;
  std::memcpy(out.data(), nonce.Raw().data(), out.size());
  return out;
}

Result<TransformerPtr> NewEncrypter(Cipher cipher, const Key& key, const Nonce& starting_nonce,
                                    int encrypted_block_size) {
  switch (cipher) {
    case Cipher::Unencrypted:
      return NewNoopTransformer();
    case Cipher::AESGCM:
      return NewAESGCMEncrypter(key.Raw(), ToAESGCMNonce(starting_nonce), encrypted_block_size);
    case Cipher::SecretBox:
      return NewSecretboxEncrypter(key.Raw(), starting_nonce.Raw(), encrypted_block_size);
    default:
      return Unsupported(cipher);
  }
}

Result<TransformerPtr> NewDecrypter(Cipher cipher, const Key& key, const Nonce& starting_nonce,
                                    int encrypted_block_size) {
  switch (cipher) {
    case Cipher::Unencrypted:
      return NewNoopTransformer();
    case Cipher::AESGCM:
      return NewAESGCMDecrypter(key.Raw(), ToAESGCMNonce(starting_nonce), encrypted_block_size);
    case Cipher::SecretBox:
      return NewSecretboxDecrypter(key.Raw(), starting_nonce.Raw(), encrypted_block_size);
    default:
      return Unsupported(cipher);
  }
}

Result<io::Bytes> Encrypt(io::ConstByteSpan data, Cipher cipher, const Key& key, const Nonce& nonce) {
  // Checked before the cipher, so empty data succeeds even under an unsupported cipher and gets no
  // 16-byte tag. Path encryption depends on this for empty components.
  if (data.empty()) return io::Bytes{};
  switch (cipher) {
    case Cipher::Unencrypted:
      return io::Bytes(data.begin(), data.end());
    case Cipher::AESGCM:
      return EncryptAESGCM(data, key.Raw(), ToAESGCMNonce(nonce));
    case Cipher::SecretBox:
      return EncryptSecretBox(data, key.Raw(), nonce.Raw());
    default:
      return Unsupported(cipher);
  }
}

Result<io::Bytes> Decrypt(io::ConstByteSpan cipher_data, Cipher cipher, const Key& key,
                          const Nonce& nonce) {
  // Mirrors the empty result of Encrypt; without it DecryptAESGCM would refuse the empty input.
  if (cipher_data.empty()) return io::Bytes{};
  switch (cipher) {
    case Cipher::Unencrypted:
      return io::Bytes(cipher_data.begin(), cipher_data.end());
    case Cipher::AESGCM:
      return DecryptAESGCM(cipher_data, key.Raw(), ToAESGCMNonce(nonce));
    case Cipher::SecretBox:
      return DecryptSecretBox(cipher_data, key.Raw(), nonce.Raw());
    default:
      return Unsupported(cipher);
  }
}

Result<EncryptedPrivateKey> EncryptKey(const Key& key_to_encrypt, Cipher cipher, const Key& key,
                                       const Nonce& nonce) {
  return Encrypt(key_to_encrypt.Raw(), cipher, key, nonce);
}

Result<Key> DecryptKey(const EncryptedPrivateKey& key_to_decrypt, Cipher cipher, const Key& key,
                       const Nonce& nonce) {
  KUVRA_ASSIGN_OR_RETURN(auto plain, Decrypt(key_to_decrypt, cipher, key, nonce));
  Key out;
  // The cap keeps a plaintext longer than a key from overrunning out. A shorter one, say 20 bytes,
  // leaves the last 12 bytes of out untouched.
  if (!plain.empty()) std::memcpy(out.Raw().data(), plain.data(), std::min(plain.size(), kuvra::kKeySize));
  std::fill(plain.begin(), plain.end(), 0);
  return out;
}

Result<Key> DeriveKey(const Key& key, std::string_view message) {
  std::array<uint8_t, 64> mac;
  if (kuvra::Error err = HMACSHA512(key.Raw(), io::AsBytes(message), mac)) return kEncryptionError.Wrap(err);
  Key out;
  std::memcpy(out.Raw().data(), mac.data(), kKeySize);
  mac.fill(0);
  return out;
}

Result<bool> Increment(Nonce& nonce, int64_t amount) { return IncrementBytes(nonce.Raw(), amount); }

Result<int64_t> CalcEncryptedSize(int64_t data_size, const EncryptionScheme& scheme) {
  // Only block sizes are read from the transformer, so a default key and nonce will do. Building
  // it also rejects an unsupported cipher or too small a block size.
  KUVRA_ASSIGN_OR_RETURN(auto t, NewEncrypter(scheme.cipher, Key(), Nonce(), scheme.block_size));
  const int64_t in = t->InBlockSize(), out = t->OutBlockSize();
  // Rounds data_size + 4 up to whole input blocks. For 1024-byte encrypted blocks in is 1008: 1004
  // bytes give 2015 / 1008 = 1 block, while 1005 give 2016 / 1008 = 2 blocks, or 2048 bytes.
  return (data_size + in + 3) / in * out;
}

}  // namespace kuvra::pkg::encryption
