// ECDSA P-256 signing and verification per second through the key and
// signature wrappers, beside the same operations called straight on OpenSSL
// (EVP_DigestSign / EVP_DigestVerify) in the same run.
#include <openssl/evp.h>

#include "bench/ratio.h"
#include "pkg/pkcrypto/key.h"
#include "pkg/pkcrypto/sign.h"

namespace {

namespace pkcrypto = kuvra::pkg::pkcrypto;

// Signs and verifies one fixed 256-byte message, once through the wrappers and once through
// OpenSSL, with the same key pair on both sides. Key and Pub create the pair on first use and keep
// it for the process, and the verify benchmarks make their signature before the loop so that only
// verification is timed. main fails the run when a wrapper falls below 0.9 of its raw counterpart.
const kuvra::io::Bytes kMessage(256, 0x5a);

const pkcrypto::PrivateKey& Key() {
  static const pkcrypto::PrivateKey key = *pkcrypto::GeneratePrivateKey();
  return key;
}

const pkcrypto::PublicKey& Pub() {
  // Derived from Key(), so signatures made with that key verify against it.
  static const pkcrypto::PublicKey pub = *pkcrypto::PublicKeyFromPrivate(Key());
  return pub;
}

void BM_WrapperSign(benchmark::State& state) {
  for (auto _ : state) {
    auto sig = pkcrypto::HashAndSign(Key(), kMessage);
    if (!sig) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ConcurrentWrapperSign(benchmark::State& state) { BM_WrapperSign(state); }

void BM_RawSign(benchmark::State& state) {
  unsigned char sig[80];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestSign reads len as the buffer's capacity and overwrites it with the signature's
    // length. DER signatures vary in length, so without this reset a 70-byte result could leave
    // too little room for a 72-byte one.
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, Key().get()) != 1 ||
        EVP_DigestSign(ctx, sig, &len, kMessage.data(), kMessage.size()) != 1)
      state.SkipWithError("sign failed");
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WrapperVerify(benchmark::State& state) {
  auto sig = *pkcrypto::HashAndSign(Key(), kMessage);
  for (auto _ : state) {
    kuvra::Error err = pkcrypto::HashAndVerifySignature(Pub(), kMessage, sig);
    if (err) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawVerify(benchmark::State& state) {
  auto sig = *pkcrypto::HashAndSign(Key(), kMessage);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // OpenSSL returns 1 only for success; a bad signature gives 0 and other errors may be
    // negative, so the test is against 1.
    if (EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, Pub().get()) != 1 ||
        EVP_DigestVerify(ctx, sig.data(), sig.size(), kMessage.data(), kMessage.size()) != 1)
      state.SkipWithError("verify failed");
    EVP_MD_CTX_free(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_WrapperSign)->MinTime(0.5);
// Eight threads signing at once, as a segment's piece transfers do: the CPU
// time per signature beside the single thread's shows what they cost one
// another.
BENCHMARK(BM_ConcurrentWrapperSign)->MinTime(0.5)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawSign)->MinTime(0.5);
BENCHMARK(BM_WrapperVerify)->MinTime(0.5);
BENCHMARK(BM_RawVerify)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"BM_WrapperSign", "BM_RawSign", 0.9}, {"BM_WrapperVerify", "BM_RawVerify", 0.9}});
}
