#include "pkg/storage/streams/store.h"

#include <gtest/gtest.h>

#include "pkg/encryption/path.h"
#include "storage/storage.h"
#include "testing/storagestack/storagestack.h"
#include "uplink/metainfo/testsatellite.h"

namespace kuvra::pkg::storage::streams {
namespace {

using uplink::metainfo::testing::TestSatellite;
namespace storagestack = ::kuvra::testing::storagestack;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

// A source that fails after handing out its data.
using FailingReader = storagestack::DataThenReader;

class StreamStoreTest : public storagestack::StackTest {
 protected:
  storagestack::Options StackOptions() const override { return {.root_key = storagestack::KeyWith(0, 42)}; }

  std::shared_ptr<Store> NewStore(Cipher cipher, int blockSize, int64_t segmentSize = kSegmentSize) {
    auto s = stack_->NewStreams(segmentSize, stack_->root_key, blockSize, cipher);
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
  }

  // The segments stored for the bucket "bkt", by index.
  std::vector<int64_t> StoredIndexes() {
    std::vector<int64_t> out;
    for (const auto& [key, p] : sat_->Pointers()) {
      if (std::get<0>(key) == "bkt") out.push_back(std::get<2>(key));
    }
    return out;
  }

  static constexpr int64_t kSegmentSize = 100;
};

TEST_F(StreamStoreTest, RoundTripsAcrossCiphersAndSizes) {
  struct Case {
    Cipher cipher;
    int blockSize;
    size_t size;
    int64_t segments;  // stored, the last one included
  };
  std::vector<Case> cases = {
      {Cipher::AESGCM, 48, 0, 1},          {Cipher::AESGCM, 48, 32, 1},   {Cipher::AESGCM, 48, 33, 1},
      {Cipher::AESGCM, 48, 100, 2},        {Cipher::AESGCM, 48, 101, 2},  {Cipher::AESGCM, 48, 250, 3},
      {Cipher::SecretBox, 64, 200, 3},     {Cipher::SecretBox, 64, 7, 1}, {Cipher::Unencrypted, 8, 1, 1},
      {Cipher::Unencrypted, 8, 150, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cipher " << int(c.cipher) << " size " << c.size);
    auto store = NewStore(c.cipher, c.blockSize);
    const std::string data = Pattern(c.size);
    io::BytesReader r(data);
    auto meta = store->Put(ctx_, "bkt/dir/obj", Cipher::AESGCM, r, "user-meta", Time());
    ASSERT_TRUE(meta.has_value()) << meta.error().Message();
    EXPECT_EQ(meta->Size, static_cast<int64_t>(c.size));
    EXPECT_EQ(meta->Data, "user-meta");
    EXPECT_EQ(static_cast<int64_t>(StoredIndexes().size()), c.segments);

    auto read = store->Meta(ctx_, "bkt/dir/obj", Cipher::AESGCM);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(read->Size, static_cast<int64_t>(c.size));
    EXPECT_EQ(read->Data, "user-meta");
    EXPECT_EQ(ReadRange(*store, "bkt/dir/obj", Cipher::AESGCM, 0, c.size), data);
    if (c.size > 10) {
      EXPECT_EQ(ReadRange(*store, "bkt/dir/obj", Cipher::AESGCM, 5, c.size - 10), data.substr(5, c.size - 10));
    }

    // A reader with other settings reads with those the stream recorded,
    // except that a stream without encryption is refused by a reader
    // configured with it.
    auto other = NewStore(Cipher::SecretBox, 1024);
    if (c.cipher == Cipher::Unencrypted) {
      auto refused = other->Get(ctx_, "bkt/dir/obj", Cipher::AESGCM);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().Message(), "the record names no encryption, but encryption type 2 is configured");
    } else {
      EXPECT_EQ(ReadRange(*other, "bkt/dir/obj", Cipher::AESGCM, 0, c.size), data);
    }

    ASSERT_FALSE(store->Delete(ctx_, "bkt/dir/obj", Cipher::AESGCM));
    EXPECT_TRUE(StoredIndexes().empty());
  }
}

TEST_F(StreamStoreTest, LayoutOnTheSatellite) {
  auto store = NewStore(Cipher::AESGCM, 48);
  io::BytesReader r(Pattern(2 * kSegmentSize));
  ASSERT_TRUE(store->Put(ctx_, "bkt/a/b", Cipher::AESGCM, r, "", Time()).has_value());
  // Two full segments and an empty last one; the bucket name stays clear.
  EXPECT_EQ(StoredIndexes(), (std::vector<int64_t>{-1, 0, 1}));
  auto enc = EncryptAfterBucket("bkt/a/b", Cipher::AESGCM, *stack_->root_key);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->rfind("bkt/", 0), 0u);
  EXPECT_NE(*enc, "bkt/a/b");
  auto pointers = sat_->Pointers();
  ASSERT_TRUE(pointers.count({"bkt", enc->substr(4), -1}));
  auto back = DecryptAfterBucket(*enc, Cipher::AESGCM, *stack_->root_key);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "bkt/a/b");
  EXPECT_EQ(*EncryptAfterBucket("bkt", Cipher::AESGCM, *stack_->root_key), "bkt");

