#include "pkg/storage/streams/store.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/encryption/path.h"
#include "storage/storage.h"
#include "testing/storagestack/storagestack.h"
#include "uplink/metainfo/testsatellite.h"

namespace kuvra::pkg::storage::streams {
namespace {

using uplink::metainfo::testing::TestSatellite;
namespace storagestack = ::kuvra::testing::storagestack;

// Gives n letters with a period of 26, since 7 and 26 share no factor. The segment size of 100 is
// not a multiple of 26, so segments swapped or read at a wrong offset show up: byte 0 is 'a',
// while byte 100 is 'a' + 700 % 26 = 'y'.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

// A source that fails after handing out its data.
using FailingReader = storagestack::DataThenReader;

// Stores made by one test share the stack's satellite and root key, so a second store with other
// settings can open what the first one wrote.
class StreamStoreTest : public storagestack::StackTest {
 protected:
  storagestack::Options StackOptions() const override { return {.root_key = storagestack::KeyWith(0, 42)}; }

  // A failure is recorded with EXPECT and gives null, because ASSERT can only be used in a
  // function that returns void.
  std::shared_ptr<Store> NewStore(Cipher cipher, int block_size, int64_t segment_size = kSegmentSize) {
    auto s = stack_->NewStreams(segment_size, stack_->root_key, block_size, cipher);
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
  }

  // The segments stored for the bucket "bkt", by index.
  std::vector<int64_t> StoredIndexes() {
    // A pointer's key is (bucket, encrypted path, segment index), with -1 for the last segment.
    // The path is dropped here, so the result describes one stream only while the bucket holds a
    // single object.
    std::vector<int64_t> out;
    for (const auto& [key, p] : sat_->Pointers()) {
      if (std::get<0>(key) == "bkt") out.push_back(std::get<2>(key));
    }
    return out;
  }

