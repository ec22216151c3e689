/*
 * Serves the metainfo gRPC service of a test satellite: it hands out signed order limits, checks
 * what clients commit and keeps segment pointers in a key-value store. Each call first authorizes
 * the caller by API key and TLS identity, then validates the request, then touches state.
 * CreateSegment records the limits it signed as a pending upload, and CommitSegment accepts a
 * remote pointer only if it matches that record. Downloads and deletes build new limits from the
 * stored pointer and the registered nodes. Start sets up identity, pointer store and endpoint
 * before the server listens, since handlers use all three.
 */
#include "testnet/satellite.h"

#include <algorithm>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include <google/protobuf/util/time_util.h>
#include <grpc/grpc_security_constants.h>

#include "pkg/pb/codec.h"
#include "pkg/pb/ids.h"
#include "pkg/pb/metainfo.grpc.pb.h"
#include "pkg/pb/registry.h"
#include "platform/log/log.h"
#include "storage/kestodb/kestodb.h"
#include "storage/teststore/teststore.h"

namespace kuvra::testnet {

namespace pb = pkg::pb;
namespace signing = pkg::auth::signing;
using google::protobuf::util::TimeUtil;
using grpc::StatusCode;

namespace {

// Uploads given out and not yet committed; the oldest are dropped beyond this.
constexpr size_t kMaxPendingUploads = 4096;
constexpr size_t kMaxMetadataSize = 1 << 20;
constexpr size_t kMaxInlineSize = 10 << 20;

google::protobuf::Timestamp Now() { return TimeUtil::GetCurrentTime(); }

// The checks every segment address shares.
grpc::Status CheckAddress(const std::string& bucket, const std::string& path, int64_t segment) {
  if (bucket.empty()) return Status(StatusCode::INVALID_ARGUMENT, "bucket name required");
  if (bucket.size() > kMaxBucketLength) return Status(StatusCode::INVALID_ARGUMENT, "bucket name too long");
  if (path.size() > kMaxPathLength) return Status(StatusCode::INVALID_ARGUMENT, "path too long");
  if (segment < -1) return Status(StatusCode::INVALID_ARGUMENT, "segment index below -1");
  return grpc::Status::OK;
}

// Later code leans on this: min_req and the share size go into MaxPieceSize and total sizes the
// slot tables, so all must be positive and bounded. 4/6/8/10 passes; 4/6/5/10 fails because the
// success threshold is below the repair threshold.
grpc::Status CheckRedundancy(const ::pointerdb::RedundancyScheme& rs) {
  int32_t k = rs.min_req(), r = rs.repair_threshold(), o = rs.success_threshold(), n = rs.total();
  if (rs.type() != ::pointerdb::RedundancyScheme_SchemeType_RS)
    return Status(StatusCode::INVALID_ARGUMENT, "unknown redundancy scheme type");
  if (!(k >= 1 && k <= r && r <= o && o <= n && n <= kMaxShares))
    return Status(StatusCode::INVALID_ARGUMENT,
                  fmt::format("invalid redundancy thresholds {}/{}/{}/{}", k, r, o, n));
  if (rs.erasure_share_size() <= 0 || rs.erasure_share_size() > kMaxShareSize)
    return Status(StatusCode::INVALID_ARGUMENT, "invalid erasure share size");
  return grpc::Status::OK;
}

bool SameRedundancy(const ::pointerdb::RedundancyScheme& a, const ::pointerdb::RedundancyScheme& b) {
  return a.type() == b.type() && a.min_req() == b.min_req() && a.total() == b.total() &&
         a.repair_threshold() == b.repair_threshold() && a.success_threshold() == b.success_threshold() &&
         a.erasure_share_size() == b.erasure_share_size();
}

grpc::Status Internal(const kuvra::Error& err) {
  log::L().Named("testnet.satellite").Error("internal failure", log::Err(err));
  return Status(StatusCode::INTERNAL, err.Message());
}

// An empty result stands for a failed encoding. In PendingUpload an empty limit means a slot
// without one, so CheckRemote takes no piece for it.
std::string EncodeOrEmpty(const google::protobuf::Message& m) {
  pb::EncodeResult enc = pb::Encode(m);
  return enc.err ? std::string() : std::move(enc.bytes);
}

// Distinct client certificates whose node IDs are kept; the table starts over
// beyond this.
constexpr size_t kMaxKnownCallers = 1024;

// The node IDs of the callers seen so far, by the certificates their TLS
// connection presented. Deriving an identity parses and checks the whole
// chain, which would cost more than the rest of a call; the same bytes always
// give the same identity, and the TLS handshake has already verified them.
// Safe for concurrent use by multiple threads.
class CallerCache {
 public:
  Result<NodeID> Of(const grpc::ServerContextBase* ctx) {
    std::shared_ptr<const grpc::AuthContext> auth = ctx->auth_context();
    std::string key;
    if (auth) {
      for (const char* name : {GRPC_X509_PEM_CERT_PROPERTY_NAME, GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME}) {
        for (const grpc::string_ref& v : auth->FindPropertyValues(name)) {
          // The length prefix keeps different splits apart: values ab and c give 2:ab1:c, while a
          // and bc give 1:a2:bc.
          key += std::to_string(v.size());
          key += ':';
          key.append(v.data(), v.size());
        }
      }
    }
    // A connection that presents no certificate has an empty key. It bypasses the table both here
    // and below, so such callers never share an entry.
    if (!key.empty()) {
      std::shared_lock lock(mu_);
      if (auto it = known_.find(key); it != known_.end()) return it->second;
    }
    // Runs with no lock held, so slow chain checks block nobody. Two threads may derive the same
    // identity at once; emplace then keeps the first entry, which holds the same ID.
    Result<pkg::identity::PeerIdentity> peer = pkg::identity::PeerIdentityFromPeer(auth.get());
    if (!peer) return std::unexpected(peer.error());
    if (!key.empty()) {
      std::unique_lock lock(mu_);
      if (known_.size() >= kMaxKnownCallers) known_.clear();
      known_.emplace(std::move(key), peer->id);
    }
    return peer->id;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, NodeID> known_;
};

// An upload handed out by CreateSegment.
struct PendingUpload {
  NodeID uplink;
  ::pointerdb::RedundancyScheme redundancy;
  int64_t max_segment_size = 0;
  std::vector<std::string> limits;  // encoded limit per slot; empty: no limit in that slot
  std::vector<NodeID> nodes;        // node per slot; zero: none
  std::chrono::steady_clock::time_point issued;
};

}  // namespace

// gRPC runs handlers on several threads at once. mu_ guards nodes_, pending_ and rng_ and is held
// for short steps, not while signing, verifying a signature or using the pointer store. The
// Satellite fields read here are set before the server starts.
class Satellite::Endpoint final : public ::metainfo::Metainfo::Service {
 public:
  explicit Endpoint(Satellite* sat) : sat_(sat), rng_(SeedFromRandom()) {}

