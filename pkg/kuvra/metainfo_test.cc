/*
 * Checks the plain-value parts of the data model: cipher and scheme conversions, the object built
 * from a create request, paging options, path splitting, times, and raw key access. The tests need
 * no metadata database, because each builds its records in memory and compares results with the
 * records' own equality. Paging and path tests loop over case tables, and the Page helper builds
 * the listing pages for the former.
 */
#include <gtest/gtest.h>

#include "pkg/kuvra/metainfo.h"

namespace kuvra {
namespace {

TEST(Ciphers, Conversions) {
  for (Cipher c : {Cipher::Unencrypted, Cipher::AESGCM, Cipher::SecretBox}) EXPECT_EQ(ToCipher(ToCipherSuite(c)), c);
  EXPECT_EQ(ToCipherSuite(Cipher::Invalid), CipherSuite::EncUnspecified);
  EXPECT_EQ(ToCipher(CipherSuite::EncUnspecified), Cipher::Invalid);
  // 200 names no enumerator, so this exercises the default branch of the switch.
  EXPECT_EQ(ToCipherSuite(static_cast<Cipher>(200)), CipherSuite::EncUnspecified);
  // Fixes the numeric value itself, which the round trips above would not notice changing.
  EXPECT_EQ(static_cast<int>(ToCipherSuite(Cipher::AESGCM)), 2);

  EncryptionScheme es{Cipher::SecretBox, 4096};
  EXPECT_EQ(es.ToEncryptionParameters(), (EncryptionParameters{CipherSuite::EncSecretBox, 4096}));
  EXPECT_EQ(es.ToEncryptionParameters().ToEncryptionScheme(), es);
}

TEST(Schemes, IsZero) {
  EXPECT_TRUE((EncryptionScheme{Cipher::Unencrypted, 0}).IsZero());
  EXPECT_FALSE((EncryptionScheme{Cipher::Unencrypted, 1}).IsZero());
  EXPECT_TRUE(EncryptionParameters{}.IsZero());
  // The two zero tests differ: a scheme with Unencrypted and block size 0 counts as zero, but
  // parameters with EncNull do not, because an explicit choice of no encryption is distinct from
  // an unspecified suite.
  EXPECT_FALSE((EncryptionParameters{CipherSuite::EncNull, 0}).IsZero());
  RedundancyScheme rs;
  EXPECT_TRUE(rs.IsZero());
  // Setting the algorithm alone, with the share counts untouched, must already make the scheme
  // non-zero.
  rs.algorithm = RedundancyAlgorithm::ReedSolomon;
  EXPECT_FALSE(rs.IsZero());
}

TEST(CreateObject, ObjectStartsAsStreamBeingWritten) {
  CreateObject req;
  req.metadata = {{"k", "v"}};
  req.content_type = "text/plain";
  req.expires = Time::Unix(1000);
  req.required_shares = 29;
  req.total_shares = 130;
  req.cipher = Cipher::AESGCM;
  req.block_size = 1024;
  Bucket bucket;
  bucket.name = "b";
  Object o = req.Object(bucket, "a/b");
  EXPECT_EQ(o.bucket, bucket);
  EXPECT_EQ(o.path, "a/b");
  EXPECT_EQ(o.metadata, req.metadata);
  EXPECT_EQ(o.expires, req.expires);
  EXPECT_TRUE(o.created.IsZero());
  EXPECT_TRUE(o.modified.IsZero());
  EXPECT_EQ(o.size, -1);
  EXPECT_EQ(o.segment_count, -1);
  EXPECT_EQ(o.fixed_segment_size, -1);
  EXPECT_EQ(o.Redundancy(), req.Redundancy());
  // The object inherits this conversion from its encryption scheme, so the check shows that cipher
  // and block size were both copied from the request.
  EXPECT_EQ(o.ToEncryptionParameters(), (EncryptionParameters{CipherSuite::EncAESGCM, 1024}));
  EXPECT_EQ(o.last_segment, LastSegment{});
}

ObjectList Page(bool more, std::vector<std::string> paths) {
  ObjectList page;
  page.more = more;
  for (auto& p : paths) {
    Object o;
    o.path = p;
    page.items.push_back(o);
  }
  return page;
}

TEST(ListOptions, NextPage) {
  struct Case {
    std::string name;
    ListDirection direction;
    ObjectList page;
    // Doubles as the marker for an ended listing, which works because the pages that do continue
    // have items with non-empty paths.
    std::string cursor;  // empty: zero options
    ListDirection want;
  } cases[] = {
      {"backward", ListDirection::Backward, Page(true, {"a", "b"}), "a", ListDirection::Before},
      {"before", ListDirection::Before, Page(true, {"a", "b"}), "a", ListDirection::Before},
      {"forward", ListDirection::Forward, Page(true, {"a", "b"}), "b", ListDirection::After},
      {"after", ListDirection::After, Page(true, {"a", "b"}), "b", ListDirection::After},
      {"no more", ListDirection::Forward, Page(false, {"a", "b"}), "", {}},
      {"no items", ListDirection::Forward, Page(true, {}), "", {}},
      {"direction 0", static_cast<ListDirection>(0), Page(true, {"a"}), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every field starts out non-zero, so the comparison below reveals both what is carried over
    // and what is reset: prefix and limit stay, while delimiter and recursive return to 0 and
    // false.
    ListOptions opts{"pre/", "x", U'/', true, c.direction, 5};
    ListOptions next = opts.NextPage(c.page);
    if (c.cursor.empty()) {
      EXPECT_EQ(next, ListOptions{});
    } else {
      EXPECT_EQ(next, (ListOptions{"pre/", c.cursor, 0, false, c.want, 5}));
    }
  }

  BucketList buckets;
  buckets.more = true;
  buckets.items.resize(2);
  buckets.items[0].name = "one";
  buckets.items[1].name = "two";
  // The items are "one" and "two", so going forward continues after the last name and going
  // backward continues before the first.
  EXPECT_EQ((BucketListOptions{"", ListDirection::Forward, 3}).NextPage(buckets),
            (BucketListOptions{"two", ListDirection::After, 3}));
  EXPECT_EQ((BucketListOptions{"", ListDirection::Backward, 3}).NextPage(buckets),
            (BucketListOptions{"one", ListDirection::Before, 3}));
  buckets.more = false;
  EXPECT_EQ((BucketListOptions{"", ListDirection::Forward, 3}).NextPage(buckets), BucketListOptions{});
}

TEST(Paths, SplitAndJoin) {
  struct Case {
    std::string path;
    std::vector<std::string> parts;
  } cases[] = {
      {"", {""}},
      {"a/b/", {"a", "b", ""}},
      {"a//b", {"a", "", "b"}},
      {"/", {"", ""}},
      {"abc", {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitPath(c.path), c.parts) << c.path;
    // Joining undoes splitting for each case, including the empty components that leading, doubled
    // and trailing separators produce.
    EXPECT_EQ(JoinPaths(c.parts), c.path);
  }
}

TEST(Time, ZeroTimeAndUnixConversions) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Seconds(), -62135596800);
  EXPECT_EQ(zero.Nanos(), 0);
  EXPECT_FALSE(Time::Unix(0).IsZero());
  // A negative nanosecond part borrows from the seconds: 10 s less 1 ns is held as 9 s and
  // 999,999,999 ns, keeping the fraction non-negative.
  Time t = Time::Unix(10, -1);
  EXPECT_EQ(t.Seconds(), 9);
  EXPECT_EQ(t.Nanos(), 999'999'999);
  EXPECT_LT(zero, Time::Unix(0));
  auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(1'600'000'000) + std::chrono::nanoseconds(5));
  EXPECT_EQ(Time::FromSystem(sys), Time::Unix(1'600'000'000, 5));
  EXPECT_EQ(Time::FromSystem(sys).ToSystem(), sys);
  // The zero time lies 62135596800 seconds before 1970, beyond what a 64-bit nanosecond clock can
  // hold, so the conversion saturates.
  EXPECT_EQ(zero.ToSystem(), std::chrono::system_clock::time_point::min());
}

TEST(Key, RawIsWritableInPlace) {
  Key k;
  EXPECT_TRUE(k.IsZero());
  // Changing the last byte alone shows that the zero test reads the key to its end.
  k.Raw()[31] = 1;
  EXPECT_FALSE(k.IsZero());
  Key copy = k;
  EXPECT_EQ(copy, k);
  Nonce n;
  n.Raw()[0] = 9;
  EXPECT_EQ(n.Raw()[0], 9);
}

}  // namespace
}  // namespace kuvra
