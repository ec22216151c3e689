// Typed client of the storage nodes' piece service "piecestore.Piecestore":
// an upload stream (client streams, one answer), a download stream (both
// sides stream) and a unary delete.
//
// Outgoing messages are checked before they are sent (identifier lengths,
// UTF-8), incoming ones after they arrive (identifier lengths). Failures are
// the runtime's: a Send on a stream that the node has ended returns
// io::ErrEOF, and the node's status comes from the following CloseAndRecv
// (upload) or Recv (download). When the stream's context ends, its error
// (context canceled, context deadline exceeded) is returned instead of the
// runtime's cancellation status.
#pragma once

#include <memory>

#include <grpcpp/channel.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "pkg/pb/piecestore2.grpc.pb.h"
#include "pkg/pb/piecestore2.pb.h"
#include "pkg/pb/rpc.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"

namespace kuvra::pkg::pb {

// The client end of one upload stream. Use from one thread at a time.
// Destroying a stream that has not received its answer cancels it.
//
// The stream carries encoded messages, so that a chunk's data reaches the
// runtime without being copied into an encoding first (SendChunk).
class Piecestore_UploadClient {
 public:
  Piecestore_UploadClient(const Context& ctx, grpc::ChannelInterface* channel,
                          const grpc::internal::RpcMethod& method);
  ~Piecestore_UploadClient();
  Piecestore_UploadClient(const Piecestore_UploadClient&) = delete;
  Piecestore_UploadClient& operator=(const Piecestore_UploadClient&) = delete;

  // Sends one message; io::ErrEOF when the stream can no longer carry it.
  Error Send(const ::piecestore::PieceUploadRequest& req);
  // Sends the message {chunk: {offset, data}}. data is handed to the
  // runtime as it is and freed once sent: the message's other bytes are
  // encoded in front of it.
  Error SendChunk(int64_t offset, std::string data);
  // Half-closes the sending side and receives the node's one answer; the
  // node's status as an error when it ended the stream with one.
  Result<::piecestore::PieceUploadResponse> CloseAndRecv();
  // Half-closes the sending side; io::ErrEOF when the stream is already gone.
  Error CloseSend();

  // The context that the stream was opened with.
  const Context& GetContext() const { return call_.ctx(); }
  // The peer's authentication data (its certificates on a TLS connection).
  std::shared_ptr<const grpc::AuthContext> AuthContext() const { return call_.get_const()->auth_context(); }

 private:
  Error Write(grpc::ByteBuffer* msg);

  CallContext call_;
  ::piecestore::PieceUploadResponse resp_;
  std::unique_ptr<grpc::ClientWriter<grpc::ByteBuffer>> writer_;
  bool half_closed_ = false;
  bool finished_ = false;
};

// The client end of one download stream. Use from one thread at a time.
// Destroying a stream that has not ended cancels it.
class Piecestore_DownloadClient {
 public:
  Piecestore_DownloadClient(const Context& ctx, ::piecestore::Piecestore::Stub* stub);
  ~Piecestore_DownloadClient();
  Piecestore_DownloadClient(const Piecestore_DownloadClient&) = delete;
  Piecestore_DownloadClient& operator=(const Piecestore_DownloadClient&) = delete;

  // Sends one message; io::ErrEOF when the stream can no longer carry it.
  Error Send(const ::piecestore::PieceDownloadRequest& req);
  // The next answer; io::ErrEOF once the node has ended the stream with an
  // OK status, the node's status as an error otherwise (and again on every
  // later call).
  Result<::piecestore::PieceDownloadResponse> Recv();
  // Half-closes the sending side; io::ErrEOF when the stream is already gone.
  Error CloseSend();

  const Context& GetContext() const { return call_.ctx(); }
  std::shared_ptr<const grpc::AuthContext> AuthContext() const { return call_.get_const()->auth_context(); }

 private:
  CallContext call_;
  std::unique_ptr<grpc::ClientReaderWriter<::piecestore::PieceDownloadRequest,
                                           ::piecestore::PieceDownloadResponse>>
      stream_;
  bool half_closed_ = false;
  bool finished_ = false;
  Error final_;
};

// The encoding of the upload message {chunk: {offset, data}} whose last
// slice is data itself (owned by the buffer, not copied).
grpc::ByteBuffer EncodeUploadChunk(int64_t offset, std::string data);
// The encoding of an upload message, checked as Send checks it.
Result<grpc::ByteBuffer> EncodeUploadRequest(const ::piecestore::PieceUploadRequest& req);

// The stub over one connection. Safe for concurrent use: every call and
// stream is independent. The connection is shared, never closed here.
class PiecestoreClient {
 public:
  explicit PiecestoreClient(std::shared_ptr<grpc::ChannelInterface> cc);

  // Opens an upload stream under ctx; fails only when ctx has ended.
  Result<std::unique_ptr<Piecestore_UploadClient>> Upload(const Context& ctx);
  // Opens a download stream under ctx; fails only when ctx has ended.
  Result<std::unique_ptr<Piecestore_DownloadClient>> Download(const Context& ctx);
  // One delete call; the node's status as an error when it fails.
  Result<::piecestore::PieceDeleteResponse> Delete(const Context& ctx,
                                                   const ::piecestore::PieceDeleteRequest& req);

  // The connection and the upload method on encoded messages, for uploads
  // made on the runtime's callback API.
  grpc::ChannelInterface* Channel() const { return cc_.get(); }
  const grpc::internal::RpcMethod& UploadMethod() const { return upload_method_; }

 private:
  std::shared_ptr<grpc::ChannelInterface> cc_;
  std::unique_ptr<::piecestore::Piecestore::Stub> stub_;
  grpc::internal::RpcMethod upload_method_;  // the stub's Upload, on encoded messages
};

// A PiecestoreClient over cc. Cannot fail.
std::unique_ptr<PiecestoreClient> NewPiecestoreClient(std::shared_ptr<grpc::ChannelInterface> cc);

}  // namespace kuvra::pkg::pb