  void AddNode(NodeInfo node) {
    std::lock_guard lock(mu_);
    // Adding an ID again replaces its entry. std::move is only a cast, so node.id is still intact
    // when it is used as the key.
    nodes_[node.id] = std::move(node);
  }
  std::vector<NodeInfo> Nodes() const {
    std::lock_guard lock(mu_);
    std::vector<NodeInfo> out;
    for (const auto& [id, node] : nodes_) out.push_back(node);
    return out;
  }

  // Chooses nodes, signs one PUT limit for each and remembers the lot under a random root piece
  // ID. The pointer store is not touched; the segment exists only once CommitSegment accepts it.
  grpc::Status CreateSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentWriteRequest* req,
                             ::metainfo::SegmentWriteResponse* resp) override {
    NodeID uplink;
    if (grpc::Status st = Authorize(ctx, &uplink); !st.ok()) return st;
    if (grpc::Status st = CheckAddress(req->bucket(), req->path(), req->segment()); !st.ok()) return st;
    if (!req->path().empty() || req->segment() != -1)
      return Status(StatusCode::INVALID_ARGUMENT, "a new segment is named at commit: path must be empty, segment -1");
    if (!req->has_redundancy()) return Status(StatusCode::INVALID_ARGUMENT, "redundancy scheme required");
    const ::pointerdb::RedundancyScheme& rs = req->redundancy();
    if (grpc::Status st = CheckRedundancy(rs); !st.ok()) return st;
    if (req->max_encrypted_segment_size() <= 0 || req->max_encrypted_segment_size() > kMaxSegmentSize)
      return Status(StatusCode::INVALID_ARGUMENT, "invalid max encrypted segment size");

    std::vector<NodeInfo> chosen = Select(rs.total());
    // The repair threshold is enough to go on. With 4/6/8/10, seven nodes give seven limits and
    // three empty entries; five nodes are refused.
    if (static_cast<int32_t>(chosen.size()) < rs.repair_threshold())
      return Status(StatusCode::FAILED_PRECONDITION,
                    fmt::format("not enough storage nodes: have {}, need {}", chosen.size(), rs.repair_threshold()));

    PieceID root;
    std::string root_raw = RandomBytes(kPieceIdSize);
    root = pb::IDOf<PieceID>(root_raw);
    PendingUpload pending;
    pending.uplink = uplink;
    pending.redundancy = rs;
    pending.max_segment_size = req->max_encrypted_segment_size();
    pending.limits.resize(rs.total());
    pending.nodes.resize(rs.total());
    pending.issued = std::chrono::steady_clock::now();
    int64_t piece_size = MaxPieceSize(req->max_encrypted_segment_size(), rs.min_req(), rs.erasure_share_size());
    for (int32_t i = 0; i < rs.total(); ++i) {
      ::metainfo::AddressedOrderLimit* entry = resp->add_addressed_limits();
      // The response entry was already added, so the list has total entries and an entry's index
      // is its piece number even when some slots are empty.
      if (static_cast<size_t>(i) >= chosen.size()) continue;  // a slot no node takes
      const NodeInfo& node = chosen[i];
      // The piece ID depends on both root and node. PieceLimits and CheckRemote derive it again
      // from the same two values, so it need not be stored.
      auto limit = NewLimit(uplink, node.id, root.Derive(node.id), piece_size, ::orders::PUT);
      if (!limit) return Internal(limit.error());
      if (req->has_expiration()) *limit->mutable_piece_expiration() = req->expiration();
      // Signing follows the last change to the limit, and the encoding is saved before the limit
      // moves into the response: CheckRemote compares the client's copy with exactly these bytes.
      if (kuvra::Error err = SignLimit(sat_->ident_, &*limit)) return Internal(err);
      pending.limits[i] = EncodeOrEmpty(*limit);
      pending.nodes[i] = node.id;
      *entry->mutable_limit() = std::move(*limit);
      entry->mutable_storage_node_address()->set_address(node.address);
    }
    resp->set_root_piece_id(root_raw);
    // Comes last, so a signing failure above leaves no pending entry behind.
    Remember(root, std::move(pending));
    return grpc::Status::OK;
  }

