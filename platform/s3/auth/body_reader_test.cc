// The checked body readers: plain bodies with their digests, and
// aws-chunked bodies from testdata/chunked_bodies.json.
#include <gtest/gtest.h>

#include <random>

#include "platform/s3/auth/chunked.h"
#include "platform/s3/auth/crc.h"
#include "platform/s3/auth/digest.h"
#include "platform/s3/auth/request.h"
#include "platform/s3/auth/signing.h"
#include "platform/s3/auth/test_util.h"

namespace kuvra::platform::s3::auth {
namespace {

using testing::Code;
using testing::Drain;
using testing::PieceReader;

// "123456789" and its published check values.
constexpr std::string_view kCheck = "123456789";
constexpr std::string_view kCheckMD5 = "JfnnlDI7RTiF9RgfG2JNCw==";
constexpr std::string_view kCheckCRC32 = "y/Q5Jg==";        // cbf43926
constexpr std::string_view kCheckCRC32C = "4waSgw==";       // e3069283
constexpr std::string_view kCheckCRC64 = "rosUhgp5mIg=";    // ae8b14860a799888
constexpr std::string_view kCheckSHA1 = "98O8HYCOBHMq32eZZczDTKeuNEE=";
constexpr std::string_view kCheckSHA256 = "FeKw08M4keuw8e9gnsQZQgwg4yDOlMZfvIwzEkSOsiU=";
constexpr std::string_view kCheckSHA256Hex = "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225";

struct PlainRow {
  std::string what;
  std::vector<Header> headers;
  std::string body = std::string(kCheck);
  int64_t content_length = 9;
  std::string open_code = "";  // error of NewBodyReader
  std::string read_code = "";  // error that ends the reads
};

TEST(BodyReader, PlainBodies) {
  std::vector<PlainRow> rows = {
      {"no checks", {}},
      {"unknown length", {}, std::string(kCheck), -1},
      {"empty", {}, "", 0},
      {"short body", {}, "1234", 9, "", "IncompleteBody"},
      {"longer body is cut at the declared length", {}, "123456789extra", 9},
      {"content-md5", {{"content-md5", std::string(kCheckMD5)}}},
      {"content-md5 mismatch", {{"content-md5", "KfnnlDI7RTiF9RgfG2JNCw=="}}, std::string(kCheck), 9, "", "BadDigest"},
      {"content-md5 not base64", {{"content-md5", "zzz"}}, std::string(kCheck), 9, "InvalidDigest"},
      {"content-md5 wrong size", {{"content-md5", "AAAA"}}, std::string(kCheck), 9, "InvalidDigest"},
      {"sha256", {{"x-amz-content-sha256", std::string(kCheckSHA256Hex)}}},
      {"sha256 upper-case hex", {{"x-amz-content-sha256", "15E2B0D3C33891EBB0F1EF609EC419420C20E320CE94C65FBC8C3312448EB225"}}},
      {"sha256 mismatch", {{"x-amz-content-sha256", std::string(64, 'a')}}, std::string(kCheck), 9, "",
       "XAmzContentSHA256Mismatch"},
      {"sha256 mismatch, unknown length", {{"x-amz-content-sha256", std::string(64, 'a')}}, std::string(kCheck), -1, "",
       "XAmzContentSHA256Mismatch"},
      {"unsigned payload", {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}}},
      {"crc32", {{"x-amz-checksum-crc32", std::string(kCheckCRC32)}}},
      {"crc32c", {{"x-amz-checksum-crc32c", std::string(kCheckCRC32C)}}},
      {"crc64nvme", {{"x-amz-checksum-crc64nvme", std::string(kCheckCRC64)}}},
      {"sha1", {{"x-amz-checksum-sha1", std::string(kCheckSHA1)}}},
      {"checksum sha256", {{"x-amz-checksum-sha256", std::string(kCheckSHA256)}}},
      {"checksum sha256 and content sha256",
       {{"x-amz-checksum-sha256", std::string(kCheckSHA256)}, {"x-amz-content-sha256", std::string(kCheckSHA256Hex)}}},
      {"crc32 mismatch", {{"x-amz-checksum-crc32", "y/Q5Jw=="}}, std::string(kCheck), 9, "", "BadDigest"},
      {"crc32c mismatch", {{"x-amz-checksum-crc32c", std::string(kCheckCRC32)}}, std::string(kCheck), 9, "", "BadDigest"},
      {"sha1 mismatch", {{"x-amz-checksum-sha1", "98O8HYCOBHMq32eZZczDTKeuNEA="}}, std::string(kCheck), 9, "",
       "BadDigest"},
      {"crc32 wrong size", {{"x-amz-checksum-crc32", std::string(kCheckSHA1)}}, std::string(kCheck), 9,
       "InvalidRequest"},
      {"two checksums", {{"x-amz-checksum-crc32", std::string(kCheckCRC32)}, {"x-amz-checksum-sha1", std::string(kCheckSHA1)}},
       std::string(kCheck), 9, "InvalidRequest"},
      {"trailer without aws-chunked", {{"x-amz-trailer", "x-amz-checksum-crc32"}}, std::string(kCheck), 9,
       "InvalidRequest"},
      {"md5 good, crc32 bad", {{"content-md5", std::string(kCheckMD5)}, {"x-amz-checksum-crc32", "AAAAAA=="}},
       std::string(kCheck), 9, "", "BadDigest"},
  };
  AuthResult auth;
  auth.scheme = Scheme::kV2Header;
  for (const auto& row : rows) {
    for (size_t step : {1, 4, 100}) {
      SCOPED_TRACE(row.what + ", raw reads of " + std::to_string(step));
      RequestView view;
      view.method = "PUT";
      view.headers = row.headers;
      PieceReader raw(row.body, step);
      auto body = NewBodyReader(raw, auth, view, row.content_length);
      if (!row.open_code.empty()) {
        ASSERT_FALSE(body);
        EXPECT_EQ(Code(body.error()), row.open_code);
        continue;
      }
      ASSERT_TRUE(body) << body.error().Message();
      EXPECT_EQ((*body)->Size(), row.content_length);
      auto got = Drain(**body, 3);
      EXPECT_EQ(Code(got.err), row.read_code);
      std::string want = row.body.substr(0, row.content_length < 0 ? row.body.size() : row.content_length);
      if (row.read_code.empty()) {
        EXPECT_EQ(got.data, want);
        EXPECT_EQ((*body)->MD5Hex(), testing::Md5Hex(want));
        // The end stays the end.
        uint8_t b[4];
        EXPECT_TRUE((*body)->Read(b).err.Is(io::ErrEOF));
      } else {
        // The failure sticks.
        uint8_t b[4];
        EXPECT_EQ(Code((*body)->Read(b).err), row.read_code);
      }
      EXPECT_EQ((*body)->BytesRead(), static_cast<int64_t>(got.data.size()));
    }
  }
}

// The mismatch comes with the last bytes, and a reader that took exactly
// the declared length (ReadFull drops an error that comes with a full
// buffer) finds it in place of the end of data.
TEST(BodyReader, MismatchComesWithTheLastBytes) {
  std::vector<Header> headers = {{"content-md5", "KfnnlDI7RTiF9RgfG2JNCw=="}};
  RequestView view;
  view.headers = headers;
  PieceReader raw(std::string(kCheck), 100);
  auto body = NewBodyReader(raw, AuthResult{}, view, 9);
  ASSERT_TRUE(body);
  uint8_t buf[9];
  auto r = (*body)->Read(buf);
  EXPECT_EQ(r.n, 9u);
  EXPECT_EQ(Code(r.err), "BadDigest");

  PieceReader raw2(std::string(kCheck), 100);
  body = NewBodyReader(raw2, AuthResult{}, view, 9);
  ASSERT_TRUE(body);
  EXPECT_FALSE(io::ReadFull(**body, buf).err);
  EXPECT_EQ(Code((*body)->Read(buf).err), "BadDigest");
}

TEST(BodyReader, RawErrorsPassThrough) {
  Error broken = Error::New("connection reset");
  PieceReader raw("1234", 2, broken);
  RequestView view;
  auto body = NewBodyReader(raw, AuthResult{}, view, 9);
  ASSERT_TRUE(body);
  auto got = Drain(**body, 100);
  EXPECT_EQ(got.data, "1234");
  EXPECT_TRUE(got.err.Is(broken));
}

TEST(BodyReader, MD5SoFarAndSHA256Declared) {
  std::vector<Header> headers = {{"x-amz-content-sha256", "15E2B0D3C33891EBB0F1EF609EC419420C20E320CE94C65FBC8C3312448EB225"}};
  RequestView view;
  view.headers = headers;
  PieceReader raw(std::string(kCheck), 100);
  auto body = NewBodyReader(raw, AuthResult{}, view, 9);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)->SHA256Hex(), kCheckSHA256Hex);
  uint8_t buf[4];
  ASSERT_EQ((*body)->Read(buf).n, 4u);
  EXPECT_EQ((*body)->MD5Hex(), testing::Md5Hex("1234"));
  EXPECT_EQ((*body)->BytesRead(), 4);
}