  // Small, so that a few hundred bytes make several segments. It is also no multiple of the 32
  // plain bytes in a 48-byte AES-GCM block (100 = 3 * 32 + 4), so full segments need padding.
  static constexpr int64_t kSegmentSize = 100;
};

// Every round writes to the same path, so the delete that ends a round must leave the bucket empty
// for the next round's segment count to hold.
TEST_F(StreamStoreTest, RoundTripsAcrossCiphersAndSizes) {
  struct Case {
    Cipher cipher;
    int block_size;
    size_t size;
    int64_t segments;  // stored, the last one included
  };
  // The stored count is size / 100 + 1: 250 bytes give 100, 100 and 50, while exactly 100 give one
  // full segment and an empty last one. With 48-byte blocks, 16 of which are the AES-GCM tag, 32
  // bytes just fit one input block and are encrypted whole; 33 is the first size that takes the
  // block-by-block way.
  std::vector<Case> cases = {
      {Cipher::AESGCM, 48, 0, 1},          {Cipher::AESGCM, 48, 32, 1},   {Cipher::AESGCM, 48, 33, 1},
      {Cipher::AESGCM, 48, 100, 2},        {Cipher::AESGCM, 48, 101, 2},  {Cipher::AESGCM, 48, 250, 3},
      {Cipher::SecretBox, 64, 200, 3},     {Cipher::SecretBox, 64, 7, 1}, {Cipher::Unencrypted, 8, 1, 1},
      {Cipher::Unencrypted, 8, 150, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cipher " << int(c.cipher) << " size " << c.size);
    auto store = NewStore(c.cipher, c.block_size);
    const std::string data = Pattern(c.size);
    io::BytesReader r(data);
    auto meta = store->Put(ctx_, "bkt/dir/obj", Cipher::AESGCM, r, "user-meta", Time());
    ASSERT_TRUE(meta.has_value()) << meta.error().Message();
    EXPECT_EQ(meta->size, static_cast<int64_t>(c.size));
    EXPECT_EQ(meta->data, "user-meta");
    EXPECT_EQ(static_cast<int64_t>(StoredIndexes().size()), c.segments);

    // Put's own answer could be right while the stored record is wrong, so the same values are
    // read back from the satellite.
    auto read = store->Meta(ctx_, "bkt/dir/obj", Cipher::AESGCM);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(read->size, static_cast<int64_t>(c.size));
    EXPECT_EQ(read->data, "user-meta");
    EXPECT_EQ(ReadRange(*store, "bkt/dir/obj", Cipher::AESGCM, 0, c.size), data);
    // The sizes are unsigned, so c.size - 10 would wrap for the smaller cases. For 250 bytes the
    // range runs from 5 to 244 and crosses both segment boundaries.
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

    // An Error is true when it holds a failure, so ASSERT_FALSE demands success here and in the
    // tests below.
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
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(enc->rfind("bkt/", 0), 0u);
  EXPECT_NE(*enc, "bkt/a/b");
  auto pointers = sat_->Pointers();
  // The satellite keeps the bucket apart from the path, so the four characters of "bkt/" are cut
  // off to form the key.
  ASSERT_TRUE(pointers.count({"bkt", enc->substr(4), -1}));
  auto back = DecryptAfterBucket(*enc, Cipher::AESGCM, *stack_->root_key);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "bkt/a/b");
  // With a bucket name alone there is nothing to encrypt.
  EXPECT_EQ(*EncryptAfterBucket("bkt", Cipher::AESGCM, *stack_->root_key), "bkt");

  auto info =
      DecryptStreamInfo(ctx_, pointers.at({"bkt", enc->substr(4), -1}).metadata(), "bkt/a/b", *stack_->root_key);
  ASSERT_TRUE(info.has_value());
  ::streams::StreamInfo si;
  ASSERT_TRUE(si.ParseFromString(info->stream_info));
  // The count includes the empty last segment.
  EXPECT_EQ(si.number_of_segments(), 3);
  EXPECT_EQ(si.last_segment_size(), 0);
  EXPECT_EQ(info->stream_meta.encryption_type(), 1);  // the Cipher number
  // The 16-byte AES-GCM tag leaves 32 of the 48 bytes for the content key itself.
  EXPECT_EQ(info->stream_meta.last_segment_meta().encrypted_key().size(), 48u);

  // Reading bytes of segment 0 fetches the last segment and segment 0 only.
  sat_->ClearCalls();
  EXPECT_EQ(ReadRange(*store, "bkt/a/b", Cipher::AESGCM, 10, 20), Pattern(200).substr(10, 20));
  auto downloads = sat_->Calls("DownloadSegment");
  // Get has to open the last segment first, because the segment sizes that locate a byte range are
  // in its record. Bytes 10 to 29 then fall within segment 0, so segment 1 is left alone.
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(static_cast<const ::metainfo::SegmentDownloadRequest&>(*downloads[0].request).segment(), -1);
  EXPECT_EQ(static_cast<const ::metainfo::SegmentDownloadRequest&>(*downloads[1].request).segment(), 0);
}

TEST_F(StreamStoreTest, FailedPutRemovesStoredSegments) {
  auto store = NewStore(Cipher::AESGCM, 48);
  io::BytesReader old(Pattern(10));
  ASSERT_TRUE(store->Put(ctx_, "bkt/obj", Cipher::AESGCM, old, "", Time()).has_value());

  const kuvra::Error broken = kuvra::Error::New("body broke");
  // The source yields 205 bytes and then fails, so segments 0 and 1 are full and the error strikes
  // while the last segment is being read.
  FailingReader r(Pattern(2 * kSegmentSize + 5), broken);
  auto res = store->Put(ctx_, "bkt/obj", Cipher::AESGCM, r, "", Time());
  ASSERT_FALSE(res.has_value());
  // The source's own error must come back, not a wrapped or replaced one, as the store promises to
  // pass failures unchanged.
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
  // 307 bytes make segments 0, 1 and 2 and a last one of 7 bytes.
  io::BytesReader r(Pattern(3 * kSegmentSize + 7));
  ASSERT_TRUE(store->Put(ctx_, "bkt/half", Cipher::AESGCM, r, "", Time()).has_value());
  auto enc = EncryptAfterBucket("bkt/half", Cipher::AESGCM, *stack_->root_key);
  ASSERT_TRUE(enc.has_value());
  // This goes to the segment store directly, below the stream store, and therefore needs the
  // encrypted path with its segment prefix.
  ASSERT_FALSE(stack_->segments->Delete(ctx_, GetSegmentPath(*enc, 0)));  // as the interrupted delete left it
  // Meta needs only the last segment, which is why the stream still looks present with segment 0
  // gone.
  ASSERT_TRUE(store->Meta(ctx_, "bkt/half", Cipher::AESGCM).has_value());

  // Delete finds segment 0 missing and must count that as done; stopping there would leave
  // segments 1, 2 and the last one behind for good.
  EXPECT_FALSE(store->Delete(ctx_, "bkt/half", Cipher::AESGCM));
  EXPECT_TRUE(StoredIndexes().empty());
  auto meta = store->Meta(ctx_, "bkt/half", Cipher::AESGCM);
  ASSERT_FALSE(meta.has_value());
  EXPECT_TRUE(::kuvra::storage::ErrKeyNotFound.Has(meta.error()));
  // Deleting what is gone is still "not found".
  EXPECT_TRUE(::kuvra::storage::ErrKeyNotFound.Has(store->Delete(ctx_, "bkt/half", Cipher::AESGCM)));
}

// The next segment's input is read while a segment commits, and the
// segments still commit one after another in order, the last one (which
// makes the stream visible) last.
TEST_F(StreamStoreTest, NextSegmentIsReadWhileOneCommitsAndCommitsStayInOrder) {
  // Guards all the state below, which the source changes on Put's thread and the hook changes
  // while serving requests.
  std::mutex mu;
  std::condition_variable cv;
  size_t read = 0;                // bytes the source has handed out
  std::vector<int64_t> arrivals;  // commit requests, by segment index
  bool overtaken = false;         // a commit arrived before an earlier one was answered
  // -2 means that no commit is held; -1 is already the index of the last segment.
  int64_t answering = -2;         // the segment whose commit the hook holds
  bool read_meanwhile = false;    // the second segment was read while the first committed
  // A local class cannot use the enclosing function's variables, so the shared state is passed in
  // by reference.
  class Source final : public io::Reader {
   public:
    Source(std::string data, std::mutex& mu, std::condition_variable& cv, size_t& read)
        : data_(std::move(data)), mu_(mu), cv_(cv), read_(read) {}
    // The shared counter doubles as the read position. It moves under the mutex and each advance
    // wakes the hook, whose wait depends on it.
    io::ReadResult Read(io::ByteSpan buf) override {
      std::lock_guard lock(mu_);
      if (read_ == data_.size()) return {0, io::ErrEOF};
      const size_t n = std::min(buf.size(), data_.size() - read_);
      std::memcpy(buf.data(), data_.data() + read_, n);
      read_ += n;
      cv_.notify_all();
      return {n, {}};
    }

   private:
    std::string data_;
    std::mutex& mu_;
    std::condition_variable& cv_;
    size_t& read_;
  };
  // Returning nullopt lets the satellite handle the request as usual; a status would be sent as
  // the answer instead.
  sat_->SetHook([&](const std::string& method, const google::protobuf::Message& req,
                    google::protobuf::Message*) -> std::optional<grpc::Status> {
    if (method != "CommitSegment") return std::nullopt;
    const int64_t index = static_cast<const ::metainfo::SegmentCommitRequest&>(req).segment();
    std::unique_lock lock(mu);
    // The first commit gives up the mutex while it waits, so a later one can get here and find
    // answering still at 0.
    if (answering != -2) overtaken = true;
    arrivals.push_back(index);
    if (index == 0) {
      // Held until the second segment has been read whole; a commit of it
      // arriving meanwhile would overtake this one.
      answering = 0;
      // Put can read on because the wait releases the mutex. The ten-second limit makes a store
      // that reads only after the commit fail the check below rather than hang. The second wait
      // leaves 100 ms for an early commit to show itself, and in the good case it runs its full
      // length.
      read_meanwhile = cv.wait_for(lock, std::chrono::seconds(10), [&] { return read >= 2 * kSegmentSize; });
      cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return overtaken; });
    }
    answering = -2;
    return std::nullopt;
  });
  auto store = NewStore(Cipher::AESGCM, 48);
  const std::string data = Pattern(3 * kSegmentSize + 7);
  Source source(data, mu, cv, read);
  auto meta = store->Put(ctx_, "bkt/piped", Cipher::AESGCM, source, "", Time());
  // The hook refers to this test's locals, so it goes before an ASSERT can return and end their
  // lifetime.
  sat_->SetHook(nullptr);
  ASSERT_TRUE(meta.has_value()) << meta.error().Message();
  EXPECT_EQ(meta->size, static_cast<int64_t>(data.size()));
  // 307 bytes give three full segments, with the last one, index -1, committed at the end.
  EXPECT_EQ(arrivals, (std::vector<int64_t>{0, 1, 2, -1}));
  EXPECT_TRUE(read_meanwhile);
  EXPECT_FALSE(overtaken);
  EXPECT_EQ(ReadRange(*store, "bkt/piped", Cipher::AESGCM, 0, data.size()), data);
}

// A segment that fails to commit stops the upload there: no later segment
// commits, the failure is the Put's, and the segments before it are removed.
TEST_F(StreamStoreTest, NoSegmentCommitsAfterAFailedOne) {
  // Only segment 1 is refused. The 407 bytes would make segments 0 to 3 and a last one, so there
  // is plenty after the failure that could wrongly commit.
  sat_->SetHook([&](const std::string& method, const google::protobuf::Message& req,
                    google::protobuf::Message*) -> std::optional<grpc::Status> {
    if (method == "CommitSegment" && static_cast<const ::metainfo::SegmentCommitRequest&>(req).segment() == 1) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "commit refused");
    }
    return std::nullopt;
  });
  auto store = NewStore(Cipher::AESGCM, 48);
  io::BytesReader r(Pattern(4 * kSegmentSize + 7));
  auto res = store->Put(ctx_, "bkt/stops", Cipher::AESGCM, r, "", Time());
  sat_->SetHook(nullptr);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().Message().find("commit refused"), std::string::npos) << res.error().Message();
  std::vector<int64_t> committed;
  // The satellite records a request even when the hook refuses it, so segment 1 appears in the
  // list although it was not stored.
  for (const auto& call : sat_->Calls("CommitSegment")) {
    committed.push_back(static_cast<const ::metainfo::SegmentCommitRequest&>(*call.request).segment());
  }
  EXPECT_EQ(committed, (std::vector<int64_t>{0, 1}));
  // Segment 0 did commit, so an empty bucket shows that Put removed it again.
  EXPECT_TRUE(StoredIndexes().empty());
}

