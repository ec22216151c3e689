/*
 * Checks that a request header is recognised the same way however its bytes arrive. The tests play
 * the connection's part: they append pieces to the reader's buffer, call Parse, and look at the
 * verdict, the request built from it and the bytes left in the buffer. They cover splitting,
 * pipelining, the size limit, and malformed or overfull headers.
 */
#include "platform/s3/header_reader.h"

#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kuvra::platform::s3 {
namespace {

using Status = HeaderReader::Status;

// Adds bytes as a socket read would: space is prepared, filled, then committed. Without the commit
// Parse would not see them.
void Append(HeaderReader& r, std::string_view bytes) {
  if (bytes.empty()) return;
  auto space = r.buffer().prepare(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  r.buffer().commit(bytes.size());
}

std::string Buffered(HeaderReader& r) {
  auto d = r.buffer().data();
  return std::string(static_cast<const char*>(d.data()), d.size());
}

// The mixed-case field names matter: the request is asked for "x-amz-meta-a", which is found only
// because names are lowered.
const std::string kHeader =
    "PUT /bucket/key?uploads HTTP/1.1\r\nHost: x\r\nX-Amz-Meta-A: one\r\n"
    "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n";
const std::string kBody = "hello";
const std::string kNext = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";

// A failing ASSERT leaves this helper only, not the calling test; the text in what tells which cut
// failed.
void ExpectFirstRequest(const HeaderReader& r, const std::string& what) {
  auto req = r.Request(100, "10.0.0.1");
  ASSERT_TRUE(req.has_value()) << what;
  EXPECT_EQ(req->method, "PUT") << what;
  EXPECT_EQ(req->raw_path, "/bucket/key") << what;
  EXPECT_EQ(req->raw_query, "uploads") << what;
  ASSERT_NE(req->Header("x-amz-meta-a"), nullptr) << what;
  EXPECT_EQ(*req->Header("x-amz-meta-a"), "one") << what;
  EXPECT_EQ(req->content_length, 5u) << what;
  EXPECT_TRUE(req->expect_continue) << what;
  EXPECT_EQ(req->remote, "10.0.0.1") << what;
}

// However the bytes are cut, the header is complete exactly when its last
// byte is in, and what follows it (the body, a pipelined request) stays in
// the buffer for the handler.
TEST(HeaderReader, HeaderSplitAtEveryByte) {
  const std::string wire = kHeader + kBody + kNext;
  // Both ends count: a cut at 0 parses an empty buffer, and a cut past the header leaves body
  // bytes behind at once. The second Parse then repeats kComplete and takes nothing more.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    HeaderReader r(16 * 1024);
    Append(r, wire.substr(0, cut));
    Status first = r.Parse();
    EXPECT_EQ(first, cut >= kHeader.size() ? Status::kComplete : Status::kNeedMore) << cut;
    EXPECT_EQ(r.Started(), cut > 0) << cut;
    Append(r, wire.substr(cut));
    ASSERT_EQ(r.Parse(), Status::kComplete) << cut;
    ExpectFirstRequest(r, "cut at " + std::to_string(cut));
    EXPECT_EQ(Buffered(r), kBody + kNext) << cut;
  }
  // One byte at a time.
  HeaderReader r(16 * 1024);
  for (size_t i = 0; i < kHeader.size(); ++i) {
    Append(r, kHeader.substr(i, 1));
    ASSERT_EQ(r.Parse(), i + 1 == kHeader.size() ? Status::kComplete : Status::kNeedMore) << i;
  }
  ExpectFirstRequest(r, "byte by byte");
}

TEST(HeaderReader, PipelinedRequestsFollowEachOther) {
  HeaderReader r(16 * 1024);
  // The third request breaks off inside a field name, so after two complete ones the reader must
  // wait for more.
  Append(r, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" + kNext + "DELETE /c HTTP/1.1\r\nHo");
  for (std::string path : {"/a", "/b"}) {
    ASSERT_EQ(r.Parse(), Status::kComplete) << path;
    auto req = r.Request(100, "");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->raw_path, path);
    EXPECT_TRUE(r.parser().is_done()) << "a GET has no body";
    r.Reset();
    EXPECT_TRUE(r.Started()) << "the next request's bytes are held";
  }
  EXPECT_EQ(r.Parse(), Status::kNeedMore);
  Append(r, "st: x\r\n\r\n");
  ASSERT_EQ(r.Parse(), Status::kComplete);
  EXPECT_EQ(r.Request(100, "")->method, "DELETE");
  r.Reset();
  // With the last request read and nothing buffered, the reader counts as idle again.
  EXPECT_FALSE(r.Started());
}

// The bound covers the request line and the fields together, however the
// bytes arrive, and a header of exactly the bound passes.
TEST(HeaderReader, HeaderOverTheLimit) {
  // Line and fields are 56 + 27 = 83 bytes together. A limit of 60 holds each of them alone but
  // not the sum, which is what the fifth case tests.
  const std::string line = "GET /" + std::string(40, 'p') + " HTTP/1.1\r\n";  // 56 bytes
  const std::string fields = "A: " + std::string(20, 'v') + "\r\n\r\n";           // 27 bytes
  const uint32_t exact = static_cast<uint32_t>(line.size() + fields.size());
  struct Case {
    std::string name;
    uint32_t limit;
    std::string wire;
    size_t piece;  // bytes per Append (0: all at once)
    Status want;
  } cases[] = {
      {"exactly the limit", exact, line + fields, 0, Status::kComplete},
      {"exactly the limit, by bytes", exact, line + fields, 1, Status::kComplete},
      {"one byte over", exact - 1, line + fields, 0, Status::kTooLarge},
      {"one byte over, by bytes", exact - 1, line + fields, 1, Status::kTooLarge},
      {"line and fields each under the limit", 60, line + fields, 7, Status::kTooLarge},
      {"a request line without end", 64, "GET /" + std::string(100, 'p'), 0, Status::kTooLarge},
      {"fields without end, by bytes", 64, line + std::string(100, 'f'), 1, Status::kTooLarge},
  };
  for (const auto& tc : cases) {
    HeaderReader r(tc.limit);
    Status got = Status::kNeedMore;
    size_t step = tc.piece ? tc.piece : tc.wire.size();
    // Feeding stops at the first verdict, so an overlong header must be refused as soon as it is
    // known to be too long; the Parse after the loop checks that the verdict is kept.
    for (size_t at = 0; at < tc.wire.size() && got == Status::kNeedMore; at += step) {
      Append(r, tc.wire.substr(at, step));
      got = r.Parse();
    }
    EXPECT_EQ(got, tc.want) << tc.name;
    EXPECT_EQ(r.Parse(), got) << tc.name << ": the verdict stays";
  }
}

TEST(HeaderReader, MalformedHeadersAndTooManyFields) {
  // In turn: no request line, a length that is not a number, a space inside a field name, and a
  // stray space after the version.
  for (std::string wire : {"GARBAGE\r\n\r\n", "PUT / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
                           "PUT / HTTP/1.1\r\nA B: 1\r\n\r\n", "GET / HTTP/1.1 \r\n\r\n"}) {
    HeaderReader r(16 * 1024);
    Append(r, wire);
    EXPECT_EQ(r.Parse(), Status::kMalformed) << wire;
    EXPECT_TRUE(r.error()) << wire;
  }
  HeaderReader r(16 * 1024);
  Append(r, "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n");
  ASSERT_EQ(r.Parse(), Status::kComplete);
  // The field count is checked when the request is built, not by Parse, so one complete header can
  // pass with a bound of 3 and fail with 2.
  EXPECT_TRUE(r.Request(3, "").has_value());
  auto too_many = r.Request(2, "");
  ASSERT_FALSE(too_many.has_value());
  EXPECT_NE(too_many.error().Message().find("RequestHeaderSectionTooLarge"), std::string::npos)
      << too_many.error().Message();
}

}  // namespace
}  // namespace kuvra::platform::s3
