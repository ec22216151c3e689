// The client of the satellite's segment service. Each
// segment operation of the object store is one unary call; segments are
// addressed by bucket name, object path (as the caller gives it, encrypted
// by the stream store) and segment index (-1 for an object's last segment).
//
// Every operation takes a context that bounds the call (the transport adds
// its per-request time-out) and returns an empty result beside its error on
// failure. A failure is of class kMetainfoError, except a NotFound answer to
// SegmentInfo, ReadSegment and DeleteSegment, which comes in the class
// storage::ErrKeyNotFound so that the stores above can tell a missing segment
// from other failures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kuvra/piece_id.h"
#include "pkg/kuvra/timestamp.h"
#include "pkg/pb/metainfo.pb.h"
#include "pkg/pb/metainfo_client.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/pb/pointerdb.pb.h"
#include "pkg/transport/transport.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"

namespace kuvra::uplink::metainfo {

// "metainfo error"
inline const ErrorClass kMetainfoError{"metainfo error"};
// Marks a call that failed because the satellite could not be reached or did
// not answer in time (status UNAVAILABLE or DEADLINE_EXCEEDED): the request
// may be retried later.
inline const ErrorClass ErrUnavailable{"satellite unavailable"};
// Marks a call the satellite refused because a segment's path, or a
// listing's prefix or cursor, is longer than it keeps (INVALID_ARGUMENT,
// "path too long" or "prefix or cursor too long"): no segment is stored
// under such a path.
inline const ErrorClass ErrPathTooLong{"path too long"};

// The most pieces a segment can have (the coder's limit); a pointer that
// claims more is refused by ReadSegment.
inline constexpr int kMaxTotalShares = 256;

using AddressedOrderLimit = ::metainfo::AddressedOrderLimit;
// An order-limit list: one slot per piece number, nullptr for a slot that
// no storage node takes (an answer's entry without an order limit becomes
// such a slot). The limits are shared and never changed.
using LimitList = std::vector<std::shared_ptr<const AddressedOrderLimit>>;
using Pointer = ::pointerdb::Pointer;

struct CreateSegmentResult {
  LimitList limits;  // in the satellite's order
  PieceID root_piece_id;
};

struct ReadSegmentResult {
  std::optional<::pointerdb::Pointer> pointer;  // absent when the satellite sent none
  LimitList limits;                // slot i holds the limit for piece i
};

struct ListItem {
  std::string path;                // the item's path bytes
  std::optional<::pointerdb::Pointer> pointer;  // absent when the satellite sent none
  bool is_prefix = false;
};

struct ListResult {
  std::vector<ListItem> items;  // in the satellite's order
  bool more = false;
};

// The interface the object store programs against. Implementations are
// safe for concurrent use by multiple threads.
class Client {
 public:
  virtual ~Client() = default;
  // Stores the segment's pointer and answers the pointer the satellite kept
  // (absent when it answered none).
  virtual Result<std::optional<Pointer>> CommitSegment(const Context& ctx, const std::string& bucket,
                                                       const std::string& path, int64_t segment_index,
                                                       const Pointer& pointer,
                                                       const std::vector<::orders::OrderLimit2>& original_limits) = 0;
  // Asks for order limits for a new segment. A zero expiration means none;
  // an expiration outside the years 1 to 9999 fails before any call, with a
  // plain error.
  virtual Result<CreateSegmentResult> CreateSegment(const Context& ctx, const std::string& bucket,
                                                    const std::string& path, int64_t segment_index,
                                                    const ::pointerdb::RedundancyScheme& redundancy,
                                                    int64_t max_encrypted_segment_size, Time expiration) = 0;
  // Deletes the segment's pointer; answers the limits for deleting its
  // pieces (in the satellite's order; empty for an inline segment).
  virtual Result<LimitList> DeleteSegment(const Context& ctx, const std::string& bucket,
                                          const std::string& path, int64_t segment_index) = 0;
  // Lists segments; all arguments go to the satellite unchanged.
  virtual Result<ListResult> ListSegments(const Context& ctx, const std::string& bucket,
                                          const std::string& prefix, const std::string& start_after,
                                          const std::string& end_before, bool recursive, int32_t limit,
                                          uint32_t meta_flags) = 0;
  // The pointer and the download limits rearranged by piece number.
  virtual Result<ReadSegmentResult> ReadSegment(const Context& ctx, const std::string& bucket,
                                                const std::string& path, int64_t segment_index) = 0;
  // The segment's pointer (absent when the satellite sent none).
  virtual Result<std::optional<Pointer>> SegmentInfo(const Context& ctx, const std::string& bucket,
                                                     const std::string& path, int64_t segment_index) = 0;
};

// The Client over the generated stub of one satellite connection. Holds no
// other state and never changes after construction.
class Metainfo final : public Client {
 public:
  explicit Metainfo(std::shared_ptr<pkg::pb::MetainfoClient> client) : client_(std::move(client)) {}

