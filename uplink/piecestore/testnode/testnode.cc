/*
 * Answers uploads, downloads and deletions from a map in memory and records what it saw of the
 * uploads and downloads. Client mistakes in orders, chunks or piece hashes are noted in the record
 * while the call goes on, so a test reads them afterwards; a missing identity, a malformed first
 * message and some of the faults end the call with an error status. Handlers run on gRPC threads,
 * so pieces, records and the stall count share one mutex with the accessors, while the fault,
 * stall time and counters are atomics.
 */
#include "uplink/piecestore/testnode/testnode.h"

#include <thread>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "pkg/auth/signing/signing.h"
#include "pkg/pb/ids.h"
#include "pkg/pb/piecestore2.grpc.pb.h"
#include "pkg/pb/signed_bytes.h"
#include "pkg/pkcrypto/hash.h"

namespace kuvra::uplink::piecestore::testnode {

namespace signing = pkg::auth::signing;
namespace tlsopts = pkg::peertls::tlsopts;
using grpc::Status;
using grpc::StatusCode;

namespace {

// Node and uplink side both build their TLS options from this, so the two ends agree on the
// extensions in use.
tlsopts::Config TestTLSConfig() {
  tlsopts::Config c;
  c.extensions.revocation = false;
  return c;
}

// The client's signee, from the connection.
Result<std::shared_ptr<const signing::Signee>> ClientSignee(grpc::ServerContext* ctx) {
  // A peer without a usable identity gives an error here, which the handlers turn into
  // UNAUTHENTICATED.
  KUVRA_ASSIGN_OR_RETURN(identity::PeerIdentity peer, identity::PeerIdentityFromPeer(ctx->auth_context().get()));
  return signing::SigneeFromPeerIdentity(peer);
}

bool OrderValid(const signing::Signee& client, const ::orders::Order2& order) {
  auto bytes = pkg::pb::SignedBytes(order);
  // HashAndVerifySignature answers an error, so an empty one means the signature holds. An order
  // that can't be turned into signed bytes counts as invalid too.
  return bytes && !client.HashAndVerifySignature(io::AsBytes(*bytes), io::AsBytes(order.uplink_signature()));
}

}  // namespace

struct Node::Service final : ::piecestore::Piecestore::Service {
  // Reads the node's identity at once to make the signer, so ident_ must be set before a Service
  // is built.
  explicit Service(Node* n) : node(n), signer(signing::SignerFromFullIdentity(n->ident_)) {}

