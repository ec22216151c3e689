// NewBodyReader: the checked request body.
#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/s3/auth/chunked.h"
#include "platform/s3/auth/crc.h"
#include "platform/s3/auth/digest.h"
#include "platform/s3/auth/errors.h"
#include "platform/s3/auth/request.h"
#include "platform/s3/auth/signing.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3::auth {

using strings::AsciiLower;
using strings::IsHex;

namespace {

using apierror::ApiError;

// Hashing works through each buffer in slices that stay in the first-level
// cache while every digest passes over them.
constexpr size_t kSlice = 16 << 10;

enum class Checksum { kNone, kCRC32, kCRC32C, kCRC64NVME, kSHA1, kSHA256 };

struct ChecksumName {
  std::string_view header;  // "x-amz-checksum-crc32"
  std::string_view label;   // "CRC32", as error texts name it
  Checksum kind;
  size_t size;
};

constexpr ChecksumName kChecksums[] = {
    {"x-amz-checksum-crc32", "CRC32", Checksum::kCRC32, 4},
    {"x-amz-checksum-crc32c", "CRC32C", Checksum::kCRC32C, 4},
    {"x-amz-checksum-crc64nvme", "CRC64NVME", Checksum::kCRC64NVME, 8},
    {"x-amz-checksum-sha1", "SHA1", Checksum::kSHA1, 20},
    {"x-amz-checksum-sha256", "SHA256", Checksum::kSHA256, 32},
};

const ChecksumName* FindChecksum(std::string_view header) {
  for (const auto& c : kChecksums) {
    if (c.header == header) return &c;
  }
  return nullptr;
}

std::string BigEndian(uint64_t v, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[size - 1 - i] = static_cast<char>(v >> (8 * i));
  return out;
}

Error InvalidChecksumValue(const ChecksumName& c) {
  ApiError api = apierror::kInvalidRequest;
  api.message = "Value for " + std::string(c.header) + " header is invalid.";
  return apierror::Make(api);
}

// What the request declared about its payload.
struct Expectations {
  std::optional<std::string> sha256;  // raw, from x-amz-content-sha256
  std::optional<std::string> md5;     // raw, from Content-MD5
  const ChecksumName* checksum = nullptr;
  std::optional<std::string> checksum_value;  // raw; absent when it comes in the trailer
  bool checksum_in_trailer = false;
};

class BodyReaderImpl final : public BodyReader {
 public:
  BodyReaderImpl(io::Reader& src, std::unique_ptr<AwsChunkedReader> decoder, int64_t size, Expectations expect)
      : src_(src), decoder_(std::move(decoder)), size_(size), expect_(std::move(expect)) {
    if (expect_.sha256 || (expect_.checksum && expect_.checksum->kind == Checksum::kSHA256)) {
      sha256_.emplace(HashAlgo::kSHA256);
    }
    if (expect_.checksum && expect_.checksum->kind == Checksum::kSHA1) sha1_.emplace(HashAlgo::kSHA1);
  }

  int64_t Size() const override { return size_; }
  int64_t BytesRead() const override { return read_; }
  std::string MD5() const override { return done_ ? md5_final_ : md5_.Peek(); }
  std::string MD5Hex() const override { return strings::HexEncode(MD5()); }
  std::string SHA256Hex() const override { return expect_.sha256 ? strings::HexEncode(*expect_.sha256) : std::string(); }

