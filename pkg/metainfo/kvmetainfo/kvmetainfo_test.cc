/*
 * Tests the metadata database against a storage stack supplied by the fixture base, plus a table
 * test of the listing bounds that needs no stack. Objects are written straight to the stream store
 * and read back through DB, which shows that an object's details can be rebuilt from stored data.
 * Several tests clear the recorded satellite calls and count them afterwards, to pin down how far
 * a failing operation gets before it stops. Segments are 10 bytes long, so a few bytes are enough
 * for objects of several segments.
 */
#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"

#include <gtest/gtest.h>

#include "pkg/storage/objects/store.h"
#include "storage/storage.h"
#include "testing/storagestack/storagestack.h"

namespace kuvra::pkg::metainfo::kvmetainfo {
namespace {

namespace storagestack = ::kuvra::testing::storagestack;

// Directions are plain integers so that invalid ones fit the same cast: -2 is Before, -1 Backward,
// 1 Forward and 2 After.
TEST(ListingKeysTest, Table) {
  struct Case {
    std::string cursor;
    int direction;
    std::string start_after, end_before;
  };
  // The bounds use runs of two lengths: eight bytes after a decremented cursor, seven for the end
  // of a backward listing with an empty cursor.
  const std::string f8(8, '\x7f'), f7(7, '\x7f');
  std::vector<Case> cases = {
      {"abc", 1, "abb" + f8, ""},
      {std::string("a\0", 2), 1, "a", ""},
      {"\x01", 1, std::string(1, '\0') + f8, ""},
      {std::string(1, '\0'), 1, "", ""},
      {"abc", 2, "abc", ""},
      {"abc", -2, "", "abc"},
      {"abc", -1, "", std::string("abc\0", 4)},
      {"", -2, "", f7},
      {"", -1, "", f7},
      {"", 1, "", ""},
      {"", 2, "", ""},
  };
  for (const auto& c : cases) {
    auto keys = ListingKeys(c.cursor, static_cast<ListDirection>(c.direction));
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->first, c.start_after) << c.direction;
    EXPECT_EQ(keys->second, c.end_before) << c.direction;
  }
  // 0 lies in the gap between Backward and Forward and 3 lies past After, so both reach the
  // default branch.
  for (int d : {0, 3}) {
    auto keys = ListingKeys("x", static_cast<ListDirection>(d));
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error().Message(), "kvmetainfo: invalid direction " + std::to_string(d));
  }
}

class DBTest : public storagestack::StackTest {
 protected:
  storagestack::Options StackOptions() const override {
    return {.segment_size = kSegmentSize, .root_key = storagestack::KeyWith(5, 9), .db_segment_size = 64 << 20};
  }
  void SetUp() override {
    StackTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so stack_ may still be
    // null here.
    streams_ = stack_ ? stack_->streams : nullptr;
    db_ = stack_ ? stack_->db : nullptr;
  }

  // Writes through the stream store because DB's own streams do not take segments. The bucket must
  // exist already, since its record supplies the path cipher.
  void PutObject(const std::string& bucket, const std::string& path, const std::string& data) {
    auto b = db_->GetBucket(ctx_, bucket);
    ASSERT_TRUE(b.has_value());
    io::BytesReader r(data);
    ::objects::SerializableMeta sm;
    sm.set_content_type("text/x");
    std::string meta = sm.SerializeAsString();
    ASSERT_TRUE(streams_->Put(ctx_, bucket + "/" + path, b->path_cipher, r, meta, Time()).has_value());
  }

  static constexpr int64_t kSegmentSize = 10;
  std::shared_ptr<storage::streams::Store> streams_;
  std::shared_ptr<DB> db_;
};

