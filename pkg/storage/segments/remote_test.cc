// Remote segments against a local network: the two segment-information
// calls of a remote Put, the pointer that is committed, and reading and
// deleting the pieces again.
#include <gtest/gtest.h>

#include "pkg/storage/segments/store.h"
#include "storage/storage.h"
#include "testing/storagestack/storagestack.h"

namespace kuvra::pkg::storage::segments {
namespace {

// Sends one segment through the whole store: 101 bytes against an inline threshold of 100, so Put
// takes the remote path and codes it 2 of 6 over six nodes. The pointer is then looked up at the
// satellite, the bytes are read back through a ranger, and the segment is deleted.
TEST(RemoteSegmentTest, PutGetDelete) {
  Context ctx;
  constexpr int64_t kThreshold = 100;
  testing::storagestack::Options opts;
  opts.storage_nodes = 6;
  opts.rs = {.min_req = 2, .total = 6, .repair_threshold = 4, .success_threshold = 5, .erasure_share_size = 64};
  opts.inline_threshold = kThreshold;
  auto stack = testing::storagestack::Start(ctx, opts);
  ASSERT_TRUE(stack.has_value()) << stack.error().Message();
  const auto& mi = (*stack)->metainfo;
  const auto& store = (*stack)->segments;

  // The bytes count from 0 to 100, so no two are equal and a misplaced share shows up in the
  // comparison below.
  std::string data(kThreshold + 1, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i);
  io::BytesReader r(data);
  int calls = 0;
  auto meta = store->Put(ctx, r, Time(), [&]() -> Result<SegmentInfo> {
    ++calls;
    // The first key only names the bucket; the second one is committed.
    if (calls == 1) return SegmentInfo{"s0/bkt/ignored", "first"};
    return SegmentInfo{"s7/bkt/enc/obj", "second"};
  });
  ASSERT_TRUE(meta.has_value()) << meta.error().Message();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(meta->size, kThreshold + 1);
  EXPECT_EQ(meta->data, "second");

  // Bucket, path and index are the split form of the second key, s7/bkt/enc/obj, so finding a
  // pointer here shows which of the two keys was committed.
  auto pointer = mi->SegmentInfo(ctx, "bkt", "enc/obj", 7);
  ASSERT_TRUE(pointer.has_value()) << pointer.error().Message();
  ASSERT_TRUE(pointer->has_value());
  EXPECT_EQ((*pointer)->type(), ::pointerdb::Pointer::REMOTE);
  EXPECT_EQ((*pointer)->remote().redundancy().min_req(), 2);
  EXPECT_EQ((*pointer)->remote().redundancy().success_threshold(), 5);
  EXPECT_GE((*pointer)->remote().remote_pieces_size(), 4);
  EXPECT_FALSE(::kuvra::storage::ErrKeyNotFound.Has(pointer.err()));

  auto got = store->Get(ctx, "s7/bkt/enc/obj");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->ranger->Size(), kThreshold + 1);
  auto rc = got->ranger->Range(ctx, 0, kThreshold + 1);
  ASSERT_TRUE(rc.has_value()) << rc.error().Message();
  auto all = io::ReadAll(**rc);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(io::AsString(*all), data);  // every byte, in order
  EXPECT_FALSE((*rc)->Close());

  EXPECT_FALSE(store->Delete(ctx, "s7/bkt/enc/obj"));
  // Needs no wait for the background piece deletions: the satellite drops the pointer before
  // Delete returns.
  auto gone = store->Meta(ctx, "s7/bkt/enc/obj");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(::kuvra::storage::ErrKeyNotFound.Has(gone.error()));
}

}  // namespace
}  // namespace kuvra::pkg::storage::segments
