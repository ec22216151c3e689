/*
 * Opens transfers with a storage node and makes the delete call. Upload and Download follow one
 * path: open the stream, read the peer's identity from it, send the order limit in the first
 * message, then stack the transfer object, an optional buffer and a lock. Each transfer gets its
 * own copies of the shared pointers, so it can outlive Close, which empties only this client's; a
 * null client_ is what later calls test for.
 */
#include <grpcpp/security/auth_context.h>

#include "pkg/identity/identity.h"
#include "uplink/piecestore/transfer.h"

namespace kuvra::uplink::piecestore {

// client_ is built from the member conn_, since the parameter has already been moved from; this
// relies on conn_ being declared before client_.
Client::Client(platform::log::Logger log, std::shared_ptr<const pkg::auth::signing::Signer> signer,
               std::shared_ptr<grpc::ChannelInterface> conn, Config config)
    : log_(std::move(log)),
      signer_(std::move(signer)),
      conn_(std::move(conn)),
      client_(pkg::pb::NewPiecestoreClient(conn_)),
      config_(config) {}

std::unique_ptr<Client> NewClient(platform::log::Logger log,
                                  std::shared_ptr<const pkg::auth::signing::Signer> signer,
                                  std::shared_ptr<grpc::ChannelInterface> conn, Config config) {
  return std::make_unique<Client>(std::move(log), std::move(signer), std::move(conn), config);
}

Result<std::unique_ptr<Uploader>> Client::Upload(const Context& ctx, const ::orders::OrderLimit2& limit) {
  if (!client_) return kPiecestoreError.New("client closed");
  KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<pkg::pb::Piecestore_UploadClient> stream, client_->Upload(ctx));

  Result<pkg::identity::PeerIdentity> peer = pkg::identity::PeerIdentityFromPeer(stream->AuthContext().get());
  if (!peer) return ErrInternal.Wrap(peer.error());

  ::piecestore::PieceUploadRequest first;
  *first.mutable_limit() = limit;
  if (kuvra::Error err = stream->Send(first)) {
    // The node's reason for ending the stream comes with the final status, so it is fetched and
    // combined with the send error.
    return ErrProtocol.Wrap(errs::Combine(err, stream->CloseAndRecv().err()));
  }

  std::unique_ptr<Uploader> up = std::make_unique<piecestore::Upload>(
      TransferEnv{log_, signer_, client_, config_}, limit, std::move(*peer), std::move(stream));
  if (config_.upload_buffer_size > 0) {
    up = std::make_unique<BufferedUpload>(std::move(up), static_cast<size_t>(config_.upload_buffer_size));
  }
  // The lock goes outermost because the buffer below it keeps its counters without one.
  return std::unique_ptr<Uploader>(std::make_unique<LockingUpload>(std::move(up)));
}

Result<std::unique_ptr<Downloader>> Client::Download(const Context& ctx, const ::orders::OrderLimit2& limit,
                                                     int64_t offset, int64_t size) {
  if (!client_) return kPiecestoreError.New("client closed");
  // The sign checks come first, so INT64_MAX - size cannot overflow; with size 10, an offset of
  // INT64_MAX - 9 is refused because the end of the range would not fit.
  if (offset < 0 || size < 0 || offset > INT64_MAX - size) return kPiecestoreError.New("invalid arguments");
  KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<pkg::pb::Piecestore_DownloadClient> stream, client_->Download(ctx));

  Result<pkg::identity::PeerIdentity> peer = pkg::identity::PeerIdentityFromPeer(stream->AuthContext().get());
  if (!peer) {
    kuvra::Error close_err = stream->CloseSend();
    kuvra::Error recv_err = stream->Recv().err();
    return ErrInternal.Wrap(errs::Combine(peer.error(), IgnoreEOF(close_err), IgnoreEOF(recv_err)));
  }

  ::piecestore::PieceDownloadRequest first;
  *first.mutable_limit() = limit;
  first.mutable_chunk()->set_offset(offset);
  first.mutable_chunk()->set_chunk_size(size);
  if (kuvra::Error err = stream->Send(first)) {
    return ErrProtocol.Wrap(errs::Combine(err, stream->Recv().err()));
  }

  // The constructor takes size before offset, the reverse of this method; both are int64_t, so a
  // swap would compile unnoticed.
  std::unique_ptr<Downloader> down = std::make_unique<piecestore::Download>(
      TransferEnv{log_, signer_, client_, config_}, limit, std::move(*peer), std::move(stream), size, offset);
  if (config_.download_buffer_size > 0) {
    down = std::make_unique<BufferedDownload>(std::move(down), static_cast<size_t>(config_.download_buffer_size));
  }
  return std::unique_ptr<Downloader>(std::make_unique<LockingDownload>(std::move(down)));
}

kuvra::Error Client::Delete(const Context& ctx, const ::orders::OrderLimit2& limit) {
  if (!client_) return kPiecestoreError.New("client closed");
  ::piecestore::PieceDeleteRequest req;
  *req.mutable_limit() = limit;
  return kPiecestoreError.Wrap(client_->Delete(ctx, req).err());
}

kuvra::Error Client::Close() {
  client_.reset();
  conn_.reset();
  return {};
}

kuvra::Error Client::VerifyPieceHash(const Context&, const pkg::identity::PeerIdentity* peer,
                                     const ::orders::OrderLimit2* limit, const ::orders::PieceHash* hash,
                                     io::ConstByteSpan expected) const {
  // Qualified, because the plain name would find this member instead of the free function that
  // does the checks.
  return piecestore::VerifyPieceHash(peer, limit, hash, expected);
}

}  // namespace kuvra::uplink::piecestore