TEST_F(DBTest, CreateBucketFillsDefaults) {
  auto b = db_->CreateBucket(ctx_, "one", std::nullopt);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->path_cipher, Cipher::AESGCM);
  EXPECT_EQ(b->encryption_parameters, (EncryptionParameters{CipherSuite::EncAESGCM, 1024}));
  // These single shares come from the stack's redundancy strategy, not from kDefaultRs.
  EXPECT_EQ(b->redundancy_scheme, (RedundancyScheme{RedundancyAlgorithm::ReedSolomon, 1, 1, 1, 1, 1}));
  EXPECT_EQ(b->segments_size, 64 << 20);
  EXPECT_FALSE(b->created.IsZero());
  auto got = db_->GetBucket(ctx_, "one");
  ASSERT_TRUE(got.has_value());
  // The created and the fetched bucket must be equal in full, creation time included.
  EXPECT_EQ(*got, *b);

  Bucket odd;
  odd.path_cipher = Cipher::Unencrypted;
  // A suite number outside the known ones is not refused; it is stored and comes back as
  // EncUnspecified.
  odd.encryption_parameters.cipher_suite = static_cast<CipherSuite>(9);
  auto stored = db_->CreateBucketFilled(ctx_, "two", &odd);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->path_cipher, Cipher::Unencrypted);
  EXPECT_EQ(stored->encryption_parameters.cipher_suite, CipherSuite::EncUnspecified);

  Bucket bad;
  bad.path_cipher = Cipher::Invalid;
  auto refused = db_->CreateBucketFilled(ctx_, "three", &bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(bad.segments_size, 64 << 20);  // defaults applied in place anyway
  EXPECT_TRUE(ErrBucketNotFound.Has(db_->GetBucket(ctx_, "three").error()));

  auto list = db_->ListBuckets(ctx_, {"", ListDirection::After, 0});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  // "three" was refused, so only "one" and "two" are listed, in key order.
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0].name, "one");
  sat_->ClearCalls();
  // Default options carry direction 0, which fails while the bounds are worked out; the empty call
  // list below proves that no request was sent.
  EXPECT_EQ(db_->ListBuckets(ctx_, {}).error().Message(), "kvmetainfo: invalid direction 0");
  EXPECT_TRUE(sat_->Calls().empty());
  EXPECT_EQ(db_->Limits(), (MetainfoLimits{1000, 1024, 1048576}));
}

TEST_F(DBTest, ObjectsReadBackFromTheirLastSegment) {
  ASSERT_TRUE(db_->CreateBucket(ctx_, "b", std::nullopt).has_value());
  PutObject("b", "small", "0123456789");  // one full segment plus an empty last one
  // 25 bytes at 10 per segment make segments of 10, 10 and 5, which the size, count and
  // last-segment checks below rely on.
  PutObject("b", "dir/three", std::string(25, 'z'));

  auto obj = db_->GetObject(ctx_, "b", "dir/three");
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  EXPECT_EQ(obj->path, "dir/three");
  EXPECT_EQ(obj->size, 25);
  EXPECT_EQ(obj->segment_count, 3);
  EXPECT_EQ(obj->fixed_segment_size, kSegmentSize);
  EXPECT_EQ(obj->content_type, "text/x");
  EXPECT_EQ(obj->created, obj->modified);
  EXPECT_EQ(obj->Redundancy(), (RedundancyScheme{RedundancyAlgorithm::ReedSolomon, -1, -1, -1, -1, -1}));
  EXPECT_EQ(obj->Encryption(), (EncryptionScheme{Cipher::AESGCM, 1024}));
  EXPECT_EQ(obj->last_segment.size, 5);
  EXPECT_EQ(obj->last_segment.encrypted_key.size(), 48u);

  auto missing = db_->GetObject(ctx_, "b", "nope");
  ASSERT_FALSE(missing.has_value());
  // The same error answers to both classes, so callers may test for the object or for the raw
  // storage key.
  EXPECT_TRUE(ErrObjectNotFound.Has(missing.error()));
  EXPECT_TRUE(::kuvra::storage::ErrKeyNotFound.Has(missing.error()));
  sat_->ClearCalls();
  EXPECT_TRUE(ErrBucketNotFound.Has(db_->GetObject(ctx_, "nob", "x").error()));
  EXPECT_EQ(sat_->Calls().size(), 1u);  // the bucket record only

  auto stream = db_->GetObjectStream(ctx_, "b", "dir/three");
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  EXPECT_EQ((*stream)->Segments(ctx_, -1, 0).error().Message(), "invalid argument");
  // Index 3 is one past the last segment (0 to 2); that gives an empty page, whereas the negative
  // index above is an error.
  auto none = (*stream)->Segments(ctx_, 3, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->items.empty());
  EXPECT_FALSE(none->more);
  // Two of the three segments are asked for, so more must be true.
  auto first = (*stream)->Segments(ctx_, 0, 2);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->items.size(), 2u);
  EXPECT_TRUE(first->more);
  EXPECT_EQ(first->items[1].size, kSegmentSize);
  EXPECT_EQ(first->items[1].inline_data.size(), 10u);  // decrypted inline body
  // Offset 25 equals the object's size, yet it resolves to the last segment, index 2, instead of
  // failing or returning nothing.
  auto at = (*stream)->SegmentsAt(ctx_, 25, 0);
  ASSERT_TRUE(at.has_value()) << at.error().Message();
  ASSERT_EQ(at->items.size(), 1u);
  EXPECT_EQ(at->items[0].index, 2);
  EXPECT_EQ(at->items[0].size, 5);
  EXPECT_EQ(std::string(at->items[0].inline_data.begin(), at->items[0].inline_data.end()), std::string(5, 'z'));

  // Two listings that differ only in the delimiter must find the same number of items, so '/' and
  // 'x' make no difference to the count here.
  auto list = db_->ListObjects(ctx_, "b", {"", "", U'/', false, ListDirection::After, 0});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  auto other = db_->ListObjects(ctx_, "b", {"", "", U'x', false, ListDirection::After, 0});
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(list->items.size(), other->items.size());
  ASSERT_EQ(list->items.size(), 2u);
  for (const auto& item : list->items) EXPECT_EQ(item.created, item.modified);
  // The latest recorded list request must ask for metadata with all 32 flag bits set.
  auto req = sat_->Calls("ListSegments").back();
  EXPECT_EQ(static_cast<const ::metainfo::ListSegmentsRequest&>(*req.request).meta_flags(), 0xFFFFFFFFu);

  // The first delete succeeds, as an Error that tests false shows; repeating it reports the object
  // as missing.
  EXPECT_FALSE(db_->DeleteObject(ctx_, "b", "small"));
  EXPECT_TRUE(ErrObjectNotFound.Has(db_->DeleteObject(ctx_, "b", "small")));
}