// A replacement deletes the old stream while its first segment is read, and
// commits nothing before the old pointers are gone; when the delete fails,
// nothing of the new stream commits and the delete's failure is the Put's.
TEST_F(StreamStoreTest, ReplacementCommitsOnlyAfterTheOldStreamIsGone) {
  auto store = NewStore(Cipher::AESGCM, 48);
  // Each round first stores an old stream with no hook in place. In the second round that write
  // itself replaces what the first round left behind.
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused delete" : "slow delete");
    io::BytesReader old(Pattern(2 * kSegmentSize + 3));
    ASSERT_TRUE(store->Put(ctx_, "bkt/again", Cipher::AESGCM, old, "", Time()).has_value());
    std::mutex mu;
    bool deleting = false, commit_while_deleting = false, read_while_deleting = false;
    // The old stream's 203 bytes make segments 0 and 1 and the last one.
    int deletes_done = 0;  // of the old stream's three segments
    sat_->SetHook([&](const std::string& method, const google::protobuf::Message&,
                      google::protobuf::Message*) -> std::optional<grpc::Status> {
      std::unique_lock lock(mu);
      if (method == "CommitSegment" && deleting) commit_while_deleting = true;
      if (method != "DeleteSegment") return std::nullopt;
      // Returns before anything is counted, so deletes_done stays 0 in the refusing round.
      if (refuse) return grpc::Status(grpc::StatusCode::INTERNAL, "delete refused");
      deleting = true;
      // The mutex is released during the sleep so that a commit or a read can get in and be
      // noticed. If it were held, both would queue until the delete was over and neither flag
      // could be set.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lock.lock();
      deleting = false;
      deletes_done++;
      return std::nullopt;
    });
    class Watched final : public io::Reader {
     public:
      Watched(std::string data, std::mutex& mu, int& deletes_done, bool& seen)
          : data_(std::move(data)), mu_(mu), deletes_done_(deletes_done), seen_(seen) {}
      io::ReadResult Read(io::ByteSpan buf) override {
        std::lock_guard lock(mu_);
        // Counts any read that comes before the third delete has finished, even one made before
        // the first delete arrives.
        if (deletes_done_ < 3) seen_ = true;
        if (pos_ == data_.size()) return {0, io::ErrEOF};
        const size_t n = std::min(buf.size(), data_.size() - pos_);
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return {n, {}};
      }

     private:
      std::string data_;
      size_t pos_ = 0;
      std::mutex& mu_;
      int& deletes_done_;
      bool& seen_;
    };
    const std::string data = Pattern(3 * kSegmentSize + 1);
    Watched source(data, mu, deletes_done, read_while_deleting);
    // Drops the old stream's commits from the record, so that the check for no commits covers the
    // new stream alone.
    sat_->ClearCalls();
    auto res = store->Put(ctx_, "bkt/again", Cipher::AESGCM, source, "", Time());
    // Must come before the Delete below, which the hook would refuse as well.
    sat_->SetHook(nullptr);
    EXPECT_FALSE(commit_while_deleting);
    if (refuse) {
      ASSERT_FALSE(res.has_value());
      EXPECT_NE(res.error().Message().find("delete refused"), std::string::npos) << res.error().Message();
      EXPECT_TRUE(sat_->Calls("CommitSegment").empty());
      // Success shows that the refused replacement left the old stream's last segment in place,
      // since without it this would be "not found".
      ASSERT_FALSE(store->Delete(ctx_, "bkt/again", Cipher::AESGCM));
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().Message();
      EXPECT_TRUE(read_while_deleting);
      EXPECT_EQ(ReadRange(*store, "bkt/again", Cipher::AESGCM, 0, data.size()), data);
    }
  }
}

