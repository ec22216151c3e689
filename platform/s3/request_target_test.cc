/*
 * Checks the S3 request parsers against literal inputs: splitting a target into bucket, key and
 * query, resolving a Range header against an object size, coding tokens and text for URLs, and
 * judging bucket names. Larger groups are tables of input and expected result, and the loops
 * stream the input into the failure message so that a failing row can be told from its neighbours.
 * Refused targets are compared by API error code, reached through apierror::Of, so message texts
 * may change freely.
 */
#include "platform/s3/request_target.h"

#include <gtest/gtest.h>

#include "platform/s3/apierror/apierror.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3 {
namespace {

// The first path segment is the bucket and all that follows its slash is the key, so "/b" and
// "/b/" both give an empty key. The absolute form loses its scheme and host before the split.
TEST(ParseTarget, SplitsPathStyleTargets) {
  struct Case {
    std::string path, query, bucket, key;
  } cases[] = {
      {"/", "", "", ""},
      {"/b", "", "b", ""},
      {"/b/", "", "b", ""},
      {"/b/a%20b+c", "", "b", "a b+c"},          // "+" stays literal in the path
      {"/b/dir//x/../y", "", "b", "dir//x/../y"},  // no normalisation
      {"/b/%E2%82%AC%25", "", "b", "\xE2\x82\xAC%"},
      {"http://host:9000/b/k", "", "b", "k"},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.path, c.query);
    // ASSERT rather than EXPECT, since the next lines dereference t; a failure here also ends the
    // remaining rows.
    ASSERT_TRUE(t.has_value()) << c.path;
    EXPECT_EQ(t->bucket, c.bucket) << c.path;
    EXPECT_EQ(t->key, c.key) << c.path;
  }
}

TEST(ParseTarget, DecodesQueryNamesAndValues) {
  // One query covers a name without "=", a "+" meaning blank beside "%2B" meaning a real plus, an
  // empty pair between "&&", and a name with an empty value.
  auto t = ParseTarget("/b", "uploads&prefix=a+b%2Bc&max-keys=2&&x=");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->Has("uploads"));
  EXPECT_EQ(*t->Query("uploads"), "");
  EXPECT_EQ(*t->Query("prefix"), "a b+c");
  EXPECT_EQ(*t->Query("max-keys"), "2");
  EXPECT_EQ(*t->Query("x"), "");
  EXPECT_FALSE(t->Has("y"));
}

// In "%C3%28" the lead byte C3 needs a continuation byte from 80 to BF, which 28 is not;
// "%ED%A0%80" would decode to U+D800.
TEST(ParseTarget, RefusesBadTargets) {
  struct Case {
    std::string path, query, code;
  } cases[] = {
      {"/b/%zz", "", "InvalidURI"},
      {"/b/%4", "", "InvalidURI"},
      {"/b/%C3%28", "", "InvalidURI"},  // not UTF-8
      {"/b/%ED%A0%80", "", "InvalidURI"},  // a surrogate
      {"/b/" + std::string(1025, 'k'), "", "KeyTooLongError"},
      {"b/k", "", "InvalidURI"},
      {"/b/k", "a=%G0", "InvalidURI"},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.path, c.query);
    ASSERT_FALSE(t.has_value()) << c.path;
    auto* api = apierror::Of(t.error());
    ASSERT_NE(api, nullptr) << c.path;
    EXPECT_EQ(api->code, c.code) << c.path;
  }
  // The limit counts the key's bytes without "/b/" and is inclusive: 1024 pass, and the 1025 in
  // the table are refused.
  EXPECT_TRUE(ParseTarget("/b/" + std::string(1024, 'k'), "").has_value());
}

