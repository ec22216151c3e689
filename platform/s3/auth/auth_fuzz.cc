// libFuzzer target over the request authentication parser and the
// aws-chunked decoder: no input may crash, hang or read out of bounds.
//
// The first input byte picks the target:
//   0, 1  the decoder in signed-chunk / signed-trailer mode
//   2     an unsigned-trailer body through NewBodyReader with a CRC32 trailer
//   3     Authenticate over "METHOD target\nname: value\n..." text
// The second byte sets the size of the raw body's pieces.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/io.h"
#include "platform/s3/auth/chunked.h"
#include "platform/s3/auth/request.h"

namespace {

using namespace kuvra::platform;
using namespace kuvra::platform::s3::auth;

// Turns arbitrary bytes into calls on the body decoder and the authenticator. The entry point
// spends two bytes on choosing a target and a piece size, then feeds the rest to a decoder as a
// raw body or to FuzzAuth as request text. Pieces hands the body out in small chunks so that
// tokens get split across reads, and Drain pulls the decoded side until it ends or fails. Keys,
// clock and signer are constants, so an input takes the same path on each run.
class Pieces final : public io::Reader {
 public:
  Pieces(std::string_view data, size_t step) : data_(data), step_(step) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    // The end is reported by a separate call with zero bytes, after the last data has been
    // returned without an error.
    if (data_.empty()) return {0, io::ErrEOF};
    // The step is at least 1 at each place that builds a Pieces, so a non-empty buffer makes
    // progress while data remains.
    size_t n = std::min({buf.size(), step_, data_.size()});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view data_;
  size_t step_;
};

void Drain(io::Reader& r, size_t read_size) {
  std::vector<uint8_t> buf(read_size);
  // The cap of 1048576 reads ends the loop even if a reader keeps returning without an error.
  for (int i = 0; i < 1 << 20; ++i) {
    if (r.Read(buf).err) return;
  }
}

void FuzzAuth(std::string_view text) {
  std::vector<Header> headers;
  size_t nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  size_t sp = first.find(' ');
  std::string_view method = first.substr(0, sp);
  std::string_view target = sp == std::string_view::npos ? std::string_view() : first.substr(sp + 1);
  size_t q = target.find('?');
  while (!text.empty() && headers.size() < 64) {
    nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    // Lines without a colon are dropped and do not count towards the limit of 64 headers.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // The view refers to text and headers owned elsewhere, so both must outlive the Authenticate and
  // NewBodyReader calls below.
  RequestView view;
  view.method = method;
  view.raw_path = target.substr(0, q);
  view.raw_query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  view.headers = headers;
  Credentials creds{"AKIAFUZZ", "secret"};
  // This is 2024-03-09 12:30:45 UTC, the same moment as the signer's date below, so inputs dated
  // near it get past the clock checks.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1709987445));
  auto res = Authenticate(view, creds, now);
  if (res) {
    Pieces raw("", 1);
    auto body = NewBodyReader(raw, *res, view, 0);
    if (body) Drain(**body, 64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int target = data[0] % 4;
  // The step is 1 to 64: a byte of 130 gives 130 % 64 + 1 = 3. The read sizes derive from it, here
  // 9 for the signed modes and 6 for the trailer mode, so pieces and reads differ in size.
  size_t step = data[1] % 64 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  ChunkSigner signer{std::string(32, 'k'), "20240309T123045Z", "20240309/us-east-1/s3/aws4_request",
                     std::string(64, '0')};
  switch (target) {
    case 0:
    case 1: {
      Pieces raw(rest, step);
      AwsChunkedReader r(raw, target == 0 ? ChunkedMode::kSigned : ChunkedMode::kSignedTrailer, signer, 1 << 16);
      Drain(r, step * 3);
      break;
    }
    case 2: {
      std::vector<Header> headers = {{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
                                     {"x-amz-trailer", "x-amz-checksum-crc32"},
                                     {"x-amz-decoded-content-length", std::to_string(step * 7)}};
      RequestView view;
      view.method = "PUT";
      view.headers = headers;
      Pieces raw(rest, step);
      auto body = NewBodyReader(raw, AuthResult{}, view, static_cast<int64_t>(rest.size()));
      if (body) Drain(**body, step * 2);
      break;
    }
    default:
      FuzzAuth(rest);
  }
  return 0;
}
