/*
 * Runs an Uplink and its Projects against a TestSatellite and checks what callers of the project
 * API can rely on: defaults, error classes and messages, cipher choice, and how long a bucket's
 * record is kept. The fixture starts the satellite, opens one project and prepares the key that
 * OpenBucket needs; a test then creates a bucket, opens it and works on objects through it. Some
 * tests open a second project on the same satellite to play another client or one that keeps no
 * records. The caching tests clear the satellite's call log before an operation and then count
 * what was logged, so the order of clearing, acting and counting matters.
 */
#include "lib/uplink/uplink.h"

#include <gtest/gtest.h>

#include "storage/storage.h"
#include "uplink/metainfo/testsatellite.h"

namespace kuvra::lib::uplink {
namespace {

using ::kuvra::uplink::metainfo::testing::TestSatellite;

// Delivers 'q' bytes in pieces of up to 1000 and then answers every further read with the given
// error in place of an end of data. The limit is tested before a piece and does not trim it: with
// the default of 3000 and large buffers, three reads succeed and the fourth fails, while a limit
// of 2500 would also let 3000 bytes through.
class FailingReader final : public io::Reader {
 public:
  explicit FailingReader(kuvra::Error err, size_t fail_after = 3000) : err_(std::move(err)), fail_after_(fail_after) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    // The error comes with zero bytes, so no data arrives together with the failure, and it
    // repeats if the reader is asked again.
    if (sent_ >= fail_after_) return {0, err_};
    size_t n = std::min<size_t>(buf.size(), 1000);
    std::fill_n(buf.begin(), n, uint8_t{'q'});
    sent_ += n;
    return {n, {}};
  }

 private:
  kuvra::Error err_;
  size_t fail_after_;
  size_t sent_ = 0;
};

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sat = TestSatellite::Start(ctx_);
    // A fatal failure here makes gtest skip the test body, so the tests can use sat_, up_ and
    // project_ without checking them again.
    ASSERT_TRUE(sat.has_value()) << sat.error().Message();
    sat_ = std::move(*sat);
    Config cfg;
    cfg.volatile_fields.tls.skip_peer_ca_whitelist = true;
    // The default limit is 4096 bytes, which the 5000-byte object of ObjectsRoundTrip would
    // exceed; 1 MiB (1048576) keeps it inline, in the satellite's own pointer.
    cfg.volatile_fields.max_inline_size = internal::memory::Size(1 << 20);  // the test satellite has no nodes
    auto up = NewUplink(ctx_, &cfg);
    ASSERT_TRUE(up.has_value()) << up.error().Message();
    up_ = *up;
    ProjectOptions opts;
    std::array<uint8_t, 32> raw{};
    // One non-zero byte is enough to make this a key; OpenBucket treats an all-zero one as no key
    // chosen.
    raw[0] = 1;
    opts.volatile_fields.encryption_key = std::make_shared<const Key>(raw);
    auto p = up_->OpenProject(ctx_, sat_->Address(), APIKey("api"), &opts);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    project_ = *p;
    // The same bytes serve as the project's root key and as the key passed to OpenBucket.
    // OtherProject copies them from here, so both projects can find each other's objects.
    access_.key = Key(raw);
  }

  // A second project on the same satellite with the same key, as another
  // client would open it; ttl is its bucket records' staleness budget.
  std::shared_ptr<Project> OtherProject(std::chrono::nanoseconds ttl) {
    Config cfg;
    cfg.volatile_fields.tls.skip_peer_ca_whitelist = true;
    cfg.volatile_fields.max_inline_size = internal::memory::Size(1 << 20);
    // Zero selects the default budget of 5 s and a negative value keeps no records, so a caller
    // that wants no caching must pass a negative number.
    cfg.volatile_fields.bucket_record_ttl = ttl;
    auto up = NewUplink(ctx_, &cfg);
    // ASSERT macros return void and cannot be used in a function with a result, so a failure is
    // recorded here and nullptr returned; callers assert the pointer before using it.
    EXPECT_TRUE(up.has_value());
    if (!up) return nullptr;
    ProjectOptions opts;
    opts.volatile_fields.encryption_key = std::make_shared<const Key>(access_.key);
    auto p = (*up)->OpenProject(ctx_, sat_->Address(), APIKey("api"), &opts);
    EXPECT_TRUE(p.has_value());
    return p ? *p : nullptr;
  }

  Context ctx_;
  // Members are destroyed in reverse order, so the project and the uplink drop their references
  // before the satellite goes away. Keep sat_ declared ahead of them.
  std::unique_ptr<TestSatellite> sat_;
  std::shared_ptr<Uplink> up_;
  std::shared_ptr<Project> project_;
  EncryptionAccess access_;
};

