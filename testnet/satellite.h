// The test network's satellite: the gRPC service "metainfo.Metainfo" on a
// loopback port over mutual TLS, answering the six segment calls that the
// gateway makes.
//
//   - Every call must carry the configured API key as the metadata "apikey"
//     (UNAUTHENTICATED otherwise) and come over TLS with a client chain; the
//     client's node ID becomes the uplink ID of the order limits it gets.
//   - CreateSegment picks storage nodes at random among the registered ones
//     and answers one order limit per piece number (an entry without a limit
//     where fewer nodes than shares are registered), each with a fresh serial
//     number, the piece ID derived from a random root piece ID for that node,
//     and the satellite's signature over the limit's signed bytes.
//   - CommitSegment stores inline pointers as given and remote pointers only
//     when they match an issued upload: same uplink, redundancy and original
//     limits, ascending piece numbers of issued slots, each piece hash naming
//     that slot's piece and signed by that node. The stored pointer gets the
//     creation date and is answered back.
//   - SegmentInfo, DownloadSegment (GET limits for every remote piece) and
//     DeleteSegment (DELETE limits; the pointer is removed at once) answer
//     NOT_FOUND for a segment that is not stored.
//   - ListSegments lists bucket records (bucket empty) or the last segments
//     below a prefix; see PointerDB::List.
// Malformed requests get INVALID_ARGUMENT; every length and count is bounded.
//
// Safe for concurrent use; calls run on the gRPC runtime's threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/identity/identity.h"
#include "pkg/kuvra/node_id.h"
#include "platform/errs/result.h"
#include "testnet/peer.h"
#include "testnet/pointerdb.h"

namespace kuvra::testnet {

// A storage node as the satellite knows it.
struct NodeInfo {
  NodeID id;
  std::string address;                    // "127.0.0.1:<port>"
  pkg::identity::PeerIdentity identity;   // the node's chain: its leaf key signs piece hashes
};

struct SatelliteConfig {
  std::string address = "127.0.0.1:0";
  // Required; printable ASCII.
  std::string api_key;
  // Where the identity is kept; empty: a fresh identity each start.
  std::string identity_dir;
  // The pointer database file; empty: pointers in memory only.
  std::string pointer_db_path;
  // How long issued order limits stay valid (and uncommitted uploads are
  // remembered).
  std::chrono::seconds order_expiration{std::chrono::hours(1)};
};

class Satellite {
 public:
  // Loads or makes the identity, opens the pointers and starts serving.
  // Fails with Error for an empty or unprintable API key or a port that
  // cannot be bound; identity and database errors are passed on.
  static Result<std::unique_ptr<Satellite>> Start(const SatelliteConfig& config);
  ~Satellite();
  Satellite(const Satellite&) = delete;
  Satellite& operator=(const Satellite&) = delete;

  const std::string& Address() const { return listener_.address; }
  const NodeID& ID() const { return ident_.id; }
  const pkg::identity::FullIdentity& Identity() const { return ident_; }
  PointerDB& Pointers() { return *pointers_; }

  // Registers a storage node (replacing one with the same ID) that later
  // uploads may be given to.
  void AddNode(NodeInfo node);
  std::vector<NodeInfo> Nodes() const;

  // Stops serving (running calls get two seconds) and closes the pointers.
  kuvra::Error Close();

  class Endpoint;

 private:
  Satellite() = default;

  SatelliteConfig config_;
  pkg::identity::FullIdentity ident_;
  std::unique_ptr<PointerDB> pointers_;
  std::unique_ptr<Endpoint> endpoint_;
  Listener listener_;
  bool closed_ = false;
};

}  // namespace kuvra::testnet
