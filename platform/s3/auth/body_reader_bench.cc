// Throughput of the checked body readers on a 256 MiB body in one thread,
// against OpenSSL SHA-256 + MD5 over the same bytes (the least any reader
// that checks a signed payload and computes the ETag must do).
//
//   BM_OpenSSLSha256Md5   both digests over each 1 MiB buffer, no reader
//   BM_SignedPayload      x-amz-content-sha256 (hex) body: MD5 + SHA-256
//   BM_UnsignedPayload    UNSIGNED-PAYLOAD body: MD5 only
//   BM_SignedChunks       aws-chunked, 64 KiB signed chunks: MD5 + SHA-256 +
//                         one HMAC per chunk, plus the de-framing
//   BM_Crc32cChecksum     UNSIGNED-PAYLOAD with x-amz-checksum-crc32c
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "platform/io/io.h"
#include "platform/s3/auth/chunked.h"
#include "platform/s3/auth/crc.h"
#include "platform/s3/auth/digest.h"
#include "platform/s3/auth/request.h"
#include "platform/s3/auth/signing.h"
#include "platform/strings/strings.h"

namespace {

using namespace kuvra::platform;
using namespace kuvra::platform::s3::auth;

constexpr size_t kBody = 256 << 20;
constexpr size_t kBuf = 1 << 20;

const std::string& Body() {
  static const std::string b = [] {
    std::string s(kBody, '\0');
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < s.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&s[i], &x, 8);
    }
    return s;
  }();
  return b;
}

// Copies out of memory as a socket read would.
class MemReader final : public io::Reader {
 public:
  explicit MemReader(std::string_view d) : d_(d) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    if (d_.empty()) return {0, io::ErrEOF};
    size_t n = std::min(buf.size(), d_.size());
    std::memcpy(buf.data(), d_.data(), n);
    d_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view d_;
};

void RunReader(benchmark::State& state, const std::string& raw, const std::vector<Header>& headers,
               const AuthResult& auth) {
  std::vector<uint8_t> buf(kBuf);
  RequestView view;
  view.method = "PUT";
  view.headers = headers;
  for (auto _ : state) {
    MemReader r(raw);
    auto body = NewBodyReader(r, auth, view, static_cast<int64_t>(raw.size()));
    if (!body) state.SkipWithError(body.error().Message().c_str());
    for (;;) {
      auto res = (*body)->Read(buf);
      if (res.err) {
        if (!res.err.Is(io::ErrEOF)) state.SkipWithError(res.err.Message().c_str());
        break;
      }
    }
    benchmark::DoNotOptimize((*body)->MD5Hex());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBody));
}

void BM_OpenSSLSha256Md5(benchmark::State& state) {
  const std::string& b = Body();
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  unsigned char out[64];
  for (auto _ : state) {
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    for (size_t off = 0; off < b.size(); off += kBuf) {
      EVP_DigestUpdate(sha, b.data() + off, kBuf);
      EVP_DigestUpdate(md5, b.data() + off, kBuf);
    }
    EVP_DigestFinal_ex(sha, out, nullptr);
    EVP_DigestFinal_ex(md5, out + 32, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(sha);
  EVP_MD_CTX_free(md5);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBody));
}

void BM_SignedPayload(benchmark::State& state) {
  std::vector<Header> headers = {{"x-amz-content-sha256", strings::HexEncode(Sha256(Body()))}};
  RunReader(state, Body(), headers, AuthResult{});
}

void BM_UnsignedPayload(benchmark::State& state) {
  std::vector<Header> headers = {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}};
  RunReader(state, Body(), headers, AuthResult{});
}

void BM_Crc32cChecksum(benchmark::State& state) {
  uint32_t crc = Crc32c(0, reinterpret_cast<const uint8_t*>(Body().data()), Body().size());
  std::string be = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                    static_cast<char>(crc)};
  std::vector<Header> headers = {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
                                 {"x-amz-checksum-crc32c", Base64(be)}};
  RunReader(state, Body(), headers, AuthResult{});
}

void BM_SignedChunks(benchmark::State& state) {
  constexpr size_t kChunk = 64 << 10;
  AuthResult auth;
  auth.scheme = Scheme::kV4Header;
  auth.content_sha256 = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
  auth.amz_date = "20240309T123045Z";
  auth.scope = "20240309/us-east-1/s3/aws4_request";
  auth.signing_key = SigningKeyV4("secret", "20240309", "us-east-1", "s3");
  auth.signature = std::string(64, 'a');
  static const std::string framed = [&] {
    std::string out;
    std::string prev = auth.signature;
    const std::string& b = Body();
    for (size_t off = 0; off <= b.size(); off += kChunk) {
      std::string_view chunk = std::string_view(b).substr(off, kChunk);
      std::string sig = ChunkSignatureV4(auth.signing_key, auth.amz_date, auth.scope, prev, Sha256(chunk));
      prev = sig;
      char head[32];
      std::snprintf(head, sizeof head, "%zx", chunk.size());
      out.append(head).append(";chunk-signature=").append(sig).append("\r\n").append(chunk).append("\r\n");
      if (chunk.empty()) break;  // "0;chunk-signature=...\r\n\r\n" ends the body
    }
    return out;
  }();
  std::vector<Header> headers = {{"x-amz-content-sha256", auth.content_sha256},
                                 {"x-amz-decoded-content-length", std::to_string(kBody)}};
  RunReader(state, framed, headers, auth);
}

BENCHMARK(BM_OpenSSLSha256Md5)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_SignedPayload)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_UnsignedPayload)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_SignedChunks)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_Crc32cChecksum)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"BM_SignedPayload", "BM_OpenSSLSha256Md5", 0.8},
                               {"BM_SignedChunks", "BM_OpenSSLSha256Md5", 0.7},
                               {"BM_UnsignedPayload", "BM_OpenSSLSha256Md5", 0},
                               {"BM_Crc32cChecksum", "BM_UnsignedPayload", 0}});
}