// Zero means unset and takes the default, a negative value becomes 0, and a positive one is kept.
// For max_memory, 0 gives 4 MiB (4194304), -5 gives 0 and 7 stays 7, so a real zero has to be
// asked for with a negative number.
TEST(NewUplinkTest, Defaults) {
  Context ctx;
  struct Case {
    int64_t max_memory, want;
  };
  for (const Case& c : {Case{0, 4 << 20}, Case{-5, 0}, Case{7, 7}}) {
    Config cfg;
    cfg.volatile_fields.tls.skip_peer_ca_whitelist = true;
    cfg.volatile_fields.max_memory = internal::memory::Size(c.max_memory);
    auto up = NewUplink(ctx, &cfg);
    ASSERT_TRUE(up.has_value()) << up.error().Message();
    // The defaults are filled into the uplink's own copy, so they are read back through config()
    // and not from cfg.
    EXPECT_EQ((*up)->config().volatile_fields.max_memory.Int64(), c.want);
    EXPECT_EQ((*up)->config().volatile_fields.max_inline_size.Int64(), 4096);
    EXPECT_TRUE((*up)->config().volatile_fields.use_identity.has_value());
  }
}

TEST(NewUplinkTest, IdentityVersionMustMatch) {
  Context ctx;
  auto ident = pkg::identity::NewFullIdentity(ctx, {});
  ASSERT_TRUE(ident.has_value());
  Config cfg;
  cfg.volatile_fields.tls.skip_peer_ca_whitelist = true;
  cfg.volatile_fields.use_identity = *ident;
  // The generated identity has version 0, as the message below shows, so asking for 1 is enough to
  // make the two disagree.
  cfg.volatile_fields.identity_version.number = 1;
  auto up = NewUplink(ctx, &cfg);
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().Message(), "node ID version error: `UseIdentity` version (0) didn't match version in config (1)");
  EXPECT_TRUE(ErrVersion.Has(up.error()));
}

