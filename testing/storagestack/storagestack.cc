/*
 * Builds a layered stack in dependency order: a satellite first, since its address is what the
 * metainfo client dials, then the transport, that client and the segment store, and on request a
 * stream store and a database. Each step uses members set by the steps before it, and the first
 * failure returns its error and destroys what was built so far. The fixture runs this once per
 * test and borrows the satellite from the stack it owns.
 */
#include "testing/storagestack/storagestack.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "pkg/storage/buckets/store.h"
#include "pkg/storage/ec/client.h"

namespace kuvra::testing::storagestack {

std::shared_ptr<const Key> KeyWith(size_t index, uint8_t value) {
  std::array<uint8_t, kKeySize> raw{};
  // The bounds-checked at() throws std::out_of_range for an index of kKeySize or more. KeyWith(0,
  // 42) sets the first byte to 42.
  raw.at(index) = value;
  return std::make_shared<const Key>(raw);
}

Result<std::unique_ptr<Stack>> Start(const Context& ctx, const Options& opts) {
  auto stack = std::make_unique<Stack>();
  std::string address;
  if (opts.storage_nodes > 0) {
    KUVRA_ASSIGN_OR_RETURN(stack->net, testnet::Network::Start(
                                           {.storage_nodes = opts.storage_nodes, .api_key = opts.api_key, .dir = {}}));
    address = stack->net->Satellite().Address();
  } else {
    KUVRA_ASSIGN_OR_RETURN(stack->sat, uplink::metainfo::testing::TestSatellite::Start(ctx));
    address = stack->sat->Address();
  }
  KUVRA_ASSIGN_OR_RETURN(stack->transport, uplink::metainfo::testing::NewTestTransport(ctx));
  KUVRA_ASSIGN_OR_RETURN(stack->metainfo, uplink::metainfo::NewClient(ctx, stack->transport, address, opts.api_key));
  KUVRA_ASSIGN_OR_RETURN(stack->strategy, pkg::eestream::NewRedundancyStrategyFromParams(opts.rs));
  // Stays null without storage nodes, so the segment store then gets no erasure-code client.
  std::shared_ptr<pkg::storage::ec::Client> ec;
  if (opts.storage_nodes > 0) ec = pkg::storage::ec::NewClient(stack->transport, 4 << 20);
  stack->segments = pkg::storage::segments::NewSegmentStore(stack->metainfo, std::move(ec), stack->strategy,
                                                           opts.inline_threshold, 1 << 20);
  // Kept in the stack so that the stream store and the database below share one key, and a test
  // can build further stores with it.
  stack->root_key = opts.root_key ? opts.root_key : std::make_shared<const Key>();
  if (opts.segment_size > 0) {
    KUVRA_ASSIGN_OR_RETURN(stack->streams,
                           stack->NewStreams(opts.segment_size, stack->root_key, opts.block_size, opts.cipher));
    // Nested because the database needs stack->streams: db_segment_size has no effect while
    // segment_size is 0.
    if (opts.db_segment_size > 0) {
      stack->db = stack->NewDB(stack->streams, stack->root_key, opts.block_size, opts.db_segment_size);
    }
  }
  return stack;
}

Result<std::shared_ptr<pkg::storage::streams::Store>> Stack::NewStreams(int64_t segment_size,
                                                                        std::shared_ptr<const Key> root_key,
                                                                        int block_size, Cipher cipher) const {
  return pkg::storage::streams::NewStreamStore(segments, segment_size, std::move(root_key), block_size, cipher);
}

std::shared_ptr<pkg::metainfo::kvmetainfo::DB> Stack::NewDB(std::shared_ptr<pkg::storage::streams::Store> streams,
                                                             std::shared_ptr<const Key> root_key, int block_size,
                                                             int64_t segment_size) const {
  // streams is copied for both uses, not moved, because the order in which arguments are evaluated
  // is unspecified.
  return pkg::metainfo::kvmetainfo::New(metainfo, pkg::storage::buckets::NewStore(streams), streams, segments,
                                        std::move(root_key), block_size, strategy, segment_size);
}

void StackTest::SetUp() {
  // StackOptions() is virtual, so it is called here and not in a constructor, where a derived
  // fixture's override would not be reached.
  auto stack = Start(ctx_, StackOptions());
  ASSERT_TRUE(stack.has_value()) << stack.error().Message();
  stack_ = std::move(*stack);
  sat_ = stack_->sat.get();
}

std::string StackTest::ReadRange(pkg::storage::streams::Store& store, const std::string& path, Cipher path_cipher,
                                 int64_t offset, int64_t length) {
  auto got = store.Get(ctx_, path, path_cipher);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  if (!got) return "";
  // For an object of 250 bytes, offset 200 and length -1 give a length of 50.
  if (length < 0) length = got->ranger->Size() - offset;
  auto rc = got->ranger->Range(ctx_, offset, length);
  EXPECT_TRUE(rc.has_value()) << rc.error().Message();
  if (!rc) return "";
  auto all = io::ReadAll(**rc);
  EXPECT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_FALSE((*rc)->Close());
  return all ? std::string(io::AsString(*all)) : "";
}

io::ReadResult DataThenReader::Read(io::ByteSpan buf) {
  // The end comes in a read of its own, never along with data, and is repeated on later reads.
  // With 10 bytes and a chunk of 4, the reads give 4, 4, 2 and then the end.
  if (pos_ == data_.size()) return {0, end_};
  const size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

}  // namespace kuvra::testing::storagestack