  // Waits the stall; false when the call was cancelled meanwhile.
  bool Stall(grpc::ServerContext* ctx) {
    {
      // The count changes under the mutex that AwaitStalls waits with; otherwise a wake-up could
      // fall between its test and its sleep and be lost. A stall of zero length is counted as
      // well.
      std::lock_guard g(node->mu_);
      node->stalls_++;
    }
    node->stalled_.notify_all();
    // The stall time is read once, so a later SetStall doesn't change a stall under way. The loop
    // sleeps in short steps to notice a cancelled call soon.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(node->stall_ms_.load());
    while (std::chrono::steady_clock::now() < until) {
      if (ctx->IsCancelled()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !ctx->IsCancelled();
  }

  Status Upload(grpc::ServerContext* ctx, grpc::ServerReader<::piecestore::PieceUploadRequest>* reader,
                ::piecestore::PieceUploadResponse* resp) override {
    UploadRecord rec;
    // Returns go through here so that failed uploads are recorded too. The record is stored before
    // the handler returns, so a client holding the node's status can already find it in Uploads.
    auto finish = [&](Status st) {
      if (ctx->IsCancelled()) node->cancelled_++;
      std::lock_guard g(node->mu_);
      node->uploads_.push_back(rec);
      return st;
    };
    auto problem = [&](std::string text) {
      if (rec.problem.empty()) rec.problem = std::move(text);
    };
    // Read once per call: a SetFault during the upload affects later calls only.
    const Fault fault = node->fault_.load();
    if (fault == Fault::kFailUpload) return finish(Status(StatusCode::INTERNAL, "upload refused"));

    auto client = ClientSignee(ctx);
    if (!client) return finish(Status(StatusCode::UNAUTHENTICATED, client.error().Message()));

    ::piecestore::PieceUploadRequest req;
    if (!reader->Read(&req) || !req.has_limit()) {
      return finish(Status(StatusCode::INVALID_ARGUMENT, "expected order limit first"));
    }
    rec.limit = req.limit();
    std::string data;
    int64_t paid = 0;
    std::optional<::orders::PieceHash> done;
    while (reader->Read(&req)) {
      if (req.has_order()) {
        // Order amounts are running totals, not increments. After an order for 100, chunks of 60
        // at offset 0 and 40 at offset 60 are paid for; one more byte is noted as a problem until
        // an order with a higher amount arrives.
        if (!OrderValid(**client, req.order())) problem("order signature invalid");
        if (req.order().serial_number() != rec.limit.serial_number()) problem("order serial changed");
        if (req.order().amount() < paid) problem("order amount decreased");
        paid = req.order().amount();
        rec.amounts.push_back(paid);
      } else if (req.has_chunk()) {
        rec.chunk_offsets.push_back(req.chunk().offset());
        rec.chunk_sizes.push_back(static_cast<int64_t>(req.chunk().data().size()));
        if (req.chunk().offset() != static_cast<int64_t>(data.size())) problem("chunk offset mismatch");
        data += req.chunk().data();
        if (static_cast<int64_t>(data.size()) > paid) problem("chunk not paid for");
      } else if (req.has_done()) {
        done = req.done();
        break;
      }
    }
    // Read also fails when the client closes its side or the call breaks, so leaving the loop
    // doesn't by itself mean that the upload was completed.
    if (!done) return finish(Status(StatusCode::ABORTED, "upload ended without piece hash"));
    const pkg::pkcrypto::Digest digest = pkg::pkcrypto::SHA256Hash(io::AsBytes(data));
    const std::string sum(digest.begin(), digest.end());
    if (done->hash() != sum) problem("client piece hash mismatch");
    if (signing::VerifyPieceHashSignature(**client, *done)) problem("client piece hash signature invalid");
    if (done->piece_id() != rec.limit.piece_id()) problem("client piece hash names another piece");

    // The stall comes after the whole upload is read and before the piece is stored, so an upload
    // cancelled here leaves no piece behind.
    if (!Stall(ctx)) return finish(Status(StatusCode::CANCELLED, "cancelled"));

    ::orders::PieceHash answer;
    answer.set_piece_id(rec.limit.piece_id());
    answer.set_hash(sum);
    // These two faults are applied before signing, so the answer carries a valid signature over
    // wrong contents and the client has to compare the fields. kBadSignature does the reverse:
    // right contents, with the signature altered after signing.
    if (fault == Fault::kWrongPieceID) answer.set_piece_id(pkg::pb::IDBytes(TestPieceID(0xEE)));
    if (fault == Fault::kWrongHash) answer.set_hash(std::string(32, 'x'));
    auto signed_answer = signing::SignPieceHash(*signer, answer);
    if (!signed_answer) return finish(Status(StatusCode::INTERNAL, signed_answer.error().Message()));
    if (fault == Fault::kBadSignature) {
      std::string sig = signed_answer->signature();
      sig.back() ^= 1;  // the last byte of s
      signed_answer->set_signature(sig);
    }
    // With kNoHash the piece is still stored and the status is still OK; the response is merely
    // empty.
    if (fault != Fault::kNoHash) *resp->mutable_done() = *signed_answer;

    {
      std::lock_guard g(node->mu_);
      // Stored under the piece ID of the limit, whatever the client's hash named, and replacing an
      // earlier piece with that ID. The data may be moved because its digest was taken above.
      node->pieces_[pkg::pb::IDOf<PieceID>(rec.limit.piece_id())] = std::move(data);
    }
    rec.stored = true;
    return finish(Status::OK);
  }

  Status Download(grpc::ServerContext* ctx,
                  grpc::ServerReaderWriter<::piecestore::PieceDownloadResponse, ::piecestore::PieceDownloadRequest>*
                      stream) override {
    DownloadRecord rec;
    auto finish = [&](Status st) {
      std::lock_guard g(node->mu_);
      node->downloads_.push_back(rec);
      return st;
    };
    const Fault fault = node->fault_.load();
    auto client = ClientSignee(ctx);
    if (!client) return finish(Status(StatusCode::UNAUTHENTICATED, client.error().Message()));

    ::piecestore::PieceDownloadRequest req;
    if (!stream->Read(&req) || !req.has_limit() || !req.has_chunk()) {
      return finish(Status(StatusCode::INVALID_ARGUMENT, "expected order limit and chunk first"));
    }
    rec.offset = req.chunk().offset();
    rec.size = req.chunk().chunk_size();
    // Such an order is noted but otherwise ignored: its amount isn't recorded and releases no
    // bytes.
    if (req.has_order()) rec.problem = "order in first message";
    // Piece hands back a copy, so a deletion or PutPiece during the download doesn't change what
    // is sent.
    std::optional<std::string> stored = node->Piece(pkg::pb::IDOf<PieceID>(req.limit().piece_id()));
    if (!stored) return finish(Status(StatusCode::NOT_FOUND, "piece not found"));
    const std::string piece = std::move(*stored);
    // A range may end exactly at the end of the piece: of 10 bytes, offset 4 with size 6 passes
    // and size 7 is refused.
    if (rec.offset < 0 || rec.size < 0 || rec.offset + rec.size > static_cast<int64_t>(piece.size())) {
      return finish(Status(StatusCode::OUT_OF_RANGE, "range outside the piece"));
    }
    // Copied because the loop below reads each further message into the same req.
    const ::orders::OrderLimit2 limit = req.limit();
    int64_t sent = 0;
    const int64_t half = rec.size / 2;
    while (stream->Read(&req)) {
      if (!req.has_order()) continue;
      const int64_t amount = req.order().amount();
      if (!OrderValid(**client, req.order()) && rec.problem.empty()) rec.problem = "order signature invalid";
      if (req.order().serial_number() != limit.serial_number() && rec.problem.empty()) rec.problem = "serial changed";
      if (!rec.amounts.empty() && amount < rec.amounts.back() && rec.problem.empty()) rec.problem = "amount decreased";
      if (amount > rec.size && rec.problem.empty()) rec.problem = "amount above size";
      rec.amounts.push_back(amount);
      // Amounts are totals, so only the part beyond sent goes out. With size 100, an order for 40
      // sends bytes 0 to 39 of the range and a following order for 100 sends the other 60; a
      // repeated amount sends nothing.
      int64_t upto = std::min(amount, rec.size);
      // Capping at half makes sent stop exactly there, which the checks after the write rely on.
      // For size 101 the call ends after 50 bytes; for size 0 or 1 half is 0, so it ends at the
      // first order without data.
      if ((fault == Fault::kEndEarly || fault == Fault::kFailDownload) && upto > half) upto = half;
      if (upto > sent) {
        if (!Stall(ctx)) return finish(Status(StatusCode::CANCELLED, "cancelled"));
        ::piecestore::PieceDownloadResponse resp;
        resp.mutable_chunk()->set_offset(rec.offset + sent + (fault == Fault::kWrongOffset ? 1 : 0));
        std::string bytes = piece.substr(static_cast<size_t>(rec.offset + sent), static_cast<size_t>(upto - sent));
        // Only the message that completes the range grows, and sent leaves the extra bytes out.
        if (fault == Fault::kExtraBytes && upto == rec.size) bytes += std::string(100, 'z');
        resp.mutable_chunk()->set_data(std::move(bytes));
        sent = upto;
        if (!stream->Write(resp)) break;
      }
      if (fault == Fault::kEndEarly && sent == half) return finish(Status::OK);
      if (fault == Fault::kFailDownload && sent == half) return finish(Status(StatusCode::DATA_LOSS, "disk failed"));
    }
    // Reached when the client stops sending or a write fails; the status is OK even if part of the
    // range was never ordered.
    return finish(Status::OK);
  }

  Status Delete(grpc::ServerContext*, const ::piecestore::PieceDeleteRequest* req,
                ::piecestore::PieceDeleteResponse*) override {
    if (node->fault_.load() == Fault::kFailDelete) return Status(StatusCode::INTERNAL, "delete refused");
    std::lock_guard g(node->mu_);
    if (node->pieces_.erase(pkg::pb::IDOf<PieceID>(req->limit().piece_id())) == 0) {
      return Status(StatusCode::NOT_FOUND, "piece not found");
    }
    node->deletes_++;
    return Status::OK;
  }

  // Not owned: the node owns this service, and its destructor waits for the handlers before the
  // members go away.
  Node* node;
  std::shared_ptr<const signing::Signer> signer;
};

Result<std::unique_ptr<Node>> Node::Start(bool insecure) {
  // The constructor is private, so make_unique can't be used. The node stays at this heap address,
  // which the service keeps as a pointer.
  std::unique_ptr<Node> n(new Node());
  KUVRA_ASSIGN_OR_RETURN(n->ident_, identity::NewFullIdentity(Context(), identity::NewCAOptions{}));
  KUVRA_ASSIGN_OR_RETURN(n->opts_, tlsopts::Options::NewOptions(n->ident_, TestTLSConfig()));
  n->service_ = std::make_unique<Service>(n.get());
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, so several nodes can run side by side.
  // BuildAndStart fills in port, which stays 0 if binding fails.
  builder.AddListeningPort("127.0.0.1:0",
                           insecure ? grpc::InsecureServerCredentials() : n->opts_->ServerOption(), &port);
  builder.RegisterService(n->service_.get());
  n->server_ = builder.BuildAndStart();
  if (!n->server_ || port == 0) return Error::New("test node: server did not start");
  n->address_ = "127.0.0.1:" + std::to_string(port);
  return n;
}

Node::~Node() {
  // Start may fail before there is a server, and the half-built node is then destroyed through
  // here.
  if (!server_) return;
  // Calls still running after the deadline are cancelled; wait for their
  // handlers, which record into this node.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
}

::node::Node Node::AsNode() const {
  ::node::Node n;
  n.set_id(pkg::pb::IDBytes(ID()));
  n.mutable_address()->set_address(address_);
  return n;
}

bool Node::AwaitStalls(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The condition is tested before waiting, so stalls that began earlier count, and once more at
  // the time-out for the result.
  return stalled_.wait_for(lock, limit, [&] { return stalls_ >= n; });
}

std::vector<UploadRecord> Node::Uploads() const {
  std::lock_guard g(mu_);
  return uploads_;
}

std::vector<DownloadRecord> Node::Downloads() const {
  std::lock_guard g(mu_);
  return downloads_;
}

std::optional<std::string> Node::Piece(const PieceID& id) const {
  std::lock_guard g(mu_);
  auto it = pieces_.find(id);
  if (it == pieces_.end()) return std::nullopt;
  return it->second;
}

void Node::PutPiece(const PieceID& id, std::string data) {
  std::lock_guard g(mu_);
  pieces_[id] = std::move(data);
}

Result<Uplink> NewUplink(pkg::transport::Timeouts timeouts) {
  Uplink u;
  KUVRA_ASSIGN_OR_RETURN(u.ident, identity::NewFullIdentity(Context(), identity::NewCAOptions{}));
  KUVRA_ASSIGN_OR_RETURN(std::shared_ptr<tlsopts::Options> opts,
                         tlsopts::Options::NewOptions(u.ident, TestTLSConfig()));
  u.transport = pkg::transport::NewClientWithTimeouts(std::move(opts), timeouts);
  return u;
}

::orders::OrderLimit2 LimitFor(const NodeID& node, const PieceID& id) {
  // One counter for the whole process, so limits for different nodes differ in serial number too.
  // It is stored lowest byte first: 258 gives 2, 1, 0, 0 and then zeros.
  static std::atomic<uint32_t> serials{0};
  std::array<uint8_t, kSerialNumberSize> serial{};
  const uint32_t s = ++serials;
  for (int i = 0; i < 4; i++) serial[i] = static_cast<uint8_t>(s >> (8 * i));
  ::orders::OrderLimit2 limit;
  limit.set_serial_number(pkg::pb::IDBytes(SerialNumber(serial)));
  limit.set_storage_node_id(pkg::pb::IDBytes(node));
  limit.set_piece_id(pkg::pb::IDBytes(id));
  limit.set_limit(1 << 30);
  return limit;
}

std::string TestData(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  // Unsigned arithmetic wraps, which the generator depends on. The top byte is taken because the
  // low bits of such a generator repeat after short periods. A longer result with the same seed
  // begins with the shorter one.
  uint32_t x = seed * 2654435761u;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

PieceID TestPieceID(uint8_t b) {
  std::array<uint8_t, kPieceIdSize> raw;
  raw.fill(b);
  return PieceID(raw);
}

}  // namespace kuvra::uplink::piecestore::testnode
