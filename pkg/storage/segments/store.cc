/*
 * Turns segment calls into satellite requests and piece transfers. A segment key is split into
 * bucket, path and index; the satellite answers with a pointer, order limits or both, and limits
 * pass CheckLimits before the erasure-code client gets them. Put looks ahead in the data to choose
 * between an inline and a remote pointer, and commits the pointer as its last request, after any
 * pieces are uploaded. Get turns a pointer back into a ranger, and Delete has the pointer removed
 * first and its pieces afterwards. Calls share only the members set at construction; the rest of
 * their state is local.
 */
#include "pkg/storage/segments/store.h"

#include <charconv>
#include <mutex>
#include <numeric>
#include <random>
#include <set>

#include "pkg/pb/ids.h"
#include "pkg/storage/segments/deletes.h"
#include "pkg/storage/segments/peek.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::storage::segments {
namespace {

// The public methods of SegmentStore run inside this scope's Trace under their own names; the
// context that Trace hands to the lambda is the one passed down.
metrics::Scope& mon = metrics::Package("pkg/storage/segments");

// The scopes of the satellite's services behind the segment calls: node
// selection, accounting, the console, orders and the segment service. The
// registry walk (the debug endpoint's "/stats" and "/funcs", telemetry) has
// always listed them beside the store's own, so dashboards may look for
// them; nothing on this side records into them.
[[maybe_unused]] const metrics::Scope* const kSatelliteScopes[] = {
    &metrics::Package("pkg/overlay"),      &metrics::Package("pkg/accounting"),
    &metrics::Package("satellite/console"), &metrics::Package("satellite/orders"),
    &metrics::Package("satellite/metainfo"),
};

using uplink::metainfo::LimitList;
using uplink::metainfo::Pointer;

::pointerdb::RedundancyScheme SchemeOf(const eestream::RedundancyStrategy& rs) {
  ::pointerdb::RedundancyScheme s;
  s.set_type(::pointerdb::RedundancyScheme::RS);
  s.set_min_req(rs.RequiredCount());
  s.set_total(rs.TotalCount());
  s.set_repair_threshold(rs.RepairThreshold());
  // The two sides name this number differently: the strategy's optimal threshold is stored as the
  // scheme's success threshold.
  s.set_success_threshold(rs.OptimalThreshold());
  s.set_erasure_share_size(rs.ErasureShareSize());
  return s;
}

// Builds the pointer from two parallel vectors in which the position is the piece number. A null
// node means that no piece is recorded for that position, and the others keep their numbers: nodes
// A, null, C give two pieces, numbered 0 and 2. A missing hash leaves the piece in place without
// one.
Result<Pointer> MakeRemotePointer(const ec::PutResult& pieces, const eestream::RedundancyStrategy& rs,
                                  const PieceID& root_piece_id, int64_t size,
                                  const std::optional<::google::protobuf::Timestamp>& expiration,
                                  const std::string& metadata) {
  // Comes first because the loop below indexes both vectors with the same i.
  if (pieces.nodes.size() != pieces.hashes.size()) {
    return kSegmentError.New("unable to make pointer: size of nodes != size of hashes");
  }
  Pointer p;
  p.set_type(Pointer::REMOTE);
  auto* remote = p.mutable_remote();
  *remote->mutable_redundancy() = SchemeOf(rs);
  remote->set_root_piece_id(pb::IDBytes(root_piece_id));
  for (size_t i = 0; i < pieces.nodes.size(); i++) {
    if (!pieces.nodes[i]) continue;
    auto* piece = remote->add_remote_pieces();
    piece->set_piece_num(static_cast<int32_t>(i));
    piece->set_node_id(pieces.nodes[i]->id());
    if (pieces.hashes[i]) *piece->mutable_hash() = *pieces.hashes[i];
  }
  p.set_segment_size(size);
  if (expiration) *p.mutable_expiration_date() = *expiration;
  p.set_metadata(metadata);
  return p;
}

// Refuses order limits that no sound satellite answers: more slots than the
// segment has pieces (max), a limit for another action or another piece ID
// length, a zero or repeated storage node.
kuvra::Error CheckLimits(const LimitList& limits, ::orders::PieceAction action, int64_t max) {
  // Empty slots count towards the size but are skipped below: 6 slots of which 2 are empty fit a
  // max of 6, and 4 limits are then checked.
  if (static_cast<int64_t>(limits.size()) > max) {
    return errs::Errorf("{} limits for at most {} pieces", limits.size(), max);
  }
  std::set<NodeID> nodes;
  for (size_t i = 0; i < limits.size(); i++) {
    if (!limits[i]) continue;
    const ::orders::OrderLimit2& l = limits[i]->limit();
    if (l.action() != action) {
      return errs::Errorf("limit {} is for action {}, not {}", i, static_cast<int>(l.action()),
                          static_cast<int>(action));
    }
    if (l.piece_id().size() != PieceID::kSize) {
      return errs::Errorf("limit {} has a piece ID of {} bytes", i, l.piece_id().size());
    }
    // The length is compared on the raw bytes before IDOf converts them, so the set of nodes holds
    // only IDs of full length.
    if (l.storage_node_id().size() != NodeID::kSize) {
      return errs::Errorf("limit {} has a node ID of {} bytes", i, l.storage_node_id().size());
    }
    const NodeID node = pb::IDOf<NodeID>(l.storage_node_id());
    if (node.IsZero()) return errs::Errorf("limit {} names the zero node ID", i);
    if (!nodes.insert(node).second) return errs::Errorf("limit {} repeats node {}", i, node.String());
  }
  return {};
}

// Refuses a remote pointer whose numbers would size buffers or loops beyond
// what any sound segment needs: a share size outside 1 to
// kMaxErasureShareSize, more pieces than its total, a repeated piece number
// or node, a zero node ID. (The coder checks k and n itself.)
kuvra::Error CheckRemotePointer(const Pointer& pointer) {
  // A pointer without a scheme passes, as there are no numbers to check; DoGet deals with the
  // missing scheme itself.
  if (!pointer.has_remote() || !pointer.remote().has_redundancy()) return {};
  const auto& rs = pointer.remote().redundancy();
  if (rs.erasure_share_size() <= 0 || rs.erasure_share_size() > kMaxErasureShareSize) {
    return errs::Errorf("erasure share size {} outside 1 to {}", rs.erasure_share_size(), kMaxErasureShareSize);
  }
  const auto& pieces = pointer.remote().remote_pieces();
  if (pieces.size() > rs.total()) return errs::Errorf("{} pieces for a total of {}", pieces.size(), rs.total());
  std::set<int32_t> nums;
  std::set<NodeID> nodes;
  for (const auto& piece : pieces) {
    if (!nums.insert(piece.piece_num()).second) return errs::Errorf("piece number {} repeated", piece.piece_num());
    if (piece.node_id().size() != NodeID::kSize) return errs::Errorf("a node ID of {} bytes", piece.node_id().size());
    const NodeID node = pb::IDOf<NodeID>(piece.node_id());
    if (node.IsZero()) return errs::Errorf("piece {} on the zero node ID", piece.piece_num());
    if (!nodes.insert(node).second) return errs::Errorf("node {} holds two pieces", node.String());
  }
  return {};
}

// Holds the two shared clients and the settings that the calls read. No method changes a member,
// so the store has no lock of its own. ec_ may be null, and each path that handles pieces checks
// it before use.
class SegmentStore final : public Store {
 public:
  SegmentStore(std::shared_ptr<uplink::metainfo::Client> metainfo, std::shared_ptr<ec::Client> ec,
               eestream::RedundancyStrategy rs, int64_t threshold, int64_t max_encrypted_segment_size)
      : metainfo_(std::move(metainfo)),
        ec_(std::move(ec)),
        rs_(std::move(rs)),
        threshold_size_(threshold),
        max_encrypted_segment_size_(max_encrypted_segment_size) {}