  io::ReadResult Read(io::ByteSpan buf) override {
    if (err_) return {0, err_};
    if (done_) return {0, io::ErrEOF};
    if (size_ >= 0) {
      if (read_ == size_) return Finish(0);
      buf = buf.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - read_)));
    }
    if (buf.empty()) return {0, {}};
    auto r = src_.Read(buf);
    Update(buf.data(), r.n);
    read_ += static_cast<int64_t>(r.n);
    if (r.err) {
      if (!r.err.Is(io::ErrEOF)) {
        err_ = r.err;
        return {r.n, err_};
      }
      if (size_ >= 0 && read_ < size_) {
        err_ = apierror::Make(apierror::kIncompleteBody);
        return {r.n, err_};
      }
      return Finish(r.n);
    }
    if (size_ >= 0 && read_ == size_) return Finish(r.n);
    return {r.n, {}};
  }

 private:
  void Update(const uint8_t* p, size_t n) {
    while (n > 0) {
      size_t k = std::min(n, kSlice);
      md5_.Update(p, k);
      if (sha256_) sha256_->Update(p, k);
      if (sha1_) sha1_->Update(p, k);
      if (expect_.checksum) {
        switch (expect_.checksum->kind) {
          case Checksum::kCRC32: crc32_ = Crc32(crc32_, p, k); break;
          case Checksum::kCRC32C: crc32_ = Crc32c(crc32_, p, k); break;
          case Checksum::kCRC64NVME: crc64_ = Crc64Nvme(crc64_, p, k); break;
          default: break;
        }
      }
      p += k;
      n -= k;
    }
  }

  // The declared payload is complete (or the source ended): confirm the
  // end of the framing and check every digest. Answers n with no error, or
  // with the first mismatch in place of the end of data.
  io::ReadResult Finish(size_t n) {
    if (Error err = Verify()) {
      err_ = std::move(err);
      return {n, err_};
    }
    done_ = true;
    if (n > 0) return {n, {}};
    return {0, io::ErrEOF};
  }

  Error Verify() {
    if (decoder_) {
      // Anything but the end of the framing here is payload beyond the
      // declared length.
      uint8_t extra[16];
      for (int empty = 0;;) {
        auto r = decoder_->Read(io::ByteSpan(extra, sizeof extra));
        if (r.n > 0) return apierror::Make(kPayloadTooLong);
        if (r.err) {
          if (r.err.Is(io::ErrEOF)) break;
          return r.err;
        }
        if (++empty >= 100) return apierror::Make(apierror::kIncompleteBody);
      }
    }
    md5_final_ = md5_.Final();
    std::string sha256 = sha256_ ? sha256_->Final() : std::string();
    if (expect_.md5 && !ConstantTimeEqual(*expect_.md5, md5_final_)) return apierror::Make(apierror::kBadDigest);
    if (expect_.sha256 && !ConstantTimeEqual(*expect_.sha256, sha256)) {
      return apierror::Make(apierror::kXAmzContentSHA256Mismatch);
    }
    if (const ChecksumName* c = expect_.checksum) {
      std::optional<std::string> want = expect_.checksum_value;
      if (expect_.checksum_in_trailer) {
        for (const auto& [name, value] : decoder_->Trailers()) {
          if (name == c->header) want = Unbase64(value);
        }
        if (!want || want->size() != c->size) return apierror::Make(kMalformedTrailer);
      }
      std::string got;
      switch (c->kind) {
        case Checksum::kCRC32:
        case Checksum::kCRC32C: got = BigEndian(crc32_, 4); break;
        case Checksum::kCRC64NVME: got = BigEndian(crc64_, 8); break;
        case Checksum::kSHA1: got = sha1_->Final(); break;
        case Checksum::kSHA256: got = sha256; break;
        case Checksum::kNone: break;
      }
      if (!ConstantTimeEqual(*want, got)) {
        ApiError api = apierror::kBadDigest;
        api.message = "The " + std::string(c->label) + " you specified did not match the calculated checksum.";
        return apierror::Make(api);
      }
    }
    return {};
  }

  io::Reader& src_;
  std::unique_ptr<AwsChunkedReader> decoder_;
  int64_t size_;
  Expectations expect_;
  int64_t read_ = 0;
  Hash md5_{HashAlgo::kMD5};
  std::optional<Hash> sha256_, sha1_;
  uint32_t crc32_ = 0;
  uint64_t crc64_ = 0;
  std::string md5_final_;
  bool done_ = false;
  Error err_;
};

Result<Expectations> ReadExpectations(const RequestView& req, bool streaming) {
  Expectations out;
  if (const std::string* v = req.Find("x-amz-content-sha256"); v && strings::IsHex(*v, 64)) out.sha256 = strings::HexDecode(*v);
  if (const std::string* v = req.Find("content-md5")) {
    auto raw = Unbase64(*v);
    if (!raw || raw->size() != 16) return apierror::Make(apierror::kInvalidDigest);
    out.md5 = std::move(raw);
  }
  for (const auto& [name, value] : req.headers) {
    const ChecksumName* c = FindChecksum(name);
    if (c == nullptr) continue;
    if (out.checksum != nullptr && out.checksum != c) return apierror::Make(kMultipleChecksums);
    auto raw = Unbase64(value);
    if (!raw || raw->size() != c->size) return InvalidChecksumValue(*c);
    out.checksum = c;
    out.checksum_value = std::move(raw);
  }
  if (const std::string* trailer = req.Find("x-amz-trailer")) {
    if (!streaming) {
      ApiError api = apierror::kInvalidRequest;
      api.message = "x-amz-trailer needs an aws-chunked body with trailers.";
      return apierror::Make(api);
    }
    std::string name = AsciiLower(TrimSpace(*trailer));
    const ChecksumName* c = FindChecksum(name);
    if (c == nullptr) {
      ApiError api = apierror::kInvalidRequest;
      api.message = "The value specified in the x-amz-trailer header is not supported";
      return apierror::Make(api);
    }
    if (out.checksum != nullptr) return apierror::Make(kMultipleChecksums);
    out.checksum = c;
    out.checksum_in_trailer = true;
  }
  return out;
}

}  // namespace

