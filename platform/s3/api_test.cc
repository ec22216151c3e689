// The S3 API over the in-memory back end: requests signed as clients sign
// them, sent over a real connection to a served S3Api, and the answers read
// off the wire.
#include "platform/s3/api.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/log/memory_sink.h"
#include "platform/s3/auth/crc.h"
#include "platform/s3/auth/digest.h"
#include "platform/s3/auth/signing.h"
#include "platform/s3/errors.h"
#include "platform/s3/http_server.h"
#include "platform/s3/http_test_client.h"
#include "platform/s3/memory/memory.h"
#include "platform/s3/request_auth.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3 {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Client;
using testing::ReadAnswer;

// Sign puts this pair into the signature and Start gives the same pair to the authenticator and
// the gateway. If the two sides differed, the signatures of the tests' requests would no longer
// verify.
constexpr std::string_view kAccessKey = "api-test-access";
constexpr std::string_view kSecretKey = "api-test-secret";

// A request signed with Signature V4 (header form) by kAccessKey, every
// header signed. The signing key, scope, time and signature continue into
// the chunk signatures of an aws-chunked body.
struct SignedRequest {
  // Ends with the blank line that closes the headers, so a body can be sent straight after it.
  std::string head;  // request line and headers, up to the empty line
  // The signature is also the starting link of the chunk signature chain: the first chunk of an
  // aws-chunked body is signed over it, so a body must go with the head it was signed for.
  std::string signing_key, amz_date, scope, signature;
};

// Computes a V4 signature the way a client does: canonical request, string to sign, then an HMAC
// with a key derived from date, region and service. Header names enter the signed list as given,
// and V4 wants them in lower case there, so callers pass lower-case names. The pointer and count
// allow nullptr with 0 for a request without extra headers.
SignedRequest Sign(std::string_view method, std::string_view target, auth::Header* first,
                   size_t count, std::string_view payload_hash) {
  SignedRequest out;
  out.amz_date = auth::FormatAmzDate(std::chrono::system_clock::now());
  // The day is cut from the full timestamp instead of being read from the clock again, so scope
  // and x-amz-date agree even around midnight: 20240102T030405Z gives 20240102.
  std::string date = out.amz_date.substr(0, 8);
  // A copy, because the three headers added below must be both signed and sent. The host carries
  // no port; this holds because the very same text is signed and sent.
  std::vector<auth::Header> headers(first, first + count);
  headers.emplace_back("host", "127.0.0.1");
  headers.emplace_back("x-amz-date", out.amz_date);
  // The payload hash appears here and again in the canonical request. Both must be the same text,
  // whether it is a real hash or a marker such as UNSIGNED-PAYLOAD.
  headers.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  std::vector<std::string> names;
  for (const auto& [k, v] : headers) names.push_back(k);
  // V4 lists the signed header names sorted and once each. The sort must come first because
  // std::unique drops only neighbouring duplicates. A header given twice keeps both of its lines
  // in headers, while its name is listed once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string signed_list;
  // Joins the names with semicolons; without extra headers the result is
  // host;x-amz-content-sha256;x-amz-date.
  for (const auto& n : names) signed_list += (signed_list.empty() ? "" : ";") + n;
  // Without a question mark find answers npos, and the substring is then the whole target. For
  // /sizes/multi?uploads the path is /sizes/multi and the query is uploads.
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query =
      target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1);
  auth::RequestView view{method, path, query, headers, {}};
  std::string canonical = auth::CanonicalRequestV4(
      method, auth::CanonicalPathV4(path),
      auth::CanonicalQueryV4(auth::ParseQuery(query), true, ""),
      auth::CanonicalHeadersV4(view, names), signed_list, payload_hash);
  // The same scope goes into the string to sign and the Credential field, and its parts must match
  // those the signing key is derived from on the next line.
  out.scope = date + "/us-east-1/s3/aws4_request";
  out.signing_key = auth::SigningKeyV4(kSecretKey, date, "us-east-1", "s3");
  out.signature = strings::HexEncode(
      auth::HmacSha256(out.signing_key, auth::StringToSignV4(out.amz_date, out.scope, canonical)));
  out.head = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  // The headers go out with the names and values that were signed. The authorization line comes
  // after them and stays out of the signed list, since it carries the signature itself.
  for (const auto& [k, v] : headers) out.head += k + ": " + v + "\r\n";
  out.head += fmt::format(
      "authorization: AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}\r\n\r\n",
      kAccessKey, out.scope, signed_list, out.signature);
  return out;
}

// A body handed straight to the layer, as the framework's reader would.
class StringBody final : public HashReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  // Hands out at most buf.size() bytes per call and reports the end in a separate call with 0
  // bytes, not together with the last data. A body of "data" read with a large buffer gives 4
  // bytes, then EOF; an empty body gives EOF at once.
  io::ReadResult Read(io::ByteSpan buf) override {
    if (pos_ == data_.size()) return {0, io::ErrEOF};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    // The digest grows with the bytes handed out, so it covers the whole body only after the body
    // was read to its end.
    md5_.Update(data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  // The digest of what was read so far. A layer that asks before the end gets the digest of a
  // prefix, while Size tells the full length from the start.
  std::string MD5Hex() const override { return strings::HexEncode(md5_.Peek()); }
  std::string SHA256Hex() const override { return ""; }
  int64_t BytesRead() const override { return static_cast<int64_t>(pos_); }

 private:
  std::string data_;
  size_t pos_ = 0;
  auth::Hash md5_{auth::HashAlgo::kMD5};
};

// Hands every operation to the layer it wraps; tests derive from it and
// override the operations they watch or break.
class ForwardingLayer : public ObjectLayer {
 public:
  // Shares ownership of the wrapped layer, so it lives at least as long as the wrapper.
  // OpenObjectReader is not forwarded here: a derived layer that does not override it gets
  // ObjectLayer's own implementation, run on the wrapper and not on the wrapped layer.
  explicit ForwardingLayer(std::shared_ptr<ObjectLayer> inner) : inner_(std::move(inner)) {}

  Error Shutdown(const Context& ctx) override { return inner_->Shutdown(ctx); }
  // The return type needs the s3:: in front because, inside this class, the plain name StorageInfo
  // means this method.
  s3::StorageInfo StorageInfo(const Context& ctx) override { return inner_->StorageInfo(ctx); }
  Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                               const std::string& location) override {
    return inner_->MakeBucketWithLocation(ctx, bucket, location);
  }
  Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override {
    return inner_->GetBucketInfo(ctx, bucket);
  }
  Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) override {
    return inner_->ListBuckets(ctx);
  }
  Error DeleteBucket(const Context& ctx, const std::string& bucket) override {
    return inner_->DeleteBucket(ctx, bucket);
  }
  Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket,
                                      const std::string& prefix, const std::string& marker,
                                      const std::string& delimiter, int max_keys) override {
    return inner_->ListObjects(ctx, bucket, prefix, marker, delimiter, max_keys);
  }
  Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                          const std::string& prefix,
                                          const std::string& continuation_token,
                                          const std::string& delimiter, int max_keys,
                                          bool fetch_owner,
                                          const std::string& start_after) override {
    return inner_->ListObjectsV2(ctx, bucket, prefix, continuation_token, delimiter, max_keys,
                                 fetch_owner, start_after);
  }
  Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                  int64_t start_offset, int64_t length, io::Writer& writer,
                  const std::string& etag) override {
    return inner_->GetObject(ctx, bucket, object, start_offset, length, writer, etag);
  }
  Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket,
                                   const std::string& object) override {
    return inner_->GetObjectInfo(ctx, bucket, object);
  }
  Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket,
                               const std::string& object, HashReader& data,
                               Metadata metadata) override {
    // Metadata arrives by value, so it can be moved on. The reader is passed by reference and is
    // consumed by the wrapped layer, so a derived class that reads from it first leaves less for
    // the layer below.
    return inner_->PutObject(ctx, bucket, object, data, std::move(metadata));
  }
  Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& src_bucket,
                                const std::string& src_object, const std::string& dst_bucket,
                                const std::string& dst_object, const ObjectInfo& src_info,
                                MetadataDirective directive) override {
    return inner_->CopyObject(ctx, src_bucket, src_object, dst_bucket, dst_object, src_info,
                              directive);
  }
  Error DeleteObject(const Context& ctx, const std::string& bucket,
                     const std::string& object) override {
    return inner_->DeleteObject(ctx, bucket, object);
  }
  Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                         const std::string& object, Metadata metadata) override {
    return inner_->NewMultipartUpload(ctx, bucket, object, std::move(metadata));
  }
  Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket,
                                 const std::string& object, const std::string& upload_id,
                                 int part_id, HashReader& data) override {
    return inner_->PutObjectPart(ctx, bucket, object, upload_id, part_id, data);
  }
  Result<PartInfo> CopyObjectPart(const Context& ctx, const std::string& src_bucket,
                                  const std::string& src_object, const std::string& dst_bucket,
                                  const std::string& dst_object, const std::string& upload_id,
                                  int part_id, int64_t start_offset, int64_t length,
                                  const ObjectInfo& src_info) override {
    return inner_->CopyObjectPart(ctx, src_bucket, src_object, dst_bucket, dst_object, upload_id,
                                  part_id, start_offset, length, src_info);
  }
  Error AbortMultipartUpload(const Context& ctx, const std::string& bucket,
                             const std::string& object, const std::string& upload_id) override {
    return inner_->AbortMultipartUpload(ctx, bucket, object, upload_id);
  }
  Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                             const std::string& object,
                                             const std::string& upload_id,
                                             std::vector<CompletePart> parts) override {
    return inner_->CompleteMultipartUpload(ctx, bucket, object, upload_id, std::move(parts));
  }
  Result<ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket,
                                        const std::string& object, const std::string& upload_id,
                                        int part_number_marker, int max_parts) override {
    return inner_->ListObjectParts(ctx, bucket, object, upload_id, part_number_marker, max_parts);
  }
  Result<ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix,
                                                  const std::string& key_marker,
                                                  const std::string& upload_id_marker,
                                                  const std::string& delimiter,
                                                  int max_uploads) override {
    return inner_->ListMultipartUploads(ctx, bucket, prefix, key_marker, upload_id_marker,
                                        delimiter, max_uploads);
  }
  Error SetBucketPolicy(const Context& ctx, const std::string& bucket,
                        const std::string& policy) override {
    return inner_->SetBucketPolicy(ctx, bucket, policy);
  }
  Result<std::string> GetBucketPolicy(const Context& ctx, const std::string& bucket) override {
    return inner_->GetBucketPolicy(ctx, bucket);
  }
  Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) override {
    return inner_->DeleteBucketPolicy(ctx, bucket);
  }
  bool IsEncryptionSupported() override { return inner_->IsEncryptionSupported(); }
  bool IsNotificationSupported() override { return inner_->IsNotificationSupported(); }

 protected:
  std::shared_ptr<ObjectLayer> inner_;
};

