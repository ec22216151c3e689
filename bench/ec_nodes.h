// Helpers of the benchmarks over loopback storage nodes: set-up results,
// the order-limit list of a set of nodes (slot i for node i) and segment
// bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "pkg/storage/ec/client.h"
#include "uplink/piecestore/testnode/testnode.h"

namespace bench {

// The value of a set-up step; ends the process when it failed.
template <typename T>
T Must(kuvra::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "setup failed: %s\n", r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

inline kuvra::pkg::storage::ec::LimitList LimitsFor(
    const std::vector<std::unique_ptr<kuvra::uplink::piecestore::testnode::Node>>& nodes) {
  namespace testnode = kuvra::uplink::piecestore::testnode;
  kuvra::pkg::storage::ec::LimitList limits;
  for (size_t i = 0; i < nodes.size(); i++) {
    auto slot = std::make_shared<::metainfo::AddressedOrderLimit>();
    *slot->mutable_limit() = testnode::LimitFor(nodes[i]->ID(), testnode::TestPieceID(static_cast<uint8_t>(i + 1)));
    slot->mutable_storage_node_address()->set_address(nodes[i]->Address());
    limits.push_back(slot);
  }
  return limits;
}

// n pseudo-random bytes.
inline kuvra::io::Bytes SegmentBytes(size_t n) {
  kuvra::io::Bytes segment(n);
  uint32_t x = 1;
  for (auto& b : segment) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  return segment;
}

// n loopback nodes, an uplink, an erasure-code client over them, the
// strategy k/repair/optimal/n with the given share size, the limits of
// every node and segment_size bytes of data.
struct NodeNet {
  std::vector<std::unique_ptr<kuvra::uplink::piecestore::testnode::Node>> nodes;
  kuvra::uplink::piecestore::testnode::Uplink uplink;
  std::shared_ptr<kuvra::pkg::storage::ec::Client> ec;
  kuvra::pkg::eestream::RedundancyStrategy rs;
  kuvra::pkg::storage::ec::LimitList limits;
  kuvra::io::Bytes segment;

  NodeNet(int k, int repair, int optimal, int n, int share, size_t segment_size) {
    namespace testnode = kuvra::uplink::piecestore::testnode;
    namespace eestream = kuvra::pkg::eestream;
    for (int i = 0; i < n; i++) nodes.push_back(Must(testnode::Node::Start()));
    uplink = Must(testnode::NewUplink());
    ec = kuvra::pkg::storage::ec::NewClient(uplink.transport, 4 << 20);
    rs = Must(eestream::NewRedundancyStrategy(Must(eestream::NewRSSchemeFor(k, n, share)), repair, optimal));
    limits = LimitsFor(nodes);
    segment = SegmentBytes(segment_size);
  }
};

}  // namespace bench
