/*
 * Turns segment operations into calls on the satellite's metainfo service. Each Metainfo method
 * fills a request, sends it through client_, maps a failure with CallError, and moves the results
 * out of the reply. ReadSegment also passes the limits through SortLimits, so that a limit's index
 * is its piece number. NewClient builds the connection that carries the API key, and
 * WithFetchedSegment can wrap any client so that one inline segment already in hand is read
 * without another call.
 */
#include "uplink/metainfo/client.h"

#include <utility>

#include "pkg/auth/grpcauth/apikey.h"
#include "pkg/pb/ids.h"
#include "pkg/pb/rpc.h"
#include "platform/metrics/metrics.h"
#include "storage/storage.h"

namespace kuvra::uplink::metainfo {
namespace {

// The scope under which the Metainfo methods below trace their calls, each by its own name.
metrics::Scope& mon = metrics::Package("uplink/metainfo");

// Unix seconds of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the range
// of the protocol timestamp.
constexpr int64_t kMinTimestampSeconds = -62135596800;
constexpr int64_t kMaxTimestampSeconds = 253402300799;

// A failed call: NotFound as key-not-found when the operation maps it,
// every other failure in the package class.
kuvra::Error CallError(const kuvra::Error& err, bool map_not_found) {
  const grpc::StatusCode code = pkg::pb::StatusCodeOf(err);
  if (map_not_found && code == grpc::StatusCode::NOT_FOUND) {
    // Callers test for this class to tell a missing segment from a failed call, so it is returned
    // without the package class around it.
    return storage::ErrKeyNotFound.Wrap(err);
  }
  if (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    // ErrUnavailable sits inside the package class, marking failures where the satellite was not
    // reached or did not answer in time.
    return kMetainfoError.Wrap(ErrUnavailable.Wrap(err));
  }
  if (code == grpc::StatusCode::INVALID_ARGUMENT) {
    const std::string message = pkg::pb::StatusOf(err)->error_message();
    // INVALID_ARGUMENT covers many mistakes, so the exact message text picks out the length
    // errors. If the satellite's wording changes, these fall through to the plain package error
    // below.
    if (message == "path too long" || message == "prefix or cursor too long") {
      return kMetainfoError.Wrap(ErrPathTooLong.Wrap(err));
    }
  }
  return kMetainfoError.Wrap(err);
}

// A template because the write, commit, info, download and delete requests are unrelated generated
// types that share these three setters.
template <typename Req>
void SetAddress(Req& req, const std::string& bucket, const std::string& path, int64_t segment_index) {
  req.set_bucket(bucket);
  req.set_path(path);
  req.set_segment(segment_index);
}

// The message's pointer, moved out; absent when the message has none.
template <typename M>
std::optional<Pointer> TakePointer(M& m) {
  // Checked first because mutable_pointer would create an empty pointer in a message that has
  // none, and absence could no longer be told from an empty value.
  if (!m.has_pointer()) return std::nullopt;
  return std::move(*m.mutable_pointer());
}

// Keeps the length and order of the reply: three entries whose second has no limit become {first,
// nullptr, third}. Users of the list must therefore check for null. The messages are moved out, so
// the reply's entries must not be read afterwards. Shared ownership lets SortLimits rearrange
// limits without copying messages.
LimitList TakeLimits(google::protobuf::RepeatedPtrField<AddressedOrderLimit>* limits) {
  LimitList out;
  out.reserve(limits->size());
  for (AddressedOrderLimit& l : *limits) {
    // An entry without an order limit is a slot that no node takes.
    out.push_back(l.has_limit() ? std::make_shared<const AddressedOrderLimit>(std::move(l)) : nullptr);
  }
  return out;
}

// Wraps another client and answers ReadSegment for one bucket, path and segment index from a
// pointer given at construction. Everything else is forwarded, SegmentInfo included. The held
// pointer is fixed: a commit or delete that passes through does not change what ReadSegment
// answers.
class FetchedSegment final : public Client {
 public:
  FetchedSegment(std::shared_ptr<Client> next, std::string bucket, std::string path, int64_t segment_index,
                 Pointer pointer)
      : next_(std::move(next)),
        bucket_(std::move(bucket)),
        path_(std::move(path)),
        segment_index_(segment_index),
        pointer_(std::move(pointer)) {}