// Runs a whole server per test: back end, optional wrapper, authenticator, API and HTTP server on
// a real port, with Serve on its own thread. SetUp starts one with default options, and a test
// that needs other options or a wrapper calls Restart first. Tests reach the back end in two ways:
// over the wire with Do and Put, or directly through layer_.
class S3ApiTest : public ::testing::Test {
 protected:
  // Puts a test layer between the API and the back end's layer.
  using Wrap = std::function<std::shared_ptr<ObjectLayer>(std::shared_ptr<ObjectLayer>)>;

  // Builds the chain from the back end outwards, since each stage takes a pointer to the one
  // before. A failing ASSERT ends just this function and can leave server_ empty, which is why
  // TearDown checks it.
  void Start(memory::Options options = {}, ApiOptions api = {}, Wrap wrap = {}) {
    gateway_ = memory::NewGateway(options);
    Credentials creds{std::string(kAccessKey), std::string(kSecretKey)};
    auto made = gateway_->NewGatewayLayer(creds);
    ASSERT_FALSE(made.err);
    // layer_ is the wrapped layer when there is a wrapper, so tests that call layer_ directly pass
    // through the wrapper just as the API does.
    layer_ = wrap ? wrap(made.layer) : made.layer;
    auth_ = NewRequestAuthenticator(creds);
    api_ = std::make_unique<S3Api>(layer_.get(), auth_.get(), std::move(api));
    // Listening comes before the serving thread starts, so the port is known when Start returns
    // and tests can connect without waiting for the thread.
    auto s = HttpServer::Listen({}, api_.get());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    // serve_err_ is written by this thread without a lock. It may be read only after the thread
    // was joined, as TearDown does.
    serving_ = std::jthread([this] { serve_err_ = server_->Serve(); });
  }
  void SetUp() override { Start(); }
  void TearDown() override {
    // Shutdown must come before the join: it makes Serve return, and without it the next line
    // would wait forever. Assigning an empty jthread joins the old one, and only then is
    // serve_err_ read.
    if (server_) server_->Shutdown();
    serving_ = std::jthread();
    EXPECT_FALSE(serve_err_) << serve_err_.Message();
  }
  // A restart over a fresh back end with other options.
  void Restart(memory::Options options, ApiOptions api = {}, Wrap wrap = {}) {
    TearDown();
    // The old server goes before Start replaces the API object it was given a pointer to. It also
    // leaves server_ empty, so a Start that stops early does not make TearDown shut the old server
    // down a second time.
    server_.reset();
    Start(options, std::move(api), std::move(wrap));
  }

  // One signed request on its own connection; body goes after the headers
  // as it stands (the caller frames it).
  Answer Do(std::string_view method, std::string_view target,
            std::vector<auth::Header> headers = {}, std::string_view body = "",
            std::string_view payload_hash = "UNSIGNED-PAYLOAD") {
    // A fresh connection per request keeps one case from disturbing the next. Tests about keeping
    // a connection open use Client and Sign directly instead.
    Client c(server_->Port());
    c.Send(Sign(method, target, headers.data(), headers.size(), payload_hash).head);
    if (!body.empty()) c.Send(body);
    // An answer to HEAD can announce a Content-Length without sending a body; the flag keeps
    // ReadAnswer from waiting for bytes that do not come.
    return ReadAnswer(c, method == "HEAD");
  }
  Answer Put(std::string_view target, std::string_view body, std::vector<auth::Header> headers = {}) {
    // Added for an empty body too, as content-length: 0. An object PUT that declares no length is
    // answered with 411, as PutsMustDeclareTheirSize shows. Callers must therefore not pass the
    // header themselves.
    headers.emplace_back("content-length", std::to_string(body.size()));
    return Do("PUT", target, std::move(headers), body);
  }

  // Members are destroyed in reverse order, so the server goes before the API it points to, and
  // the API before the layer and authenticator it borrows. Keep this order when adding members.
  std::unique_ptr<Gateway> gateway_;
  std::shared_ptr<ObjectLayer> layer_;
  std::unique_ptr<RequestAuthenticator> auth_;
  std::unique_ptr<S3Api> api_;
  std::unique_ptr<HttpServer> server_;
  std::jthread serving_;
  Error serve_err_;
};

// The text of the first <name> element of an XML answer ("" when none).
std::string Element(const std::string& xml, const std::string& name) {
  // A plain text search, not an XML parser: it finds just tags without attributes, does not decode
  // entities, and takes the first match anywhere in the document. Callers that want a later
  // element cut the text first.
  auto open = xml.find("<" + name + ">");
  if (open == std::string::npos) return "";
  // The 2 stands for the angle brackets: in <Code>X</Code> the text starts at 0 + 4 + 2 = 6 and
  // the closing tag is found at 7, which gives the one character X. Without a closing tag the
  // count is huge and substr returns the rest of the text.
  open += name.size() + 2;
  return xml.substr(open, xml.find("</" + name + ">", open) - open);
}

// The MD5 of body, raw bytes, and its Content-MD5 header.
std::string Md5(std::string_view body) {
  auth::Hash md5(auth::HashAlgo::kMD5);
  md5.Update(body);
  return md5.Final();
}
// Content-MD5 is the Base64 of the 16 raw digest bytes, not of their hex form. The name is in
// lower case because Sign lists names as they are given.
auth::Header ContentMD5(std::string_view body) { return {"content-md5", auth::Base64(Md5(body))}; }

// Puts metadata keys into the layer directly, some with line breaks, colons, blanks or bytes
// outside ASCII, and checks that GET and HEAD answers carry just those that are valid header
// names. A key with CRLF written out as it stands would become an extra header of the stored
// object's choosing.
TEST_F(S3ApiTest, MetadataKeysThatAreNoHeaderNamesAreNeverSent) {
  ASSERT_EQ(Put("/meta", "").status, 200);
  struct Key {
    std::string key;
    // True where the whole key is made of characters that HTTP allows in a header name. The key
    // with nothing after the last hyphen counts as valid. The NUL is appended as a separate string
    // because a literal containing it would be cut off there on conversion to std::string.
    bool sent;
  } keys[] = {
      {"x-amz-meta-plain", true},
      {"x-amz-meta-odd!#$%&'*+-.^_`|~09", true},
      {"x-amz-meta-", true},
      {"x-amz-meta-crlf\r\nx-forged", false},
      {"x-amz-meta-lf\nx-forged", false},
      {"x-amz-meta-colon:x-forged", false},
      {"x-amz-meta-sp ace", false},
      {"x-amz-meta-tab\t", false},
      {"x-amz-meta-ctl\x01", false},
      {"x-amz-meta-del\x7f", false},
      {"x-amz-meta-\xc3\xa9t\xc3\xa9", false},
      {"x-amz-meta-(paren)", false},
      {"x-amz-meta-quote\"", false},
      {"x-amz-meta-nul" + std::string(1, '\0'), false},
  };
  // Stored as another tool may have stored them, past the HTTP parser.
  Metadata md;
  // The index in the value ties a header line back to its key: value3 on the wire means that
  // keys[3] was sent, under whatever name.
  for (size_t i = 0; i < std::size(keys); ++i) md[keys[i].key] = fmt::format("value{}", i);
  StringBody body("data");
  ASSERT_TRUE(layer_->PutObject(Context(), "meta", "obj", body, md));
  // Keys sent through HTTP round-trip exactly (lower-cased, as stored).
  ASSERT_EQ(Put("/meta/sent", "x", {{"x-amz-meta-odd!#$%&'*+-.^_`|~09", "v a l"}}).status, 200);
  Answer sent = Do("GET", "/meta/sent");
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(sent.Header("x-amz-meta-odd!#$%&'*+-.^_`|~09"), nullptr) << sent.raw;
  EXPECT_EQ(*sent.Header("x-amz-meta-odd!#$%&'*+-.^_`|~09"), "v a l");

  for (std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Answer a = Do(method, "/meta/obj");
    ASSERT_EQ(a.status, 200) << a.raw;
    for (size_t i = 0; i < std::size(keys); ++i) {
      std::string value = fmt::format("value{}", i);
      const std::string* got = a.Header(keys[i].key);
      if (keys[i].sent) {
        ASSERT_NE(got, nullptr) << keys[i].key << "\n" << a.raw;
        EXPECT_EQ(*got, value);
      } else {
        // Looks for the value and not the name, since a key broken by CRLF would show up under
        // another name, such as x-forged. The line end pins the whole value: value1 alone would
        // also match value10.
        EXPECT_EQ(a.raw.find(value + "\r\n"), std::string::npos) << keys[i].key << "\n" << a.raw;
      }
    }
    EXPECT_EQ(a.Header("x-forged"), nullptr) << a.raw;
    // Covers the server's own headers too, so a name that came apart in some other way than
    // x-forged is still caught.
    for (const auto& [name, value] : a.headers) EXPECT_TRUE(IsHeaderName(name)) << name;
    if (method == "GET") {
      EXPECT_EQ(a.body, "data");
    }
  }
}

