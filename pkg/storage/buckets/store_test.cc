/*
 * Tests the decoding of bucket records by itself, and the bucket store on top of the stack that
 * storagestack sets up. The fixture opens store_ with the default ciphers over streams_, so a test
 * can open a second store with other ciphers on the same records. Tests act through the stores and
 * then look at the pointers and calls that sat_ holds, to see what was really stored or sent.
 */
#include "pkg/storage/buckets/store.h"

#include <gtest/gtest.h>

#include "pkg/encryption/encryption.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/streams.pb.h"
#include "storage/storage.h"
#include "testing/storagestack/storagestack.h"

namespace kuvra::pkg::storage::buckets {
namespace {

namespace storagestack = ::kuvra::testing::storagestack;

// Runs ConvertMeta on metadata maps without any store. check is called only for cases that
// succeed, and err_key is used only for those that fail.
TEST(ConvertMetaTest, Table) {
  struct Case {
    std::map<std::string, std::string> md;
    bool ok;
    std::function<void(const Meta&)> check;
    std::string err_key;
  };
  // 40000 fails because a signed 16-bit number ends at 32767, while -1 fits. The case with two bad
  // entries must name the segment size: the map sorts "default-rs-total" first, so this shows that
  // ConvertMeta's own table sets the order.
  std::vector<Case> cases = {
      {{{"path-enc-type", "0"}}, true,
       [](const Meta& m) {
         // A stored 0 must win over the AESGCM that ConvertMeta starts from; the other fields have
         // no entry and keep their starting values.
         EXPECT_EQ(m.path_encryption_type, Cipher::Unencrypted);
         EXPECT_EQ(m.encryption_scheme.cipher, Cipher::Invalid);
         EXPECT_EQ(m.segments_size, 0);
         EXPECT_TRUE(m.redundancy_scheme.IsZero());
       },
       ""},
      {{}, true,
       [](const Meta& m) {
         EXPECT_EQ(m.path_encryption_type, Cipher::AESGCM);
         EXPECT_EQ(m.encryption_scheme.cipher, Cipher::Invalid);
       },
       ""},
      {{{"path-enc-type", "257"}}, true, [](const Meta& m) { EXPECT_EQ(m.path_encryption_type, Cipher::AESGCM); }, ""},
      {{{"path-enc-type", "70000"}}, false, nullptr, "path-enc-type"},
      {{{"default-rs-total", "-1"}}, true, [](const Meta& m) { EXPECT_EQ(m.redundancy_scheme.total_shares, -1); }, ""},
      {{{"default-rs-total", "40000"}}, false, nullptr, "default-rs-total"},
      {{{"default-seg-size", "x"}, {"default-rs-total", "y"}}, false, nullptr, "default-seg-size"},
      {{{"default-enc-blksz", ""}}, true, [](const Meta& m) { EXPECT_EQ(m.encryption_scheme.block_size, 0); }, ""},
  };
  for (const auto& c : cases) {
    objects::Meta om;
    om.modified = Time::Unix(77);
    for (const auto& [k, v] : c.md) (*om.serializable.mutable_user_defined())[k] = v;
    auto m = ConvertMeta(om);
    // Must be fatal, since the lines below read either the value or the error according to c.ok.
    ASSERT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().Message());
    if (c.ok) {
      EXPECT_EQ(m->created, Time::Unix(77));
      c.check(*m);
    } else {
      // Searching backwards from position 0 can match only at the start, so this checks how the
      // message begins and leaves the cause after the colon open.
      EXPECT_EQ(m.error().Message().rfind("invalid metadata field for " + c.err_key + ": ", 0), 0u)
          << m.error().Message();
    }
  }
}

class BucketStoreTest : public storagestack::StackTest {
 protected:
  // The segment size of the test stack, 1 MiB. It is independent of segments_size in Sample, which
  // the bucket store merely records.
  storagestack::Options StackOptions() const override { return {.segment_size = 1 << 20}; }
  void SetUp() override {
    StackTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this return stack_
    // could be used before it is ready.
    if (HasFatalFailure()) return;
    streams_ = stack_->streams;
    store_ = NewStore(streams_);
  }

  // A record that Put accepts: SecretBox is the highest path cipher it allows. The scheme lists
  // algorithm, share size, then required, repair, optimal and total shares; the -5 makes a round
  // trip carry a negative number.
  Meta Sample() {
    Meta m;
    m.path_encryption_type = Cipher::SecretBox;
    m.segments_size = 1 << 26;
    m.redundancy_scheme = {RedundancyAlgorithm::ReedSolomon, 1024, -5, 35, 80, 130};
    m.encryption_scheme = {Cipher::AESGCM, 1024};
    return m;
  }