TEST_F(DBTest, CreateObjectDefaultsAndUnofferedOperations) {
  ASSERT_TRUE(db_->CreateBucket(ctx_, "b", std::nullopt).has_value());
  auto plain = db_->CreateObject(ctx_, "b", "p", {});
  ASSERT_TRUE(plain.has_value());
  // An empty request takes kDefaultRs, although the bucket's own scheme has one share of each
  // kind.
  EXPECT_EQ((*plain)->Info().Redundancy(), kDefaultRs);
  EXPECT_EQ((*plain)->Info().Encryption(), (EncryptionScheme{Cipher::AESGCM, 1024}));
  kuvra::CreateObject req;
  static_cast<RedundancyScheme&>(req) = RedundancyScheme{RedundancyAlgorithm::ReedSolomon, 2048, 1, 1, 1, 1};
  // With no encryption given, the block size follows the share size: 2048 here, not the usual
  // 1024.
  EXPECT_EQ((*db_->CreateObject(ctx_, "b", "p", req))->Info().Encryption().block_size, 2048);
  static_cast<EncryptionScheme&>(req) = EncryptionScheme{Cipher::SecretBox, 0};
  // Once a cipher is named, the block size is kept as given, even 0.
  EXPECT_EQ((*db_->CreateObject(ctx_, "b", "p", req))->Info().Encryption(), (EncryptionScheme{Cipher::SecretBox, 0}));
  sat_->ClearCalls();
  EXPECT_EQ(db_->CreateObject(ctx_, "b", "", {}).error().Message(), "no path specified");
  EXPECT_EQ(sat_->Calls().size(), 1u);  // the bucket record was read first

  auto stream = (*plain)->CreateStream(ctx_);
  // Creating the stream succeeds and it knows its path; only adding segments is refused.
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ((*stream)->Info().path, "p");
  EXPECT_EQ((*stream)->AddSegments(ctx_, {}).Message(), "not implemented");
  EXPECT_EQ(db_->ListPendingObjects(ctx_, "b", {}).error().Message(), "not implemented");
  EXPECT_EQ(db_->ModifyObject(ctx_, "b", "p").error().Message(), "not implemented");
  EXPECT_EQ(db_->ModifyPendingObject(ctx_, "b", "p").error().Message(), "not implemented");
}

}  // namespace
}  // namespace kuvra::pkg::metainfo::kvmetainfo