  Result<segments::Meta> Put(const Context& ctx, io::Reader& data, Time expiration,
                             const SegmentInfoFunc& segment_info) override {
    return mon.Trace("Put", ctx, [&](const Context& ctx) { return DoPut(ctx, data, expiration, segment_info); });
  }

  Result<GetResult> Get(const Context& ctx, const std::string& path) override {
    return mon.Trace("Get", ctx, [&](const Context& ctx) { return DoGet(ctx, path); });
  }

  Result<segments::Meta> Meta(const Context& ctx, const std::string& path) override {
    return mon.Trace("Meta", ctx, [&](const Context& ctx) -> Result<segments::Meta> {
      // Parsed ahead of the request, so a malformed key fails without a satellite call.
      KUVRA_ASSIGN_OR_RETURN(SegmentKey key, SplitSegmentKey(path));
      auto pointer = metainfo_->SegmentInfo(ctx, key.bucket, key.path, key.index);
      if (!pointer) return kSegmentError.Wrap(pointer.error());
      return ConvertMeta(*pointer);
    });
  }

  kuvra::Error Delete(const Context& ctx, const std::string& path) override {
    return mon.Trace("Delete", ctx, [&](const Context& ctx) -> kuvra::Error {
      KUVRA_ASSIGN_OR_RETURN(SegmentKey key, SplitSegmentKey(path));
      auto limits = metainfo_->DeleteSegment(ctx, key.bucket, key.path, key.index);
      if (!limits) return kSegmentError.Wrap(limits.error());
      // No limits means no pieces to remove, as for an inline segment, so an erasure-code client
      // is not needed either.
      if (limits->empty()) return {};
      // The answer brings limits but no scheme, so their number is held against the general
      // maximum of shares instead of this segment's own total.
      if (kuvra::Error err = CheckLimits(*limits, ::orders::DELETE, kuvra::uplink::metainfo::kMaxTotalShares)) {
        return kSegmentError.Newf("invalid answer to the deletion of {}: {}", path, err.Message());
      }
      if (!ec_) return kSegmentError.New("no erasure-code client to delete the pieces of a remote segment");
      // The pointer is gone; its pieces go in the background.
      SubmitPieceDeletes(ec_, std::move(*limits), path);
      return {};
    });
  }