  auto info =
      DecryptStreamInfo(ctx_, pointers.at({"bkt", enc->substr(4), -1}).metadata(), "bkt/a/b", *stack_->root_key);
  ASSERT_TRUE(info.has_value());
  ::streams::StreamInfo si;
  ASSERT_TRUE(si.ParseFromString(info->StreamInfo));
  EXPECT_EQ(si.number_of_segments(), 3);
  EXPECT_EQ(si.last_segment_size(), 0);
  EXPECT_EQ(info->StreamMeta.encryption_type(), 1);  // the Cipher number
  EXPECT_EQ(info->StreamMeta.last_segment_meta().encrypted_key().size(), 48u);

  // Reading bytes of segment 0 fetches the last segment and segment 0 only.
  sat_->ClearCalls();
  EXPECT_EQ(ReadRange(*store, "bkt/a/b", Cipher::AESGCM, 10, 20), Pattern(200).substr(10, 20));
  auto downloads = sat_->Calls("DownloadSegment");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(static_cast<const ::metainfo::SegmentDownloadRequest&>(*downloads[0].request).segment(), -1);
  EXPECT_EQ(static_cast<const ::metainfo::SegmentDownloadRequest&>(*downloads[1].request).segment(), 0);
}

TEST_F(StreamStoreTest, FailedPutRemovesStoredSegments) {
  auto store = NewStore(Cipher::AESGCM, 48);
  io::BytesReader old(Pattern(10));
  ASSERT_TRUE(store->Put(ctx_, "bkt/obj", Cipher::AESGCM, old, "", Time()).has_value());

  const kuvra::Error broken = kuvra::Error::New("body broke");
  FailingReader r(Pattern(2 * kSegmentSize + 5), broken);
  auto res = store->Put(ctx_, "bkt/obj", Cipher::AESGCM, r, "", Time());
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error() == broken) << res.error().Message();
  // The old stream went first; the new segments are gone again.
  EXPECT_TRUE(StoredIndexes().empty());
  auto meta = store->Meta(ctx_, "bkt/obj", Cipher::AESGCM);
  ASSERT_FALSE(meta.has_value());
  EXPECT_TRUE(::kuvra::storage::ErrKeyNotFound.Has(meta.error()));
}