  // Kept beside store_ so that a test can open another store on the same records.
  std::shared_ptr<streams::Store> streams_;
  std::shared_ptr<BucketStore> store_;
};

// A record read back from the satellite never turns encryption off: one
// that names none is refused unless the reader is configured without it;
// either authenticated cipher is accepted.
TEST_F(BucketStoreTest, RecordsThatNameNoEncryption) {
  // The first four cases are two pairs: the same record is read with the default ciphers and
  // refused, then read with the matching cipher turned off and accepted. The last case shows that
  // a record may name encryption where the reader has none configured.
  struct Case {
    Cipher path, data;     // in the record
    Configured reader;
    std::string refused;  // empty: accepted
  } cases[] = {
      {Cipher::Unencrypted, Cipher::AESGCM, {}, "bucket b: path encryption: the record names no encryption, but "
                                                "encryption type 1 is configured"},
      {Cipher::Unencrypted, Cipher::AESGCM, {Cipher::Unencrypted, Cipher::AESGCM}, ""},
      {Cipher::AESGCM, Cipher::Unencrypted, {}, "bucket b: data encryption: the record names no encryption, but "
                                                "encryption type 1 is configured"},
      {Cipher::AESGCM, Cipher::Unencrypted, {Cipher::AESGCM, Cipher::Unencrypted}, ""},
      {Cipher::SecretBox, Cipher::SecretBox, {}, ""},
      {Cipher::AESGCM, Cipher::AESGCM, {Cipher::Unencrypted, Cipher::Unencrypted}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.path) << "/" << int(c.data));
    Meta m = Sample();
    m.path_encryption_type = c.path;
    m.encryption_scheme.cipher = c.data;
    // Put does not look at the configured ciphers, so records that the reader will refuse can be
    // stored too. Each case replaces the record "b" of the one before.
    ASSERT_TRUE(store_->Put(ctx_, "b", m).has_value());
    auto reader = NewStore(streams_, c.reader);
    auto got = reader->Get(ctx_, "b");
    // Reads the record again by itself, so it has to fail with the same class of error as Get.
    auto objs = reader->GetObjectStore(ctx_, "b");
    if (c.refused.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->path_encryption_type, c.path);
      EXPECT_TRUE(objs.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(encryption::ErrInvalidConfig.Has(got.error()));
      EXPECT_EQ(got.error().Message(), "invalid encryption configuration: " + c.refused);
      ASSERT_FALSE(objs.has_value());
      EXPECT_TRUE(encryption::ErrInvalidConfig.Has(objs.error()));
    }
  }

  // The record's own stream may not turn encryption off either.
  for (auto [key, pointer] : sat_->Pointers()) {
    ::streams::StreamMeta sm;
    // Decode answers an error, so false means that it succeeded.
    ASSERT_FALSE(pb::Decode(pointer.metadata(), &sm));
    sm.set_encryption_type(0);
    auto bytes = pb::Encode(sm);
    pointer.set_metadata(bytes.bytes);
    // pointer is a copy, so the changed metadata counts only once it is put back.
    sat_->PutPointer(key, pointer);
  }
  auto got = store_->Get(ctx_, "b");
  ASSERT_FALSE(got.has_value());
  // The last case left a record with both ciphers set to AESGCM, so this failure comes from the
  // stream's metadata. It arises in the lookup, before CheckRecordCiphers could add "bucket b:",
  // hence the shorter message.
  EXPECT_EQ(got.error().Message(), "the record names no encryption, but encryption type 1 is configured");
}

TEST_F(BucketStoreTest, RecordsRoundTrip) {
  Meta in = Sample();
  in.created = Time::Unix(1);  // never stored
  auto put = store_->Put(ctx_, "alpha", in);
  ASSERT_TRUE(put.has_value()) << put.error().Message();
  EXPECT_NE(put->created, Time::Unix(1));
  EXPECT_EQ(EncodeMeta(in).at("default-rs-reqd"), "-5");
  // The record is the last segment of the bucket's own path.
  EXPECT_TRUE(sat_->Pointers().count({"alpha", "", -1}));

  auto got = store_->Get(ctx_, "alpha");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Put answers the stored time and Get takes it from the object, so comparing whole records
  // covers created as well.
  EXPECT_EQ(*got, *put);

  auto bad = Sample();
  bad.path_encryption_type = Cipher::Invalid;
  auto refused = store_->Put(ctx_, "beta", bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "invalid encryption configuration: encryption type 3 is not supported");
  // The refused Put wrote nothing, so the bucket is missing and not merely unreadable.
  EXPECT_TRUE(store_->Get(ctx_, "beta").error().Message().rfind("bucket not found: ", 0) == 0);

  EXPECT_TRUE(ErrNoBucket.Has(store_->Put(ctx_, "", in).error()));
  EXPECT_TRUE(ErrNoBucket.Has(store_->Get(ctx_, "").error()));
  EXPECT_TRUE(ErrNoBucket.Has(store_->Delete(ctx_, "")));
}

