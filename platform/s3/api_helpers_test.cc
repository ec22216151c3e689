// The S3 API's request tables that need no server: ETag lists of
// conditional headers, the copy-source header, the listing parameters and
// the metadata map stored from a request's headers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/s3/api_internal.h"
#include "platform/s3/errors.h"

namespace kuvra::platform::s3 {
namespace {

using namespace api_internal;

// Runs the request parsers directly on literal input, each from a table of cases, with no server,
// connection or signature involved. A case that names an error code expects a refusal, and the
// code is compared after ToApiError, in the form a client would read. Listing queries pass through
// ParseTarget first, while the metadata test fills an HttpRequest by hand and compares the whole
// map, so an extra entry fails it as well as a missing one.
TEST(EtagListMatches, QuotedWeakBlankAndStarItems) {
  struct Case {
    std::string list;
    bool want;
  } cases[] = {
      {"\"abc\"", true},         {"abc", true},        {"W/\"abc\"", true},   {" \"x\" , \"abc\" ", true},
      {"*", true},               {"\"x\",\"y\"", false}, {"\"ab\"", false},    {"", false},
      {"\"abc", false},          {"\"abcd\"", false},  {"x,,abc", true},
  };
  // An opening quote without its closing one matches nothing, while the empty item in "x,,abc" is
  // passed over and the item after it still counts.
  for (const auto& c : cases) EXPECT_EQ(EtagListMatches(c.list, "abc"), c.want) << c.list;
}

TEST(ParseCopySource, BucketAndKeyDecodedOrRefused) {
  struct Case {
    std::string header;
    std::string want_bucket, want_key;  // "" when refused
    std::string want_code;
  } cases[] = {
      {"bkt/dir/key", "bkt", "dir/key", ""},
      {"/bkt/a%20b%2Bc", "bkt", "a b+c", ""},
      {"bkt/key?versionId=null", "bkt", "key", ""},
      {"bkt/key?versionId=3", "", "", "NotImplemented"},
      {"bkt", "", "", "InvalidArgument"},
      {"/key-only/", "", "", "InvalidArgument"},
      {"bkt/%zz", "", "", "InvalidArgument"},
      {"bkt/%ff", "", "", "InvalidArgument"},  // not UTF-8
      {"bkt/" + std::string(1025, 'k'), "", "", "KeyTooLongError"},
  };
  for (const auto& c : cases) {
    // The last header is 1029 bytes long, so the trace shows only its start.
    SCOPED_TRACE(c.header.substr(0, 40));
    auto got = ParseCopySource(c.header);
    if (!c.want_code.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(ToApiError(got.error()).code, c.want_code);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->first, c.want_bucket);
    EXPECT_EQ(got->second, c.want_key);
  }
}

TEST(ParseListParams, BoundsAndEncoding) {
  struct Case {
    std::string query;
    std::string want_code;  // "" when accepted
    int want_max_keys;
    bool want_url;
  } cases[] = {
      {"", "", 1000, false},
      {"max-keys=5&encoding-type=URL", "", 5, true},
      {"max-keys=0", "", 0, false},
      {"max-keys=5000", "", 1000, false},
      {"max-keys=2147483648", "InvalidArgument", 0, false},
      {"max-keys=-1", "InvalidArgument", 0, false},
      {"max-keys=ten", "InvalidArgument", 0, false},
      {"encoding-type=base64", "InvalidArgument", 0, false},
  };
  // A max-keys above 1000 is lowered to 1000, but one that does not fit 32 bits is refused: 5000
  // gives 1000, while 2147483648, one past the largest int, gives InvalidArgument.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto target = ParseTarget("/bkt", c.query);
    ASSERT_TRUE(target.has_value());
    auto got = ParseListParams(*target);
    if (!c.want_code.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(ToApiError(got.error()).code, c.want_code);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->max_keys, c.want_max_keys);
    EXPECT_EQ(got->url, c.want_url);
  }
}

TEST(MetadataFromHeaders, KeepsUserAndStoredHeadersWithoutTheTransferCoding) {
  HttpRequest http;
  http.headers = {{"x-amz-meta-a", "1"},
                  {"x-amz-meta-a", "2"},
                  {"content-type", "text/plain"},
                  {"content-encoding", "aws-chunked, gzip"},
                  {"cache-control", "no-cache"},
                  {"x-amz-date", "20250101T000000Z"}};
  // Comparing the whole map also shows that x-amz-date is left out and that only aws-chunked is
  // taken from the content encoding.
  auto md = MetadataFromHeaders(http);
  ASSERT_TRUE(md.has_value()) << md.error().Message();
  Metadata want = {{"x-amz-meta-a", "1,2"},
                   {"content-type", "text/plain"},
                   {"content-encoding", "gzip"},
                   {"cache-control", "no-cache"}};
  EXPECT_EQ(*md, want);

  http.headers = {{"content-encoding", " AWS-CHUNKED "}};
  md = MetadataFromHeaders(http);
  ASSERT_TRUE(md.has_value());
  EXPECT_FALSE(md->contains("content-encoding"));

  // The value alone fills kMaxUserMetadata exactly, so the refusal depends on the header's name
  // being counted too.
  http.headers = {{"x-amz-meta-big", std::string(2048, 'v')}};
  md = MetadataFromHeaders(http);
  ASSERT_FALSE(md.has_value());
  EXPECT_EQ(ToApiError(md.error()).code, "MetadataTooLarge");
}

}  // namespace
}  // namespace kuvra::platform::s3