// Bodies of unknown size (plain HTTP chunked, no decoded length) are
// refused; an aws-chunked body that names its decoded length is not.
TEST_F(S3ApiTest, PutsMustDeclareTheirSize) {
  // The bucket is created first, so that a refusal in the table below is about the declared size
  // and not about a missing bucket.
  ASSERT_EQ(Put("/sizes", "").status, 200);
  // A real upload gives the part case a valid uploadId; with an invented one the refusal could be
  // about the upload instead of the size.
  auto upload = Do("POST", "/sizes/multi?uploads");
  ASSERT_EQ(upload.status, 200) << upload.raw;
  std::string id = Element(upload.body, "UploadId");
  ASSERT_FALSE(id.empty()) << upload.body;
  auto http_chunked = [](std::string_view data) {
    // One HTTP chunk and the closing zero chunk, with the size in hex: "hello" becomes 5, hello, 0
    // and a blank line. Not for empty data, whose zero-sized first chunk would already end the
    // body.
    return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", data.size(), data);
  };
  struct Case {
    std::string name, target;
    std::vector<auth::Header> headers;
    std::string body;
    std::string payload_hash;
    int status;
    std::string code;
  };
  // The oversized cases declare 5 GiB + 1 byte, one more than kMaxObjectSize, and send no body, so
  // the refusal has to come from the declared length. The case with a small decoded length shows
  // that this header does not replace Content-Length on a plain body, and the second case that it
  // does not stand in for a length on plain chunked bodies.
  std::vector<Case> cases = {
      {"plain chunked put", "/sizes/chunked", {{"transfer-encoding", "chunked"}}, http_chunked("hello"),
       "UNSIGNED-PAYLOAD", 411, "MissingContentLength"},
      {"plain chunked put naming a decoded length", "/sizes/chunked-decoded",
       {{"transfer-encoding", "chunked"}, {"x-amz-decoded-content-length", "5"}},
       http_chunked("hello"), "UNSIGNED-PAYLOAD", 411, "MissingContentLength"},
      {"plain chunked part", "/sizes/multi?partNumber=1&uploadId=" + id,
       {{"transfer-encoding", "chunked"}}, http_chunked("hello"), "UNSIGNED-PAYLOAD", 411,
       "MissingContentLength"},
      {"no length at all", "/sizes/none", {}, "", "UNSIGNED-PAYLOAD", 411, "MissingContentLength"},
      {"content length", "/sizes/a", {{"content-length", "5"}}, "hello", "UNSIGNED-PAYLOAD", 200,
       ""},
      {"plain body of more than 5 GiB naming a small decoded length", "/sizes/big",
       {{"content-length", std::to_string((int64_t{5} << 30) + 1)},
        {"x-amz-decoded-content-length", "1"}},
       "", "UNSIGNED-PAYLOAD", 400, "EntityTooLarge"},
      {"plain body of more than 5 GiB", "/sizes/big",
       {{"content-length", std::to_string((int64_t{5} << 30) + 1)}}, "", "UNSIGNED-PAYLOAD", 400,
       "EntityTooLarge"},
      {"aws-chunked of more than 5 GiB", "/sizes/big",
       {{"transfer-encoding", "chunked"},
        {"content-encoding", "aws-chunked"},
        {"x-amz-decoded-content-length", std::to_string((int64_t{5} << 30) + 1)}},
       "", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD", 400, "EntityTooLarge"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer a = Do("PUT", tc.target, tc.headers, tc.body, tc.payload_hash);
    EXPECT_EQ(a.status, tc.status) << a.raw << a.body;
    // The part case is left out by its query: its target names an upload, not a stored object. It
    // is checked after the loop.
    if (tc.target.find('?') == std::string::npos) {  // stored only when accepted
      EXPECT_EQ(Do("HEAD", tc.target).status, tc.status == 200 ? 200 : 404);
    }
    if (!tc.code.empty()) {
      EXPECT_EQ(Element(a.body, "Code"), tc.code) << a.body;
      if (tc.status == 411) {
        EXPECT_EQ(Element(a.body, "Message"), "You must provide the Content-Length HTTP header.");
      }
    }
  }
  // Listing the upload's parts shows no Part element, so the refused part was not stored either.
  EXPECT_EQ(Element(Do("GET", "/sizes/multi?uploadId=" + id).body, "Part"), "");

  // A signed aws-chunked body in HTTP chunked framing, with its decoded length.
  std::string data = "streamed with chunk signatures";
  std::vector<auth::Header> headers = {{"transfer-encoding", "chunked"},
                                       {"content-encoding", "aws-chunked"},
                                       {"x-amz-decoded-content-length", std::to_string(data.size())}};
  // Signed here and not through Do, because the chunk signatures need the key, time, scope and
  // signature of exactly this head. A head signed again could carry another time and would break
  // the chain.
  auto req = Sign("PUT", "/sizes/streamed", headers.data(), headers.size(),
                  "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
  // The chunk signatures form a chain: the first covers the data and the head's signature, the
  // second covers the empty last chunk and the first signature. Neither can be computed out of
  // order.
  std::string sig1 = auth::ChunkSignatureV4(req.signing_key, req.amz_date, req.scope,
                                            req.signature, auth::Sha256(data));
  std::string sig2 = auth::ChunkSignatureV4(req.signing_key, req.amz_date, req.scope, sig1,
                                            auth::Sha256(""));
  // The data has 30 bytes, so the first frame starts with 1e in hex, while
  // x-amz-decoded-content-length says 30 in decimal. That header counts the payload alone, without
  // sizes and signatures.
  std::string framed = fmt::format("{:x};chunk-signature={}\r\n{}\r\n0;chunk-signature={}\r\n\r\n",
                                   data.size(), sig1, data, sig2);
  Client c(server_->Port());
  // Two framings are nested: the aws-chunked text with its signatures is itself the data of one
  // HTTP chunk. The server has to remove both before storing.
  c.Send(req.head + http_chunked(framed));
  Answer put = ReadAnswer(c);
  EXPECT_EQ(put.status, 200) << put.raw;
  Answer got = Do("GET", "/sizes/streamed");
  // The object holds the payload alone, with neither framing left in it.
  EXPECT_EQ(got.body, data);
}

// Checks that a 304 carries the same ETag and Last-Modified as a full answer, so a cache can tell
// which version it may keep, and that no body follows it. Each case sends a second request on the
// same connection to prove the latter.
TEST_F(S3ApiTest, NotModifiedNamesTheVersion) {
  ASSERT_EQ(Put("/cond", "").status, 200);
  ASSERT_EQ(Put("/cond/obj", "content", {{"cache-control", "no-cache"}}).status, 200);
  // A HEAD without conditions supplies the reference values. They are read from the server because
  // Last-Modified depends on when the object was stored.
  Answer full = Do("HEAD", "/cond/obj");
  ASSERT_EQ(full.status, 200);
  ASSERT_NE(full.Header("etag"), nullptr);
  ASSERT_NE(full.Header("last-modified"), nullptr);
  // The values cover the edges: a star matches whatever version exists, and a date equal to
  // Last-Modified counts as not modified, just like one far in the future.
  struct Case {
    std::string method, header, value;
  } cases[] = {
      {"GET", "if-none-match", *full.Header("etag")},
      {"HEAD", "if-none-match", *full.Header("etag")},
      {"GET", "if-none-match", "*"},
      {"GET", "if-modified-since", "Fri, 31 Dec 2100 23:59:59 GMT"},
      {"HEAD", "if-modified-since", *full.Header("last-modified")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.header + ": " + tc.value);
    Client c(server_->Port());
    std::vector<auth::Header> headers = {{tc.header, tc.value}};
    c.Send(Sign(tc.method, "/cond/obj", headers.data(), headers.size(), "UNSIGNED-PAYLOAD").head);
    // The flag is true for GET as well, because a 304 has no body whatever the method was.
    Answer a = ReadAnswer(c, true);
    EXPECT_EQ(a.status, 304) << a.raw;
    ASSERT_NE(a.Header("etag"), nullptr) << a.raw;
    EXPECT_EQ(*a.Header("etag"), *full.Header("etag"));
    ASSERT_NE(a.Header("last-modified"), nullptr) << a.raw;
    EXPECT_EQ(*a.Header("last-modified"), *full.Header("last-modified"));
    EXPECT_NE(a.Header("x-amz-request-id"), nullptr);
    EXPECT_EQ(a.Header("content-type"), nullptr) << a.raw;  // no error document follows
    // Nothing follows the header: the connection serves the next request.
    std::vector<auth::Header> none;
    // If an error document had followed the 304, its bytes would be read here as the start of the
    // next answer and the status would not be 200.
    c.Send(Sign("HEAD", "/cond/obj", none.data(), 0, "UNSIGNED-PAYLOAD").head);
    EXPECT_EQ(ReadAnswer(c, true).status, 200) << c.got();
  }
}

// A listing with max-keys=0 must be an empty, finished page. If it claimed to be truncated, a
// client that pages until the end would have no marker to go on from. The bucket is still looked
// up, so a missing one answers 404.
TEST_F(S3ApiTest, ListingsOfNoKeysAreEmptyAndComplete) {
  ASSERT_EQ(Put("/zero", "").status, 200);
  // The bucket is not empty, so an empty page can come only from max-keys=0. The key c/d would
  // give a common prefix for the case with delimiter and prefix.
  for (auto key : {"a", "b", "c/d"}) ASSERT_EQ(Put(std::string("/zero/") + key, "x").status, 200);
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/zero?list-type=2&max-keys=0", 200},
      {"/zero?list-type=2&max-keys=0&delimiter=/&prefix=c", 200},
      {"/zero?list-type=2&max-keys=0&start-after=a", 200},
      {"/zero?max-keys=0", 200},
      {"/zero?max-keys=0&marker=a", 200},
      {"/missing?list-type=2&max-keys=0", 404},
      {"/missing?max-keys=0", 404},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Answer a = Do("GET", tc.target);
    ASSERT_EQ(a.status, tc.status) << a.body;
    if (tc.status != 200) {
      EXPECT_EQ(Element(a.body, "Code"), "NoSuchBucket");
      // The error document has none of the listing elements checked below.
      continue;
    }
    EXPECT_EQ(Element(a.body, "IsTruncated"), "false") << a.body;
    EXPECT_EQ(Element(a.body, "MaxKeys"), "0");
    EXPECT_EQ(a.body.find("<Contents>"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("<CommonPrefixes>"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("NextContinuationToken"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("NextMarker"), std::string::npos) << a.body;
    // KeyCount belongs to version 2 listings, so version 1 targets are not checked for it.
    if (tc.target.find("list-type=2") != std::string::npos) {
      EXPECT_EQ(Element(a.body, "KeyCount"), "0");
    }
  }
}

// Version 1 answers NextMarker only with a delimiter (then the page's last
// entry, a common prefix here); a marker that is a common prefix skips it.
TEST_F(S3ApiTest, ListingMarkersFollowTheDelimiter) {
  // With the delimiter the keys form two entries, the common prefix a/ (for a/1 and a/2) and the
  // key b. With max-keys=1 the first page therefore holds a/, is truncated, and names a/ as the
  // next marker.
  ASSERT_EQ(Put("/marks", "").status, 200);
  for (auto key : {"a/1", "a/2", "b"}) ASSERT_EQ(Put(std::string("/marks/") + key, "x").status, 200);
  struct Case {
    std::string target;
    // An empty next_marker means that the element is absent. The last row puts the marker at a/1,
    // inside the group a/: the whole group is skipped although a/2 sorts after the marker, so b
    // comes first.
    std::string truncated, next_marker, first_key, first_prefix;
  } cases[] = {
      {"/marks?max-keys=1", "true", "", "a/1", ""},
      {"/marks?max-keys=1&marker=a/1", "true", "", "a/2", ""},
      {"/marks?max-keys=1&delimiter=/", "true", "a/", "", "a/"},
      {"/marks?max-keys=1&delimiter=/&marker=a/", "false", "", "b", ""},
      {"/marks?max-keys=1&delimiter=/&marker=a/1", "false", "", "b", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Answer a = Do("GET", tc.target);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Element(a.body, "IsTruncated"), tc.truncated);
    // Presence is checked apart from the value because Element returns an empty string both for a
    // missing and for an empty element.
    EXPECT_EQ(a.body.find("<NextMarker>") != std::string::npos, !tc.next_marker.empty()) << a.body;
    EXPECT_EQ(Element(a.body, "NextMarker"), tc.next_marker);
    EXPECT_EQ(Element(a.body, "Key"), tc.first_key);
    EXPECT_EQ(Element(a.body, "Prefix"), "");  // the request's prefix comes first
    auto common = a.body.find("<CommonPrefixes>");
    // Cut at CommonPrefixes first, since the first Prefix in the document is the echo of the
    // request.
    EXPECT_EQ(common == std::string::npos ? "" : Element(a.body.substr(common), "Prefix"), tc.first_prefix);
  }
}

// Checks the order and the two markers of multipart listings on the layer itself, then one page
// through the API. A key marker alone skips all uploads of that key; together with an upload id it
// goes on after that one upload, within the same key if more follow.
TEST_F(S3ApiTest, MultipartListingGoesByKeyThenInitiationWithBothMarkers) {
  ASSERT_EQ(Put("/mpu", "").status, 200);
  ASSERT_EQ(Put("/other", "").status, 200);
  // More than nine uploads, so that "Upload10" sorts before "Upload2" as text.
  const char* order[] = {"c", "a", "b", "a", "c", "b", "a", "d/x", "d/y", "b", "a", "c"};
  // After the sort below, indexes 0 to 3 are the uploads of a, 4 to 6 those of b, 7 to 9 those of
  // c, 10 is d/x and 11 is d/y. The expectations further down use these positions.
  std::vector<std::pair<std::string, std::string>> want;  // (key, id) by key, then initiation
  for (const char* key : order) {
    auto id = layer_->NewMultipartUpload(Context(), "mpu", key, {});
    ASSERT_TRUE(id) << id.error().Message();
    want.emplace_back(key, *id);
    // The same keys are also started in a second bucket, in between, so uploads that leak from one
    // bucket into the other's listing would show.
    ASSERT_TRUE(layer_->NewMultipartUpload(Context(), "other", key, {}));
  }
  // Compares keys alone; the stable sort then keeps the order of initiation within a key.
  // Comparing the ids as text would put a tenth upload before the second.
  std::stable_sort(want.begin(), want.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  auto list = [&](std::string key_marker, std::string id_marker, int max, std::string prefix = "") {
    auto r = layer_->ListMultipartUploads(Context(), "mpu", prefix, key_marker, id_marker, "", max);
    EXPECT_TRUE(r) << r.error().Message();
    // On an error the caller gets an empty listing, so its own expectations fail instead of an
    // empty result being dereferenced.
    return r ? *r : ListMultipartsInfo{};
  };
  auto ids = [](const ListMultipartsInfo& l) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& u : l.uploads) out.emplace_back(u.object, u.upload_id);
    return out;
  };
  // The expected listing from position i to the end; from(4), for example, leaves out the four
  // uploads of a.
  auto from = [&](size_t i) {
    return std::vector<std::pair<std::string, std::string>>(want.begin() + static_cast<long>(i),
                                                            want.end());
  };
  EXPECT_EQ(ids(list("", "", 1000)), want);
  // Markers, each as a table row: what follows.
  struct Case {
    std::string what, key_marker, id_marker;
    std::vector<std::pair<std::string, std::string>> rest;
  };
  // The marker bb names no key, so the listing goes on with the next greater one, c, at index 7.
  // An upload id without a key marker has no effect and gives the full list.
  std::vector<Case> cases = {
      {"after key a", "a", "", from(4)},
      {"after the second upload of a", "a", want[1].second, from(2)},
      {"after the last upload of a", "a", want[3].second, from(4)},
      {"after the first upload of c", "c", want[7].second, from(8)},
      {"after a key between keys", "bb", "", from(7)},
      {"upload-id-marker alone is ignored", "", want[5].second, want},
      {"after the last key", "d/y", "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto l = list(tc.key_marker, tc.id_marker, 1000);
    EXPECT_EQ(ids(l), tc.rest);
    EXPECT_FALSE(l.is_truncated);
    // The answer repeats the markers as they were sent, including an upload id that was ignored.
    EXPECT_EQ(l.key_marker, tc.key_marker);
    EXPECT_EQ(l.upload_id_marker, tc.id_marker);
  }
  EXPECT_EQ(ids(list("", "", 1000, "d/")), from(10));
  // Paging with the next markers visits every upload once, in order.
  for (int page : {1, 2, 3, 5, 11, 12}) {
    SCOPED_TRACE(page);
    std::vector<std::pair<std::string, std::string>> seen;
    std::string key_marker, id_marker;
    // Twelve uploads need at most 12 pages, at page size 1. The cap of 20 ends the loop if the
    // markers stop advancing, and the comparison with want then fails instead of the test hanging.
    for (int pages = 0; pages < 20; ++pages) {
      auto l = list(key_marker, id_marker, page);
      auto got = ids(l);
      seen.insert(seen.end(), got.begin(), got.end());
      if (!l.is_truncated) break;
      // A truncated page without entries would have no last entry to continue from, and got.back()
      // needs one.
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(l.next_key_marker, got.back().first);
      EXPECT_EQ(l.next_upload_id_marker, got.back().second);
      key_marker = l.next_key_marker;
      id_marker = l.next_upload_id_marker;
    }
    EXPECT_EQ(seen, want);
  }
  // Through the API as well.
  Answer a = Do("GET", fmt::format("/mpu?uploads&key-marker=a&upload-id-marker={}&max-uploads=2",
                                   want[2].second));
  // want[2] is the third upload of a, so a page of two holds want[3], the last upload of a, and
  // want[4], the first of b. The next markers must therefore name want[4].
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Element(a.body, "IsTruncated"), "true");
  EXPECT_EQ(Element(a.body, "NextKeyMarker"), want[4].first);
  EXPECT_EQ(Element(a.body, "NextUploadIdMarker"), want[4].second);
  EXPECT_EQ(Element(a.body, "UploadId"), want[3].second) << a.body;
}

// With discard_data the back end keeps sizes but not contents. Reads must still answer the full
// declared length, in zeros, for whole objects, ranges and multipart objects.
TEST_F(S3ApiTest, DiscardedBodiesAnswerTheirLengthInZeros) {
  Restart({.discard_data = true});
  ASSERT_EQ(Put("/sink", "").status, 200);
  // 204807 bytes; the odd 7 keeps the length off round block sizes. The open range from 1000 then
  // has 203807 bytes, and the range 0-0 has one, as both ends count.
  std::string data(200 * 1024 + 7, 'x');
  Answer put = Put("/sink/obj", data);
  ASSERT_EQ(put.status, 200) << put.raw;
  struct Case {
    std::string range;
    int status;
    size_t length;
  } cases[] = {
      {"", 200, data.size()},
      {"bytes=0-0", 206, 1},
      {"bytes=1000-", 206, data.size() - 1000},
      {"bytes=-70000", 206, 70000},
  };
  Client c(server_->Port());  // one connection: every answer must be whole
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    std::vector<auth::Header> headers;
    // An empty range stands for a request without the header, which answers 200 instead of 206.
    if (!tc.range.empty()) headers.emplace_back("range", tc.range);
    c.Send(Sign("GET", "/sink/obj", headers.data(), headers.size(), "UNSIGNED-PAYLOAD").head);
    Answer a = ReadAnswer(c);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    ASSERT_NE(a.Header("content-length"), nullptr);
    EXPECT_EQ(*a.Header("content-length"), std::to_string(tc.length));
    EXPECT_EQ(a.body, std::string(tc.length, '\0'));
  }
  // After the last answer the server must leave the connection open; closing it is how a server
  // ends an answer that came out shorter than announced.
  EXPECT_FALSE(c.ClosedWithin(100ms));

  // Multipart: the parts and the object keep their sizes.
  Answer upload = Do("POST", "/sink/mp?uploads");
  std::string id = Element(upload.body, "UploadId");
  ASSERT_FALSE(id.empty()) << upload.body;
  Answer part = Put("/sink/mp?partNumber=1&uploadId=" + id, data);
  ASSERT_EQ(part.status, 200) << part.raw;
  Answer parts = Do("GET", "/sink/mp?uploadId=" + id);
  EXPECT_EQ(Element(parts.body, "Size"), std::to_string(data.size())) << parts.body;
  // The ETag goes into the XML exactly as the part's answer gave it, as a client would send it
  // back.
  std::string complete = fmt::format(
      "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>{}</ETag></Part>"
      "</CompleteMultipartUpload>",
      *part.Header("etag"));
  std::vector<auth::Header> headers = {{"content-length", std::to_string(complete.size())}};
  Answer completed = Do("POST", "/sink/mp?uploadId=" + id, headers, complete);
  ASSERT_EQ(completed.status, 200) << completed.body;
  Answer head = Do("HEAD", "/sink/mp");
  ASSERT_NE(head.Header("content-length"), nullptr) << head.raw;
  // The size comes from the completed object's record, so it shows that completing added up the
  // part's length although its bytes were dropped.
  EXPECT_EQ(*head.Header("content-length"), std::to_string(data.size()));
  Answer whole = Do("GET", "/sink/mp");
  EXPECT_EQ(whole.body, std::string(data.size(), '\0'));
}


// ----- internal errors -------------------------------------------------------

// Text only a back end's failure holds: it belongs in the log, never in an
// answer.
constexpr std::string_view kDetail = "piecestore7q3xk9refused";

// A class the S3 layer has no mapping for, so its errors must end up as InternalError.
const errs::Class kBackendError{"test back end"};

// Fails the operation <op> on the key (for listings, the bucket) named
// "broken-<op>" with an error of no S3 kind whose text holds kDetail; a copy
// onto "broken-slowcopy" fails so only once slow_copy is ready (or after 10 s).
class BrokenLayer final : public ForwardingLayer {
 public:
  BrokenLayer(std::shared_ptr<ObjectLayer> inner, std::shared_future<void> slow_copy)
      : ForwardingLayer(std::move(inner)), slow_copy_(std::move(slow_copy)) {}

  Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket,
                                      const std::string& prefix, const std::string& marker,
                                      const std::string& delimiter, int max_keys) override {
    // Listings have no single object to name, so the bucket's name triggers the failure. With the
    // empty key, the logged text ends in a slash: list broken-list/.
    if (bucket == "broken-list") return Broken("list", bucket, "");
    return ForwardingLayer::ListObjects(ctx, bucket, prefix, marker, delimiter, max_keys);
  }
  Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                          const std::string& prefix,
                                          const std::string& continuation_token,
                                          const std::string& delimiter, int max_keys,
                                          bool fetch_owner,
                                          const std::string& start_after) override {
    if (bucket == "broken-list") return Broken("list", bucket, "");
    return ForwardingLayer::ListObjectsV2(ctx, bucket, prefix, continuation_token, delimiter,
                                          max_keys, fetch_owner, start_after);
  }
  Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                  int64_t start_offset, int64_t length, io::Writer& writer,
                  const std::string& etag) override {
    // The look-up of this key still works, so the failure comes when the read starts. The test
    // expects a 500 all the same, which S3Api::Fail can give only if the header has not been sent
    // or can still be retracted.
    if (object == "broken-read") return Broken("read", bucket, object);
    return ForwardingLayer::GetObject(ctx, bucket, object, start_offset, length, writer, etag);
  }
  Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket,
                                   const std::string& object) override {
    if (object == "broken-info") return Broken("info", bucket, object);
    return ForwardingLayer::GetObjectInfo(ctx, bucket, object);
  }
  Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket,
                               const std::string& object, HashReader& data,
                               Metadata metadata) override {
    // Fails without touching the reader, so the request's body is still unread when the error is
    // answered.
    if (object == "broken-put") return Broken("put", bucket, object);
    return ForwardingLayer::PutObject(ctx, bucket, object, data, std::move(metadata));
  }
  Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& src_bucket,
                                const std::string& src_object, const std::string& dst_bucket,
                                const std::string& dst_object, const ObjectInfo& src_info,
                                MetadataDirective directive) override {
    // Waits until the test has seen the 200 on the wire. The limit of 10 s lets the request end,
    // and the server shut down, even if the test stops before it sets the promise.
    if (dst_object == "broken-slowcopy") slow_copy_.wait_for(10s);
    if (dst_object == "broken-copy" || dst_object == "broken-slowcopy") {
      return Broken("copy", dst_bucket, dst_object);
    }
    return ForwardingLayer::CopyObject(ctx, src_bucket, src_object, dst_bucket, dst_object,
                                       src_info, directive);
  }
  Error DeleteObject(const Context& ctx, const std::string& bucket,
                     const std::string& object) override {
    if (object == "broken-delete") return Broken("delete", bucket, object);
    return ForwardingLayer::DeleteObject(ctx, bucket, object);
  }
  Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                             const std::string& object,
                                             const std::string& upload_id,
                                             std::vector<CompletePart> parts) override {
    if (object == "broken-complete") return Broken("complete", bucket, object);
    return ForwardingLayer::CompleteMultipartUpload(ctx, bucket, object, upload_id,
                                                    std::move(parts));
  }

 private:
  // A failure as a storage back end reports one: a class error around
  // several causes, one of them a system error.
  static Error Broken(std::string_view op, const std::string& bucket, const std::string& key) {
    // The first cause carries the operation, the names and kDetail, which the log checks search
    // for. The second adds a system error, so the text of a nested error must not reach the client
    // either.
    return kBackendError.Wrap(errs::Combine(
        errs::Errorf("{} {}/{}: node 10.0.0.7:28967 answered {}", op, bucket, key, kDetail),
        errs::FromErrno("dial 10.0.0.8:28967", ECONNREFUSED)));
  }

  // A shared future can be waited on through a const object and by several calls, which a plain
  // future does not allow.
  const std::shared_future<void> slow_copy_;
};