TEST_F(ProjectTest, BucketsWithDefaults) {
  auto b = project_->CreateBucket(ctx_, "photos", nullptr);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->path_cipher, Cipher::AESGCM);
  EXPECT_EQ(b->encryption_parameters, (EncryptionParameters{CipherSuite::EncAESGCM, 1024}));
  EXPECT_EQ(b->redundancy_scheme, (RedundancyScheme{RedundancyAlgorithm::ReedSolomon, 1024, 29, 35, 80, 95}));
  EXPECT_EQ(b->segments_size, 64 << 20);

  // The block size is measured against the default stripe of 1024 * 29 = 29696 bytes. 512 goes
  // into it exactly 58 times and is accepted; 2048 goes in 14.5 times and is refused.
  for (auto [blockSize, ok] : {std::pair{2048, false}, std::pair{512, true}}) {
    BucketConfig cfg;
    cfg.encryption_parameters.block_size = blockSize;
    auto res = project_->CreateBucket(ctx_, "sized" + std::to_string(blockSize), &cfg);
    EXPECT_EQ(res.has_value(), ok) << blockSize;
    if (!ok) {
      EXPECT_EQ(res.error().Message(),
                "libuplink: EncryptionParameters.BlockSize must be a multiple of RS ShareSize * RS RequiredShares");
    }
  }
  EXPECT_TRUE(ErrBucketNotFound.Has(project_->GetBucketInfo(ctx_, "sized2048").error()));

  auto info = project_->GetBucketInfo(ctx_, "photos");
  ASSERT_TRUE(info.has_value());
  // The record holds the path cipher as a Cipher and the BucketConfig made from it as a
  // CipherSuite, so the same choice is checked under two types.
  EXPECT_EQ(info->second.path_cipher, CipherSuite::EncAESGCM);
  EXPECT_EQ(info->second.volatile_fields.segments_size.Int64(), 64 << 20);

  // Null options are not replaced by a default direction: the call fails, so callers have to pass
  // options that name one.
  EXPECT_EQ(project_->ListBuckets(ctx_, nullptr).error().Message(), "kvmetainfo: invalid direction 0");
  BucketListOptions opts{"", ListDirection::After, 0};
  auto list = project_->ListBuckets(ctx_, &opts);
  ASSERT_TRUE(list.has_value());
  // These are photos and sized512; the refused sized2048 left no record. The zero in the last
  // option field does not cut the list short.
  EXPECT_EQ(list->items.size(), 2u);

  // A null access does not fall back to the project's own encryption key, although this project
  // has one; it is refused just like an all-zero key.
  EXPECT_EQ(project_->OpenBucket(ctx_, "photos", nullptr).error().Message(), "libuplink: No encryption key chosen");
  EncryptionAccess zero;
  EXPECT_EQ(project_->OpenBucket(ctx_, "photos", &zero).error().Message(), "libuplink: No encryption key chosen");
  EXPECT_TRUE(ErrBucketNotFound.Has(project_->OpenBucket(ctx_, "none", &access_).error()));

  // An Error tests true when it holds a failure, so EXPECT_FALSE on one checks for success, here
  // and in the tests below.
  EXPECT_FALSE(project_->DeleteBucket(ctx_, "photos"));
  EXPECT_TRUE(ErrBucketNotFound.Has(project_->GetBucketInfo(ctx_, "photos").error()));
}

