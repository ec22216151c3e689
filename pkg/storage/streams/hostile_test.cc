// A satellite that answers what no sound satellite would: records that turn
// encryption off or name another cipher, counts and sizes that would size
// huge allocations or wrap, pointers and delete limits with bad piece
// numbers and node IDs. Each must give a clear error, and none may make the
// gateway allocate much: the allocations made during each case are counted
// through the replaced global operator new of this test binary (through the
// sanitizer's allocator hooks when it runs under the address sanitizer).
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/pb/codec.h"
#include "pkg/pb/ids.h"
#include "pkg/storage/ec/client.h"
#include "pkg/storage/streams/store.h"
#include "testing/storagestack/storagestack.h"
#include "uplink/metainfo/testsatellite.h"

namespace {

// Drives the stream and segment stores against an in-process test satellite whose stored records
// or replies have been falsified, and checks the error text that comes back. Stored records are
// changed by rewriting the last segment's pointer, while replies are changed by a hook that fills
// in the response before the satellite would. Allocation counting rests on three process-wide
// atomics: a scoped window zeroes them and opens the gate, and each counted allocation on any
// thread then adds to them until the window closes. The window therefore has to open after the
// upload and tampering and close before unrelated work. The last test turns from false answers to
// slow ones and bounds the time spent deleting segments after a failed upload.
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_largest{0};
std::atomic<size_t> g_total{0};

// Runs inside the allocator, so it must not allocate itself: it touches nothing but lock-free
// style counters. Relaxed order is enough because the counters guard no other data.
void Count(std::size_t n) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  g_total.fetch_add(n, std::memory_order_relaxed);
  size_t seen = g_largest.load(std::memory_order_relaxed);
  // Keeps a running maximum without a lock. A failed exchange reloads seen with the current value,
  // so the loop ends either when n is stored or when another thread has recorded something at
  // least as large.
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer its allocator reports every allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void OnMalloc(const volatile void*, std::size_t n) { Count(n); }
void OnFree(const volatile void*) {}
// The variable exists so that the hooks are installed during static initialisation, before any
// test runs. The atomics are constant-initialised, so an early hook call finds them ready.
const int kHooksInstalled = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}  // namespace
#else
namespace {
void* Allocate(std::size_t n) {
  Count(n);
  // malloc(0) may return null, which would be mistaken for exhaustion below, while operator new
  // must return a non-null pointer even for size zero. One byte is requested instead, but Count
  // still sees the original 0.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
// The deletes are replaced together with the news because the memory comes from malloc and has to
// go back through free. The sized forms ignore the size, which free does not need.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace kuvra::pkg::storage::streams {
namespace {

using uplink::metainfo::testing::TestSatellite;
namespace storagestack = ::kuvra::testing::storagestack;

// Counts the allocations of one scope.
class AllocationWindow {
 public:
  // Both counters are zeroed before the gate opens, so nothing counted for this window is wiped.
  // Windows must not nest or overlap: a second one would reset the first one's figures, and
  // whichever ended first would stop the counting for both.
  AllocationWindow() {
    g_largest = 0;
    g_total = 0;
    g_counting = true;
  }
  ~AllocationWindow() { g_counting = false; }
  size_t Largest() const { return g_largest.load(); }
  // The sum of every counted request since the window opened. Freed memory is not subtracted, so
  // this is allocation traffic rather than peak use.
  size_t Total() const { return g_total.load(); }
};

// Far below what any of the hostile numbers would have asked for (the
// smallest of them is a 16 MiB block).
constexpr size_t kMaxAllocation = 4 << 20;
// Catches harm done by many small allocations, which the limit on a single one would miss. Keeping
// just 8 bytes for each of 16777216 claimed segments, for instance, would add up to 128 MiB
// against the 32 MiB allowed here.
constexpr size_t kMaxTotal = 32 << 20;

class HostileSatelliteTest : public storagestack::StackTest {
 protected:
  storagestack::Options StackOptions() const override { return {.root_key = storagestack::KeyWith(0, 7)}; }
  void TearDown() override {
    // The tests' hooks capture locals by reference, and those locals are gone once the test body
    // has returned, so the hook must not outlast the test.
    if (sat_) sat_->SetHook(nullptr);
  }

  // Here cipher is the one for content; the path cipher is passed separately with each call on the
  // store. The check is an EXPECT because a fatal ASSERT cannot be used in a function that returns
  // a value.
  std::shared_ptr<Store> NewStore(Cipher cipher) {
    auto s = stack_->NewStreams(kSegmentSize, stack_->root_key, 64, cipher);
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
  }

  // The key of the stored last segment of bkt/obj.
  TestSatellite::Key LastKey() {
    for (const auto& [key, p] : sat_->Pointers()) {
      // The key holds the bucket first, the stored path second and the segment index third, where
      // -1 marks the last segment. The first match is returned, so the bucket must hold a single
      // object for the result to be the intended one.
      if (std::get<0>(key) == "bkt" && std::get<2>(key) == -1) return key;
    }
    ADD_FAILURE() << "no last segment stored";
    return {};
  }

  // Rewrites the stored StreamMeta (and, when it is in clear, the
  // StreamInfo) of bkt/obj's last segment.
  void Tamper(const std::function<void(::streams::StreamMeta&, ::streams::StreamInfo&)>& change) {
    // Works on a copy of the pointer, so the satellite sees nothing until PutPointer stores the
    // altered copy under the same key.
    auto key = LastKey();
    auto pointer = sat_->Pointers().at(key);
    ::streams::StreamMeta sm;
    ASSERT_FALSE(pb::Decode(pointer.metadata(), &sm));
    ::streams::StreamInfo si;
    // An encrypted StreamInfo cannot be decoded here, so si stays at its defaults and a change
    // made to it is dropped. Cases that alter si therefore write the object unencrypted.
    if (sm.encryption_type() == 0) {
      ASSERT_FALSE(pb::Decode(sm.encrypted_stream_info(), &si));
    }
    change(sm, si);
    // The type is tested again because change may have altered it. When a case turns type 1 into
    // 0, si is still empty, and its encoding replaces the ciphertext, leaving a record that claims
    // to be in clear and does decode.
    if (sm.encryption_type() == 0) {
      auto bytes = pb::Encode(si);
      ASSERT_FALSE(bytes.err);
      sm.set_encrypted_stream_info(bytes.bytes);
    }
    auto bytes = pb::Encode(sm);
    ASSERT_FALSE(bytes.err);
    pointer.set_metadata(bytes.bytes);
    sat_->PutPointer(key, pointer);
  }

  // What a GET of the whole object (or of its last byte) ends with: the
  // first failure of Get, Range, the read and the close.
  std::string GetError(Store& store, bool last_byte_only = false) {
    auto got = store.Get(ctx_, "bkt/obj", Cipher::AESGCM);
    if (!got) return got.error().Message();
    // This size comes from the record's claims, not from the bytes stored. With 16777216 segments
    // of 64 bytes and a last one of 50 it is 16777215 x 64 + 50 = 1073741810, so the last-byte
    // read asks for offset 1073741809.
    const int64_t size = got->ranger->Size();
    auto rc = last_byte_only ? got->ranger->Range(ctx_, size - 1, 1) : got->ranger->Range(ctx_, 0, size);
    if (!rc) return rc.error().Message();
    auto all = io::ReadAll(**rc);
    // Close runs before the read result is looked at, so the reader is closed after a failed read
    // too. The read's error still takes precedence over the one from closing.
    kuvra::Error close_err = (*rc)->Close();
    if (!all) return all.error().Message();
    if (close_err) return close_err.Message();
    return "";
  }

  // Small enough that the 50-byte and 20-byte objects fit in one segment, while a few hundred
  // bytes already make several.
  static constexpr int64_t kSegmentSize = 100;
};

// Each case uploads a sound object, falsifies its record and then expects Get, Meta and List to
// refuse it with the same reason. All three have to be tried because each reads the record through
// its own entry point.
TEST_F(HostileSatelliteTest, StreamRecords) {
  using Change = std::function<void(::streams::StreamMeta&, ::streams::StreamInfo&)>;
  struct Case {
    const char* name;
    Cipher written;     // and the reader's configured cipher
    size_t size;        // bytes written
    Change change;
    std::string want;   // in the error of Get, Meta and List
  } cases[] = {
      {"no encryption under a configured cipher", Cipher::AESGCM, 50,
       [](auto& sm, auto&) { sm.set_encryption_type(0); },
       "the record names no encryption, but encryption type 1 is configured"},
      {"another authenticated cipher", Cipher::AESGCM, 50, [](auto& sm, auto&) { sm.set_encryption_type(2); },
       "decryption failed, check encryption key"},
      {"unknown cipher", Cipher::AESGCM, 50, [](auto& sm, auto&) { sm.set_encryption_type(9); },
       "encryption type 9 is not supported"},
      {"cipher beyond 8 bits", Cipher::AESGCM, 50, [](auto& sm, auto&) { sm.set_encryption_type(257); },
       "encryption type 257 is not supported"},
      {"huge block size", Cipher::AESGCM, 50, [](auto& sm, auto&) { sm.set_encryption_block_size(1 << 30); },
       "encryption block size 1073741824 outside 17 to 16777216"},
      {"block size too small", Cipher::AESGCM, 50, [](auto& sm, auto&) { sm.set_encryption_block_size(16); },
       "encryption block size 16 outside 17 to 16777216"},
      {"huge segment count", Cipher::Unencrypted, 50,
       [](auto&, auto& si) { si.set_number_of_segments((int64_t{1} << 24) + 1); },
       "16777217 segments (at most 16777216)"},
      {"negative segment count", Cipher::Unencrypted, 50, [](auto&, auto& si) { si.set_number_of_segments(-3); },
       "-3 segments"},
      {"wrapping size", Cipher::Unencrypted, 50,
       [](auto&, auto& si) {
         // The plain size is (n - 1) x segments_size + last_segment_size. Three segments of 2^62
         // bytes give 2 x 2^62 = 2^63, one more than an int64_t can hold, although both numbers
         // are valid taken alone.
         si.set_number_of_segments(3);
         si.set_segments_size(int64_t{1} << 62);
       },
       "size out of range"},
      {"negative segment size", Cipher::Unencrypted, 50, [](auto&, auto& si) { si.set_segments_size(-5); },
       "negative segment size"},
      {"last segment larger than the others", Cipher::Unencrypted, 50,
       [](auto&, auto& si) {
         // The sum, 10 + 11 = 21, is well in range, so the refusal has to come from comparing the
         // two sizes.
         si.set_number_of_segments(2);
         si.set_segments_size(10);
         si.set_last_segment_size(11);
       },
       "last segment of 11 bytes after segments of 10"},
      {"segments of nothing", Cipher::Unencrypted, 50,
       [](auto&, auto& si) {
         // The last segment's size stays as Put wrote it. The expected text shows that the zero
         // size is reported ahead of the rule that the last segment may not exceed the others.
         si.set_number_of_segments(2);
         si.set_segments_size(0);
       },
       "2 segments of 0 bytes"},
      {"sizes without segments", Cipher::Unencrypted, 50,
       [](auto&, auto& si) { si.set_number_of_segments(0); }, "sizes without segments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = NewStore(c.written);
    io::BytesReader r(std::string(c.size, 'x'));
    ASSERT_TRUE(store->Put(ctx_, "bkt/obj", Cipher::AESGCM, r, "", Time()).has_value());
    Tamper(c.change);
    {
      // Opened after Put and Tamper so that their allocations do not count towards the limits.
      AllocationWindow window;
      // The GetError after << is evaluated only when the check fails, so a passing case reads the
      // object once.
      EXPECT_NE(GetError(*store).find(c.want), std::string::npos) << GetError(*store);
      auto meta = store->Meta(ctx_, "bkt/obj", Cipher::AESGCM);
      ASSERT_FALSE(meta.has_value());
      EXPECT_NE(meta.error().Message().find(c.want), std::string::npos) << meta.error().Message();
      // The limit of 0 and the full set of metadata flags make the listing decode the record. One
      // bad record is expected to fail the whole listing rather than be skipped.
      auto listed = store->List(ctx_, "bkt", "", "", Cipher::AESGCM, true, 0, 0xFFFFFFFF);
      ASSERT_FALSE(listed.has_value());
      EXPECT_NE(listed.error().Message().find(c.want), std::string::npos) << listed.error().Message();
      EXPECT_LT(window.Largest(), kMaxAllocation);
      EXPECT_LT(window.Total(), kMaxTotal);
    }
    // Removes the last segment by its stored path through the segment store, outside the stream
    // store that refuses the record. The next case's Put and LastKey then start from a bucket
    // without the tampered object.
    ASSERT_FALSE(stack_->segments->Delete(ctx_, "l/bkt/" + std::get<1>(LastKey())));
  }
}

// The largest count a record may claim costs nothing until its segments
// are read, and a segment of another size than claimed is refused.
TEST_F(HostileSatelliteTest, CountsAndSizesAgainstTheStoredSegments) {
  auto store = NewStore(Cipher::Unencrypted);
  io::BytesReader r(std::string(50, 'y'));
  ASSERT_TRUE(store->Put(ctx_, "bkt/obj", Cipher::AESGCM, r, "", Time()).has_value());
  Tamper([](auto&, auto& si) {
    // Exactly the largest count accepted; the StreamRecords test shows one more being refused. The
    // last size matches the 50 bytes really stored, so that segment can still be read.
    si.set_number_of_segments(int64_t{1} << 24);
    si.set_segments_size(64);
    si.set_last_segment_size(50);
  });
  {
    AllocationWindow window;
    // Only the last segment exists: its bytes read, the others' would not.
    EXPECT_EQ(GetError(*store, true), "");
    EXPECT_GT(window.Total(), 0u);  // the count is live
    EXPECT_LT(window.Largest(), kMaxAllocation);
    EXPECT_LT(window.Total(), kMaxTotal);
  }
  // A read of the whole object starts at segment 0, which was never stored, so the inflated count
  // shows up as a missing segment.
  EXPECT_NE(GetError(*store).find("segment not found"), std::string::npos) << GetError(*store);

  Tamper([](auto&, auto& si) {
    // This alters the record left by the first Tamper, so segments_size is still 64. With a single
    // segment the size is 0 x 64 + 1000, and the claim passes the record checks even though 1000
    // exceeds 64; it fails once compared with the 50 bytes stored.
    si.set_number_of_segments(1);
    si.set_last_segment_size(1000);
  });
  EXPECT_NE(GetError(*store).find("where the stream information claims 1000"), std::string::npos)
      << GetError(*store);
  // Deleting still works: the record's numbers are sound.
  EXPECT_FALSE(store->Delete(ctx_, "bkt/obj", Cipher::AESGCM));
}

// Answers to DownloadSegment and DeleteSegment that no sound satellite
// gives, each refused before any piece is fetched or deleted.
TEST_F(HostileSatelliteTest, PointersAndDeleteLimits) {
  auto store = NewStore(Cipher::AESGCM);
  io::BytesReader r(std::string(20, 'z'));
  ASSERT_TRUE(store->Put(ctx_, "bkt/obj", Cipher::AESGCM, r, "", Time()).has_value());
  const std::string node_a(32, 'a'), node_b(32, 'b'), zero(32, '\0');

  // Builds a remote pointer that is consistent apart from the share size and pieces passed in. One
  // piece is enough to meet min_req, so a one-piece list is not refused for being too short, and
  // the valid piece numbers run from 0 to 3.
  auto remote = [&](int32_t share_size, std::vector<std::pair<int32_t, std::string>> pieces) {
    ::pointerdb::Pointer p;
    p.set_type(::pointerdb::Pointer::REMOTE);
    p.set_segment_size(4096);
    auto* rs = p.mutable_remote()->mutable_redundancy();
    rs->set_type(::pointerdb::RedundancyScheme::RS);
    rs->set_min_req(1);
    rs->set_total(4);
    rs->set_repair_threshold(2);
    rs->set_success_threshold(3);
    rs->set_erasure_share_size(share_size);
    p.mutable_remote()->set_root_piece_id(std::string(32, 'r'));
    for (const auto& [num, node] : pieces) {
      auto* piece = p.mutable_remote()->add_remote_pieces();
      piece->set_piece_num(num);
      piece->set_node_id(node);
    }
    return p;
  };
  struct PointerCase {
    const char* name;
    ::pointerdb::Pointer pointer;
    std::string want;
  } pointers[] = {
      {"huge share size", remote(INT32_MAX, {{0, node_a}}), "erasure share size 2147483647 outside 1 to 16777216"},
      {"zero share size", remote(0, {{0, node_a}}), "erasure share size 0 outside"},
      {"repeated piece number", remote(64, {{1, node_a}, {1, node_b}}), "piece number 1 repeated"},
      {"piece number past the total", remote(64, {{9, node_a}}), "piece number 9 outside the 4 pieces"},
      {"one node, two pieces", remote(64, {{0, node_a}, {1, node_a}}), "holds two pieces"},
      {"zero node ID", remote(64, {{0, zero}}), "piece 0 on the zero node ID"},
  };
  for (const auto& c : pointers) {
    SCOPED_TRACE(c.name);
    sat_->SetHook([&](const std::string& method, const google::protobuf::Message&,
                      google::protobuf::Message* resp) -> std::optional<grpc::Status> {
      // Returning nullopt lets the satellite handle the call as usual; returning a status makes
      // the filled-in response the answer. The stored pointer is left untouched, so the cases do
      // not affect one another.
      if (method != "DownloadSegment") return std::nullopt;
      *static_cast<::metainfo::SegmentDownloadResponse*>(resp)->mutable_pointer() = c.pointer;
      return grpc::Status::OK;
    });
    AllocationWindow window;
    EXPECT_NE(GetError(*store).find(c.want), std::string::npos) << GetError(*store);
    EXPECT_LT(window.Largest(), kMaxAllocation);
  }

  // Defaults to a piece ID of the required 32 bytes, so each case departs from a sound limit in
  // just the fields it names.
  auto limit = [](const std::string& node, ::orders::PieceAction action, size_t piece_id_size = 32) {
    ::metainfo::AddressedOrderLimit l;
    l.mutable_limit()->set_storage_node_id(node);
    l.mutable_limit()->set_piece_id(std::string(piece_id_size, 'p'));
    l.mutable_limit()->set_action(action);
    l.mutable_storage_node_address()->set_address("127.0.0.1:1");
    return l;
  };
  struct DeleteCase {
    const char* name;
    std::vector<::metainfo::AddressedOrderLimit> limits;
    // One substring is checked per case, which is why the zero node ID appears twice: once for the
    // outer message naming the deletion and once for the cause inside it. The 257 empty limits
    // would each be invalid too, so that case also shows the count being checked first.
    std::string want;
  } deletes[] = {
      {"zero node ID", {limit(zero, ::orders::DELETE)}, "invalid answer to the deletion of l/bkt/"},
      {"zero node ID", {limit(zero, ::orders::DELETE)}, "limit 0 names the zero node ID"},
      {"repeated node", {limit(node_a, ::orders::DELETE), limit(node_a, ::orders::DELETE)}, "limit 1 repeats node"},
      {"another action", {limit(node_a, ::orders::GET)}, "limit 0 is for action 2, not 6"},
      {"short piece ID", {limit(node_a, ::orders::DELETE, 31)}, "have 31, need 32"},
      {"more limits than pieces", std::vector<::metainfo::AddressedOrderLimit>(257), "257 limits for at most 256"},
  };
  for (const auto& c : deletes) {
    SCOPED_TRACE(c.name);
    sat_->SetHook([&](const std::string& method, const google::protobuf::Message&,
                      google::protobuf::Message* resp) -> std::optional<grpc::Status> {
      if (method != "DeleteSegment") return std::nullopt;
      auto* out = static_cast<::metainfo::SegmentDeleteResponse*>(resp);
      for (const auto& l : c.limits) *out->add_addressed_limits() = l;
      return grpc::Status::OK;
    });
    // The hook answers in place of the satellite, so DeleteSegment removes nothing there and the
    // same object is still present for the next case.
    kuvra::Error err = store->Delete(ctx_, "bkt/obj", Cipher::AESGCM);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

// Order limits for an upload are checked before any piece is sent.
TEST_F(HostileSatelliteTest, UploadLimits) {
  // With a total of 4 the upload may be given at most four limits, which is the bound the
  // five-limit case exceeds.
  auto strategy = eestream::NewRedundancyStrategyFromParams(
      {.min_req = 2, .total = 4, .repair_threshold = 3, .success_threshold = 4, .erasure_share_size = 64});
  ASSERT_TRUE(strategy.has_value());
  // Built directly, so that the upload path is tested without a stream store above it and with a
  // redundancy scheme chosen here.
  auto segs = segments::NewSegmentStore(stack_->metainfo, ec::NewClient(stack_->transport, 1 << 20), *strategy, 10,
                                        1 << 20);
  auto limit = [](char node, ::orders::PieceAction action) {
    ::metainfo::AddressedOrderLimit l;
    l.mutable_limit()->set_storage_node_id(std::string(32, node));
    l.mutable_limit()->set_piece_id(std::string(32, 'p'));
    l.mutable_limit()->set_action(action);
    l.mutable_storage_node_address()->set_address("127.0.0.1:1");
    return l;
  };
  struct Case {
    std::vector<::metainfo::AddressedOrderLimit> limits;
    // The five-limit case repeats one node throughout, yet expects the complaint about the count,
    // so the count has to be checked before the individual limits.
    std::string want;
  } cases[] = {
      {{limit('a', ::orders::PUT), limit('a', ::orders::PUT), limit('b', ::orders::PUT), limit('c', ::orders::PUT)},
       "invalid upload limits: limit 1 repeats node"},
      {{limit('a', ::orders::PUT), limit('\0', ::orders::PUT), limit('b', ::orders::PUT), limit('c', ::orders::PUT)},
       "invalid upload limits: limit 1 names the zero node ID"},
      {{limit('a', ::orders::GET), limit('b', ::orders::PUT), limit('c', ::orders::PUT), limit('d', ::orders::PUT)},
       "invalid upload limits: limit 0 is for action 2, not 1"},
      {std::vector<::metainfo::AddressedOrderLimit>(5, limit('a', ::orders::PUT)), "5 limits for at most 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    sat_->SetHook([&](const std::string& method, const google::protobuf::Message&,
                      google::protobuf::Message* resp) -> std::optional<grpc::Status> {
      if (method != "CreateSegment") return std::nullopt;
      auto* out = static_cast<::metainfo::SegmentWriteResponse*>(resp);
      for (const auto& l : c.limits) *out->add_addressed_limits() = l;
      // The root piece ID has a valid length, which leaves the limits as the sole reason for a
      // refusal.
      out->set_root_piece_id(std::string(32, 'r'));
      return grpc::Status::OK;
    });
    io::BytesReader data(std::string(100, 'u'));
    auto put = segs->Put(ctx_, data, Time(),
                         [] { return Result<segments::SegmentInfo>(segments::SegmentInfo{"l/bkt/x", ""}); });
    ASSERT_FALSE(put.has_value());
    EXPECT_NE(put.error().Message().find(c.want), std::string::npos) << put.error().Message();
  }
}

// The clean-up after a failed upload ends at its deadline, however many
// segments are left, and leaves the rest (logged).
TEST_F(HostileSatelliteTest, CleanUpEndsAtItsDeadline) {
  // The delete options are shared by the whole process, so the earlier values are kept and put
  // back at the end for the tests that follow.
  const auto saved = segments::CurrentDeleteOptions();
  auto options = saved;
  options.timeout = std::chrono::milliseconds(300);
  segments::ConfigureDeletes(options);
  // Atomic because the hook may run on a thread other than the one that reads the count.
  std::atomic<int> deletes{0};
  sat_->SetHook([&](const std::string& method, const google::protobuf::Message&,
                    google::protobuf::Message*) -> std::optional<grpc::Status> {
    if (method == "DeleteSegment") {
      deletes++;
      // At 200 ms a call against a 300 ms deadline, a first clean-up delete can finish and a
      // second can start, but the second would end at 400 ms. After the wait the call falls
      // through, so the satellite still performs the deletion.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
  });

  // Six segments stored, then the source fails.
  class Failing final : public io::Reader {
   public:
    io::ReadResult Read(io::ByteSpan buf) override {
      // The error is returned only once the supply is used up, so all bytes before it are
      // delivered normally.
      if (left_ == 0) return {0, kuvra::Error::New("body broke")};
      size_t n = std::min<size_t>(buf.size(), left_);
      std::memset(buf.data(), 'f', n);
      left_ -= n;
      return {n, {}};
    }

   private:
    // 610 bytes: six full segments of 100 are stored, and the seventh breaks off after 10 bytes.
    size_t left_ = 6 * kSegmentSize + 10;
  } source;
  auto store = NewStore(Cipher::AESGCM);
  auto res = store->Put(ctx_, "bkt/fails", Cipher::AESGCM, source, "", Time());
  ASSERT_FALSE(res.has_value());
  // The caller must see why the upload failed, not the timeout that the clean-up ran into
  // afterwards.
  EXPECT_EQ(res.error().Message(), "body broke");
  // Put's own first delete found nothing to delete; of the six clean-up
  // deletes the deadline let about two reach the satellite.
  EXPECT_LE(deletes.load(), 3);
  size_t left = 0;
  // Counts the pointers still stored for the bucket, which are the segments the clean-up did not
  // reach.
  for (const auto& [key, p] : sat_->Pointers()) left += std::get<0>(key) == "bkt" ? 1 : 0;
  EXPECT_GE(left, 3u);
  // Removed while deletes, which the hook captures by reference, is still alive.
  sat_->SetHook(nullptr);
  segments::ConfigureDeletes(saved);
}

}  // namespace
}  // namespace kuvra::pkg::storage::streams