bool BodyAuthenticated(const AuthResult& auth, const RequestView& req) {
  const bool v2 = auth.scheme == Scheme::kV2Header || auth.scheme == Scheme::kV2Presigned;
  std::string_view payload = auth.content_sha256;
  if (v2) {
    const std::string* declared = req.Find("x-amz-content-sha256");
    payload = declared ? std::string_view(*declared) : std::string_view();
  }
  if (strings::IsHex(payload, 64) || payload.starts_with("STREAMING-AWS4-HMAC-SHA256-PAYLOAD")) return true;
  auto is_signed = [&](const std::string& name) {
    if (v2) return name == "content-md5" || name.starts_with("x-amz-");
    return std::find(auth.signed_headers.begin(), auth.signed_headers.end(), name) != auth.signed_headers.end();
  };
  for (const auto& [name, value] : req.headers) {
    if ((name == "content-md5" || FindChecksum(name) != nullptr) && is_signed(name)) return true;
  }
  return false;
}

Result<std::unique_ptr<BodyReader>> NewBodyReader(io::Reader& raw, const AuthResult& auth, const RequestView& req,
                                                  int64_t content_length) {
  const std::string* content_sha = req.Find("x-amz-content-sha256");
  std::string_view mode = content_sha ? std::string_view(*content_sha) : std::string_view();
  bool streaming = mode.starts_with("STREAMING-");
  KUVRA_ASSIGN_OR_RETURN(Expectations expect, ReadExpectations(req, streaming));
  if (!streaming) {
    return std::unique_ptr<BodyReader>(
        new BodyReaderImpl(raw, nullptr, content_length < 0 ? -1 : content_length, std::move(expect)));
  }

  ChunkedMode chunked;
  if (mode == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD") {
    chunked = ChunkedMode::kSigned;
  } else if (mode == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER") {
    chunked = ChunkedMode::kSignedTrailer;
  } else if (mode == "STREAMING-UNSIGNED-PAYLOAD-TRAILER") {
    chunked = ChunkedMode::kUnsignedTrailer;
  } else {
    return apierror::Make(kUnsupportedStreaming);
  }
  if (chunked != ChunkedMode::kUnsignedTrailer &&
      (auth.scheme != Scheme::kV4Header || auth.content_sha256 != mode || auth.signing_key.empty())) {
    return apierror::Make(kStreamingNotAllowed);
  }
  if (chunked == ChunkedMode::kSignedTrailer || chunked == ChunkedMode::kUnsignedTrailer) {
    if (!expect.checksum_in_trailer) {
      ApiError api = apierror::kInvalidRequest;
      api.message = "An aws-chunked body with trailers needs the x-amz-trailer header.";
      return apierror::Make(api);
    }
  }
  const std::string* decoded = req.Find("x-amz-decoded-content-length");
  if (decoded == nullptr) return apierror::Make(apierror::kMissingContentLength);
  int64_t size = -1;
  auto [ptr, ec] = std::from_chars(decoded->data(), decoded->data() + decoded->size(), size);
  if (ec != std::errc() || ptr != decoded->data() + decoded->size() || size < 0) {
    return apierror::Make(kBadDecodedLength);
  }
  ChunkSigner signer{auth.signing_key, auth.amz_date, auth.scope, auth.signature};
  auto decoder = std::make_unique<AwsChunkedReader>(raw, chunked, std::move(signer));
  io::Reader& src = *decoder;
  return std::unique_ptr<BodyReader>(new BodyReaderImpl(src, std::move(decoder), size, std::move(expect)));
}

}  // namespace kuvra::platform::s3::auth
