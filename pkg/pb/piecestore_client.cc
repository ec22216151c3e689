/*
 * Runs the piece service's calls over gRPC's synchronous streams and turns their outcomes into
 * Error and Result values. Uploads write ready-encoded byte buffers, while downloads write typed
 * messages. In both stream classes half_closed_ blocks further sends, and finished_ records that
 * the stream's one final status has been collected. A failed write reports only io::ErrEOF, so the
 * caller goes on to CloseAndRecv or Recv to learn the node's status.
 */
#include "pkg/pb/piecestore_client.h"

#include <grpcpp/impl/serialization_traits.h>

#include "pkg/pb/codec.h"
#include "platform/io/io.h"

namespace kuvra::pkg::pb {

using ::piecestore::PieceDownloadRequest;
using ::piecestore::PieceDownloadResponse;
using ::piecestore::PieceUploadRequest;
using ::piecestore::PieceUploadResponse;

namespace {

// The parts that the upload and download ends share, over their gRPC
// streams.
template <typename Stream>
void Abandon(CallContext* call, Stream* stream, bool finished) {
  // A stream's Finish may be called only once, so nothing is left to do after the status was
  // collected. Cancelling first keeps Finish from waiting for a node that is still working.
  if (finished) return;
  call->get()->TryCancel();
  stream->Finish().IgnoreError();
}

template <typename Stream, typename Req>
Error SendOn(Stream* stream, bool open, const Req& req) {
  std::unique_ptr<google::protobuf::Message> holder;
  // The check precedes the open test, so a bad message gives its own error even on a closed
  // stream. holder must live through the Write, since out may point into it.
  KUVRA_ASSIGN_OR_RETURN(const Req* out, ForSending(req, &holder));
  if (!open || !stream->Write(*out)) return io::ErrEOF;
  return {};
}

template <typename Stream>
Error HalfClose(Stream* stream, bool* half_closed, bool finished) {
  // WritesDone may be called only once, so a repeated call succeeds without touching the stream.
  if (finished || *half_closed) return {};
  *half_closed = true;
  return stream->WritesDone() ? Error() : io::ErrEOF;
}

constexpr uint32_t kLengthDelimited = 2;  // the wire type of bytes and messages

// Writes the low seven bits first, with the top bit set while more bytes follow: 300 becomes 0xAC
// 0x02.
void AppendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Must count exactly what AppendVarint writes (1 for 127, 2 for 128), because the chunk's length
// prefix is computed from it.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) n++;
  return n;
}

}  // namespace

// The declaration order matters: call_ and resp_ exist before writer_ takes their addresses, and
// they are destroyed after it.
Piecestore_UploadClient::Piecestore_UploadClient(const Context& ctx, grpc::ChannelInterface* channel,
                                                 const grpc::internal::RpcMethod& method)
    : call_(ctx),
      writer_(grpc::internal::ClientWriterFactory<grpc::ByteBuffer>::Create(channel, method, call_.get(), &resp_)) {}

Piecestore_UploadClient::~Piecestore_UploadClient() { Abandon(&call_, writer_.get(), finished_); }

// A failed write leaves finished_ unset, so CloseAndRecv can still fetch the status.
Error Piecestore_UploadClient::Write(grpc::ByteBuffer* msg) {
  if (finished_ || half_closed_ || !writer_->Write(*msg)) return io::ErrEOF;
  return {};
}

Result<grpc::ByteBuffer> EncodeUploadRequest(const PieceUploadRequest& req) {
  std::unique_ptr<google::protobuf::Message> holder;
  KUVRA_ASSIGN_OR_RETURN(const PieceUploadRequest* out, ForSending(req, &holder));
  grpc::ByteBuffer msg;
  bool own = false;
  if (grpc::Status st = grpc::SerializationTraits<PieceUploadRequest>::Serialize(*out, &msg, &own); !st.ok()) {
    return StatusError(st);
  }
  return msg;
}

Error Piecestore_UploadClient::Send(const PieceUploadRequest& req) {
  KUVRA_ASSIGN_OR_RETURN(grpc::ByteBuffer msg, EncodeUploadRequest(req));
  return Write(&msg);
}