// Uploads take the configured data cipher whatever the bucket's record
// names, and a record that names no encryption is refused unless the
// project is configured without it.
TEST_F(ProjectTest, UploadsUseTheConfiguredCipher) {
  BucketConfig secretbox;
  secretbox.encryption_parameters = {CipherSuite::EncSecretBox, 1024};
  ASSERT_TRUE(project_->CreateBucket(ctx_, "sb", &secretbox).has_value());
  auto bucket = project_->OpenBucket(ctx_, "sb", &access_);
  ASSERT_TRUE(bucket.has_value()) << bucket.error().Message();
  io::BytesReader r(std::string(3000, 's'));
  ASSERT_FALSE((*bucket)->UploadObject(ctx_, "o", r, nullptr));
  auto obj = (*bucket)->OpenObject(ctx_, "o");
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  // The cipher reported is the project's AES-GCM and not the SecretBox of the bucket's record.
  EXPECT_EQ((*obj)->meta.volatile_fields.encryption_parameters.cipher_suite, CipherSuite::EncAESGCM);

  BucketConfig clear;
  clear.encryption_parameters = {CipherSuite::EncNull, 1024};
  // Creating a bucket whose record names no encryption succeeds even in an encrypting project; the
  // refusal comes when it is opened.
  ASSERT_TRUE(project_->CreateBucket(ctx_, "clear", &clear).has_value());
  auto refused = project_->OpenBucket(ctx_, "clear", &access_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "invalid encryption configuration: bucket clear: data encryption: the record names no encryption, but "
            "encryption type 1 is configured");

  ProjectOptions opts;
  opts.volatile_fields.encryption_key = std::make_shared<const Key>(access_.key);
  // This turns off data encryption alone. path_cipher keeps its AES-GCM default, so this project
  // still stores paths in the form that project_ looks them up by.
  opts.volatile_fields.encryption = {CipherSuite::EncNull, 1024};
  auto unencrypted = up_->OpenProject(ctx_, sat_->Address(), APIKey("api"), &opts);
  ASSERT_TRUE(unencrypted.has_value()) << unencrypted.error().Message();
  auto opened = (*unencrypted)->OpenBucket(ctx_, "clear", &access_);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  io::BytesReader r2(std::string(10, 'c'));
  ASSERT_FALSE((*opened)->UploadObject(ctx_, "o", r2, nullptr));
  auto plain = (*opened)->OpenObject(ctx_, "o");
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ((*plain)->meta.volatile_fields.encryption_parameters.cipher_suite, CipherSuite::EncNull);
  // A stream written without encryption is refused by the encrypting
  // project, however its bucket's record reads.
  auto sb = (*unencrypted)->OpenBucket(ctx_, "sb", &access_);
  // A project configured without data encryption may open a bucket whose record names a cipher;
  // the refusal works in one direction.
  ASSERT_TRUE(sb.has_value()) << sb.error().Message();
  io::BytesReader r3(std::string(10, 'p'));
  ASSERT_FALSE((*sb)->UploadObject(ctx_, "plain", r3, nullptr));
  // bucket was opened by the encrypting project. With the same key and path cipher it finds the
  // object, so the answer is a refusal and not ErrObjectNotFound.
  auto seen = (*bucket)->OpenObject(ctx_, "plain");
  ASSERT_FALSE(seen.has_value());
  // The message has no bucket name in front, unlike the one for "clear", because here the stream's
  // record is refused and not the bucket's.
  EXPECT_EQ(seen.error().Message(), "the record names no encryption, but encryption type 1 is configured");
}