  Result<std::optional<Pointer>> CommitSegment(const Context& ctx, const std::string& bucket,
                                               const std::string& path, int64_t segment_index,
                                               const Pointer& pointer,
                                               const std::vector<::orders::OrderLimit2>& original_limits) override {
    return next_->CommitSegment(ctx, bucket, path, segment_index, pointer, original_limits);
  }
  Result<CreateSegmentResult> CreateSegment(const Context& ctx, const std::string& bucket, const std::string& path,
                                            int64_t segment_index, const ::pointerdb::RedundancyScheme& redundancy,
                                            int64_t max_encrypted_segment_size, Time expiration) override {
    return next_->CreateSegment(ctx, bucket, path, segment_index, redundancy, max_encrypted_segment_size, expiration);
  }
  Result<LimitList> DeleteSegment(const Context& ctx, const std::string& bucket, const std::string& path,
                                  int64_t segment_index) override {
    return next_->DeleteSegment(ctx, bucket, path, segment_index);
  }
  Result<ListResult> ListSegments(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                  const std::string& start_after, const std::string& end_before, bool recursive,
                                  int32_t limit, uint32_t meta_flags) override {
    return next_->ListSegments(ctx, bucket, prefix, start_after, end_before, recursive, limit, meta_flags);
  }
  Result<ReadSegmentResult> ReadSegment(const Context& ctx, const std::string& bucket, const std::string& path,
                                        int64_t segment_index) override {
    // All three parts of the address must match; the integer is compared first because it is the
    // cheapest.
    if (segment_index != segment_index_ || bucket != bucket_ || path != path_) {
      return next_->ReadSegment(ctx, bucket, path, segment_index);
    }
    // No call is made on this path that would notice a cancelled context, so it is checked here
    // and reported in the same class as a failed call.
    if (kuvra::Error err = ctx.Err()) return kMetainfoError.Wrap(err);
    // The pointer is copied, not moved, so the segment can be read again. The limits are empty
    // because an inline segment has no pieces on storage nodes.
    return ReadSegmentResult{pointer_, {}};
  }
  Result<std::optional<Pointer>> SegmentInfo(const Context& ctx, const std::string& bucket,
                                             const std::string& path, int64_t segment_index) override {
    return next_->SegmentInfo(ctx, bucket, path, segment_index);
  }

