// A test network's storage node: the gRPC service "piecestore.Piecestore"
// on a loopback port over mutual TLS, keeping pieces as files in a directory.
//
// Every request's order limit must be for this node, signed by the trusted
// satellite, issued to the client of the call (its TLS node ID), for the
// right action and not expired; its serial number is accepted once per
// transfer. Orders must repeat the serial number, never decrease, stay within
// the limit and be signed by the client's leaf key.
//   - Upload: the limit, then (order, chunk) pairs whose chunks follow one
//     another from offset 0 and stay within the last order's amount, then the
//     client's signed piece hash, which must name the limit's piece and match
//     the SHA-256 of the bytes. Once the client half-closes, the piece is
//     stored and the node answers its own signed hash. A stream that ends
//     without the hash stores nothing.
//   - Download: the limit with the range wanted; the node sends bytes of the
//     range only as far as the client's orders allow, then waits for the
//     client to half-close.
//   - Delete: removes the piece (no error when it is already gone).
// Refusals carry PERMISSION_DENIED (limit or signature), INVALID_ARGUMENT
// (protocol), NOT_FOUND (piece) or ALREADY_EXISTS (piece stored before).
//
// Faults let tests make a node slow or failing.
//
// Safe for concurrent use; transfers run on the gRPC runtime's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "pkg/identity/identity.h"
#include "pkg/kuvra/node_id.h"
#include "pkg/kuvra/piece_id.h"
#include "platform/errs/result.h"
#include "testnet/peer.h"

namespace kuvra::testnet {

struct StorageNodeConfig {
  std::string address = "127.0.0.1:0";
  // Required: pieces go to <dir>/pieces, the identity to <dir>/identity.*
  // when keep_identity is set.
  std::string dir;
  bool keep_identity = false;
  // The satellite whose order limits are accepted.
  pkg::identity::PeerIdentity satellite;
  // Each piece is flushed to the disk (fsync) before its upload is answered.
  // Off, a piece is in the page cache when the node answers: it outlives the
  // node's process, not the machine. For measuring clients without the
  // disk's flushes of every node of one machine in the way.
  bool sync_pieces = true;
};

// Injected misbehaviour, changeable while the node runs.
struct Faults {
  // Each upload or download message waits this long first.
  std::atomic<int64_t> delay_ms{0};
  // Uploads fail (UNAVAILABLE) before storing anything.
  std::atomic<bool> fail_uploads{false};
  // Downloads fail (UNAVAILABLE) before sending anything.
  std::atomic<bool> fail_downloads{false};
  // Downloads send every byte with its lowest bit flipped.
  std::atomic<bool> corrupt_downloads{false};
  // Deletes wait this long (or until cancelled) before removing the piece.
  std::atomic<int64_t> delete_delay_ms{0};
};

class StorageNode {
 public:
  // Makes (or loads) the identity, creates the piece directory and starts
  // serving. Fails with Error for a missing dir or an unbindable port.
  static Result<std::unique_ptr<StorageNode>> Start(const StorageNodeConfig& config);
  ~StorageNode();
  StorageNode(const StorageNode&) = delete;
  StorageNode& operator=(const StorageNode&) = delete;

  const std::string& Address() const { return listener_.address; }
  const NodeID& ID() const { return ident_.id; }
  const pkg::identity::FullIdentity& Identity() const { return ident_; }
  Faults& Fault() { return faults_; }

  // The file that holds a stored piece.
  std::string PiecePath(const PieceID& id) const;
  // Whether the piece is stored.
  bool HasPiece(const PieceID& id) const;
  // Number of pieces stored.
  size_t PieceCount() const;

  // Stops serving (running transfers get two seconds).
  kuvra::Error Close();

  class Endpoint;

 private:
  StorageNode() = default;

  StorageNodeConfig config_;
  pkg::identity::FullIdentity ident_;
  std::shared_ptr<const pkg::auth::signing::Signer> signer_;
  std::string pieces_dir_;
  Faults faults_;
  std::unique_ptr<Endpoint> endpoint_;
  Listener listener_;
  bool closed_ = false;
};

}  // namespace kuvra::testnet
