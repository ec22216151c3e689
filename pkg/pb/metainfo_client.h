// Typed client of the satellite's segment service "metainfo.Metainfo".
//
// Requests are checked before they are sent (identifier lengths, UTF-8) and
// answers after they arrive (identifier lengths); a failed call returns no
// answer and its error: the context's error when the context ended, else the
// runtime's status as an error (see StatusError; the code stays readable
// with StatusCodeOf, NotFound for a missing segment).
#pragma once

#include <memory>

#include <grpcpp/channel.h>

#include "pkg/pb/metainfo.grpc.pb.h"
#include "pkg/pb/metainfo.pb.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"

namespace kuvra::pkg::pb {

// The client interface of the service, one operation per call. Implementations
// are safe for concurrent use by multiple threads.
class MetainfoClient {
 public:
  virtual ~MetainfoClient() = default;

  virtual Result<::metainfo::SegmentWriteResponse> CreateSegment(
      const Context& ctx, const ::metainfo::SegmentWriteRequest& req) = 0;
  virtual Result<::metainfo::SegmentCommitResponse> CommitSegment(
      const Context& ctx, const ::metainfo::SegmentCommitRequest& req) = 0;
  virtual Result<::metainfo::SegmentInfoResponse> SegmentInfo(
      const Context& ctx, const ::metainfo::SegmentInfoRequest& req) = 0;
  virtual Result<::metainfo::SegmentDownloadResponse> DownloadSegment(
      const Context& ctx, const ::metainfo::SegmentDownloadRequest& req) = 0;
  virtual Result<::metainfo::SegmentDeleteResponse> DeleteSegment(
      const Context& ctx, const ::metainfo::SegmentDeleteRequest& req) = 0;
  virtual Result<::metainfo::ListSegmentsResponse> ListSegments(
      const Context& ctx, const ::metainfo::ListSegmentsRequest& req) = 0;
};

// A MetainfoClient over the connection cc (which the caller keeps owning in
// the sense that closing it is the caller's business; the client holds a
// reference). Cannot fail.
std::shared_ptr<MetainfoClient> NewMetainfoClient(std::shared_ptr<grpc::ChannelInterface> cc);

}  // namespace kuvra::pkg::pb