// A delete that stopped after removing the first segments (a dropped
// connection, a crash) leaves the object listed; the next delete finishes it.
TEST_F(StreamStoreTest, DeleteFinishesAnInterruptedDelete) {
  auto store = NewStore(Cipher::AESGCM, 48);
  io::BytesReader r(Pattern(3 * kSegmentSize + 7));
  ASSERT_TRUE(store->Put(ctx_, "bkt/half", Cipher::AESGCM, r, "", Time()).has_value());
  auto enc = EncryptAfterBucket("bkt/half", Cipher::AESGCM, *stack_->root_key);
  ASSERT_TRUE(enc.has_value());
  ASSERT_FALSE(stack_->segments->Delete(ctx_, GetSegmentPath(*enc, 0)));  // as the interrupted delete left it
  ASSERT_TRUE(store->Meta(ctx_, "bkt/half", Cipher::AESGCM).has_value());

  EXPECT_FALSE(store->Delete(ctx_, "bkt/half", Cipher::AESGCM));
  EXPECT_TRUE(StoredIndexes().empty());
  auto meta = store->Meta(ctx_, "bkt/half", Cipher::AESGCM);
  ASSERT_FALSE(meta.has_value());
  EXPECT_TRUE(::kuvra::storage::ErrKeyNotFound.Has(meta.error()));
  // Deleting what is gone is still "not found".
  EXPECT_TRUE(::kuvra::storage::ErrKeyNotFound.Has(store->Delete(ctx_, "bkt/half", Cipher::AESGCM)));
}

TEST_F(StreamStoreTest, ListDecryptsNamesAndInfo) {
  auto store = NewStore(Cipher::AESGCM, 48);
  for (std::string p : {"bkt/dir/x", "bkt/dir/y", "bkt/dir/sub/z", "bkt/other"}) {
    io::BytesReader r(p);
    ASSERT_TRUE(store->Put(ctx_, p, Cipher::AESGCM, r, "m:" + p, Time()).has_value());
  }
  for (std::string prefix : {"bkt/dir/", "bkt/dir"}) {
    auto res = store->List(ctx_, prefix, "", "", Cipher::AESGCM, false, 0, 0x08);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    std::map<std::string, ListItem> byName;
    for (const auto& item : res->Items) byName[item.Path] = item;
    ASSERT_EQ(byName.size(), 3u);
    EXPECT_EQ(byName["x"].Meta.Size, 9);
    EXPECT_EQ(byName["x"].Meta.Data, "m:bkt/dir/x");
    EXPECT_EQ(byName["y"].Meta.Data, "m:bkt/dir/y");
    ASSERT_TRUE(byName.count("sub/"));
    EXPECT_TRUE(byName["sub/"].IsPrefix);
    EXPECT_EQ(byName["sub/"].Meta.Size, 0);
  }
  auto calls = sat_->Calls("ListSegments");
  ASSERT_EQ(calls.size(), 2u);
  const auto& a = static_cast<const ::metainfo::ListSegmentsRequest&>(*calls[0].request);
  const auto& b = static_cast<const ::metainfo::ListSegmentsRequest&>(*calls[1].request);
  EXPECT_EQ(a.prefix(), b.prefix());
  EXPECT_EQ(a.meta_flags(), 0x28u);

  // A marker relative to the prefix, encrypted under the prefix's key.
  auto after = store->List(ctx_, "bkt/dir", "x", "", Cipher::AESGCM, true, 0, 0);
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  for (const auto& item : after->Items) EXPECT_NE(item.Path, "x");
}

TEST(NewStreamStoreTest, RefusesBadSettings) {
  auto key = std::make_shared<const Key>();
  EXPECT_EQ(NewStreamStore(nullptr, 0, key, 16, Cipher::AESGCM).error().Message(),
            "segment size must be larger than 0");
  EXPECT_EQ(NewStreamStore(nullptr, 1, nullptr, 16, Cipher::AESGCM).error().Message(),
            "encryption key must not be empty");
  EXPECT_EQ(NewStreamStore(nullptr, 1, key, 0, Cipher::AESGCM).error().Message(),
            "encryption block size must be larger than 0");
  EXPECT_TRUE(NewStreamStore(nullptr, 1, key, 1, Cipher::Invalid).has_value());
}

}  // namespace
}  // namespace kuvra::pkg::storage::streams
