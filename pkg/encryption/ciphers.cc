/*
 * Seals and opens data with AES-256-GCM and libsodium's secretbox, block by block through
 * transformers or as whole buffers, and computes HMAC-SHA512. A transformer keeps its own copy of
 * the key and a starting nonce, and derives each block's nonce from the block number, so blocks
 * can be handled in any order. The GCM transformers and whole-buffer functions share GcmSeal and
 * GcmOpen, which work on cipher contexts kept per thread; an id tells these whether the key they
 * hold can be used again. Secretbox calls keep no such state.
 */
#include "pkg/encryption/ciphers.h"

#include <atomic>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace kuvra::pkg::encryption {

namespace {

// Fetched once and kept for the life of the process, since a fetch searches the providers. A
// failed fetch is remembered as null, which the callers must check first: to Init's OpenSSL calls
// a null cipher means "keep the present one".
const EVP_CIPHER* Aes256Gcm() {
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

// Shared by input too short to hold a tag and by a tag that does not match, so callers see one
// error for both.
kuvra::Error AuthFailed() {
  return ErrDecryptFailed.Wrap(kuvra::Error::New("cipher: message authentication failed"));
}

// A cipher context per thread and direction. It remembers which
// transformer's key it holds, so consecutive blocks of one transformer only
// set the nonce; the key schedule is redone when another key comes along.
// Id 0 stands for a key used once (whole buffers).
struct GcmContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint64_t keyed_for = 0;
  ~GcmContext() { EVP_CIPHER_CTX_free(ctx); }

  // Prepares the context for key (owned by transformer id) and nonce.
  bool Init(bool encrypt, uint64_t id, const uint8_t* key, const uint8_t* nonce) {
    const bool rekey = id == 0 || keyed_for != id;
    // Cleared until the set-up succeeds, so that after a failure the next call loads its key again
    // instead of relying on a half-prepared context.
    keyed_for = 0;
    // Null cipher and key leave the loaded ones in place and change just the nonce.
    int ok = encrypt ? EVP_EncryptInit_ex2(ctx, rekey ? Aes256Gcm() : nullptr,
                                           rekey ? key : nullptr, nonce, nullptr)
                     : EVP_DecryptInit_ex2(ctx, rekey ? Aes256Gcm() : nullptr,
                                           rekey ? key : nullptr, nonce, nullptr);
    if (ok != 1) return false;
    // With id 0 the context stays marked as unkeyed, so the next call, whatever its id, loads its
    // own key.
    keyed_for = id;
    return true;
  }
};

// Sealing and opening have separate contexts, so a thread that alternates between them does not
// disturb the key held for the other direction. The reference belongs to the calling thread and
// must not be handed to another.
GcmContext& ThreadGcm(bool encrypt) {
  thread_local GcmContext enc, dec;
  return encrypt ? enc : dec;
}

// Appends the seal of in to out.
kuvra::Error GcmSeal(uint64_t id, const uint8_t* key, const uint8_t* nonce, io::ConstByteSpan in,
                     io::Bytes& out) {
  GcmContext& g = ThreadGcm(true);
  if (!g.Init(true, id, key, nonce)) return kEncryptionError.New("aes-gcm: cipher set-up failed");
  const size_t base = out.size();
  // Growing out may move its memory, so dst is taken afterwards, and in must not point into out.
  out.resize(base + in.size() + kOverhead);
  uint8_t* dst = out.data() + base;
  int len = 0, fin = 0;
  // GCM is a stream mode: the ciphertext is as long as the input and the final call adds no bytes.
  // The tag therefore goes at in.size(), making the layout ciphertext, then tag.
  if (EVP_EncryptUpdate(g.ctx, dst, &len, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(g.ctx, dst + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(g.ctx, EVP_CTRL_GCM_GET_TAG, kOverhead, dst + in.size()) != 1) {
    out.resize(base);
    g.keyed_for = 0;
    return kEncryptionError.New("aes-gcm: seal failed");
  }
  return {};
}

// Appends the opening of in to out; nothing is appended on failure.
kuvra::Error GcmOpen(uint64_t id, const uint8_t* key, const uint8_t* nonce, io::ConstByteSpan in,
                     io::Bytes& out) {
  // Checked before the subtraction below, which would wrap around for shorter input.
  if (in.size() < static_cast<size_t>(kOverhead)) return AuthFailed();
  GcmContext& g = ThreadGcm(false);
  if (!g.Init(false, id, key, nonce)) return kEncryptionError.New("aes-gcm: cipher set-up failed");
  const size_t plain = in.size() - kOverhead;
  const size_t base = out.size();
  out.resize(base + plain);
  uint8_t* dst = out.data() + base;
  int len = 0, fin = 0;
  uint8_t tag[kOverhead];
  // Copied out because the control call takes a pointer to non-const memory.
  std::memcpy(tag, in.data() + plain, kOverhead);
  // The update writes plaintext before it is authenticated; the tag is compared in the final call
  // and so must be set before it. On a mismatch the resize takes the unverified bytes off out
  // again.
  if (EVP_DecryptUpdate(g.ctx, dst, &len, in.data(), static_cast<int>(plain)) != 1 ||
      EVP_CIPHER_CTX_ctrl(g.ctx, EVP_CTRL_GCM_SET_TAG, kOverhead, tag) != 1 ||
      EVP_DecryptFinal_ex(g.ctx, dst + len, &fin) != 1) {
    out.resize(base);
    return AuthFailed();
  }
  return {};
}

// The static makes the first caller run sodium_init while concurrent callers wait for it; later
// calls cost a check.
void EnsureSodium() {
  static const int ok = sodium_init();
  (void)ok;
}

// Starts at 1 because 0 marks a key used once. Ids are used rather than addresses, since a new
// transformer could get the address of a destroyed one and then match a context still holding the
// old key.
uint64_t NextTransformerId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

template <size_t N>
std::array<uint8_t, N> BlockNonce(const std::array<uint8_t, N>& start, int64_t block_num,
                                  kuvra::Error& err) {
  // Works on a copy, so the starting nonce stays unchanged and block_num always counts from it.
  // The caller must look at err before using the result.
  std::array<uint8_t, N> nonce = start;
  auto r = IncrementBytes(nonce, block_num);
  if (!r) err = r.error();
  return nonce;
}

// The block sizes and key shared by the ciphers' transformers: plaintext
// blocks of block_size bytes, encrypted blocks 16 bytes longer.
class SealingTransformer : public Transformer {
 public:
  SealingTransformer(bool encrypt, KeyBytes key, int block_size)
      : encrypt_(encrypt), block_size_(block_size) {
    std::memcpy(key_.data(), key.data(), kKeySize);
  }
  ~SealingTransformer() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  // With encrypted blocks of 1024 bytes block_size_ is 1008: an encrypter takes 1008 and gives
  // 1024, a decrypter the reverse.
  int InBlockSize() const override { return encrypt_ ? block_size_ : block_size_ + kOverhead; }
  int OutBlockSize() const override { return encrypt_ ? block_size_ + kOverhead : block_size_; }

 protected:
  const bool encrypt_;
  const int block_size_;
  std::array<uint8_t, kKeySize> key_;
};

class AESGCMTransformer final : public SealingTransformer {
 public:
  AESGCMTransformer(bool encrypt, KeyBytes key, const AESGCMNonce& nonce, int block_size)
      : SealingTransformer(encrypt, key, block_size), nonce_(nonce), id_(NextTransformerId()) {}
  // Changes no member; the cipher state it needs lives in the thread's context, found again
  // through id_.
  kuvra::Error Transform(io::Bytes& out, io::ConstByteSpan in, int64_t block_num) const override {
    kuvra::Error err;
    auto nonce = BlockNonce(nonce_, block_num, err);
    if (err) return err;
    return encrypt_ ? GcmSeal(id_, key_.data(), nonce.data(), in, out)
                    : GcmOpen(id_, key_.data(), nonce.data(), in, out);
  }

 private:
  const AESGCMNonce nonce_;
  const uint64_t id_;
};

class SecretboxTransformer final : public SealingTransformer {
 public:
  SecretboxTransformer(bool encrypt, KeyBytes key, NonceBytes nonce, int block_size)
      : SealingTransformer(encrypt, key, block_size) {
    std::memcpy(nonce_.data(), nonce.data(), kNonceSize);
    EnsureSodium();
  }
  kuvra::Error Transform(io::Bytes& out, io::ConstByteSpan in, int64_t block_num) const override {
    kuvra::Error err;
    auto nonce = BlockNonce(nonce_, block_num, err);
    if (err) return err;
    const size_t base = out.size();
    if (encrypt_) {
      // Secretbox puts its 16-byte tag before the ciphertext, unlike the GCM layout above.
      out.resize(base + in.size() + kOverhead);
      crypto_secretbox_easy(out.data() + base, in.data(), in.size(), nonce.data(), key_.data());
      return {};
    }
    if (in.size() < static_cast<size_t>(kOverhead)) return ErrDecryptFailed.New();
    out.resize(base + in.size() - kOverhead);
    // The tag is verified before anything is decrypted; on failure the resize restores out to its
    // former length.
    if (crypto_secretbox_open_easy(out.data() + base, in.data(), in.size(), nonce.data(),
                                   key_.data()) != 0) {
      out.resize(base);
      return ErrDecryptFailed.New();
    }
    return {};
  }

 private:
  std::array<uint8_t, kNonceSize> nonce_;
};

kuvra::Error CheckBlockSize(int encrypted_block_size) {
  // A size equal to the overhead is refused too, as it would leave plaintext blocks of 0 bytes; 17
  // is the smallest accepted.
  if (encrypted_block_size <= kOverhead) {
    return ErrInvalidConfig.Newf("encrypted block size {} too small", encrypted_block_size);
  }
  return {};
}

}  // namespace

Result<TransformerPtr> NewAESGCMEncrypter(KeyBytes key, const AESGCMNonce& starting_nonce,
                                          int encrypted_block_size) {
  if (!Aes256Gcm()) return kEncryptionError.New("aes-gcm: cipher unavailable");
  KUVRA_RETURN_IF_ERROR(CheckBlockSize(encrypted_block_size));
  return TransformerPtr(std::make_shared<AESGCMTransformer>(true, key, starting_nonce,
                                                            encrypted_block_size - kOverhead));
}

Result<TransformerPtr> NewAESGCMDecrypter(KeyBytes key, const AESGCMNonce& starting_nonce,
                                          int encrypted_block_size) {
  if (!Aes256Gcm()) return kEncryptionError.New("aes-gcm: cipher unavailable");
  KUVRA_RETURN_IF_ERROR(CheckBlockSize(encrypted_block_size));
  return TransformerPtr(std::make_shared<AESGCMTransformer>(false, key, starting_nonce,
                                                            encrypted_block_size - kOverhead));
}

Result<TransformerPtr> NewSecretboxEncrypter(KeyBytes key, NonceBytes starting_nonce,
                                             int encrypted_block_size) {
  KUVRA_RETURN_IF_ERROR(CheckBlockSize(encrypted_block_size));
  return TransformerPtr(std::make_shared<SecretboxTransformer>(true, key, starting_nonce,
                                                               encrypted_block_size - kOverhead));
}

Result<TransformerPtr> NewSecretboxDecrypter(KeyBytes key, NonceBytes starting_nonce,
                                             int encrypted_block_size) {
  KUVRA_RETURN_IF_ERROR(CheckBlockSize(encrypted_block_size));
  return TransformerPtr(std::make_shared<SecretboxTransformer>(false, key, starting_nonce,
                                                               encrypted_block_size - kOverhead));
}

Result<io::Bytes> EncryptAESGCM(io::ConstByteSpan data, KeyBytes key, const AESGCMNonce& nonce) {
  if (!Aes256Gcm()) return kEncryptionError.New("aes-gcm: cipher unavailable");
  io::Bytes out;
  out.reserve(data.size() + kOverhead);
  // Id 0 makes the context load this key afresh and not count it as held afterwards.
  KUVRA_RETURN_IF_ERROR(GcmSeal(0, key.data(), nonce.data(), data, out));
  return out;
}

Result<io::Bytes> DecryptAESGCM(io::ConstByteSpan cipher_data, KeyBytes key,
                                const AESGCMNonce& nonce) {
  // Empty input gets its own error; 1 to 15 bytes fail in GcmOpen as an authentication failure.
  if (cipher_data.empty()) return kEncryptionError.New("empty cipher data");
  if (!Aes256Gcm()) return kEncryptionError.New("aes-gcm: cipher unavailable");
  io::Bytes out;
  KUVRA_RETURN_IF_ERROR(GcmOpen(0, key.data(), nonce.data(), cipher_data, out));
  return out;
}

io::Bytes EncryptSecretBox(io::ConstByteSpan data, KeyBytes key, NonceBytes nonce) {
  EnsureSodium();
  io::Bytes out(data.size() + kOverhead);
  crypto_secretbox_easy(out.data(), data.data(), data.size(), nonce.data(), key.data());
  return out;
}

Result<io::Bytes> DecryptSecretBox(io::ConstByteSpan cipher_data, KeyBytes key, NonceBytes nonce) {
  EnsureSodium();
  if (cipher_data.size() < static_cast<size_t>(kOverhead)) return ErrDecryptFailed.New();
  // For example, 40 bytes of cipher data hold 24 of plaintext; exactly 16 hold an empty message.
  io::Bytes out(cipher_data.size() - kOverhead);
  if (crypto_secretbox_open_easy(out.data(), cipher_data.data(), cipher_data.size(), nonce.data(),
                                 key.data()) != 0) {
    return ErrDecryptFailed.New();
  }
  return out;
}

kuvra::Error HMACSHA512(KeyBytes key, io::ConstByteSpan message, std::span<uint8_t, 64> out) {
  // libsodium's HMAC: OpenSSL's one-shot HMAC looks the algorithms up in its
  // providers on every call, which costs more than the hashing of a key.
  EnsureSodium();
  crypto_auth_hmacsha512_state state;
  if (crypto_auth_hmacsha512_init(&state, key.data(), kKeySize) != 0 ||
      crypto_auth_hmacsha512_update(&state, message.data(), message.size()) != 0 ||
      crypto_auth_hmacsha512_final(&state, out.data()) != 0) {
    // The state is derived from the key, so it is wiped on this path as well as on success.
    sodium_memzero(&state, sizeof(state));
    return kEncryptionError.New("hmac-sha512 failed");
  }
  sodium_memzero(&state, sizeof(state));
  return {};
}

}  // namespace kuvra::pkg::encryption