TEST_F(ProjectTest, ObjectsRoundTrip) {
  ASSERT_TRUE(project_->CreateBucket(ctx_, "docs", nullptr).has_value());
  auto bucket = project_->OpenBucket(ctx_, "docs", &access_);
  ASSERT_TRUE(bucket.has_value()) << bucket.error().Message();
  EXPECT_EQ((*bucket)->name, "docs");

  const std::string data(5000, 'd');
  io::BytesReader r(data);
  UploadOptions opts;
  opts.content_type = "text/plain";
  opts.metadata = {{"a", "b"}};
  // The ETag is asked for once the data has been read to its end.
  int asked = 0;
  // Reading one more byte from the upload's own reader must give ErrEOF, which shows that the data
  // was used up before the callback ran.
  opts.etag = [&] {
    asked++;
    uint8_t probe[1];
    EXPECT_TRUE(r.Read(probe).err.Is(io::ErrEOF));
    return std::string("d-etag-1");
  };
  ASSERT_FALSE((*bucket)->UploadObject(ctx_, "notes/today", r, &opts));
  EXPECT_EQ(asked, 1);

  // What the upload answers is what opening the object answers.
  ObjectMeta stored;
  io::BytesReader again(data);
  // opts is reused, so its callback still probes r, which has been at its end since the first
  // upload, and asked rises to 2 after the check above.
  ASSERT_FALSE((*bucket)->UploadObject(ctx_, "notes/today", again, &opts, &stored));
  EXPECT_EQ(stored.etag, "d-etag-1");

  auto obj = (*bucket)->OpenObject(ctx_, "notes/today");
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  // A reference into the opened object, valid as long as obj is.
  const ObjectMeta& m = (*obj)->meta;
  EXPECT_EQ(stored.bucket, m.bucket);
  EXPECT_EQ(stored.path, m.path);
  EXPECT_EQ(stored.content_type, m.content_type);
  EXPECT_EQ(stored.metadata, m.metadata);
  EXPECT_EQ(stored.size, m.size);
  EXPECT_EQ(stored.modified, m.modified);
  EXPECT_EQ(stored.created, m.created);
  EXPECT_EQ(stored.expires, m.expires);
  EXPECT_EQ(stored.checksum, m.checksum);
  EXPECT_EQ(stored.etag, m.etag);
  EXPECT_EQ(stored.volatile_fields.encryption_parameters, m.volatile_fields.encryption_parameters);
  EXPECT_EQ(stored.volatile_fields.segments_size, m.volatile_fields.segments_size);
  EXPECT_EQ((*obj)->meta.size, 5000);
  EXPECT_EQ((*obj)->meta.content_type, "text/plain");
  EXPECT_EQ((*obj)->meta.metadata, opts.metadata);
  EXPECT_EQ((*obj)->meta.etag, "d-etag-1");
  EXPECT_EQ((*obj)->meta.volatile_fields.segments_size, 64 << 20);

  struct Case {
    int64_t offset, length;
    std::string want;
  };
  // Length -1 reads to the end, so offset 4990 of 5000 gives the last 10 bytes; length 0 gives an
  // empty reader and no error; 10 and 20 give bytes 10 to 29. The first case uses what OpenObject
  // fetched and the later ones fetch again, so both ways are covered.
  for (const Case& c : {Case{0, -1, data}, Case{4990, -1, data.substr(4990)}, Case{100, 0, ""},
                        Case{10, 20, data.substr(10, 20)}}) {
    auto rc = (*obj)->DownloadRange(ctx_, c.offset, c.length);
    ASSERT_TRUE(rc.has_value()) << rc.error().Message();
    auto all = io::ReadAll(**rc);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(io::AsString(*all), c.want);
    EXPECT_FALSE((*rc)->Close());
  }

  ListOptions lo;
  lo.direction = ListDirection::After;
  lo.prefix = "notes/";
  auto list = (*bucket)->ListObjects(ctx_, &lo);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->items.size(), 1u);
  // Listed paths are relative to the prefix: notes/today under notes/ comes back as today.
  EXPECT_EQ(list->items[0].path, "today");
  EXPECT_EQ(list->items[0].etag, "d-etag-1");
  // Without one, none is stored.
  io::BytesReader plain(std::string_view("plain"));
  ASSERT_FALSE((*bucket)->UploadObject(ctx_, "notes/plain", plain, nullptr));
  EXPECT_EQ((*(*bucket)->OpenObject(ctx_, "notes/plain"))->meta.etag, "");
  ASSERT_FALSE((*bucket)->DeleteObject(ctx_, "notes/plain"));

  const kuvra::Error broken = kuvra::Error::New("client went away");
  {
    // Failing within what a small upload reads ahead: nothing was sent, and
    // the object it would have replaced stays as it was.
    FailingReader bad(broken);
    kuvra::Error err = (*bucket)->UploadObject(ctx_, "notes/today", bad, nullptr);
    // Compares with the very error the reader gave; one wrapped in another class or message on its
    // way up would not do.
    EXPECT_TRUE(err == broken) << err.Message();
    auto kept = (*bucket)->OpenObject(ctx_, "notes/today");
    ASSERT_TRUE(kept.has_value()) << kept.error().Message();
    EXPECT_EQ((*kept)->meta.etag, "d-etag-1");
  }
  {
    // Failing beyond it, while the upload streams.
    FailingReader bad(broken, 200000);
    kuvra::Error err = (*bucket)->UploadObject(ctx_, "notes/streamed", bad, nullptr);
    EXPECT_TRUE(err == broken) << err.Message();
    // The reader failed after 200 pieces of 1000 bytes, and the aborted upload must leave nothing
    // at a path that held no object before.
    EXPECT_TRUE(ErrObjectNotFound.Has((*bucket)->OpenObject(ctx_, "notes/streamed").error()));
  }

  ASSERT_FALSE((*bucket)->DeleteObject(ctx_, "notes/today"));
  // Deleting is not idempotent: a second delete of the same path reports that the object is
  // missing.
  EXPECT_TRUE(ErrObjectNotFound.Has((*bucket)->DeleteObject(ctx_, "notes/today")));
  EXPECT_EQ((*bucket)->DeleteObject(ctx_, "").Message(), "no path specified");
}