grpc::ByteBuffer EncodeUploadChunk(int64_t offset, std::string data) {
  // The chunk field's tag and length, the offset field, the data field's
  // tag and length, then the data itself as a slice of its own that owns
  // the string.
  using Chunk = PieceUploadRequest::Chunk;
  Chunk head;
  head.set_offset(offset);
  const std::string offset_bytes = head.SerializeAsString();
  const uint32_t data_tag = (Chunk::kDataFieldNumber << 3) | kLengthDelimited;
  // Counts the bytes after the chunk's own tag and length. With 300 data bytes and a one-byte data
  // tag, that is the offset field's size + 1 + 2 + 300.
  const uint64_t chunk_size = offset_bytes.size() + VarintSize(data_tag) + VarintSize(data.size()) + data.size();
  std::string prefix;
  AppendVarint(&prefix, (PieceUploadRequest::kChunkFieldNumber << 3) | kLengthDelimited);
  AppendVarint(&prefix, chunk_size);
  prefix += offset_bytes;
  AppendVarint(&prefix, data_tag);
  AppendVarint(&prefix, data.size());

  // The string moves to the heap before its data pointer is taken, because moving a short string
  // can change its buffer's address. The slice's last reference runs the deleter.
  auto* owned = new std::string(std::move(data));
  grpc::Slice slices[2] = {
      grpc::Slice(prefix),
      grpc::Slice(owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned),
  };
  return grpc::ByteBuffer(slices, 2);
}

Error Piecestore_UploadClient::SendChunk(int64_t offset, std::string data) {
  grpc::ByteBuffer msg = EncodeUploadChunk(offset, std::move(data));
  return Write(&msg);
}

Error Piecestore_UploadClient::CloseSend() { return HalfClose(writer_.get(), &half_closed_, finished_); }

Result<PieceUploadResponse> Piecestore_UploadClient::CloseAndRecv() {
  if (finished_) return io::ErrEOF;
  // A failed half-close means the stream is gone; its status, which Finish
  // gives, says why.
  if (!half_closed_) {
    half_closed_ = true;
    writer_->WritesDone();
  }
  // Set before Finish, so that neither a second call nor the destructor finishes the stream again,
  // even when an error returns below.
  finished_ = true;
  KUVRA_RETURN_IF_ERROR(call_.Result(writer_->Finish()));
  KUVRA_RETURN_IF_ERROR(CheckIdentifiers(resp_));
  return std::move(resp_);
}

Piecestore_DownloadClient::Piecestore_DownloadClient(const Context& ctx,
                                                     ::piecestore::Piecestore::Stub* stub)
    : call_(ctx), stream_(stub->Download(call_.get())) {}

Piecestore_DownloadClient::~Piecestore_DownloadClient() { Abandon(&call_, stream_.get(), finished_); }

Error Piecestore_DownloadClient::Send(const PieceDownloadRequest& req) {
  return SendOn(stream_.get(), !finished_ && !half_closed_, req);
}

Error Piecestore_DownloadClient::CloseSend() { return HalfClose(stream_.get(), &half_closed_, finished_); }

Result<PieceDownloadResponse> Piecestore_DownloadClient::Recv() {
  if (finished_) return final_;
  PieceDownloadResponse resp;
  if (stream_->Read(&resp)) {
    // A failed check does not end the stream: finished_ stays false, and the next Recv reads on.
    KUVRA_RETURN_IF_ERROR(CheckIdentifiers(resp));
    return resp;
  }
  finished_ = true;
  grpc::Status status = stream_->Finish();
  // Kept in final_ because Finish cannot be asked again; later calls return this copy.
  final_ = status.ok() ? io::ErrEOF : call_.Result(status);
  return final_;
}

// The stub is built from cc_, as cc has already been moved from; this relies on cc_ being declared
// first.
PiecestoreClient::PiecestoreClient(std::shared_ptr<grpc::ChannelInterface> cc)
    : cc_(std::move(cc)),
      stub_(::piecestore::Piecestore::NewStub(cc_)),
      upload_method_("/piecestore.Piecestore/Upload", grpc::internal::RpcMethod::CLIENT_STREAMING, cc_) {}

Result<std::unique_ptr<Piecestore_UploadClient>> PiecestoreClient::Upload(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  return std::make_unique<Piecestore_UploadClient>(ctx, cc_.get(), upload_method_);
}

Result<std::unique_ptr<Piecestore_DownloadClient>> PiecestoreClient::Download(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  return std::make_unique<Piecestore_DownloadClient>(ctx, stub_.get());
}

Result<::piecestore::PieceDeleteResponse> PiecestoreClient::Delete(
    const Context& ctx, const ::piecestore::PieceDeleteRequest& req) {
  if (Error err = ctx.Err()) return err;
  std::unique_ptr<google::protobuf::Message> holder;
  // out may point into holder, which therefore has to outlive the blocking call below.
  KUVRA_ASSIGN_OR_RETURN(const ::piecestore::PieceDeleteRequest* out, ForSending(req, &holder));
  CallContext call(ctx);
  ::piecestore::PieceDeleteResponse resp;
  KUVRA_RETURN_IF_ERROR(call.Result(stub_->Delete(call.get(), *out, &resp)));
  return resp;
}

std::unique_ptr<PiecestoreClient> NewPiecestoreClient(std::shared_ptr<grpc::ChannelInterface> cc) {
  return std::make_unique<PiecestoreClient>(std::move(cc));
}

}  // namespace kuvra::pkg::pb