  Result<ListResult> List(const Context& ctx, const std::string& prefix, const std::string& start_after,
                          const std::string& end_before, bool recursive, int64_t limit,
                          uint32_t meta_flags) override {
    return mon.Trace("List", ctx, [&](const Context& ctx) -> Result<ListResult> {
      KUVRA_ASSIGN_OR_RETURN(SegmentKey key, SplitSegmentKey(prefix));
      // The limit is narrowed through uint32_t, so 2^32 + 1 is sent as 1 and -1 stays -1.
      auto items = metainfo_->ListSegments(ctx, key.bucket, key.path, start_after, end_before, recursive,
                                           static_cast<int32_t>(static_cast<uint32_t>(limit)), meta_flags);
      if (!items) return kSegmentError.Wrap(items.error());
      ListResult out;
      out.more = items->more;
      out.items.reserve(items->items.size());
      for (const auto& item : items->items) {
        out.items.push_back(ListItem{item.path, ConvertMeta(item.pointer), item.is_prefix});
      }
      return out;
    });
  }

 private:
  Result<segments::Meta> DoPut(const Context& ctx, io::Reader& data, Time expiration,
                               const SegmentInfoFunc& segment_info) {
    std::optional<::google::protobuf::Timestamp> exp;
    // Converted before any data is read, so an expiration without a protocol form fails with the
    // reader untouched. A zero time leaves exp empty, and the pointer then carries no expiration
    // date.
    if (!expiration.IsZero()) {
      auto ts = uplink::metainfo::TimestampProto(expiration);
      if (!ts) return kSegmentError.Wrap(ts.error());
      exp = *ts;
    }
    // From here on the data must be read through peek: its first bytes may already sit in peek's
    // buffer, and reading data directly would skip them.
    PeekThresholdReader peek(data);
    KUVRA_ASSIGN_OR_RETURN(bool remote, peek.IsLargerThan(threshold_size_));

    Pointer pointer;
    std::vector<::orders::OrderLimit2> original_limits;
    SegmentInfo info;
    if (!remote) {
      auto i = segment_info();
      if (!i) return kSegmentError.Wrap(i.error());
      info = std::move(*i);
      // Nothing has been read through peek yet, so the peeked bytes are the whole segment. The
      // span points into peek's buffer, which ends with this call; the pointer therefore gets its
      // own copy as a string.
      io::ConstByteSpan inline_data = peek.Peeked();
      pointer.set_type(Pointer::INLINE);
      pointer.set_inline_segment(std::string(io::AsString(inline_data)));
      pointer.set_segment_size(static_cast<int64_t>(inline_data.size()));
      if (exp) *pointer.mutable_expiration_date() = *exp;
      pointer.set_metadata(info.metadata);
    } else {
      // Checked ahead of the callback and the satellite request, so a store without the client
      // fails before either runs.
      if (!ec_) return kSegmentError.New("no erasure-code client to store a remote segment");
      auto first = segment_info();
      if (!first) return kSegmentError.Wrap(first.error());
      KUVRA_ASSIGN_OR_RETURN(SegmentKey first_key, SplitSegmentKey(first->path));
      // The key to commit comes from the second callback, after the upload, so this request
      // carries the bucket with an empty path and a fixed index of -1.
      auto created = metainfo_->CreateSegment(ctx, first_key.bucket, "", -1, SchemeOf(rs_),
                                              max_encrypted_segment_size_, expiration);
      if (!created) return kSegmentError.Wrap(created.error());
      if (kuvra::Error err = CheckLimits(created->limits, ::orders::PUT, rs_.TotalCount())) {
        return kSegmentError.Newf("invalid upload limits: {}", err.Message());
      }
      // Wraps peek and not data, so that the bytes replayed from the look-ahead are counted too.
      // The count becomes the segment size in the pointer, which is why the pointer can only be
      // built after the upload.
      SizedReader sized(peek);
      auto pieces = ec_->Put(ctx, created->limits, rs_, sized, expiration);
      if (!pieces) return kSegmentError.Wrap(pieces.error());
      auto second = segment_info();
      if (!second) return kSegmentError.Wrap(second.error());
      info = std::move(*second);
      auto p = MakeRemotePointer(*pieces, rs_, created->root_piece_id, sized.Size(), exp, info.metadata);
      // Already of the segment class, so it is returned without another wrap.
      if (!p) return p.error();
      pointer = std::move(*p);
      // The commit carries the bare limits with the empty slots left out; for an inline segment
      // the list stays empty.
      for (const auto& l : created->limits) {
        if (l) original_limits.push_back(l->limit());
      }
    }

    KUVRA_ASSIGN_OR_RETURN(SegmentKey key, SplitSegmentKey(info.path));
    auto committed = metainfo_->CommitSegment(ctx, key.bucket, key.path, key.index, pointer, original_limits);
    if (!committed) return kSegmentError.Wrap(committed.error());
    // Built from the pointer that the satellite answered and not from the local one, which has no
    // creation date to report as the modification time.
    return ConvertMeta(*committed);
  }