// Whether the signature covers the body: by its payload hash or chunks, or
// by a signed digest header that the body reader checks.
TEST(BodyAuthenticated, SignedPayloadOrSignedDigestHeader) {
  struct Row {
    std::string what;
    Scheme scheme;
    std::string payload;  // x-amz-content-sha256 as signed (V4) or sent (V2)
    std::vector<Header> headers;
    std::vector<std::string> signed_headers;  // V4
    bool covered;
  };
  const std::string md5(kCheckMD5), crc(kCheckCRC32);
  std::vector<Row> rows = {
      {"signed payload hash", Scheme::kV4Header, std::string(kCheckSHA256Hex), {}, {"host"}, true},
      {"signed chunks", Scheme::kV4Header, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD", {}, {"host"}, true},
      {"signed chunks with a trailer", Scheme::kV4Header, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", {}, {"host"},
       true},
      {"unsigned, no digest", Scheme::kV4Header, "UNSIGNED-PAYLOAD", {}, {"host"}, false},
      {"unsigned, signed content-md5", Scheme::kV4Header, "UNSIGNED-PAYLOAD", {{"content-md5", md5}},
       {"content-md5", "host"}, true},
      {"unsigned, content-md5 left out of the signature", Scheme::kV4Header, "UNSIGNED-PAYLOAD",
       {{"content-md5", md5}}, {"host"}, false},
      {"unsigned, signed crc32", Scheme::kV4Header, "UNSIGNED-PAYLOAD", {{"x-amz-checksum-crc32", crc}},
       {"host", "x-amz-checksum-crc32"}, true},
      {"unsigned, only the name of an algorithm", Scheme::kV4Header, "UNSIGNED-PAYLOAD",
       {{"x-amz-checksum-algorithm", "CRC32"}}, {"host", "x-amz-checksum-algorithm"}, false},
      {"unsigned chunks, checksum in the trailer", Scheme::kV4Header, "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
       {{"x-amz-trailer", "x-amz-checksum-crc32"}}, {"host", "x-amz-trailer"}, false},
      {"presigned, unsigned", Scheme::kV4Presigned, "UNSIGNED-PAYLOAD", {}, {"host"}, false},
      {"v2 without digest", Scheme::kV2Header, "", {}, {}, false},
      {"v2 with content-md5", Scheme::kV2Header, "", {{"content-md5", md5}}, {}, true},
      {"v2 with a payload hash", Scheme::kV2Header, "",
       {{"x-amz-content-sha256", std::string(kCheckSHA256Hex)}}, {}, true},
  };
  for (const auto& row : rows) {
    AuthResult auth;
    auth.scheme = row.scheme;
    if (row.scheme != Scheme::kV2Header) auth.content_sha256 = row.payload;
    auth.signed_headers = row.signed_headers;
    RequestView view;
    view.headers = row.headers;
    EXPECT_EQ(BodyAuthenticated(auth, view), row.covered) << row.what;
  }
}

TEST(Crc, CheckValuesAndInstructionAgreesWithTables) {
  auto p = reinterpret_cast<const uint8_t*>(kCheck.data());
  EXPECT_EQ(Crc32(0, p, 9), 0xCBF43926u);
  EXPECT_EQ(Crc32c(0, p, 9), 0xE3069283u);
  EXPECT_EQ(Crc32cPortable(0, p, 9), 0xE3069283u);
  EXPECT_EQ(Crc64Nvme(0, p, 9), 0xAE8B14860A799888ull);
  // Continuing a checksum over pieces gives the checksum of the whole.
  std::mt19937 rng(7);
  std::vector<uint8_t> data(70000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t off : {0, 1, 3, 7}) {
    for (size_t len : {0, 1, 8, 15, 64, 1000, 69990}) {
      uint32_t whole = Crc32cPortable(0, data.data() + off, len);
      EXPECT_EQ(Crc32c(0, data.data() + off, len), whole) << off << " " << len;
      size_t cut = len / 3;
      EXPECT_EQ(Crc32c(Crc32c(0, data.data() + off, cut), data.data() + off + cut, len - cut), whole);
      uint64_t w64 = Crc64Nvme(0, data.data() + off, len);
      EXPECT_EQ(Crc64Nvme(Crc64Nvme(0, data.data() + off, cut), data.data() + off + cut, len - cut), w64);
    }
  }
}

const testing::Fixture& Chunked() {
  static const testing::Fixture f = testing::LoadFixture("testdata/chunked_bodies.json");
  return f;
}

TEST(AwsChunked, FixtureTable) {
  ASSERT_FALSE(Chunked().cases.empty());
  for (const auto& c : Chunked().cases) {
    auth::Credentials creds = Chunked().creds;
    auto auth = Authenticate(c.View(), creds, c.Now());
    ASSERT_TRUE(auth) << c.name << ": " << auth.error().Message();
    // Small and large reads of the decoded body, over a raw body that
    // arrives in small and large pieces.
    for (size_t raw_step : {7, 1 << 20}) {
      for (size_t read_size : {1, 100, 1000, 1 << 16}) {
        SCOPED_TRACE(c.name + ", raw " + std::to_string(raw_step) + ", reads " + std::to_string(read_size));
        PieceReader raw(c.body, raw_step);
        auto body = NewBodyReader(raw, *auth, c.View(), static_cast<int64_t>(c.body.size()));
        ASSERT_TRUE(body) << body.error().Message();
        auto got = Drain(**body, read_size);
        EXPECT_EQ(Code(got.err), c.expect) << got.err.Message();
        if (c.expect.empty()) {
          EXPECT_EQ(testing::Md5Hex(got.data), c.md5);
          EXPECT_EQ((*body)->MD5Hex(), c.md5);
          EXPECT_EQ(static_cast<int64_t>(got.data.size()), (*body)->Size());
        }
      }
    }
  }
}

// No byte of a chunk is handed out before its signature was checked: what a
// reader got before a signature failure is true data, and nothing of a
// tampered first chunk.
TEST(AwsChunked, NothingUnverifiedIsReleased) {
  for (const auto& c : Chunked().cases) {
    if (c.expect != "SignatureDoesNotMatch") continue;
    SCOPED_TRACE(c.name);
    const testing::FixtureRequest* good = nullptr;
    std::string mode = c.name.starts_with("signed-trailer-") ? "signed-trailer" : "signed";
    for (const auto& g : Chunked().cases) {
      if (g.name == mode + "-good") good = &g;
    }
    ASSERT_NE(good, nullptr) << mode;
    auto auth = Authenticate(c.View(), Chunked().creds, c.Now());
    ASSERT_TRUE(auth);
    PieceReader raw(c.body, 1 << 20);
    auto body = NewBodyReader(raw, *auth, c.View(), static_cast<int64_t>(c.body.size()));
    ASSERT_TRUE(body);
    auto got = Drain(**body, 1 << 16);
    EXPECT_EQ(Code(got.err), "SignatureDoesNotMatch");
    if (c.name.ends_with("tampered-data") || c.name.ends_with("swapped-chunks")) {
      EXPECT_EQ(got.data, "");
    }
    PieceReader good_raw(good->body, 1 << 20);
    auto good_auth = Authenticate(good->View(), Chunked().creds, good->Now());
    ASSERT_TRUE(good_auth);
    auto good_body = NewBodyReader(good_raw, *good_auth, good->View(), static_cast<int64_t>(good->body.size()));
    ASSERT_TRUE(good_body);
    auto all = Drain(**good_body, 1 << 16);
    EXPECT_EQ(all.data.substr(0, got.data.size()), got.data);
  }
}

// The worked example of the aws-chunked description: the seed signature of
// its request and the signatures of its 64 KiB, 1 KiB and final chunks.
TEST(AwsChunked, PublishedExample) {
  std::vector<Header> headers = {
      {"host", "s3.amazonaws.com"},
      {"x-amz-date", "20130524T000000Z"},
      {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
      {"authorization",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;"
       "x-amz-decoded-content-length;x-amz-storage-class,"
       "Signature=4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9"},
      {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
      {"content-encoding", "aws-chunked"},
      {"x-amz-decoded-content-length", "66560"},
      {"content-length", "66824"},
  };
  RequestView view;
  view.method = "PUT";
  view.raw_path = "/examplebucket/chunkObject.txt";
  view.headers = headers;
  Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  auto when = ParseAmzDate("20130524T000000Z");
  ASSERT_TRUE(when);
  auto auth = Authenticate(view, creds, *when);
  ASSERT_TRUE(auth) << auth.error().Message();

  std::string body = "10000;chunk-signature=ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648\r\n" +
                     std::string(65536, 'a') +
                     "\r\n400;chunk-signature=0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497\r\n" +
                     std::string(1024, 'a') +
                     "\r\n0;chunk-signature=b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9\r\n\r\n";
  ASSERT_EQ(body.size(), 66824u);
  PieceReader raw(body, 1500);
  auto reader = NewBodyReader(raw, *auth, view, 66824);
  ASSERT_TRUE(reader) << reader.error().Message();
  auto got = Drain(**reader, 8192);
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.data, std::string(66560, 'a'));
}

// Hands out data in one piece, then nothing and no error, forever.
class StallingReader final : public io::Reader {
 public:
  explicit StallingReader(std::string data) : data_(std::move(data)) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A raw body that stops making progress (no bytes, no error, no end) ends
// the decoded body with an error wherever it stalls: inside a chunk, before
// the final chunk, after the trailer, or right after the framing ended.
TEST(AwsChunked, RawBodyThatStallsEndsWithAnError) {
  for (const std::string name : {"signed-good", "signed-trailer-good", "unsigned-trailer-good"}) {
    const testing::FixtureRequest* c = nullptr;
    for (const auto& f : Chunked().cases) {
      if (f.name == name) c = &f;
    }
    ASSERT_NE(c, nullptr) << name;
    auto auth = Authenticate(c->View(), Chunked().creds, c->Now());
    ASSERT_TRUE(auth) << name;
    for (size_t cut : {c->body.size() / 3, c->body.size() - 3, c->body.size()}) {
      SCOPED_TRACE(name + " stalling after " + std::to_string(cut) + " of " +
                   std::to_string(c->body.size()) + " bytes");
      StallingReader raw(c->body.substr(0, cut));
      auto body = NewBodyReader(raw, *auth, c->View(), static_cast<int64_t>(c->body.size()));
      ASSERT_TRUE(body) << body.error().Message();
      auto got = Drain(**body, 1 << 16);
      ASSERT_TRUE(got.err) << "the body ended as if complete";
      EXPECT_EQ(Code(got.err), "IncompleteBody") << got.err.Message();
      // And it stays failed.
      std::vector<uint8_t> buf(16);
      EXPECT_TRUE((*body)->Read(buf).err);
    }
  }
}

TEST(AwsChunked, RequestsThatCannotStream) {
  const auto& c = Chunked().cases.front();  // a signed-chunk request
  auto auth = Authenticate(c.View(), Chunked().creds, c.Now());
  ASSERT_TRUE(auth);
  struct Row {
    std::string what;
    std::string header, value;
    Scheme scheme;
    std::string code;
  };
  std::vector<Row> rows = {
      {"signed chunks under V2", "", "", Scheme::kV2Header, "InvalidRequest"},
      {"no decoded length", "x-amz-decoded-content-length", "", Scheme::kV4Header, "MissingContentLength"},
      {"bad decoded length", "x-amz-decoded-content-length", "-5", Scheme::kV4Header, "InvalidArgument"},
      {"ecdsa chunks", "x-amz-content-sha256", "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", Scheme::kV4Header,
       "NotImplemented"},
      {"trailer mode without x-amz-trailer", "x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
       Scheme::kV4Header, "InvalidRequest"},
      {"unknown trailer", "x-amz-trailer", "x-amz-checksum-md4", Scheme::kV4Header, "InvalidRequest"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Header> headers;
    for (const auto& h : c.headers) {
      if (h.first != row.header) headers.push_back(h);
    }
    if (!row.value.empty()) headers.emplace_back(row.header, row.value);
    RequestView view = c.View();
    view.headers = headers;
    AuthResult a = *auth;
    a.scheme = row.scheme;
    PieceReader raw(c.body, 100);
    auto body = NewBodyReader(raw, a, view, static_cast<int64_t>(c.body.size()));
    ASSERT_FALSE(body);
    EXPECT_EQ(Code(body.error()), row.code);
  }
}

}  // namespace
}  // namespace kuvra::platform::s3::auth