// The satellite calls behind each object operation once the bucket was
// opened: none for opening the bucket again within the staleness budget,
// one pointer fetch for an object's information, and no second fetch when
// the object opened is read; without the budget, every request reads the
// bucket's record again.
TEST_F(ProjectTest, BucketRecordsKeptWithinTheBudget) {
  ASSERT_TRUE(project_->CreateBucket(ctx_, "kept", nullptr).has_value());
  {
    // This first open puts the record into the project's cache. The count of zero below depends on
    // it, and on the test getting there within the 5 s budget.
    auto bucket = project_->OpenBucket(ctx_, "kept", &access_);
    ASSERT_TRUE(bucket.has_value()) << bucket.error().Message();
    io::BytesReader r(std::string(1000, 'k'));
    ASSERT_FALSE((*bucket)->UploadObject(ctx_, "obj", r, nullptr));
  }
  // Counts the satellite calls of op alone by clearing the log first. The operations are void
  // lambdas because they use ASSERT macros, which leave just the lambda; a count is returned even
  // then.
  auto calls_of = [&](auto&& op) {
    sat_->ClearCalls();
    op();
    return sat_->Calls().size();
  };
  auto open = [&](Project& p) {
    auto bucket = p.OpenBucket(ctx_, "kept", &access_);
    ASSERT_TRUE(bucket.has_value()) << bucket.error().Message();
  };
  auto head = [&](Project& p) {
    auto bucket = p.OpenBucket(ctx_, "kept", &access_);
    ASSERT_TRUE(bucket.has_value());
    auto obj = (*bucket)->OpenObject(ctx_, "obj");
    ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  };
  auto get = [&](Project& p) {
    auto bucket = p.OpenBucket(ctx_, "kept", &access_);
    ASSERT_TRUE(bucket.has_value());
    auto obj = (*bucket)->OpenObject(ctx_, "obj");
    ASSERT_TRUE(obj.has_value());
    auto rc = (*obj)->DownloadRange(ctx_, 0, -1);
    ASSERT_TRUE(rc.has_value());
    auto all = io::ReadAll(**rc);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 1000u);
  };

  EXPECT_EQ(calls_of([&] { open(*project_); }), 0u);
  EXPECT_EQ(calls_of([&] { head(*project_); }), 1u);
  // An inline object's bytes come with the pointer of its look-up.
  const size_t cached_get = calls_of([&] { get(*project_); });
  EXPECT_EQ(cached_get, 1u);

  // The same operations on a project that keeps nothing.
  auto uncached = OtherProject(std::chrono::nanoseconds(-1));
  ASSERT_TRUE(uncached);
  // The bucket's record once for the open and once for the object's
  // information.
  EXPECT_EQ(calls_of([&] { open(*uncached); }), 1u);
  // One record read for the open, one for the object's information, and one pointer fetch.
  EXPECT_EQ(calls_of([&] { head(*uncached); }), 3u);
  // 1 + 2 = 3, the same as for head: reading costs no further call even here, because the fetched
  // segment is held by the Object and not by the bucket cache.
  EXPECT_EQ(calls_of([&] { get(*uncached); }), cached_get + 2);
}