// A read hands out the stream it opened and nothing of another stored at
// the path since: it stops in ErrStreamReplaced before the first byte of a
// segment fetched after the replacement (or deletion), also when the
// replacement lands while the read fetches the next segment ahead.
TEST_F(StreamStoreTest, ReadStopsBeforeAReplacingStream) {
  auto store = NewStore(Cipher::AESGCM, 48);
  const size_t size = 5 * kSegmentSize + 7;
  std::string a = Pattern(size), b(size, 'B');
  // The replacing stream's pointers: B is stored first, kept, and put back in
  // place of A's pointers (the same keys: both have six segments).
  io::BytesReader rb(b);
  ASSERT_TRUE(store->Put(ctx_, "bkt/obj", Cipher::AESGCM, rb, "", Time()).has_value());
  const auto b_pointers = sat_->Pointers();
  ASSERT_EQ(b_pointers.size(), 6u);
  auto replace = [&] {
    for (const auto& [key, pointer] : b_pointers) sat_->PutPointer(key, pointer);
  };

  enum class When { kBeforeTheFirstRead, kBetweenReads, kDeletedBetweenReads, kWhileFetchingAhead };
  for (When when : {When::kBeforeTheFirstRead, When::kBetweenReads, When::kDeletedBetweenReads,
                    When::kWhileFetchingAhead}) {
    SCOPED_TRACE(static_cast<int>(when));
    io::BytesReader ra(a);
    ASSERT_TRUE(store->Put(ctx_, "bkt/obj", Cipher::AESGCM, ra, "", Time()).has_value());
    auto got = store->Get(ctx_, "bkt/obj", Cipher::AESGCM);
    ASSERT_TRUE(got.has_value()) << got.error().Message();

    std::mutex mu;
    std::string delivered;
    size_t delivered_at_swap = 0;
    bool swapped = false;
    if (when == When::kWhileFetchingAhead) {
      // The fetch of segment 2, made while segment 1 is being handed out.
      sat_->SetHook([&](const std::string& method, const google::protobuf::Message& req,
                        google::protobuf::Message*) -> std::optional<grpc::Status> {
        std::lock_guard lock(mu);
        if (method == "DownloadSegment" && !swapped &&
            static_cast<const ::metainfo::SegmentDownloadRequest&>(req).segment() == 2) {
          replace();
          swapped = true;
          delivered_at_swap = delivered.size();
        }
        return std::nullopt;
      });
    }
    if (when == When::kBeforeTheFirstRead) replace();
    auto reader = got->ranger->Range(ctx_, 0, static_cast<int64_t>(size));
    kuvra::Error end;
    if (!reader) {
      end = reader.error();
    } else {
      uint8_t buf[40];
      for (;;) {
        if (delivered.size() >= 150 && !swapped && when == When::kBetweenReads) {
          replace();
          swapped = true;
        }
        if (delivered.size() >= 150 && !swapped && when == When::kDeletedBetweenReads) {
          ASSERT_FALSE(store->Delete(ctx_, "bkt/obj", Cipher::AESGCM));
          swapped = true;
        }
        io::ReadResult r = (*reader)->Read(buf);
        std::lock_guard lock(mu);
        delivered.append(reinterpret_cast<const char*>(buf), r.n);
        if (r.err) {
          end = r.err;
          break;
        }
      }
      (void)(*reader)->Close();
    }
    sat_->SetHook(nullptr);
    EXPECT_TRUE(ErrStreamReplaced.Has(end)) << end.Message();
    EXPECT_LT(delivered.size(), size);
    EXPECT_TRUE(delivered == a.substr(0, delivered.size())) << "bytes of another stream after " << delivered.size();
    if (when == When::kWhileFetchingAhead) {
      EXPECT_TRUE(swapped);
      EXPECT_GE(delivered_at_swap, kSegmentSize);
      EXPECT_LT(delivered_at_swap, 2 * kSegmentSize);
    }
    if (when == When::kBetweenReads || when == When::kDeletedBetweenReads) {
      EXPECT_GE(delivered.size(), 150u);
    }
  }
}