 private:
  std::shared_ptr<Client> next_;
  std::string bucket_, path_;
  int64_t segment_index_;
  Pointer pointer_;
};

}  // namespace

std::shared_ptr<Client> WithFetchedSegment(std::shared_ptr<Client> next, std::string bucket, std::string path,
                                           int64_t segment_index, Pointer pointer) {
  // Only an inline pointer carries the segment's data. Reading a remote one takes order limits,
  // which a pointer does not hold, so next is returned unwrapped and asks the satellite.
  if (pointer.type() != ::pointerdb::Pointer::INLINE) return next;
  return std::make_shared<FetchedSegment>(std::move(next), std::move(bucket), std::move(path), segment_index,
                                          std::move(pointer));
}

// Both bounds are inclusive and only whole seconds are compared: 253402300799 passes with any
// nanos, while 253402300800 is refused.
Result<::google::protobuf::Timestamp> TimestampProto(Time t) {
  if (t.Seconds() < kMinTimestampSeconds) {
    return errs::Errorf("timestamp: seconds:{} nanos:{} before 0001-01-01", t.Seconds(), t.Nanos());
  }
  if (t.Seconds() > kMaxTimestampSeconds) {
    return errs::Errorf("timestamp: seconds:{} nanos:{} after 10000-01-01", t.Seconds(), t.Nanos());
  }
  ::google::protobuf::Timestamp ts;
  ts.set_seconds(t.Seconds());
  ts.set_nanos(t.Nanos());
  return ts;
}

// Places each limit at the number of the piece its node holds. With total 4, pieces 3 on node A
// and 1 on node B, and limits {B, nullptr, A}, the result is {nullptr, B, nullptr, A}. Piece
// numbers without a matching limit stay null, and limits for nodes the pointer does not list are
// dropped. Without a remote pointer that has a redundancy scheme the list is empty, which is not
// an error.
Result<LimitList> SortLimits(const LimitList& limits, const std::optional<Pointer>& pointer) {
  if (!pointer || !pointer->has_remote() || !pointer->remote().has_redundancy()) return LimitList{};
  const int32_t total = pointer->remote().redundancy().total();
  // The total comes from the reply and sizes the allocation below. A negative value cast to size_t
  // would become enormous, so the range is checked first.
  if (total < 0 || total > kMaxTotalShares) {
    return kMetainfoError.Newf("invalid total share count {} in pointer", total);
  }
  LimitList sorted(static_cast<size_t>(total));
  for (const ::pointerdb::RemotePiece& piece : pointer->remote().remote_pieces()) {
    // piece_num is used as an index into sorted, so it must lie in 0..total-1; one bad number
    // fails the whole read.
    if (piece.piece_num() < 0 || piece.piece_num() >= total) {
      return kMetainfoError.Newf("piece number {} outside the {} pieces of the pointer", piece.piece_num(), total);
    }
    const NodeID node = pkg::pb::IDOf<NodeID>(piece.node_id());
    for (const auto& limit : limits) {
      if (!limit || !limit->has_limit()) continue;
      // Limits are matched by node ID, not by position, and the first match wins. If two pieces
      // named the same node, both would get that same limit.
      if (pkg::pb::IDOf<NodeID>(limit->limit().storage_node_id()) == node) {
        sorted[static_cast<size_t>(piece.piece_num())] = limit;
        break;
      }
    }
  }
  return sorted;
}

// The API key is attached as an interceptor on the connection, so the Metainfo methods never
// handle it. A key the injector rejects fails before anything is dialed.
Result<std::shared_ptr<Metainfo>> NewClient(const Context& ctx, std::shared_ptr<pkg::transport::Client> tc,
                                            const std::string& address, const std::string& api_key) {
  auto injector = pkg::auth::grpcauth::NewAPIKeyInjector(api_key);
  if (!injector) return kMetainfoError.Wrap(injector.error());
  auto conn = tc->DialAddress(ctx, address, {pkg::transport::WithInterceptor(*injector)});
  if (!conn) return kMetainfoError.Wrap(conn.error());
  return std::make_shared<Metainfo>(pkg::pb::NewMetainfoClient(*conn));
}

Result<CreateSegmentResult> Metainfo::CreateSegment(const Context& ctx, const std::string& bucket,
                                                    const std::string& path, int64_t segment_index,
                                                    const ::pointerdb::RedundancyScheme& redundancy,
                                                    int64_t max_encrypted_segment_size, Time expiration) {
  // The lambda's ctx hides the outer one, so the call runs under the context that Trace hands in.
  // The other methods do the same.
  return mon.Trace("CreateSegment", ctx, [&](const Context& ctx) -> Result<CreateSegmentResult> {
    ::metainfo::SegmentWriteRequest req;
    SetAddress(req, bucket, path, segment_index);
    *req.mutable_redundancy() = redundancy;
    req.set_max_encrypted_segment_size(max_encrypted_segment_size);
    // A zero expiration leaves the field out of the request. One outside the timestamp range ends
    // the method here, before anything is sent.
    if (!expiration.IsZero()) {
      auto ts = TimestampProto(expiration);
      if (!ts) return ts.error();
      *req.mutable_expiration() = *ts;
    }
    auto resp = client_->CreateSegment(ctx, req);
    // NOT_FOUND is not mapped here, so on a create it stays an ordinary package error and is not
    // mistaken for a missing segment.
    if (!resp) return CallError(resp.error(), false);
    CreateSegmentResult out;
    // These limits keep the reply's order, with null for empty slots; there is no pointer yet to
    // sort them by.
    out.limits = TakeLimits(resp->mutable_addressed_limits());
    out.root_piece_id = pkg::pb::IDOf<PieceID>(resp->root_piece_id());
    return out;
  });
}

// The pointer and limits are copied into the request, the limits in the order given, so the
// caller's values stay intact. The result is the pointer in the reply, or nullopt when the reply
// has none.
Result<std::optional<Pointer>> Metainfo::CommitSegment(const Context& ctx, const std::string& bucket,
                                                       const std::string& path, int64_t segment_index,
                                                       const Pointer& pointer,
                                                       const std::vector<::orders::OrderLimit2>& original_limits) {
  return mon.Trace("CommitSegment", ctx, [&](const Context& ctx) -> Result<std::optional<Pointer>> {
    ::metainfo::SegmentCommitRequest req;
    SetAddress(req, bucket, path, segment_index);
    *req.mutable_pointer() = pointer;
    for (const auto& l : original_limits) *req.add_original_limits() = l;
    auto resp = client_->CommitSegment(ctx, req);
    if (!resp) return CallError(resp.error(), false);
    return TakePointer(*resp);
  });
}

// Fetches the pointer alone, without order limits; ReadSegment is the call that returns both. A
// missing segment fails with ErrKeyNotFound.
Result<std::optional<Pointer>> Metainfo::SegmentInfo(const Context& ctx, const std::string& bucket,
                                                     const std::string& path, int64_t segment_index) {
  return mon.Trace("SegmentInfo", ctx, [&](const Context& ctx) -> Result<std::optional<Pointer>> {
    ::metainfo::SegmentInfoRequest req;
    SetAddress(req, bucket, path, segment_index);
    auto resp = client_->SegmentInfo(ctx, req);
    if (!resp) return CallError(resp.error(), true);
    return TakePointer(*resp);
  });
}

Result<ReadSegmentResult> Metainfo::ReadSegment(const Context& ctx, const std::string& bucket,
                                                const std::string& path, int64_t segment_index) {
  return mon.Trace("ReadSegment", ctx, [&](const Context& ctx) -> Result<ReadSegmentResult> {
    ::metainfo::SegmentDownloadRequest req;
    SetAddress(req, bucket, path, segment_index);
    auto resp = client_->DownloadSegment(ctx, req);
    if (!resp) return CallError(resp.error(), true);
    ReadSegmentResult out;
    out.pointer = TakePointer(*resp);
    // The pointer has to be taken first, since SortLimits reads the piece numbers from it. For an
    // inline segment this yields an empty list.
    auto sorted = SortLimits(TakeLimits(resp->mutable_addressed_limits()), out.pointer);
    if (!sorted) return sorted.error();
    out.limits = std::move(*sorted);
    return out;
  });
}

// Only the satellite is called here; no storage node is contacted. The returned limits are in
// reply order, not by piece number, and may contain nulls.
Result<LimitList> Metainfo::DeleteSegment(const Context& ctx, const std::string& bucket, const std::string& path,
                                          int64_t segment_index) {
  return mon.Trace("DeleteSegment", ctx, [&](const Context& ctx) -> Result<LimitList> {
    ::metainfo::SegmentDeleteRequest req;
    SetAddress(req, bucket, path, segment_index);
    auto resp = client_->DeleteSegment(ctx, req);
    if (!resp) return CallError(resp.error(), true);
    return TakeLimits(resp->mutable_addressed_limits());
  });
}

// Returns a single page and passes the satellite's more flag on; asking for the next page is left
// to the caller. NOT_FOUND is not turned into ErrKeyNotFound.
Result<ListResult> Metainfo::ListSegments(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                          const std::string& start_after, const std::string& end_before,
                                          bool recursive, int32_t limit, uint32_t meta_flags) {
  return mon.Trace("ListSegments", ctx, [&](const Context& ctx) -> Result<ListResult> {
    ::metainfo::ListSegmentsRequest req;
    req.set_bucket(bucket);
    req.set_prefix(prefix);
    req.set_start_after(start_after);
    req.set_end_before(end_before);
    req.set_recursive(recursive);
    req.set_limit(limit);
    req.set_meta_flags(meta_flags);
    auto resp = client_->ListSegments(ctx, req);
    if (!resp) return CallError(resp.error(), false);
    ListResult out;
    out.more = resp->more();
    out.items.reserve(resp->items_size());
    for (auto& item : *resp->mutable_items()) {
      // Path and pointer are moved out of the reply, which is discarded afterwards. An item that
      // came without a pointer gets nullopt.
      out.items.push_back(ListItem{std::move(*item.mutable_path()),
                                   TakePointer(item), item.is_prefix()});
    }
    return out;
  });
}

}  // namespace kuvra::uplink::metainfo
