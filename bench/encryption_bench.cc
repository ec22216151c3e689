// The AES-GCM block transformer over 64 MiB in 1 KiB encrypted blocks,
// beside raw OpenSSL EVP calls on the same blocks (one context keyed once,
// the nonce set per block).
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "bench/ratio.h"
#include "pkg/encryption/encryption.h"

namespace {

namespace enc = kuvra::pkg::encryption;
using Bytes = std::vector<uint8_t>;

// Encrypts the same plaintext block by block through the transformer and through OpenSSL, reusing
// one output buffer on each side so that allocation stays out of the comparison. Plain and
// BenchKey supply fixed data and a fixed key to both. Rates count plaintext bytes, and main
// requires the transformer to reach 0.8 of the raw speed.
constexpr size_t kTotal = 64 << 20;
constexpr int kEncBlock = 1024;
// GCM adds a 16-byte tag, so 1008 plaintext bytes fill one 1024-byte encrypted block.
constexpr size_t kPlainBlock = kEncBlock - 16;

const Bytes& Plain() {
  static Bytes b = [] {
    // 64 MiB is the encrypted size: 65536 blocks of 1008 bytes give 66060288 bytes of plaintext.
    Bytes v(kTotal / kEncBlock * kPlainBlock);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(i * 131);
    return v;
  }();
  return b;
}

kuvra::Key BenchKey() {
  std::array<uint8_t, kuvra::kKeySize> k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i + 1);
  return kuvra::Key(k);
}

void BM_TransformerAESGCM(benchmark::State& state) {
  auto t = *enc::NewEncrypter(kuvra::Cipher::AESGCM, BenchKey(), kuvra::Nonce(), kEncBlock);
  const Bytes& plain = Plain();
  const size_t blocks = plain.size() / kPlainBlock;
  Bytes out;
  out.reserve(kEncBlock);
  for (auto _ : state) {
    for (size_t b = 0; b < blocks; b++) {
      // Clearing keeps the reserved capacity, so the next block of kEncBlock bytes fits without a
      // new allocation.
      out.clear();
      auto err = t->Transform(out, {plain.data() + b * kPlainBlock, kPlainBlock},
                              static_cast<int64_t>(b));
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plain.size()));
}

void BM_RawEVPAESGCM(benchmark::State& state) {
  const auto key = BenchKey();
  const Bytes& plain = Plain();
  const size_t blocks = plain.size() / kPlainBlock;
  Bytes out(kEncBlock);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t iv[12] = {};
  // Sets the cipher and expands the key once. The call in the loop passes null for both, which
  // keeps them and changes only the nonce.
  EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.Raw().data(), iv, nullptr);
  for (auto _ : state) {
    for (size_t b = 0; b < blocks; b++) {
      uint64_t n = b;
      std::memset(iv, 0, sizeof iv);
      // Fills the first 8 of the 12 nonce bytes; block 258 starts with 02 01 and the rest is zero.
      // A distinct number per block keeps nonces from repeating within a pass.
      std::memcpy(iv, &n, sizeof n);  // little-endian block number
      int len = 0, fin = 0;
      EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
      EVP_EncryptUpdate(ctx, out.data(), &len, plain.data() + b * kPlainBlock, kPlainBlock);
      // GCM writes no further bytes here, but the tag can be read only after this call.
      EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
      // The tag goes right behind the 1008 ciphertext bytes and fills the block to 1024.
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kPlainBlock);
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(plain.size()));
}

BENCHMARK(BM_TransformerAESGCM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawEVPAESGCM)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv, {{"BM_TransformerAESGCM", "BM_RawEVPAESGCM", 0.8}});
}