  // Does all its checks before the one write. Inline pointers carry their data and need no earlier
  // CreateSegment; remote ones must match a pending upload.
  grpc::Status CommitSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentCommitRequest* req,
                             ::metainfo::SegmentCommitResponse* resp) override {
    NodeID uplink;
    if (grpc::Status st = Authorize(ctx, &uplink); !st.ok()) return st;
    if (grpc::Status st = CheckAddress(req->bucket(), req->path(), req->segment()); !st.ok()) return st;
    if (!req->has_pointer()) return Status(StatusCode::INVALID_ARGUMENT, "pointer required");
    ::pointerdb::Pointer pointer = req->pointer();
    if (pointer.metadata().size() > kMaxMetadataSize) return Status(StatusCode::INVALID_ARGUMENT, "metadata too large");
    if (pointer.segment_size() < 0) return Status(StatusCode::INVALID_ARGUMENT, "negative segment size");
    if (pointer.has_creation_date() || !pointer.remote().merkle_root().empty())
      return Status(StatusCode::INVALID_ARGUMENT, "creation date and merkle root are the satellite's");

    switch (pointer.type()) {
      case ::pointerdb::Pointer_DataType_INLINE:
        if (pointer.has_remote()) return Status(StatusCode::INVALID_ARGUMENT, "inline pointer with remote pieces");
        if (req->original_limits_size() != 0)
          return Status(StatusCode::INVALID_ARGUMENT, "inline pointer with order limits");
        if (pointer.inline_segment().size() > kMaxInlineSize)
          return Status(StatusCode::INVALID_ARGUMENT, "inline segment too large");
        // Data of 14 bytes must come with a segment size of 14. Empty data with size 0 passes
        // here, whereas CheckRemote refuses size 0.
        if (pointer.segment_size() != static_cast<int64_t>(pointer.inline_segment().size()))
          return Status(StatusCode::INVALID_ARGUMENT, "segment size does not match the inline data");
        break;
      case ::pointerdb::Pointer_DataType_REMOTE:
        if (grpc::Status st = CheckRemote(uplink, *req); !st.ok()) return st;
        break;
      default:
        return Status(StatusCode::INVALID_ARGUMENT, "unknown pointer type");
    }

    *pointer.mutable_creation_date() = Now();
    if (kuvra::Error err = sat_->pointers_->Put(Key(*req), pointer)) return Internal(err);
    // Runs after a successful Put, so a failed write keeps the pending entry and the client can
    // commit again. It must also precede the move below, as RootOf reads pointer.
    if (pointer.type() == ::pointerdb::Pointer_DataType_REMOTE) Forget(RootOf(pointer));
    *resp->mutable_pointer() = std::move(pointer);
    return grpc::Status::OK;
  }

