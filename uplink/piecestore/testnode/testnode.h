// A small storage node for tests: a real gRPC piece service on a loopback
// port behind mutually authenticated TLS, with an identity of its own. It
// keeps pieces in memory, checks every order's signature against the
// client's leaf key and signs the piece hashes it answers with, and can be
// told to misbehave in the ways a client must survive.
//
// Also: an uplink side (an identity and a dialer) and order limits for a
// node. Safe for concurrent use; the destructor stops the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/server.h>

#include "pkg/identity/identity.h"
#include "pkg/kuvra/node_id.h"
#include "pkg/kuvra/piece_id.h"
#include "pkg/pb/node.pb.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/peertls/tlsopts/options.h"
#include "pkg/transport/transport.h"
#include "platform/errs/result.h"

namespace kuvra::uplink::piecestore::testnode {

namespace identity = pkg::identity;

// What a node does wrong.
enum class Fault {
  kNone,
  kWrongPieceID,    // upload answer names another piece
  kWrongHash,       // upload answer carries another digest
  kBadSignature,    // upload answer's signature is not the node's
  kNoHash,          // upload answer carries no piece hash
  kFailUpload,      // upload ends with an error status at once
  kEndEarly,        // download ends (OK) after half of the range
  kExtraBytes,      // download sends 100 bytes more than the range
  kFailDelete,      // delete answers an error status
  kFailDownload,    // download ends with an error status after half of the range
  kWrongOffset,     // download chunks name an offset one past the right one
};

// What the node saw of one upload.
struct UploadRecord {
  ::orders::OrderLimit2 limit;
  std::vector<int64_t> amounts;        // order amounts, in order
  std::vector<int64_t> chunk_offsets;  // chunk offsets, in order
  std::vector<int64_t> chunk_sizes;
  std::string problem;                 // the first protocol problem seen, if any
  bool stored = false;                 // the piece was committed
};

// What the node saw of one download.
struct DownloadRecord {
  int64_t offset = 0, size = 0;
  std::vector<int64_t> amounts;
  std::string problem;
};

class Node {
 public:
  // A node behind TLS; with insecure, a node on a plain connection (whose
  // peers have no identity to show).
  static Result<std::unique_ptr<Node>> Start(bool insecure = false);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const NodeID& ID() const { return ident_.id; }
  const std::string& Address() const { return address_; }
  // The node record to dial (ID and address).
  ::node::Node AsNode() const;

  void SetFault(Fault f) { fault_.store(f); }
  // Each upload waits this long (or until it is cancelled) before it
  // answers, and so does each message of a download.
  void SetStall(std::chrono::milliseconds d) { stall_ms_.store(d.count()); }
  // Waits (at most limit) until n stalls have begun since the node started;
  // answers whether they have.
  bool AwaitStalls(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  std::vector<UploadRecord> Uploads() const;
  std::vector<DownloadRecord> Downloads() const;
  // The stored piece, if any.
  std::optional<std::string> Piece(const PieceID& id) const;
  void PutPiece(const PieceID& id, std::string data);
  // Deletions that succeeded.
  int Deletes() const { return deletes_.load(); }
  // Uploads whose handler saw the call cancelled.
  int Cancelled() const { return cancelled_.load(); }

  struct Service;

 private:
  Node() = default;

  identity::FullIdentity ident_;
  std::shared_ptr<pkg::peertls::tlsopts::Options> opts_;
  std::string address_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<Fault> fault_{Fault::kNone};
  std::atomic<int64_t> stall_ms_{0};
  std::atomic<int> deletes_{0};
  std::atomic<int> cancelled_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable stalled_;
  int stalls_ = 0;  // guarded by mu_
  std::map<PieceID, std::string> pieces_;
  std::vector<UploadRecord> uploads_;
  std::vector<DownloadRecord> downloads_;
};

// The uplink side: a fresh identity and a dialer over TLS options for it.
struct Uplink {
  identity::FullIdentity ident;
  std::shared_ptr<pkg::transport::Client> transport;
};
// A new uplink side whose dialer uses the given time-outs.
Result<Uplink> NewUplink(pkg::transport::Timeouts timeouts = {});

// An order limit of piece id on node (a fresh serial number).
::orders::OrderLimit2 LimitFor(const NodeID& node, const PieceID& id);
// A piece ID made of one repeated byte.
PieceID TestPieceID(uint8_t b);
// n pseudo-random bytes, the same for the same seed.
std::string TestData(size_t n, uint8_t seed = 1);

}  // namespace kuvra::uplink::piecestore::testnode