// The process logger's records (JSON, error level and above) while it lives.
class CapturedProcessLog {
 public:
  // Swaps the process logger for one that writes to memory. S3Api's default log_error asks for
  // log::L() on each call, so the swap also works for an API built before it.
  CapturedProcessLog() {
    auto logger = log::NewWithSink({.level = log::Level::kError, .encoding = "json"}, sink_);
    EXPECT_TRUE(logger.has_value()) << logger.error().Message();
    // SetProcess hands back the logger it replaces, which the destructor puts back. If no logger
    // could be made, prev_ keeps the one it was initialised with, and the destructor changes
    // nothing of note.
    if (logger) prev_ = log::SetProcess(*logger);
  }
  ~CapturedProcessLog() { log::SetProcess(prev_); }
  CapturedProcessLog(const CapturedProcessLog&) = delete;
  CapturedProcessLog& operator=(const CapturedProcessLog&) = delete;

  // The records whose text holds part.
  std::vector<std::string> With(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& r : sink_->Records()) {
      if (r.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger prev_ = log::L();
};

// Expects the request id's records in the process log to name the "s3"
// logger at error level and to hold kDetail and what (the failed operation).
void ExpectLoggedWithDetail(const CapturedProcessLog& logged, const std::string& request_id,
                            std::string_view what) {
  // The quotes around the id match the JSON string as a whole, so an id that is part of a longer
  // one does not match.
  auto records = logged.With("\"" + request_id + "\"");
  ASSERT_FALSE(records.empty()) << "nothing logged for " << request_id;
  bool found = false;
  for (const auto& r : records) {
    // Other records of the same request may lack the detail and are passed over, but at least one
    // must have it, or found stays false and the check after the loop fails.
    if (r.find(kDetail) == std::string::npos) continue;
    found = true;
    EXPECT_NE(r.find("\"N\":\"s3\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"L\":\"ERROR\""), std::string::npos) << r;
    EXPECT_NE(r.find(what), std::string::npos) << r;
  }
  EXPECT_TRUE(found) << records.front();
}

// A back end's failure of no S3 kind answers InternalError with S3's generic
// text, on every path an answer takes (a plain error answer, a HEAD, an entry
// of a multi-delete, the XML that follows a long operation's 200); its text
// goes to the process log under the answer's request id, and never into the
// answer's headers or body.
TEST_F(S3ApiTest, InternalErrorsAnswerGenericallyAndLogTheirDetails) {
  CapturedProcessLog logged;
  ApiOptions api;  // log_error left unset: the process logger gets the details
  // Far below the defaults of 2 s and 10 s, so the slow copy soon gets its early 200. The copy
  // that fails at once must still finish within this time, because its case expects a plain 500.
  api.keepalive_after = 300ms;
  api.keepalive_interval = 100ms;
  // Holds the slow copy back until the test sets it. The future is shared because the lambda is
  // stored in a std::function, which needs a copyable callable.
  std::promise<void> slow_copy;
  Restart({}, api, [done = slow_copy.get_future().share()](std::shared_ptr<ObjectLayer> inner) {
    return std::make_shared<BrokenLayer>(std::move(inner), done);
  });
  ASSERT_EQ(Put("/bkt", "").status, 200);
  ASSERT_EQ(Put("/broken-list", "").status, 200);
  // broken-read must exist, since its look-up has to succeed before the read fails. The other
  // broken keys need no object: their operation fails before it reaches the back end.
  for (auto key : {"src", "other", "broken-read"}) {
    ASSERT_EQ(Put(std::string("/bkt/") + key, "data").status, 200);
  }
  // Starting the upload is not broken, just completing it. The made-up ETag in the body below is
  // not compared with a part, because the layer fails first.
  Answer upload = Do("POST", "/bkt/broken-complete?uploads");
  std::string id = Element(upload.body, "UploadId");
  ASSERT_FALSE(id.empty()) << upload.body;
  const std::string complete =
      "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"0\"</ETag></Part>"
      "</CompleteMultipartUpload>";
  const std::string generic = apierror::kInternalError.message;
  // If S3's generic text itself held the detail, the checks that it is missing from the answers
  // would mean nothing.
  ASSERT_EQ(generic.find(kDetail), std::string::npos);

  struct Case {
    std::string method, target;
    std::vector<auth::Header> headers;
    std::string body, what;
  };
  std::vector<Case> cases = {
      {"HEAD", "/bkt/broken-info", {}, "", "info bkt/broken-info"},
      {"GET", "/bkt/broken-info", {}, "", "info bkt/broken-info"},
      {"GET", "/bkt/broken-read", {}, "", "read bkt/broken-read"},
      {"PUT", "/bkt/broken-put", {{"content-length", "4"}}, "data", "put bkt/broken-put"},
      {"DELETE", "/bkt/broken-delete", {}, "", "delete bkt/broken-delete"},
      {"GET", "/broken-list", {}, "", "list broken-list/"},
      {"GET", "/broken-list?list-type=2", {}, "", "list broken-list/"},
      {"PUT", "/bkt/broken-copy", {{"x-amz-copy-source", "/bkt/src"}}, "", "copy bkt/broken-copy"},
      {"POST", "/bkt/broken-complete?uploadId=" + id,
       {{"content-length", std::to_string(complete.size())}}, complete,
       "complete bkt/broken-complete"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Answer a = Do(tc.method, tc.target, tc.headers, tc.body);
    EXPECT_EQ(a.status, 500) << a.raw << a.body;
    // Headers and body are searched separately, so a detail that slipped into a header would be
    // found as well.
    EXPECT_EQ(a.raw.find(kDetail), std::string::npos) << a.raw;
    EXPECT_EQ(a.body.find(kDetail), std::string::npos) << a.body;
    if (tc.method != "HEAD") {
      EXPECT_EQ(Element(a.body, "Code"), "InternalError") << a.body;
      EXPECT_EQ(Element(a.body, "Message"), generic) << a.body;
    }
    // The id from the answer's header leads to the log record, the same way an operator would get
    // from a client's report to the cause.
    const std::string* request_id = a.Header("x-amz-request-id");
    ASSERT_NE(request_id, nullptr) << a.raw;
    ExpectLoggedWithDetail(logged, *request_id, tc.what);
  }

  {
    SCOPED_TRACE("multi-delete");
    const std::string del =
        "<Delete><Object><Key>other</Key></Object><Object><Key>broken-delete</Key></Object>"
        "</Delete>";
    // Do sends the payload as unsigned by default, so the list needs a Content-MD5; without one
    // the request would be refused before any delete.
    Answer a = Do("POST", "/bkt?delete", {{"content-length", std::to_string(del.size())}, ContentMD5(del)}, del);
    ASSERT_EQ(a.status, 200) << a.raw << a.body;
    EXPECT_EQ(a.raw.find(kDetail), std::string::npos) << a.raw;
    EXPECT_EQ(a.body.find(kDetail), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("<Deleted><Key>other</Key></Deleted>"), std::string::npos) << a.body;
    size_t error = a.body.find("<Error>");
    ASSERT_NE(error, std::string::npos) << a.body;
    // Starts at the error entry, because Element takes the first match and would otherwise find
    // the Key of the deleted object.
    std::string entry = a.body.substr(error);
    EXPECT_EQ(Element(entry, "Key"), "broken-delete");
    EXPECT_EQ(Element(entry, "Code"), "InternalError");
    EXPECT_EQ(Element(entry, "Message"), generic);
    ASSERT_NE(a.Header("x-amz-request-id"), nullptr) << a.raw;
    ExpectLoggedWithDetail(logged, *a.Header("x-amz-request-id"), "delete bkt/broken-delete");
  }

  {
    SCOPED_TRACE("copy failing after its 200 was sent");
    std::vector<auth::Header> headers = {{"x-amz-copy-source", "/bkt/src"}};
    Client c(server_->Port());
    c.Send(Sign("PUT", "/bkt/broken-slowcopy", headers.data(), headers.size(), "UNSIGNED-PAYLOAD")
               .head);
    // This must come before set_value. If the copy failed within keepalive_after, the answer would
    // be an ordinary 500 and not an error document after a 200.
    c.ReadUntil("<?xml");  // the 200 went out while the copy runs
    slow_copy.set_value();
    std::string got = c.ReadUntil("</Error>");
    // The status can no longer change once sent, so the failure shows in the body alone: a 200
    // followed by an Error document.
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_EQ(got.find(kDetail), std::string::npos) << got;
    std::string body = got.substr(got.find("<Error>"));
    EXPECT_EQ(Element(body, "Code"), "InternalError") << got;
    EXPECT_EQ(Element(body, "Message"), generic) << got;
    EXPECT_NE(got.find("<Resource>/bkt/broken-slowcopy</Resource>"), std::string::npos) << got;
    std::string request_id = Element(body, "RequestId");
    ASSERT_FALSE(request_id.empty()) << got;
    // The id inside the document must equal the one in the header sent long before it, so either
    // leads to the same log record.
    EXPECT_NE(got.find("x-amz-request-id: " + request_id + "\r\n"), std::string::npos) << got;
    ExpectLoggedWithDetail(logged, request_id, "copy bkt/broken-slowcopy");
  }
}

// ----- multi-delete parallelism ---------------------------------------------

// Counts DeleteObject calls, and the most that ran at once. The first calls
// wait together until more run at once than limit (a fault the test then
// reports) or until 500 ms passed, so that a multi-delete shows the whole
// width it uses without relying on how long a delete takes.
class CountingLayer final : public ForwardingLayer {
 public:
  CountingLayer(std::shared_ptr<ObjectLayer> inner, int limit)
      : ForwardingLayer(std::move(inner)), limit_(limit) {}

  Error DeleteObject(const Context& ctx, const std::string& bucket,
                     const std::string& object) override {
    {
      // The count, the widest value and the gate share one mutex. The wait gives it up, which lets
      // further calls enter and be counted while the first ones stand still.
      std::unique_lock lock(mu_);
      ++running_;
      widest_ = std::max(widest_, running_);
      ++calls_[object];
      cv_.notify_all();
      // With limit 4, four calls wait here until the first timeout after 500 ms, and widest_ is
      // then 4. A fifth call would make it 5 and release them at once. Once open_ is set, later
      // calls pass without waiting.
      cv_.wait_for(lock, 500ms, [&] { return open_ || widest_ > limit_; });
      open_ = true;
      cv_.notify_all();
    }
    // Runs without the lock, so the deletes themselves can overlap, while running_ still counts
    // this call until it returns.
    Error err = ForwardingLayer::DeleteObject(ctx, bucket, object);
    std::lock_guard lock(mu_);
    --running_;
    return err;
  }

  int widest() const {
    std::lock_guard lock(mu_);
    return widest_;
  }
  // Returns a copy, so the caller can look through it while server threads go on counting.
  std::map<std::string, int> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const int limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int widest_ = 0;
  // Set by the first call that leaves the wait and not reset, so the delay is paid about once per
  // layer and not once per key.
  bool open_ = false;
  std::map<std::string, int> calls_;
};

// DeleteObjects deletes its keys in parallel, at most delete_parallelism at
// once (16 unless configured; less than one counts as one), each key once,
// and lists every key as deleted (one that never existed too).
TEST_F(S3ApiTest, MultiDeleteRunsAtMostItsParallelismAtOnce) {
  struct Case {
    std::string what;
    std::optional<int> parallelism;  // nullopt: the default
    // The most deletes that may run at once. It differs from the configured value where that is
    // below one: 0 and -3 both count as 1.
    int bound;
  } cases[] = {
      {"configured", 4, 4},
      {"default", std::nullopt, 16},
      {"one at a time", 1, 1},
      {"zero", 0, 1},
      {"negative", -3, 1},
  };
  // 60 keys are several times the largest bound of 16, so the width is limited by the setting and
  // not by a shortage of work.
  constexpr int kKeys = 60;  // the last one never stored
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(fmt::format("k{:02}", i));
  std::string del = "<Delete>";
  for (const auto& key : keys) del += "<Object><Key>" + key + "</Key></Object>";
  del += "</Delete>";

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ApiOptions api;
    if (tc.parallelism) api.delete_parallelism = *tc.parallelism;
    // Set by the wrapper function during Restart. The test keeps its own pointer to read the
    // counts after the request, while layer_ sees just the base type.
    std::shared_ptr<CountingLayer> counting;
    Restart({}, api, [&](std::shared_ptr<ObjectLayer> inner) {
      counting = std::make_shared<CountingLayer>(std::move(inner), tc.bound);
      return counting;
    });
    ASSERT_NE(counting, nullptr);
    ASSERT_EQ(Put("/del", "").status, 200);
    // Stores k00 to k58 and leaves out k59, which must still be reported as deleted.
    for (int i = 0; i + 1 < kKeys; ++i) {
      StringBody body("x");
      ASSERT_TRUE(layer_->PutObject(Context(), "del", keys[i], body, {}));
    }

    Answer a = Do("POST", "/del?delete", {{"content-length", std::to_string(del.size())}, ContentMD5(del)}, del);
    ASSERT_EQ(a.status, 200) << a.raw << a.body;
    EXPECT_EQ(a.body.find("<Error>"), std::string::npos) << a.body;
    for (const auto& key : keys) {
      EXPECT_NE(a.body.find("<Deleted><Key>" + key + "</Key></Deleted>"), std::string::npos)
          << key << "\n" << a.body;
    }
    EXPECT_LE(counting->widest(), tc.bound);
    // Asks for more than one at once and not for the full bound, because how many threads get
    // started within the wait depends on the machine.
    if (tc.bound > 1) {
      EXPECT_GT(counting->widest(), 1) << "the deletes ran one after another";
    }
    auto calls = counting->calls();
    // The map has one entry per distinct key asked for, so with the loop below this rules out both
    // extra keys and repeated deletes.
    EXPECT_EQ(calls.size(), keys.size());
    for (const auto& key : keys) EXPECT_EQ(calls[key], 1) << key;
    Answer list = Do("GET", "/del?list-type=2");
    EXPECT_EQ(Element(list.body, "KeyCount"), "0") << list.body;
  }
}

// What the framework does not offer is refused with NotImplemented before
// anything is done, never ignored: object versions, object lock and
// retention, conditional writes, reads by part. versionId=null names the
// current object and passes.
TEST_F(S3ApiTest, UnofferedOptionsAreRefusedAndChangeNothing) {
  // The object, the open upload and its part are the state that the refused requests below try to
  // change. It is checked again after the loop.
  ASSERT_EQ(Put("/unoffered", "").status, 200);
  ASSERT_EQ(Put("/unoffered/obj", "original").status, 200);
  Answer upload = Do("POST", "/unoffered/mp?uploads");
  const std::string id = Element(upload.body, "UploadId");
  ASSERT_FALSE(id.empty()) << upload.body;
  ASSERT_EQ(Put("/unoffered/mp?partNumber=1&uploadId=" + id, "part").status, 200);
  // The part's ETag is its MD5 in hex within quotes. This body is valid, so the completion below
  // is refused for its condition alone, and the same body succeeds later without it.
  const std::string complete = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"" +
                               strings::HexEncode(Md5("part")) + "\"</ETag></Part></CompleteMultipartUpload>";
  // Matches the three bytes of "new", the body of the refused writes.
  const auth::Header length{"content-length", "3"};
  struct Case {
    std::string what, method, target;
    std::vector<auth::Header> headers;
    std::string body;
  };
  // Each request would do something if its option were ignored: overwrite, delete, copy, complete
  // or create. The bucket lock header is sent as True because its value is compared without regard
  // to case.
  const std::vector<Case> cases = {
      {"read of a version", "GET", "/unoffered/obj?versionId=3HL4kqtJlcpXroDTDmJ", {}, ""},
      {"head of a version", "HEAD", "/unoffered/obj?versionId=3HL4kqtJlcpXroDTDmJ", {}, ""},
      {"delete of a version", "DELETE", "/unoffered/obj?versionId=3HL4kqtJlcpXroDTDmJ", {}, ""},
      {"put naming a version", "PUT", "/unoffered/obj?versionId=v", {length}, "new"},
      {"locked put", "PUT", "/unoffered/obj",
       {length, {"x-amz-object-lock-mode", "COMPLIANCE"}, {"x-amz-object-lock-retain-until-date", "2030-01-01T00:00:00Z"}},
       "new"},
      {"legal hold", "PUT", "/unoffered/obj", {length, {"x-amz-object-lock-legal-hold", "ON"}}, "new"},
      {"locked upload", "POST", "/unoffered/other?uploads", {{"x-amz-object-lock-mode", "GOVERNANCE"}}, ""},
      {"delete past governance", "DELETE", "/unoffered/obj", {{"x-amz-bypass-governance-retention", "true"}}, ""},
      {"locked bucket", "PUT", "/unoffered-locked", {{"x-amz-bucket-object-lock-enabled", "True"}}, ""},
      {"put if none matches", "PUT", "/unoffered/obj", {length, {"if-none-match", "*"}}, "new"},
      {"put if matches", "PUT", "/unoffered/obj", {length, {"if-match", "\"nomatch\""}}, "new"},
      {"copy if none matches", "PUT", "/unoffered/copy", {{"x-amz-copy-source", "/unoffered/obj"}, {"if-none-match", "*"}},
       ""},
      {"part if matches", "PUT", "/unoffered/mp?partNumber=2&uploadId=" + id, {length, {"if-match", "\"x\""}}, "new"},
      {"complete if none matches", "POST", "/unoffered/mp?uploadId=" + id,
       {{"content-length", std::to_string(complete.size())}, {"if-none-match", "*"}}, complete},
      {"read of a part", "GET", "/unoffered/obj?partNumber=1", {}, ""},
      {"head of a part", "HEAD", "/unoffered/obj?partNumber=1", {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Answer a = Do(tc.method, tc.target, tc.headers, tc.body);
    EXPECT_EQ(a.status, 501) << a.raw << a.body;
    if (tc.method != "HEAD") {
      EXPECT_EQ(Element(a.body, "Code"), "NotImplemented") << a.body;
    }
  }
  Answer obj = Do("GET", "/unoffered/obj");
  EXPECT_EQ(obj.status, 200);
  EXPECT_EQ(obj.body, "original");
  // The copy's target, the completed upload and the locked bucket must not exist. The object
  // itself still holds its old content, so neither a put nor a delete went through.
  EXPECT_EQ(Do("HEAD", "/unoffered/copy").status, 404);
  EXPECT_EQ(Do("HEAD", "/unoffered/mp").status, 404);
  EXPECT_EQ(Do("HEAD", "/unoffered-locked").status, 404);
  Answer parts = Do("GET", "/unoffered/mp?uploadId=" + id);
  EXPECT_EQ(parts.status, 200) << parts.body;  // the upload goes on

  // What is offered still is.
  EXPECT_EQ(Do("GET", "/unoffered/obj?versionId=null").body, "original");
  // The header alone is not refused, just the value true; with false the bucket is created as
  // usual.
  EXPECT_EQ(Do("PUT", "/unoffered-plain", {{"x-amz-bucket-object-lock-enabled", "false"}}).status, 200);
  // Succeeds with the part stored at the start, so the refused completion and the refused second
  // part left the upload as it was.
  Answer done = Do("POST", "/unoffered/mp?uploadId=" + id, {{"content-length", std::to_string(complete.size())}},
                   complete);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Do("GET", "/unoffered/mp").body, "part");
  EXPECT_EQ(Do("DELETE", "/unoffered/obj?versionId=null").status, 204);
  EXPECT_EQ(Do("HEAD", "/unoffered/obj").status, 404);
}

// DeleteObjects deletes only what a signed key list names: an unsigned
// payload needs a signed Content-MD5 or checksum header, which the body is
// checked against; it names no versions, and its bucket must exist.
TEST_F(S3ApiTest, MultiDeleteNeedsASignedKeyListOfCurrentObjects) {
  // Each case sends one list to one bucket and checks both the answer and whether the object is
  // really gone, since a refused request must not have deleted anything.
  ASSERT_EQ(Put("/mdel", "").status, 200);
  const std::string del = "<Delete><Object><Key>a</Key></Object></Delete>";
  const std::string versioned = "<Delete><Object><Key>a</Key><VersionId>v1</VersionId></Object></Delete>";
  const std::string current = "<Delete><Object><Key>a</Key><VersionId>null</VersionId></Object></Delete>";
  auto crc32 = [](std::string_view body) {
    uint32_t c = auth::Crc32(0, reinterpret_cast<const uint8_t*>(body.data()), body.size());
    // The checksum header carries the CRC with its highest byte first, whatever the machine's byte
    // order: 0x01020304 becomes the bytes 1, 2, 3, 4 before Base64.
    std::string raw{static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8),
                    static_cast<char>(c)};
    return auth::Header{"x-amz-checksum-crc32", auth::Base64(raw)};
  };
  struct Case {
    std::string what, target, body;
    std::vector<auth::Header> headers;
    std::string payload_hash;
    int status;
    std::string code;  // "" for a page of results
    bool deleted;
  };
  // The digest of another list is a valid header that does not fit the body, hence BadDigest. With
  // the payload's own hash in the signature no further digest is needed, since the signature
  // already covers the list.
  const std::vector<Case> cases = {
      {"unsigned, no digest", "/mdel?delete", del, {}, "UNSIGNED-PAYLOAD", 400, "InvalidRequest", false},
      {"unsigned, content-md5", "/mdel?delete", del, {ContentMD5(del)}, "UNSIGNED-PAYLOAD", 200, "", true},
      {"unsigned, crc32", "/mdel?delete", del, {crc32(del)}, "UNSIGNED-PAYLOAD", 200, "", true},
      {"unsigned, content-md5 of another list", "/mdel?delete", del, {ContentMD5(versioned)}, "UNSIGNED-PAYLOAD", 400,
       "BadDigest", false},
      {"signed payload", "/mdel?delete", del, {}, strings::HexEncode(auth::Sha256(del)), 200, "", true},
      {"a version", "/mdel?delete", versioned, {ContentMD5(versioned)}, "UNSIGNED-PAYLOAD", 501, "NotImplemented",
       false},
      {"the current version", "/mdel?delete", current, {ContentMD5(current)}, "UNSIGNED-PAYLOAD", 200, "", true},
      {"missing bucket", "/mdel-none?delete", del, {ContentMD5(del)}, "UNSIGNED-PAYLOAD", 404, "NoSuchBucket", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Stored anew for each case, because an accepted case before it has deleted the object.
    ASSERT_EQ(Put("/mdel/a", "a").status, 200);
    auto headers = tc.headers;
    headers.emplace_back("content-length", std::to_string(tc.body.size()));
    Answer a = Do("POST", tc.target, headers, tc.body, tc.payload_hash);
    EXPECT_EQ(a.status, tc.status) << a.raw << a.body;
    // A page of results has no Code element, and Element answers an empty string for that, so this
    // also rules out an error entry inside a 200.
    EXPECT_EQ(Element(a.body, "Code"), tc.code) << a.body;
    if (tc.code.empty()) {
      EXPECT_NE(a.body.find("<Deleted><Key>a</Key></Deleted>"), std::string::npos) << a.body;
    }
    EXPECT_EQ(Do("HEAD", "/mdel/a").status, tc.deleted ? 404 : 200);
  }
}

// A layer that opens an object for reading with one look-up of its own; it
// counts those look-ups and every separate record fetch.
class OpeningLayer final : public ForwardingLayer {
 public:
  using ForwardingLayer::ForwardingLayer;

  class Reader final : public ObjectReader {
   public:
    // Keeps a reference to the layer that opened it, so a reader must not outlive that layer.
    Reader(ObjectInfo object_info, OpeningLayer& layer, std::string bucket, std::string object)
        : ObjectReader(std::move(object_info)), layer_(layer), bucket_(std::move(bucket)), object_(std::move(object)) {}
    Error Read(const Context& ctx, int64_t start_offset, int64_t length, io::Writer& writer) override {
      // Calls the base class's method by name, so reading from an opened object does not count in
      // gets. It passes on the ETag found at opening, which ties the read to that version of the
      // object.
      return layer_.ForwardingLayer::GetObject(ctx, bucket_, object_, start_offset, length, writer, info.etag);
    }

   private:
    OpeningLayer& layer_;
    std::string bucket_, object_;
  };

  Result<std::unique_ptr<ObjectReader>> OpenObjectReader(const Context& ctx, const std::string& bucket,
                                                         const std::string& object) override {
    ++opens;
    // Also called by its qualified name, so the look-up that belongs to opening does not count in
    // infos. A failed look-up returns its error here and no reader is made.
    KUVRA_ASSIGN_OR_RETURN(ObjectInfo info, ForwardingLayer::GetObjectInfo(ctx, bucket, object));
    return std::unique_ptr<ObjectReader>(std::make_unique<Reader>(std::move(info), *this, bucket, object));
  }
  Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket,
                                   const std::string& object) override {
    ++infos;
    return ForwardingLayer::GetObjectInfo(ctx, bucket, object);
  }
  Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t start_offset,
                  int64_t length, io::Writer& writer, const std::string& etag) override {
    ++gets;
    return ForwardingLayer::GetObject(ctx, bucket, object, start_offset, length, writer, etag);
  }

  // Atomic because the server's threads count while the test's thread resets and reads them.
  std::atomic<int> opens{0}, infos{0}, gets{0};
};

// A GET or HEAD, with or without a range or a condition, opens the object
// once and reads from what it opened: no second look-up of its record.
TEST_F(S3ApiTest, GetsAndHeadsOpenTheObjectOnce) {
  // Set inside the wrapper function, so the test can reach the counters of the layer that the API
  // uses.
  std::shared_ptr<OpeningLayer> opening;
  Restart({}, {}, [&](std::shared_ptr<ObjectLayer> inner) {
    opening = std::make_shared<OpeningLayer>(std::move(inner));
    return opening;
  });
  ASSERT_EQ(Put("/open", "").status, 200);
  ASSERT_EQ(Put("/open/obj", "0123456789").status, 200);
  const std::string etag = *Do("HEAD", "/open/obj").Header("etag");
  // The object has ten bytes: 2-4 includes both ends and gives 234, while 20-30 starts past the
  // end and gives 416. The 304 and 416 cases show that an answer without content also needs just
  // one opening.
  struct Case {
    std::string method;
    std::vector<auth::Header> headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", {}, 200, "0123456789"},
      {"GET", {{"range", "bytes=2-4"}}, 206, "234"},
      {"HEAD", {}, 200, ""},
      {"GET", {{"if-none-match", etag}}, 304, ""},
      {"GET", {{"range", "bytes=20-30"}}, 416, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + (tc.headers.empty() ? "" : " " + tc.headers[0].first));
    // Reset for each case, which also drops what the HEAD for the ETag counted.
    opening->opens = opening->infos = opening->gets = 0;
    Answer a = Do(tc.method, "/open/obj", tc.headers);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    // Error answers carry a document of their own as body, so just the successful ones are
    // compared.
    if (tc.status < 300) {
      EXPECT_EQ(a.body, tc.body);
    }
    EXPECT_EQ(opening->opens, 1);
    EXPECT_EQ(opening->infos, 0);
    EXPECT_EQ(opening->gets, 0);
  }
}

// A back end that has no room: it reads a little of a body, then answers
// 503 SlowDown (as the gateway does when an upload cannot take its body).
class NoRoomLayer final : public ForwardingLayer {
 public:
  using ForwardingLayer::ForwardingLayer;
  // Other operations, such as creating the bucket, are still forwarded; just the two that take a
  // body refuse.
  Result<ObjectInfo> PutObject(const Context&, const std::string&, const std::string&, HashReader& data,
                               Metadata) override {
    return ReadSomeAndRefuse(data);
  }
  Result<PartInfo> PutObjectPart(const Context&, const std::string&, const std::string&, const std::string&, int,
                                 HashReader& data) override {
    return ReadSomeAndRefuse(data);
  }