  grpc::Status SegmentInfo(grpc::ServerContext* ctx, const ::metainfo::SegmentInfoRequest* req,
                           ::metainfo::SegmentInfoResponse* resp) override {
    NodeID uplink;
    if (grpc::Status st = Authorize(ctx, &uplink); !st.ok()) return st;
    if (grpc::Status st = CheckAddress(req->bucket(), req->path(), req->segment()); !st.ok()) return st;
    return Lookup(Key(*req), resp->mutable_pointer());
  }

  grpc::Status DownloadSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentDownloadRequest* req,
                               ::metainfo::SegmentDownloadResponse* resp) override {
    NodeID uplink;
    if (grpc::Status st = Authorize(ctx, &uplink); !st.ok()) return st;
    if (grpc::Status st = CheckAddress(req->bucket(), req->path(), req->segment()); !st.ok()) return st;
    if (grpc::Status st = Lookup(Key(*req), resp->mutable_pointer()); !st.ok()) return st;
    // Reads the pointer that Lookup has just put in the response. An inline segment gets no
    // limits, since its data is in the pointer.
    return PieceLimits(uplink, resp->pointer(), ::orders::GET, resp->mutable_addressed_limits());
  }

  grpc::Status DeleteSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentDeleteRequest* req,
                             ::metainfo::SegmentDeleteResponse* resp) override {
    NodeID uplink;
    if (grpc::Status st = Authorize(ctx, &uplink); !st.ok()) return st;
    if (grpc::Status st = CheckAddress(req->bucket(), req->path(), req->segment()); !st.ok()) return st;
    ::pointerdb::Pointer pointer;
    SegmentKey key = Key(*req);
    if (grpc::Status st = Lookup(key, &pointer); !st.ok()) return st;
    // The limits need the piece list and root from the pointer, so they are made before it is
    // deleted; if that fails, the pointer stays.
    if (grpc::Status st = PieceLimits(uplink, pointer, ::orders::DELETE, resp->mutable_addressed_limits()); !st.ok())
      return st;
    kuvra::Error err = sat_->pointers_->Delete(key);
    // Another call may delete the same segment between Lookup and Delete; the later one gets the
    // same answer as for a segment that never existed.
    if (storage::ErrKeyNotFound.Has(err)) return Status(StatusCode::NOT_FOUND, "segment not found");
    if (err) return Internal(err);
    return grpc::Status::OK;
  }

  grpc::Status ListSegments(grpc::ServerContext* ctx, const ::metainfo::ListSegmentsRequest* req,
                            ::metainfo::ListSegmentsResponse* resp) override {
    NodeID uplink;
    if (grpc::Status st = Authorize(ctx, &uplink); !st.ok()) return st;
    // An empty bucket name is accepted and asks for the buckets themselves, which is why
    // CheckAddress is not used and why a prefix is refused below.
    if (req->bucket().size() > kMaxBucketLength) return Status(StatusCode::INVALID_ARGUMENT, "bucket name too long");
    if (req->prefix().size() > kMaxPathLength || req->start_after().size() > kMaxPathLength ||
        req->end_before().size() > kMaxPathLength)
      return Status(StatusCode::INVALID_ARGUMENT, "prefix or cursor too long");
    if (req->bucket().empty() && !req->prefix().empty())
      return Status(StatusCode::INVALID_ARGUMENT, "bucket listings take no prefix");
    ListRequest list{req->bucket(), req->prefix(), req->start_after(), req->end_before(), req->recursive(),
                     req->limit()};
    Result<ListResult> result = sat_->pointers_->List(list);
    if (!result) return Internal(result.error());
    for (ListEntry& entry : result->items) {
      ::metainfo::ListSegmentsResponse_Item* item = resp->add_items();
      item->set_path(std::move(entry.path));
      item->set_is_prefix(entry.is_prefix);
      if (!entry.is_prefix) *item->mutable_pointer() = std::move(entry.pointer);
    }
    resp->set_more(result->more);
    return grpc::Status::OK;
  }

 private:
  static uint64_t SeedFromRandom() {
    // memcpy copies the eight bytes without alignment demands. The seed serves only the node
    // shuffle; root piece IDs and serial numbers come straight from RandomBytes.
    std::string raw = RandomBytes(8);
    uint64_t seed = 0;
    std::memcpy(&seed, raw.data(), sizeof(seed));
    return seed;
  }

  template <typename Req>
  static SegmentKey Key(const Req& req) {
    return SegmentKey{req.bucket(), req.path(), req.segment()};
  }

  static PieceID RootOf(const ::pointerdb::Pointer& pointer) {
    return pb::IDOf<PieceID>(pointer.remote().root_piece_id());
  }

  // The API key check and the caller's node ID.
  grpc::Status Authorize(const grpc::ServerContextBase* ctx, NodeID* uplink) const {
    // Client metadata is a multimap, so a key may occur more than once; two API keys are refused
    // rather than one being picked.
    auto range = ctx->client_metadata().equal_range("apikey");
    if (range.first == range.second) return Status(StatusCode::UNAUTHENTICATED, "API key required");
    if (std::next(range.first) != range.second) return Status(StatusCode::UNAUTHENTICATED, "more than one API key");
    std::string_view given(range.first->second.data(), range.first->second.size());
    if (!ConstantTimeEqual(given, sat_->config_.api_key)) return Status(StatusCode::UNAUTHENTICATED, "invalid API key");
    // Comes after the key check, so a caller with a wrong key costs no certificate work. callers_
    // is mutable because a lookup may add to the cache.
    Result<NodeID> caller = callers_.Of(ctx);
    if (!caller) return Status(StatusCode::UNAUTHENTICATED, "no client identity: " + caller.error().Message());
    *uplink = *caller;
    return grpc::Status::OK;
  }

  // Up to n registered nodes in random order.
  std::vector<NodeInfo> Select(int32_t n) {
    std::lock_guard lock(mu_);
    std::vector<NodeInfo> all;
    all.reserve(nodes_.size());
    for (const auto& [id, node] : nodes_) all.push_back(node);
    // The shuffle changes rng_, and mt19937_64 has no locking of its own, so it stays under mu_.
    // With twelve nodes and n of 10, the first ten of the shuffled copies remain.
    std::shuffle(all.begin(), all.end(), rng_);
    if (all.size() > static_cast<size_t>(n)) all.resize(n);
    return all;
  }

  // Returns the limit unsigned: callers may still add a piece expiration and then must call
  // SignLimit.
  Result<::orders::OrderLimit2> NewLimit(const NodeID& uplink, const NodeID& node, const PieceID& piece,
                                         int64_t amount, ::orders::PieceAction action) const {
    ::orders::OrderLimit2 limit;
    limit.set_serial_number(RandomBytes(kSerialNumberSize));
    limit.set_satellite_id(pb::IDBytes(sat_->ident_.id));
    limit.set_uplink_id(pb::IDBytes(uplink));
    limit.set_storage_node_id(pb::IDBytes(node));
    limit.set_piece_id(pb::IDBytes(piece));
    limit.set_limit(amount);
    limit.set_action(action);
    google::protobuf::Timestamp expires = Now();
    expires.set_seconds(expires.seconds() + sat_->config_.order_expiration.count());
    *limit.mutable_order_expiration() = expires;
    return limit;
  }

  grpc::Status Lookup(const SegmentKey& key, ::pointerdb::Pointer* out) {
    Result<::pointerdb::Pointer> pointer = sat_->pointers_->Get(key);
    if (!pointer) {
      // A missing key is an ordinary answer and is not logged; other store errors go through
      // Internal. out is left alone in both cases.
      if (storage::ErrKeyNotFound.Has(pointer.error())) return Status(StatusCode::NOT_FOUND, "segment not found");
      return Internal(pointer.error());
    }
    *out = std::move(*pointer);
    return grpc::Status::OK;
  }

  // Limits of action for every remote piece of pointer whose node is known.
  grpc::Status PieceLimits(const NodeID& uplink, const ::pointerdb::Pointer& pointer, ::orders::PieceAction action,
                           google::protobuf::RepeatedPtrField<::metainfo::AddressedOrderLimit>* out) {
    if (pointer.type() != ::pointerdb::Pointer_DataType_REMOTE) return grpc::Status::OK;
    const ::pointerdb::RemoteSegment& remote = pointer.remote();
    // Repeats for the stored pointer the checks made when it was committed, as MaxPieceSize needs
    // a positive share count, share size and segment size. Failure is INTERNAL, since the request
    // is not to blame.
    if (!CheckRedundancy(remote.redundancy()).ok() || pointer.segment_size() <= 0 ||
        pointer.segment_size() > kMaxSegmentSize)
      return Internal(kTestnetError.New("stored pointer has an invalid scheme"));
    // A delete transfers no piece data, so its limit is 0. For downloads the actual segment size
    // is used, where CreateSegment had only the requested maximum.
    int64_t piece_size = action == ::orders::DELETE
                             ? 0
                             : MaxPieceSize(pointer.segment_size(), remote.redundancy().min_req(),
                                            remote.redundancy().erasure_share_size());
    PieceID root = RootOf(pointer);
    for (const ::pointerdb::RemotePiece& piece : remote.remote_pieces()) {
      NodeID node = pb::IDOf<NodeID>(piece.node_id());
      std::string address;
      {
        // Locked only for the lookup. The address is copied because AddNode may replace the entry
        // during the signing below.
        std::lock_guard lock(mu_);
        auto it = nodes_.find(node);
        if (it == nodes_.end()) continue;  // a node this satellite no longer knows
        address = it->second.address;
      }
      auto limit = NewLimit(uplink, node, root.Derive(node), piece_size, action);
      if (!limit) return Internal(limit.error());
      if (pointer.has_expiration_date()) *limit->mutable_piece_expiration() = pointer.expiration_date();
      if (kuvra::Error err = SignLimit(sat_->ident_, &*limit)) return Internal(err);
      ::metainfo::AddressedOrderLimit* entry = out->Add();
      *entry->mutable_limit() = std::move(*limit);
      entry->mutable_storage_node_address()->set_address(address);
    }
    return grpc::Status::OK;
  }

  // A remote commit must describe an upload that this satellite handed out.
  grpc::Status CheckRemote(const NodeID& uplink, const ::metainfo::SegmentCommitRequest& req) {
    const ::pointerdb::Pointer& pointer = req.pointer();
    if (!pointer.has_remote()) return Status(StatusCode::INVALID_ARGUMENT, "remote pointer without pieces");
    if (!pointer.inline_segment().empty())
      return Status(StatusCode::INVALID_ARGUMENT, "remote pointer with inline data");
    const ::pointerdb::RemoteSegment& remote = pointer.remote();
    PendingUpload pending;
    {
      // The entry is copied, not referenced: once the lock is released, Remember or Forget on
      // another thread may erase it.
      std::lock_guard lock(mu_);
      auto it = pending_.find(RootOf(pointer));
      // Also reached when the upload was already committed, since CommitSegment forgets it, or was
      // pushed out of a full table.
      if (it == pending_.end())
        return Status(StatusCode::FAILED_PRECONDITION, "root piece ID was not issued or has expired");
      pending = it->second;
    }
    if (pending.uplink != uplink)
      return Status(StatusCode::PERMISSION_DENIED, "segment was created by another client");
    if (!remote.has_redundancy() || !SameRedundancy(remote.redundancy(), pending.redundancy))
      return Status(StatusCode::INVALID_ARGUMENT, "redundancy scheme differs from the one requested");
    if (pointer.segment_size() <= 0 || pointer.segment_size() > pending.max_segment_size)
      return Status(StatusCode::INVALID_ARGUMENT, "segment size outside the requested maximum");
    const size_t total = pending.limits.size();
    if (static_cast<size_t>(req.original_limits_size()) != total)
      return Status(StatusCode::INVALID_ARGUMENT,
                    fmt::format("{} original limits for {} pieces", req.original_limits_size(), total));
    for (size_t i = 0; i < total; ++i) {
      if (pending.limits[i].empty()) continue;  // no limit was given for this slot
      // The saved bytes were taken after signing, so comparing encodings covers all fields and the
      // signature at once, with no need to verify it.
      if (EncodeOrEmpty(req.original_limits(static_cast<int>(i))) != pending.limits[i])
        return Status(StatusCode::INVALID_ARGUMENT, fmt::format("original limit {} was changed", i));
    }
    // For 4/6/8/10, six stored pieces are enough and five are not; the success threshold of 8
    // plays no part here.
    if (remote.remote_pieces_size() < pending.redundancy.repair_threshold())
      return Status(StatusCode::INVALID_ARGUMENT,
                    fmt::format("{} pieces stored, fewer than the repair threshold {}", remote.remote_pieces_size(),
                                pending.redundancy.repair_threshold()));
    int64_t previous = -1;
    for (const ::pointerdb::RemotePiece& piece : remote.remote_pieces()) {
      int32_t num = piece.piece_num();
      // Strict ascent rules out duplicates, so one piece cannot count twice toward the threshold
      // above: 0, 3, 3 stops at the second 3. The range test must come before num indexes the slot
      // tables.
      if (num <= previous || num < 0 || static_cast<size_t>(num) >= total)
        return Status(StatusCode::INVALID_ARGUMENT, "piece numbers must ascend within the scheme");
      previous = num;
      if (pending.limits[num].empty())
        return Status(StatusCode::INVALID_ARGUMENT, fmt::format("piece {} had no order limit", num));
      NodeID node = pb::IDOf<NodeID>(piece.node_id());
      if (node != pending.nodes[num])
        return Status(StatusCode::INVALID_ARGUMENT, fmt::format("piece {} names another node", num));
      if (!piece.has_hash()) return Status(StatusCode::INVALID_ARGUMENT, fmt::format("piece {} has no hash", num));
      // Derived as in CreateSegment, so a hash that a node signed for a different upload does not
      // pass.
      PieceID want = RootOf(pointer).Derive(node);
      if (pb::IDOf<PieceID>(piece.hash().piece_id()) != want)
        return Status(StatusCode::INVALID_ARGUMENT, fmt::format("piece {} hash names another piece", num));
      std::shared_ptr<const signing::Signee> signee;
      {
        std::lock_guard lock(mu_);
        auto it = nodes_.find(node);
        if (it == nodes_.end()) return Status(StatusCode::FAILED_PRECONDITION, "piece on an unknown node");
        signee = signing::SigneeFromPeerIdentity(it->second.identity);
      }
      if (kuvra::Error err = signing::VerifyPieceHashSignature(*signee, piece.hash()))
        return Status(StatusCode::INVALID_ARGUMENT,
                      fmt::format("piece {} hash is not signed by its node: {}", num, err.Message()));
    }
    return grpc::Status::OK;
  }

  void Remember(const PieceID& root, PendingUpload pending) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // The sweep looks at the whole table, so it runs only when the table is full; until then
    // expired entries stay.
    if (pending_.size() >= kMaxPendingUploads) {
      std::erase_if(pending_, [&](const auto& kv) { return now - kv.second.issued > sat_->config_.order_expiration; });
    }
    // If nothing had expired, the oldest uploads go until 4095 remain, leaving room for the new
    // one. Their clients then fail at commit with a root piece ID that is no longer known.
    while (pending_.size() >= kMaxPendingUploads) {
      auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                     [](const auto& a, const auto& b) { return a.second.issued < b.second.issued; });
      pending_.erase(oldest);
    }
    pending_[root] = std::move(pending);
  }

  void Forget(const PieceID& root) {
    std::lock_guard lock(mu_);
    pending_.erase(root);
  }

  Satellite* sat_;
  mutable CallerCache callers_;
  mutable std::mutex mu_;
  std::map<NodeID, NodeInfo> nodes_;
  std::map<PieceID, PendingUpload> pending_;
  std::mt19937_64 rng_;
};

