// The gateway back end's tables (convert.h): which project errors become
// which S3 errors, the object records of opened and listed objects, the
// ranges a download accepts, and the key-order requests and answers of the
// two listings.
#include "pkg/vemzagw/convert.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env/executor.h"
#include "platform/s3/apierror/apierror.h"
#include "platform/s3/errors.h"
#include "uplink/metainfo/client.h"

namespace kuvra::pkg::vemzagw {
namespace {

namespace s3 = platform::s3;
namespace apierror = platform::s3::apierror;

// An error class from outside the project. Wrapped around a known error it shows that ConvertError
// looks through the chain of causes and not just at the outermost class; on its own it stands for
// an error with no translation.
const errs::Class kOtherError{"some other layer"};

// Rows are checked through s3::ToApiError, so they pin the code and status a client gets as well
// as the record inside the converted error. A row without a kind demands that there is no bucket
// or object record at all.
TEST(ConvertError, ProjectErrorsBecomeTheirS3Errors) {
  struct Case {
    std::string name;
    kuvra::Error err;
    std::string code;  // the S3 error code it answers
    int status;
    std::optional<s3::BucketObjectKind> kind;  // the framework's record, when one
  } cases[] = {
      {"no bucket name", ErrNoBucket.New(""), "InvalidBucketName", 400, s3::BucketObjectKind::kBucketNameInvalid},
      {"missing bucket", ErrBucketNotFound.New("bkt"), "NoSuchBucket", 404, s3::BucketObjectKind::kBucketNotFound},
      {"no object path", ErrNoPath.New(""), "XVemzaInvalidObjectName", 400, s3::BucketObjectKind::kObjectNameInvalid},
      {"missing object", ErrObjectNotFound.New("k"), "NoSuchKey", 404, s3::BucketObjectKind::kObjectNotFound},
      {"missing object below another class", kOtherError.Wrap(ErrObjectNotFound.New("k")), "NoSuchKey", 404,
       s3::BucketObjectKind::kObjectNotFound},
      {"no threads for the transfers", platform::env::ErrResources.New("pool full"), "SlowDown", 503, std::nullopt},
      {"satellite unreachable", uplink::metainfo::ErrUnavailable.New("dial failed"), "SlowDown", 503, std::nullopt},
      {"satellite unreachable below another class", kOtherError.Wrap(uplink::metainfo::ErrUnavailable.New("dial")),
       "SlowDown", 503, std::nullopt},
      {"path too long for the satellite",
       uplink::metainfo::kMetainfoError.Wrap(uplink::metainfo::ErrPathTooLong.New("path too long")),
       "KeyTooLongError", 400, std::nullopt},
      {"anything else", kOtherError.New("disk on fire"), "InternalError", 500, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bucket and key go in with every row, whatever the error is about. The names in the
    // record therefore have to come from these arguments: the "no bucket name" error has an empty
    // text, yet its record must say "bkt".
    kuvra::Error got = ConvertError(c.err, "bkt", "dir/key");
    ASSERT_TRUE(got);
    apierror::ApiError api = s3::ToApiError(got);
    EXPECT_EQ(api.code, c.code);
    EXPECT_EQ(api.status, c.status);
    // Null when the error carries no such record, which is what rows with an empty kind expect.
    const s3::BucketObjectError* record = s3::AsBucketObjectError(got);
    if (!c.kind) {
      EXPECT_EQ(record, nullptr);
      continue;
    }
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, *c.kind);
    EXPECT_EQ(record->bucket, "bkt");
    // The key is compared only for the two object kinds; for the bucket kinds the record's object
    // field is left open.
    if (*c.kind == s3::BucketObjectKind::kObjectNameInvalid || *c.kind == s3::BucketObjectKind::kObjectNotFound) {
      EXPECT_EQ(record->object, "dir/key");
    }
  }
}

// The cases where the input must survive: success stays success, an unknown error keeps its text
// and class, and a translated one still contains its cause.
TEST(ConvertError, KeepsWhatItDoesNotTranslate) {
  // An empty error means success and must come back empty, so a caller can convert a result
  // without testing it first.
  EXPECT_FALSE(ConvertError({}, "bkt", "key"));

  kuvra::Error other = kOtherError.New("disk on fire");
  kuvra::Error kept = ConvertError(other, "bkt", "key");
  EXPECT_EQ(kept.Message(), other.Message());
  EXPECT_TRUE(kOtherError.Has(kept));

  // SlowDown answers keep the cause's text for the log.
  kuvra::Error busy = ConvertError(platform::env::ErrResources.New("pool full"), "bkt", "key");
  // Only the presence of the cause is required here, so the words around it may change without
  // breaking the test.
  EXPECT_NE(busy.Message().find("pool full"), std::string::npos) << busy.Message();
  kuvra::Error away = ConvertError(uplink::metainfo::ErrUnavailable.New("dial failed"), "bkt", "key");
  EXPECT_TRUE(away.Message().starts_with("SlowDown: ")) << away.Message();
  EXPECT_NE(away.Message().find("dial failed"), std::string::npos) << away.Message();
}

// A start equal to the size is accepted as an empty range (10+0 of 10), while one past it is not,
// even with length 0 (11+0 of 10). Length -1 means up to the end; other negative lengths are
// refused. 4+6 of 10 ends exactly at the end and passes, 5+6 would end at 11 and fails.
TEST(CheckDownloadRange, AcceptsRangesInsideTheObjectOnly) {
  // With a start of 1 and this length, or the reverse, start + length does not fit in int64_t. A
  // check that formed the sum would overflow, so the rows with kMax hold the comparison to a form
  // that doesn't.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t start, length, size;
    bool ok;
  } cases[] = {
      {0, 10, 10, true},     {0, -1, 10, true},  {4, 6, 10, true},    {10, 0, 10, true},   {10, -1, 10, true},
      {0, 0, 0, true},       {0, -1, 0, true},   {5, 6, 10, false},   {0, 11, 10, false},  {12, -1, 10, false},
      {-1, 5, 10, false},    {0, -2, 10, false}, {kMax, 1, 10, false}, {1, kMax, 10, false}, {kMax, -1, 10, false},
      {11, 0, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.length << " of " << c.size);
    kuvra::Error err = CheckDownloadRange(c.start, c.length, c.size);
    // An error tests true when it is set, so !err means the range was accepted.
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (c.ok) continue;
    EXPECT_EQ(s3::ToApiError(err).code, "InvalidRange");
    // The typed error has to stay reachable in the chain because it carries the object's real
    // size, which the code "InvalidRange" alone does not give.
    const auto* range = err.Find<s3::InvalidRangeError>();
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->resource_size, c.size);
  }
}