 private:
  static Error ReadSomeAndRefuse(HashReader& data) {
    // Reads 4 KiB of the 32 MiB that the test sends, so almost the whole body is still on its way
    // when the refusal is made.
    std::vector<uint8_t> some(4096);
    (void)io::ReadFull(data, some);
    return apierror::Make(apierror::kSlowDown);
  }
};

// A client that is still sending when the server closes may see a reset and lose the answer. The
// test sends a large body that the layer gives up on early, and expects the whole body to be
// taken, the 503 to be readable and the connection to go on.
TEST_F(S3ApiTest, SlowDownAfterPartOfABodyReadsTheRestFirst) {
  Restart({}, {}, [](std::shared_ptr<ObjectLayer> inner) { return std::make_shared<NoRoomLayer>(std::move(inner)); });
  ASSERT_EQ(Put("/room", "").status, 200);
  // Far more than the sockets' buffers hold: unread, it would end in a
  // reset while the client still sends.
  const std::string body(32 << 20, 'x');
  // Covers both ways a body arrives. The upload u1 was never started, which does not matter
  // because the layer refuses before it would look for it.
  for (const std::string target : {"/room/obj", "/room/obj?partNumber=1&uploadId=u1"}) {
    SCOPED_TRACE(target);
    Client c(server_->Port());
    std::vector<auth::Header> headers{{"content-length", std::to_string(body.size())}};
    c.Send(Sign("PUT", target, headers.data(), headers.size(), "UNSIGNED-PAYLOAD").head);
    std::jthread sender([&] { c.Send(body); });
    // Joined before the answer is read: the sending can finish only if the server goes on reading,
    // as the body does not fit into the sockets' buffers.
    sender.join();  // every byte was taken
    Answer a = ReadAnswer(c);
    EXPECT_EQ(a.status, 503) << a.raw;
    EXPECT_EQ(Element(a.body, "Code"), "SlowDown");
    // The connection goes on: the body was read to its end.
    c.Send(Sign("HEAD", "/room", nullptr, 0, "UNSIGNED-PAYLOAD").head);
    // Leftover bytes of the body would be taken for the start of this request, so a 200 here shows
    // that the server had read exactly to the body's end.
    EXPECT_EQ(ReadAnswer(c, true).status, 200);
  }
}

}  // namespace
}  // namespace kuvra::platform::s3