// The first read of an opened inline object takes its bytes from the pointer
// that opening it fetched; a later read of the same object fetches the
// segment again and sees what is stored by then.
TEST_F(ProjectTest, InlineObjectReadFromItsOpeningLookUp) {
  ASSERT_TRUE(project_->CreateBucket(ctx_, "inline", nullptr).has_value());
  auto bucket = project_->OpenBucket(ctx_, "inline", &access_);
  ASSERT_TRUE(bucket.has_value()) << bucket.error().Message();
  // The two contents differ in letter and length, so a result shows which version was read.
  const std::string first(700, 'a'), second(900, 'b');
  io::BytesReader r1(first);
  ASSERT_FALSE((*bucket)->UploadObject(ctx_, "obj", r1, nullptr));

  auto read = [&](Object& obj, int64_t offset, int64_t length) -> std::string {
    auto rc = obj.DownloadRange(ctx_, offset, length);
    EXPECT_TRUE(rc.has_value()) << rc.error().Message();
    if (!rc) return std::string();
    auto all = io::ReadAll(**rc);
    EXPECT_TRUE(all.has_value());
    EXPECT_FALSE((*rc)->Close());
    return all ? std::string(io::AsString(*all)) : std::string();
  };
  sat_->ClearCalls();
  auto obj = (*bucket)->OpenObject(ctx_, "obj");
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  EXPECT_EQ(read(**obj, 100, 50), first.substr(100, 50));
  // One call covers both the opening and the read. The assertion is fatal because the next line
  // indexes the first call.
  ASSERT_EQ(sat_->Calls().size(), 1u);
  EXPECT_EQ(sat_->Calls()[0].method, "SegmentInfo");

  // Replaced meanwhile: the next read of the object opened before asks
  // the satellite and reads the new bytes.
  io::BytesReader r2(second);
  ASSERT_FALSE((*bucket)->UploadObject(ctx_, "obj", r2, nullptr));
  sat_->ClearCalls();
  // Length -1 runs to the end of what is stored now, so 900 bytes come back and not the 700 the
  // object had when it was opened.
  EXPECT_EQ(read(**obj, 0, -1), second);
  // Counts this method alone, since the later read also fetches the stream again.
  EXPECT_EQ(sat_->Calls("DownloadSegment").size(), 1u);
}

// This project's bucket deletes and creates take effect at once; another
// client's delete is seen once the budget has run out (not before).
TEST_F(ProjectTest, OwnBucketChangesDropTheKeptRecord) {
  ASSERT_TRUE(project_->CreateBucket(ctx_, "b", nullptr).has_value());
  // Opening fills the cache, so that the delete has a kept record to drop; otherwise the failing
  // open below would prove nothing about it.
  ASSERT_TRUE(project_->OpenBucket(ctx_, "b", &access_).has_value());
  ASSERT_FALSE(project_->DeleteBucket(ctx_, "b"));
  EXPECT_TRUE(ErrBucketNotFound.Has(project_->OpenBucket(ctx_, "b", &access_).error()));
  EXPECT_TRUE(ErrBucketNotFound.Has(project_->GetBucketInfo(ctx_, "b").error()));

  BucketConfig small;
  // Differs from the default of 1024, so the block size read after reopening tells the new record
  // from the deleted one.
  small.encryption_parameters.block_size = 512;
  ASSERT_TRUE(project_->CreateBucket(ctx_, "b", &small).has_value());
  auto reopened = project_->OpenBucket(ctx_, "b", &access_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  EXPECT_EQ((*reopened)->encryption_parameters.block_size, 512);

  // Another client on the same satellite deletes it: within the budget this
  // project still opens its kept record.
  auto other = OtherProject(std::chrono::nanoseconds(0));
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->DeleteBucket(ctx_, "b"));
  // The record kept is the one read when the bucket was reopened above, so this holds as long as
  // less than 5 s have passed since then.
  EXPECT_TRUE(project_->OpenBucket(ctx_, "b", &access_).has_value());
  // The client that deleted the bucket sees it gone at once, which also shows that the open above
  // was answered from a kept record.
  EXPECT_TRUE(ErrBucketNotFound.Has(other->GetBucketInfo(ctx_, "b").error()));
}

}  // namespace
}  // namespace kuvra::lib::uplink
