/*
 * Implements the segment service client over gRPC. Every operation passes its stub method to one
 * shared template, which checks the context and request, makes the blocking call, turns the status
 * into an error and checks the answer. Call state is local to that template, so calls share only
 * the channel and the stub.
 */
#include "pkg/pb/metainfo_client.h"

#include "pkg/pb/codec.h"
#include "pkg/pb/rpc.h"

namespace kuvra::pkg::pb {
namespace {

using ::metainfo::Metainfo;

class GrpcMetainfoClient final : public MetainfoClient {
 public:
  // NewStub takes the member cc_, not the parameter, which has been moved from by then. This
  // relies on cc_ being declared before stub_.
  explicit GrpcMetainfoClient(std::shared_ptr<grpc::ChannelInterface> cc)
      : cc_(std::move(cc)), stub_(Metainfo::NewStub(cc_)) {}

  Result<::metainfo::SegmentWriteResponse> CreateSegment(
      const Context& ctx, const ::metainfo::SegmentWriteRequest& req) override {
    return Call(ctx, req, &Metainfo::Stub::CreateSegment);
  }
  Result<::metainfo::SegmentCommitResponse> CommitSegment(
      const Context& ctx, const ::metainfo::SegmentCommitRequest& req) override {
    return Call(ctx, req, &Metainfo::Stub::CommitSegment);
  }
  Result<::metainfo::SegmentInfoResponse> SegmentInfo(
      const Context& ctx, const ::metainfo::SegmentInfoRequest& req) override {
    return Call(ctx, req, &Metainfo::Stub::SegmentInfo);
  }
  Result<::metainfo::SegmentDownloadResponse> DownloadSegment(
      const Context& ctx, const ::metainfo::SegmentDownloadRequest& req) override {
    return Call(ctx, req, &Metainfo::Stub::DownloadSegment);
  }
  Result<::metainfo::SegmentDeleteResponse> DeleteSegment(
      const Context& ctx, const ::metainfo::SegmentDeleteRequest& req) override {
    return Call(ctx, req, &Metainfo::Stub::DeleteSegment);
  }
  Result<::metainfo::ListSegmentsResponse> ListSegments(
      const Context& ctx, const ::metainfo::ListSegmentsRequest& req) override {
    return Call(ctx, req, &Metainfo::Stub::ListSegments);
  }

 private:
  // The member pointer selects the RPC and also fixes Req and Resp, so a method cannot be paired
  // with the wrong message types.
  template <typename Req, typename Resp>
  Result<Resp> Call(const Context& ctx, const Req& req,
                    grpc::Status (Metainfo::Stub::*method)(grpc::ClientContext*, const Req&, Resp*)) {
    // A context that has already ended returns its own error before anything is sent.
    if (Error err = ctx.Err()) return err;
    // Must live until the call returns, since out may point to a message held here.
    std::unique_ptr<google::protobuf::Message> holder;
    KUVRA_ASSIGN_OR_RETURN(const Req* out, ForSending(req, &holder));
    CallContext call(ctx);
    Resp resp;
    grpc::Status status = (stub_.get()->*method)(call.get(), *out, &resp);
    // The status comes first: resp is examined and returned only after a successful call.
    KUVRA_RETURN_IF_ERROR(call.Result(status));
    KUVRA_RETURN_IF_ERROR(CheckIdentifiers(resp));
    return resp;
  }

  std::shared_ptr<grpc::ChannelInterface> cc_;
  std::unique_ptr<Metainfo::Stub> stub_;
};

}  // namespace

std::shared_ptr<MetainfoClient> NewMetainfoClient(std::shared_ptr<grpc::ChannelInterface> cc) {
  return std::make_shared<GrpcMetainfoClient>(std::move(cc));
}

}  // namespace kuvra::pkg::pb