  Result<GetResult> DoGet(const Context& ctx, const std::string& path) {
    KUVRA_ASSIGN_OR_RETURN(SegmentKey key, SplitSegmentKey(path));
    auto read = metainfo_->ReadSegment(ctx, key.bucket, key.path, key.index);
    if (!read) return kSegmentError.Wrap(read.error());
    if (!read->pointer) return kSegmentError.New("satellite answered no pointer for the segment");
    const Pointer& pointer = *read->pointer;
    // Refused before the size can reach the Meta or the erasure-code client.
    if (pointer.segment_size() < 0) return kSegmentError.Newf("invalid segment size {}", pointer.segment_size());

    if (pointer.type() == Pointer::INLINE) {
      const std::string& bytes = pointer.inline_segment();
      // The ranger gets its own copy of the bytes, because the pointer belongs to read and ends
      // with this call. An inline segment returns here, before limits or the erasure-code client
      // matter.
      return GetResult{ranger::NewByteRanger(io::Bytes(bytes.begin(), bytes.end())), ConvertMeta(read->pointer)};
    }
    if (pointer.type() != Pointer::REMOTE) {
      return kSegmentError.Newf("unsupported pointer type: {}", static_cast<int>(pointer.type()));
    }
    // Null when the pointer lacks a remote part or a scheme. CheckLimits then gets a maximum of 0
    // and refuses even a single slot; with no slots at all, the null goes on to
    // NewRedundancyStrategyFromProto.
    const ::pointerdb::RedundancyScheme* scheme =
        pointer.has_remote() && pointer.remote().has_redundancy() ? &pointer.remote().redundancy() : nullptr;
    if (kuvra::Error err = CheckRemotePointer(pointer)) {
      return kSegmentError.Newf("invalid pointer for {}: {}", path, err.Message());
    }
    if (kuvra::Error err = CheckLimits(read->limits, ::orders::GET, scheme ? scheme->total() : 0)) {
      return kSegmentError.Newf("invalid download limits for {}: {}", path, err.Message());
    }
    // Every slot goes to the decoder, which starts with some pieces in a
    // random order and replaces those that fail from the others.
    const LimitList& selected = read->limits;
    KUVRA_ASSIGN_OR_RETURN(eestream::RedundancyStrategy strategy,
                           eestream::NewRedundancyStrategyFromProto(pointer.has_remote() ? scheme : nullptr));
    if (!ec_) return kSegmentError.New("no erasure-code client to read a remote segment");
    auto rr = ec_->Get(ctx, selected, strategy.Scheme(), pointer.segment_size());
    if (!rr) return kSegmentError.Wrap(rr.error());
    return GetResult{std::move(*rr), ConvertMeta(read->pointer)};
  }

  std::shared_ptr<uplink::metainfo::Client> metainfo_;
  std::shared_ptr<ec::Client> ec_;
  eestream::RedundancyStrategy rs_;
  int64_t threshold_size_;
  int64_t max_encrypted_segment_size_;
};

}  // namespace