  Result<std::optional<Pointer>> CommitSegment(const Context& ctx, const std::string& bucket,
                                               const std::string& path, int64_t segment_index,
                                               const Pointer& pointer,
                                               const std::vector<::orders::OrderLimit2>& original_limits) override;
  Result<CreateSegmentResult> CreateSegment(const Context& ctx, const std::string& bucket, const std::string& path,
                                            int64_t segment_index, const ::pointerdb::RedundancyScheme& redundancy,
                                            int64_t max_encrypted_segment_size, Time expiration) override;
  Result<LimitList> DeleteSegment(const Context& ctx, const std::string& bucket, const std::string& path,
                                  int64_t segment_index) override;
  Result<ListResult> ListSegments(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                  const std::string& start_after, const std::string& end_before, bool recursive,
                                  int32_t limit, uint32_t meta_flags) override;
  Result<ReadSegmentResult> ReadSegment(const Context& ctx, const std::string& bucket, const std::string& path,
                                        int64_t segment_index) override;
  Result<std::optional<Pointer>> SegmentInfo(const Context& ctx, const std::string& bucket,
                                             const std::string& path, int64_t segment_index) override;

 private:
  std::shared_ptr<pkg::pb::MetainfoClient> client_;
};

// Dials the satellite at address through tc (TLS presenting tc's identity,
// the satellite's chain checked; "<node-id>@host:port" also pins its node
// ID) with an interceptor that sends api_key as the "apikey" metadata of
// every call. The connection stays open as long as the client lives.
// Failures (an API key that cannot be sent, the dial) come in class Error.
Result<std::shared_ptr<Metainfo>> NewClient(const Context& ctx, std::shared_ptr<pkg::transport::Client> tc,
                                            const std::string& address, const std::string& api_key);

// A client that answers ReadSegment of the segment at (bucket, path,
// segment_index) from pointer, which a SegmentInfo of that segment has just
// answered, and sends every other call to next. Only an inline pointer is
// answered so: its read would fetch the same pointer and no order limits,
// whereas a remote segment's read also asks for the limits of its pieces.
// For a pointer of any other type the answer is next itself.
std::shared_ptr<Client> WithFetchedSegment(std::shared_ptr<Client> next, std::string bucket, std::string path,
                                           int64_t segment_index, Pointer pointer);

// The protocol timestamp of t; fails (plain error) outside the years 1 to
// 9999.
Result<::google::protobuf::Timestamp> TimestampProto(Time t);

// The limits rearranged by piece number: slot i of a list of the pointer's
// total share count holds the first limit that names the node of piece i.
// An inline or absent pointer gives an empty list. Fails (class Error) for a
// total share count outside 0..kMaxTotalShares or a piece number outside the
// list; empty slots are skipped.
Result<LimitList> SortLimits(const LimitList& limits, const std::optional<Pointer>& pointer);

}  // namespace kuvra::uplink::metainfo