// kNone means the header is ignored, kUnsatisfiable that it is well formed but selects no byte.
// For "bytes=50-500" on 100 bytes the end is clipped to 99, so the length is 99 - 50 + 1 = 50.
TEST(ParseRange, DecidesAgainstTheSize) {
  struct Case {
    std::string header;
    int64_t size;
    RangeCheck want;
    int64_t first, length;
  } cases[] = {
      {"bytes=0-9", 100, RangeCheck::kRange, 0, 10},
      {"bytes=90-", 100, RangeCheck::kRange, 90, 10},
      {"bytes=-10", 100, RangeCheck::kRange, 90, 10},
      {"bytes=-200", 100, RangeCheck::kRange, 0, 100},  // suffix longer than the object
      {"bytes=50-500", 100, RangeCheck::kRange, 50, 50},  // end clipped
      {"bytes=99-99", 100, RangeCheck::kRange, 99, 1},
      {"bytes=100-", 100, RangeCheck::kUnsatisfiable, 0, 0},
      {"bytes=100-200", 100, RangeCheck::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, RangeCheck::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeCheck::kUnsatisfiable, 0, 0},
      {"bytes=-5", 0, RangeCheck::kUnsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 100, RangeCheck::kNone, 0, 0},  // several ranges: whole object
      {"bytes=9-3", 100, RangeCheck::kNone, 0, 0},
      {"bytes=a-b", 100, RangeCheck::kNone, 0, 0},
      {"items=0-1", 100, RangeCheck::kNone, 0, 0},
      {"bytes=99999999999999999999-", 100, RangeCheck::kNone, 0, 0},
      // Every position up to 2^63-1 parses; one beyond it makes the header ignored.
      {"bytes=5-9223372036854775807", 100, RangeCheck::kRange, 5, 95},
      {"bytes=5-999999999999999999", 100, RangeCheck::kRange, 5, 95},
      {"bytes=9223372036854775807-", 100, RangeCheck::kUnsatisfiable, 0, 0},
      {"bytes=-9223372036854775807", 100, RangeCheck::kRange, 0, 100},
      {"bytes=5-9223372036854775808", 100, RangeCheck::kNone, 0, 0},
      {"bytes=0000000000000000000000005-9", 100, RangeCheck::kRange, 5, 5},
  };
  for (const auto& c : cases) {
    ByteRange r;
    EXPECT_EQ(ParseRange(c.header, c.size, &r), c.want) << c.header;
    // The range is compared for kRange alone; the zeros in the other rows are fillers, not
    // expectations.
    if (c.want == RangeCheck::kRange) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.length, c.length) << c.header;
    }
  }
}

TEST(Encodings, UrlEncodingAndTokens) {
  EXPECT_EQ(strings::PercentEncode("a b+c/d~é", true), "a%20b%2Bc/d~%C3%A9");
  EXPECT_EQ(strings::PercentEncode("a/b", false), "a%2Fb");
  // Tokens may hold any byte. The explicit lengths keep the NULs, as a plain literal "\0k" would
  // give an empty string.
  for (std::string token : {std::string(), std::string("\0k", 2), std::string("abc"),
                            std::string("\xff\x00\x01z", 4)}) {
    auto back = Base64UrlDecode(Base64UrlEncode(token));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, token);
  }
  // One character carries 6 bits, less than a byte. "ab" carries 12, 011010 011011: eight form a
  // byte and the left-over 1011 is not zero, so it is refused.
  EXPECT_FALSE(Base64UrlDecode("a").has_value());
  EXPECT_FALSE(Base64UrlDecode("ab=c").has_value());
  EXPECT_FALSE(Base64UrlDecode("ab").has_value());  // non-canonical trailing bits
}

TEST(BucketNames, FollowS3Rules) {
  for (const char* ok : {"abc", "my-bucket.1", "a23456789012345678901234567890123456789012345678901234567890123"}) {
    EXPECT_TRUE(IsValidBucketName(ok)) << ok;
  }
  for (const char* bad : {"ab", "Abc", "-abc", "abc-", "a..b", "a.-b", "a_b", "192.168.1.1",
                          "a234567890123456789012345678901234567890123456789012345678901234"}) {
    EXPECT_FALSE(IsValidBucketName(bad)) << bad;
  }
}

}  // namespace
}  // namespace kuvra::platform::s3