Result<std::unique_ptr<Satellite>> Satellite::Start(const SatelliteConfig& config) {
  if (config.api_key.empty()) return kTestnetError.New("an API key is required");
  for (char c : config.api_key) {
    // Allows printable ASCII, space to tilde. Where char is signed, bytes from 0x80 up are
    // negative and fail the first test; where it is unsigned they fail the second.
    if (c < 0x20 || c > 0x7e) return kTestnetError.New("API key holds characters that cannot travel as metadata");
  }
  pb::Init();
  // From here an early return destroys a partly built Satellite, and its destructor calls Close;
  // that is why Close tests pointers_ for null.
  std::unique_ptr<Satellite> sat(new Satellite());
  sat->config_ = config;
  KUVRA_ASSIGN_OR_RETURN(sat->ident_, LoadOrCreateIdentity(config.identity_dir));
  std::unique_ptr<storage::KeyValueStore> store;
  if (config.pointer_db_path.empty()) {
    store = std::make_unique<storage::teststore::Store>();
  } else {
    KUVRA_ASSIGN_OR_RETURN(store, storage::kestodb::Client::New(config.pointer_db_path, "pointers"));
  }
  sat->pointers_ = std::make_unique<PointerDB>(std::move(store));
  KUVRA_ASSIGN_OR_RETURN(auto tls, ServerOptions(sat->ident_));
  sat->endpoint_ = std::make_unique<Endpoint>(sat.get());
  KUVRA_ASSIGN_OR_RETURN(sat->listener_, StartServer(config.address, tls->ServerOption(), sat->endpoint_.get()));
  return sat;
}

Satellite::~Satellite() {
  if (kuvra::Error err = Close()) log::L().Named("testnet.satellite").Warn("closed with an error", log::Err(err));
}

void Satellite::AddNode(NodeInfo node) { endpoint_->AddNode(std::move(node)); }

std::vector<NodeInfo> Satellite::Nodes() const { return endpoint_->Nodes(); }

kuvra::Error Satellite::Close() {
  // Makes Close repeatable: later calls, the destructor's included, return no error, even if the
  // first one failed.
  if (closed_) return {};
  closed_ = true;
  // The server goes first, so that handlers do not use a pointer store that is already closed.
  StopServer(listener_);
  return pointers_ ? pointers_->Close() : kuvra::Error();
}

}  // namespace kuvra::testnet