TEST_F(StreamStoreTest, ListDecryptsNamesAndInfo) {
  auto store = NewStore(Cipher::AESGCM, 48);
  // Each object's content is its own path, which makes the sizes easy to foresee: "bkt/dir/x" is 9
  // bytes long.
  for (std::string p : {"bkt/dir/x", "bkt/dir/y", "bkt/dir/sub/z", "bkt/other"}) {
    io::BytesReader r(p);
    ASSERT_TRUE(store->Put(ctx_, p, Cipher::AESGCM, r, "m:" + p, Time()).has_value());
  }
  // The prefix must mean the same with and without its trailing slash; the two recorded requests
  // are compared further down.
  for (std::string prefix : {"bkt/dir/", "bkt/dir"}) {
    auto res = store->List(ctx_, prefix, "", "", Cipher::AESGCM, false, 0, 0x08);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    std::map<std::string, ListItem> by_name;
    // Keyed by name, so the checks do not depend on the order in which the items arrive.
    for (const auto& item : res->items) by_name[item.path] = item;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["x"].meta.size, 9);
    EXPECT_EQ(by_name["x"].meta.data, "m:bkt/dir/x");
    EXPECT_EQ(by_name["y"].meta.data, "m:bkt/dir/y");
    // The listing is not recursive, so "sub/z" is folded into the prefix "sub/", which has no
    // stream of its own and hence size 0.
    ASSERT_TRUE(by_name.count("sub/"));
    EXPECT_TRUE(by_name["sub/"].is_prefix);
    EXPECT_EQ(by_name["sub/"].meta.size, 0);
  }
  auto calls = sat_->Calls("ListSegments");
  ASSERT_EQ(calls.size(), 2u);
  const auto& a = static_cast<const ::metainfo::ListSegmentsRequest&>(*calls[0].request);
  const auto& b = static_cast<const ::metainfo::ListSegmentsRequest&>(*calls[1].request);
  EXPECT_EQ(a.prefix(), b.prefix());
  // The caller passed 0x08, and 0x20 was added on the way to the satellite.
  EXPECT_EQ(a.meta_flags(), 0x28u);

  // A marker relative to the prefix, encrypted under the prefix's key.
  auto after = store->List(ctx_, "bkt/dir", "x", "", Cipher::AESGCM, true, 0, 0);
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  // The satellite sees encrypted names, whose order need not follow the plain one. What is certain
  // is that the marker itself is left out, so nothing more is checked.
  for (const auto& item : after->items) EXPECT_NE(item.path, "x");
}

// Each refused call has one bad setting and is otherwise acceptable, so the message can be tied to
// that setting. The null segment store does no harm, as construction does not use it.
TEST(NewStreamStoreTest, RefusesBadSettings) {
  auto key = std::make_shared<const Key>();
  EXPECT_EQ(NewStreamStore(nullptr, 0, key, 16, Cipher::AESGCM).error().Message(),
            "segment size must be larger than 0");
  EXPECT_EQ(NewStreamStore(nullptr, 1, nullptr, 16, Cipher::AESGCM).error().Message(),
            "encryption key must not be empty");
  EXPECT_EQ(NewStreamStore(nullptr, 1, key, 0, Cipher::AESGCM).error().Message(),
            "encryption block size must be larger than 0");
  // The cipher is not checked at construction, so even Invalid passes, as does a block size of 1,
  // the smallest value above 0.
  EXPECT_TRUE(NewStreamStore(nullptr, 1, key, 1, Cipher::Invalid).has_value());
}

}  // namespace
}  // namespace kuvra::pkg::storage::streams