// Both listing versions are reduced to one key-order request, so one table covers them. Only ""
// and "/" are accepted as delimiters, and "/" alone sets delimited.
TEST(ListRequests, DelimiterMarkersAndTokens) {
  struct Case {
    std::string name;
    bool v2;
    // For v1 the second field is a plain key used as it stands; for v2 it is an encoded token that
    // must be decoded. The v1 call ignores start_after.
    std::string delimiter, marker_or_token, start_after;
    std::string want_code;  // "" when the request is built
    bool want_delimited;
    std::string want_after;
  } cases[] = {
      {"v1 without delimiter", false, "", "m", "", "", false, "m"},
      {"v1 directory delimiter", false, "/", "a/b", "", "", true, "a/b"},
      {"v1 other delimiter", false, "|", "", "", "NotImplemented", false, ""},
      {"v2 first page starts after start-after", true, "/", "", "s", "", true, "s"},
      {"v2 token wins over start-after", true, "", s3::EncodeListToken("k/1"), "s", "", false, "k/1"},
      {"v2 token of another gateway", true, "/", "not-a-token", "", "InvalidArgument", false, ""},
      {"v2 bad token is told before the delimiter", true, "|", "not-a-token", "", "InvalidArgument",
       false, ""},
      {"v2 other delimiter", true, ",", "", "", "NotImplemented", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<s3::KeyOrderRequest> req = c.v2 ? ListRequestV2("pre", c.marker_or_token, c.delimiter, 7, c.start_after)
                                           : ListRequestV1("pre", c.marker_or_token, c.delimiter, 7);
    if (!c.want_code.empty()) {
      ASSERT_FALSE(req.has_value());
      apierror::ApiError api = s3::ToApiError(req.error());
      EXPECT_EQ(api.code, c.want_code);
      // InvalidArgument can be answered for many arguments, so the message is compared too, to be
      // sure it is the token that is blamed.
      if (c.want_code == "InvalidArgument") {
        EXPECT_EQ(api.message, apierror::kInvalidContinuationToken.message);
      }
      continue;
    }
    ASSERT_TRUE(req.has_value()) << req.error().Message();
    EXPECT_EQ(req->prefix, "pre");
    EXPECT_EQ(req->delimited, c.want_delimited);
    // With a token made from "k/1" and a start-after of "s", the expected value is "k/1": the
    // token is decoded and replaces start-after, which counts only when there is no token.
    EXPECT_EQ(req->after, c.want_after);
    EXPECT_EQ(req->max_keys, 7);
  }
}

TEST(ListAnswers, TruncatedPagesNameWhereTheNextOneStarts) {
  // The page ends in a common prefix rather than an object: "b/" sorts after "a" and is the last
  // entry. An answer that took its marker from the last object would give "a" and list "b/" again
  // on the next page.
  auto page = [](bool truncated) {
    s3::KeyOrderPage p;
    s3::ObjectInfo o;
    o.name = "a";
    p.objects.push_back(o);
    p.prefixes = {"b/"};
    p.truncated = truncated;
    p.last = "b/";
    return p;
  };

  s3::ListObjectsInfo v1 = ListObjectsInfoFromPage(page(true));
  EXPECT_TRUE(v1.is_truncated);
  EXPECT_EQ(v1.next_marker, "b/");
  ASSERT_EQ(v1.objects.size(), 1u);
  EXPECT_EQ(v1.objects[0].name, "a");
  EXPECT_EQ(v1.prefixes, std::vector<std::string>{"b/"});
  // The page still has last set to "b/", but without truncation it must not reach the answer, as a
  // client could take a marker for a sign of more pages.
  EXPECT_EQ(ListObjectsInfoFromPage(page(false)).next_marker, "");

  s3::ListObjectsV2Info v2 = ListObjectsV2InfoFromPage(page(true), "tok");
  EXPECT_TRUE(v2.is_truncated);
  EXPECT_EQ(v2.continuation_token, "tok");
  // Compared after decoding, so the token's encoding may change as long as it round-trips; a token
  // that fails to decode gives an empty optional and fails the test.
  EXPECT_EQ(s3::DecodeListToken(v2.next_continuation_token), std::optional<std::string>("b/"));
  EXPECT_EQ(v2.objects.size(), 1u);
  EXPECT_EQ(v2.prefixes.size(), 1u);
  s3::ListObjectsV2Info last = ListObjectsV2InfoFromPage(page(false), "tok");
  EXPECT_FALSE(last.is_truncated);
  EXPECT_EQ(last.next_continuation_token, "");
}

// The same values go through both converters, since an object must show the same ETag whether it
// is opened or listed. In the first row the checksum would give "ab", so the stored ETag visibly
// wins; {0x00, 0xab, 0xff} gives "00abff", two lowercase digits a byte with leading zeros kept;
// with neither, the ETag is empty.
TEST(ObjectInfo, StoredETagElseTheChecksumInHex) {
  // Whole seconds, so the trip through kuvra::Time and back can be compared for equality without
  // concern for finer units.
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct Case {
    std::string etag;
    io::Bytes checksum;
    std::string want;
  } cases[] = {
      {"d41d8cd98f00b204e9800998ecf8427e", {0xab}, "d41d8cd98f00b204e9800998ecf8427e"},
      {"", {0x00, 0xab, 0xff}, "00abff"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    lib::uplink::ObjectMeta meta;
    meta.bucket = "bkt";
    meta.path = "dir/key";
    meta.size = 42;
    meta.modified = kuvra::Time::FromSystem(when);
    meta.content_type = "text/plain";
    meta.metadata = {{"x-amz-meta-a", "1"}};
    meta.checksum = c.checksum;
    meta.etag = c.etag;
    s3::ObjectInfo opened = ObjectInfoFromMeta(meta);
    EXPECT_EQ(opened.etag, c.want);
    EXPECT_EQ(opened.bucket, "bkt");
    EXPECT_EQ(opened.name, "dir/key");
    EXPECT_EQ(opened.size, 42);
    EXPECT_EQ(opened.mod_time, when);
    EXPECT_EQ(opened.content_type, "text/plain");
    EXPECT_EQ(opened.user_defined, meta.metadata);

    kuvra::Object item;
    item.bucket.name = "bkt";
    item.path = "key";  // relative to the listed directory
    item.size = 42;
    item.modified = kuvra::Time::FromSystem(when);
    item.content_type = "text/plain";
    item.metadata = meta.metadata;
    item.checksum = c.checksum;
    item.etag = c.etag;
    // The full key is passed beside the item, because the item's own path lacks the directory. The
    // result must be named "dir/key", not "key", while the bucket still comes from the item.
    s3::ObjectInfo listed = ObjectInfoFromListed(item, "dir/key");
    EXPECT_EQ(listed.etag, c.want);
    EXPECT_EQ(listed.name, "dir/key");
    EXPECT_EQ(listed.bucket, "bkt");
    EXPECT_EQ(listed.size, 42);
    EXPECT_EQ(listed.mod_time, when);
    EXPECT_EQ(listed.user_defined, meta.metadata);
  }
}

}  // namespace
}  // namespace kuvra::pkg::vemzagw
