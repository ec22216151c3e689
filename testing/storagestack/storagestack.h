// The storage stack that the object-store tests run on: a satellite (the
// in-process test satellite, or a test network of real storage nodes), a
// metainfo client dialled to it, a segment store over that client, and the
// stream stores and metadata database a test builds on them; a gtest
// fixture that starts one per test, and the readers such tests feed it.
//
//   class StreamStoreTest : public storagestack::StackTest {};     // inline segments only
//   TEST_F(StreamStoreTest, X) {
//     auto streams = stack_->NewStreams(100, storagestack::KeyWith(0, 42), 48, Cipher::AESGCM);
//     sat_->Pointers();                                             // what the satellite holds
//   }
//
//   class OverwriteTest : public storagestack::StackTest {          // pieces on six nodes
//     storagestack::Options StackOptions() const override {
//       return {.rs = {.min_req = 2, .total = 6, .repair_threshold = 4, .success_threshold = 6,
//                      .erasure_share_size = 64},
//               .inline_threshold = 100, .storage_nodes = 6, .segment_size = 1000};
//     }
//   };                                                               // stack_->streams is its store
//
// Not safe for concurrent set-up; the stores it hands out are as safe as
// the stores themselves. Destroying the stack stops the satellite and the
// nodes; stores made from it must not be used after that.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/eestream/rs.h"
#include "pkg/kuvra/encryption.h"
#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/storage/segments/store.h"
#include "pkg/storage/streams/store.h"
#include "pkg/transport/transport.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "testnet/testnet.h"
#include "uplink/metainfo/client.h"
#include "uplink/metainfo/testsatellite.h"

namespace kuvra::testing::storagestack {

struct Options {
  // The Reed-Solomon scheme and thresholds of the segment store.
  pkg::eestream::RedundancyParams rs{1, 1, 1, 1, 1};
  // The largest encrypted segment kept inline (the segment store's limit on
  // an encrypted segment is 1 MiB).
  int64_t inline_threshold = 1 << 20;
  // 0: the in-process test satellite, with no storage nodes (segments are
  // inline only). Otherwise a test network with this many storage nodes and
  // an erasure-code client (4 MiB) that sends remote segments' pieces there.
  int storage_nodes = 0;
  std::string api_key = "key";
  // With segment_size > 0: a stream store over the segment store
  // (Stack::streams) with these settings (a null root key: the zero key).
  int64_t segment_size = 0;
  int block_size = 1024;
  Cipher cipher = Cipher::AESGCM;
  std::shared_ptr<const Key> root_key{};
  // With db_segment_size > 0 as well: the metadata database over that
  // stream store (Stack::db), which gives new buckets this segment size.
  int64_t db_segment_size = 0;
};

struct Stack {
  // One of the two satellites, after the options' storage_nodes.
  std::unique_ptr<uplink::metainfo::testing::TestSatellite> sat;
  std::unique_ptr<testnet::Network> net;

  std::shared_ptr<pkg::transport::Client> transport;
  std::shared_ptr<uplink::metainfo::Client> metainfo;
  pkg::eestream::RedundancyStrategy strategy;
  std::shared_ptr<pkg::storage::segments::Store> segments;
  std::shared_ptr<const Key> root_key;
  std::shared_ptr<pkg::storage::streams::Store> streams;  // after the options' segment_size
  std::shared_ptr<pkg::metainfo::kvmetainfo::DB> db;      // after the options' db_segment_size

  // A stream store over the stack's segment store.
  Result<std::shared_ptr<pkg::storage::streams::Store>> NewStreams(int64_t segment_size,
                                                                   std::shared_ptr<const Key> root_key,
                                                                   int block_size, Cipher cipher) const;

  // The metadata database over streams (made by NewStreams) and the stack's
  // segment store, with its bucket store.
  std::shared_ptr<pkg::metainfo::kvmetainfo::DB> NewDB(std::shared_ptr<pkg::storage::streams::Store> streams,
                                                        std::shared_ptr<const Key> root_key, int block_size,
                                                        int64_t segment_size) const;
};

// Starts a stack. Fails with the error of the part that did not start.
Result<std::unique_ptr<Stack>> Start(const Context& ctx, const Options& opts = {});

// A root key of zero bytes but for value at index.
std::shared_ptr<const Key> KeyWith(size_t index, uint8_t value);

using uplink::metainfo::testing::TestSatellite;

// A test on a stack of its own: SetUp starts one with StackOptions() and
// fails the test when it cannot. A fixture's own SetUp calls this one first
// and returns when it failed (HasFatalFailure()).
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override;
  virtual Options StackOptions() const { return {}; }

  // The bytes at [offset, offset + length) of the object at path in store
  // (length < 0: to its end); "" and a test failure when reading fails.
  std::string ReadRange(pkg::storage::streams::Store& store, const std::string& path, Cipher path_cipher,
                        int64_t offset, int64_t length);

  Context ctx_;
  std::unique_ptr<Stack> stack_;
  TestSatellite* sat_ = nullptr;  // the in-process satellite; null on a test network
};

// An object's body that hands out data, at most chunk bytes a read, and then
// answers end instead of more (end of data when end is empty).
class DataThenReader final : public io::Reader {
 public:
  DataThenReader(std::string data, Error end, size_t chunk = std::numeric_limits<size_t>::max())
      : data_(std::move(data)), end_(end ? std::move(end) : io::ErrEOF), chunk_(chunk) {}
  io::ReadResult Read(io::ByteSpan buf) override;

 private:
  const std::string data_;
  const Error end_;
  const size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace kuvra::testing::storagestack