TEST_F(BucketStoreTest, DeleteAndListLeaveObjectsAlone) {
  ASSERT_TRUE(store_->Put(ctx_, "a", Sample()).has_value());
  ASSERT_TRUE(store_->Put(ctx_, "b", Sample()).has_value());
  // Puts an object below bucket "a", which must neither show up in the bucket listing nor go away
  // with the record.
  auto objs = store_->GetObjectStore(ctx_, "a");
  ASSERT_TRUE(objs.has_value()) << objs.error().Message();
  io::BytesReader r("data");
  objects::SerializableMeta sm;
  sm.set_content_type("text/plain");
  (*sm.mutable_user_defined())["k"] = "v";
  ASSERT_TRUE((*objs)->Put(ctx_, "dir/obj", r, sm, Time()).has_value());

  auto list = store_->List(ctx_, "", "", 0);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0].bucket, "a");
  EXPECT_EQ(list->items[1].bucket, "b");
  EXPECT_EQ(list->items[1].meta.segments_size, 1 << 26);
  // The latest request must carry the value 2 that BucketStore::List passes as meta_flags.
  auto req = sat_->Calls("ListSegments").back();
  EXPECT_EQ(static_cast<const ::metainfo::ListSegmentsRequest&>(*req.request).meta_flags(), 2u);

  // An error converts to true when it is set, so this expects success. The second Delete then
  // finds no record.
  EXPECT_FALSE(store_->Delete(ctx_, "a"));
  auto gone = store_->Delete(ctx_, "a");
  EXPECT_TRUE(ErrBucketNotFound.Has(gone)) << gone.Message();
  EXPECT_TRUE(::kuvra::storage::ErrKeyNotFound.Has(gone));
  // The object stays on the satellite.
  bool object_left = false;
  // A record's key has an empty path as its second part, so a key under "a" with a path there
  // belongs to the object.
  for (const auto& [key, p] : sat_->Pointers()) object_left |= std::get<0>(key) == "a" && !std::get<1>(key).empty();
  EXPECT_TRUE(object_left);
  // Without the record there is no path cipher to build a store with, so the remaining object
  // cannot be reached this way.
  EXPECT_TRUE(ErrBucketNotFound.Has(store_->GetObjectStore(ctx_, "a").error()));
}

TEST_F(BucketStoreTest, ObjectStoreOfOneBucket) {
  ASSERT_TRUE(store_->Put(ctx_, "bkt", Sample()).has_value());
  auto objs = store_->GetObjectStore(ctx_, "bkt");
  ASSERT_TRUE(objs.has_value());
  // One dereference opens the Result and one the shared pointer; os is valid only as long as objs
  // holds the store.
  auto& os = **objs;

  objects::SerializableMeta sm;
  sm.set_content_type("image/png");
  (*sm.mutable_user_defined())["color"] = "blue";
  io::BytesReader r("12345");
  ASSERT_TRUE(os.Put(ctx_, "pic", r, sm, Time()).has_value());
  auto meta = os.Meta(ctx_, "pic");
  ASSERT_TRUE(meta.has_value()) << meta.error().Message();
  EXPECT_EQ(meta->ContentType(), "image/png");
  EXPECT_EQ(meta->UserDefined(), (std::map<std::string, std::string>{{"color", "blue"}}));
  EXPECT_EQ(meta->size, 5);
  EXPECT_TRUE(meta->checksum.empty());

  io::BytesReader plain("x");
  ASSERT_TRUE(os.Put(ctx_, "bare", plain, {}, Time()).has_value());
  auto bare = os.Meta(ctx_, "bare");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->ContentType(), "");
  EXPECT_TRUE(bare->UserDefined().empty());

  objects::SerializableMeta bad_text;
  // The bytes FF FE are not valid UTF-8, so this content type is not valid text and the Put has to
  // fail.
  bad_text.set_content_type(std::string("\xff\xfe", 2));
  io::BytesReader r2("new");
  EXPECT_TRUE(os.Put(ctx_, "pic", r2, bad_text, Time()).error());
  // Size 5 is that of "12345"; the refused "new" would have given 3.
  EXPECT_EQ(os.Meta(ctx_, "pic")->size, 5);  // the old object stays

  for (auto err : {os.Meta(ctx_, "none").err(), os.Get(ctx_, "none").err(), os.Delete(ctx_, "none")}) {
    EXPECT_TRUE(ErrObjectNotFound.Has(err)) << err.Message();
    EXPECT_TRUE(::kuvra::storage::ErrKeyNotFound.Has(err));
  }
  // Forgets the calls made so far, so that the check for no calls below covers the empty paths
  // alone.
  sat_->ClearCalls();
  io::BytesReader r3("x");
  for (auto err : {os.Meta(ctx_, "").err(), os.Get(ctx_, "").err(), os.Delete(ctx_, ""),
                   os.Put(ctx_, "", r3, {}, Time()).err()}) {
    EXPECT_EQ(err.Message(), "no path specified");
  }
  // The empty path is refused in the bucket's object store, before a request goes out.
  EXPECT_TRUE(sat_->Calls().empty());

  auto listed = os.List(ctx_, "", "", "", false, 0, 0xFFFFFFFF);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  // "pic" and "bare": the failed Put added nothing, and the limit of 0 does not cut the listing
  // short.
  ASSERT_EQ(listed->items.size(), 2u);
  auto req = sat_->Calls("ListSegments").back();
  // The name put in front of the path reaches the satellite as the bucket of the request.
  EXPECT_EQ(static_cast<const ::metainfo::ListSegmentsRequest&>(*req.request).bucket(), "bkt");
}

}  // namespace
}  // namespace kuvra::pkg::storage::buckets