std::shared_ptr<Store> NewSegmentStore(std::shared_ptr<uplink::metainfo::Client> metainfo,
                                       std::shared_ptr<ec::Client> ec, eestream::RedundancyStrategy rs,
                                       int64_t threshold, int64_t max_encrypted_segment_size) {
  return std::make_shared<SegmentStore>(std::move(metainfo), std::move(ec), std::move(rs), threshold,
                                        max_encrypted_segment_size);
}

// Takes the first component as the index, the second as the bucket and joins the rest as the path:
// "s12/bucket/a/b" gives 12, "bucket" and "a/b". Missing parts are no error: "l" alone gives index
// -1 with an empty bucket and path.
Result<SegmentKey> SplitSegmentKey(const std::string& key) {
  std::vector<std::string> parts = kuvra::SplitPath(key);
  SegmentKey out;
  const std::string& first = parts[0];
  // Compared as a whole, so "ll" is refused, whereas "s" is only a prefix and leaves the rest to
  // ParseInt.
  if (first == "l") {
    out.index = -1;
  } else if (!first.empty() && first[0] == 's') {
    auto index = ParseInt(first.substr(1), 64);
    if (!index) return kSegmentError.Wrap(index.error());
    out.index = *index;
  } else {
    return kSegmentError.Newf("invalid segment component: {}", first);
  }
  if (parts.size() > 1) out.bucket = parts[1];
  if (parts.size() > 2) {
    // Empty components survive the split and join: "l/bucket/a/b//c" has the path "a/b//c".
    // Dropping them would give different objects the same path.
    out.path = kuvra::JoinPaths(std::vector<std::string>(parts.begin() + 2, parts.end()));
  }
  return out;
}

Result<int64_t> ParseInt(const std::string& text, int bits) {
  std::string_view s = text;
  bool neg = false;
  // Takes off one sign at most. from_chars accepts no minus for an unsigned type and no plus at
  // all, so "+-5" and "--5" end as invalid syntax.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // On overflow from_chars still moves end past all the digits. Twenty nines therefore get as far
  // as the range check, while the same digits followed by a letter are a syntax error.
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    return errs::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
  }
  // The negative side holds one value more: with 8 bits the limit is 128, so "-128" passes and
  // "128" is out of range.
  const uint64_t limit = uint64_t{1} << (bits - 1);
  if (ec == std::errc::result_out_of_range || (neg ? v > limit : v >= limit)) {
    return errs::Errorf("strconv.ParseInt: parsing \"{}\": value out of range", text);
  }
  // Negated while still unsigned, where the result wraps and cannot overflow: a magnitude of 2^63
  // becomes the smallest int64_t.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Adds spare pieces to the required count, in proportion to the room between success threshold and
// total. For 29 required, 80 for success and 95 in total, 29 * 15 / 80 is 5 in whole numbers, so
// 34 are needed.
int32_t CalcNeededNodes(const ::pointerdb::RedundancyScheme* rs) {
  // In 64 bits, then narrowed: the fields are 32-bit and their product may
  // not fit.
  int64_t min_req = rs ? rs->min_req() : 0, total = rs ? rs->total() : 0, success = rs ? rs->success_threshold() : 0;
  int64_t extra = 1;
  if (success > 0) {
    extra = (min_req * (total - success)) / success;
    // At least one spare, even when total equals the success threshold: 4 required with 8 and 8
    // gives 5.
    if (extra == 0) extra = 1;
  }
  int64_t needed = min_req + extra;
  // The total caps the result, which also turns the 0 + 1 of an absent scheme into 0.
  if (needed > total) needed = total;
  return static_cast<int32_t>(needed);
}

Time ConvertTime(const ::google::protobuf::Timestamp* ts) {
  if (!ts) return Time();
  // The bounds are protobuf's years 1 to 9999 and less than a second of nanoseconds.
  if (ts->seconds() < -62135596800 || ts->seconds() > 253402300799 || ts->nanos() < 0 || ts->nanos() > 999999999) {
    log::L().Warn(fmt::format("Failed converting timestamp {}: timestamp out of range", ts->ShortDebugString()));
  }
  return Time::Unix(ts->seconds(), ts->nanos());
}

segments::Meta ConvertMeta(const std::optional<::pointerdb::Pointer>& pointer) {
  segments::Meta m;
  if (!pointer) return m;
  // An unset date is passed as null because the protobuf getter would return a default message,
  // which converts to the Unix epoch and not to the zero time.
  m.modified = ConvertTime(pointer->has_creation_date() ? &pointer->creation_date() : nullptr);
  m.expiration = ConvertTime(pointer->has_expiration_date() ? &pointer->expiration_date() : nullptr);
  m.size = pointer->segment_size();
  m.data = pointer->metadata();
  return m;
}

}  // namespace kuvra::pkg::storage::segments
