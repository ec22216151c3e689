#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/identity/identity.h"
#include "uplink/piecestore/transfer.h"

namespace kuvra::uplink::piecestore {

// The peer identity of a transfer's stream. Every transfer to a node runs
// on that node's one long-lived channel, whose certificates do not change,
// so the identity parsed from them is kept by their exact bytes (parsing a
// chain costs more than a small piece transfer); a failure is never kept.
// At most kMaxPeers identities are kept, all dropped when that is reached.
Result<pkg::identity::PeerIdentity> PeerOf(const grpc::AuthContext* auth) {
  if (auth == nullptr) return pkg::identity::PeerIdentityFromPeer(auth);
  std::string key;
  for (const char* name : {GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME, GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME,
                           GRPC_X509_PEM_CERT_PROPERTY_NAME}) {
    for (const grpc::string_ref& v : auth->FindPropertyValues(name)) key.append(v.data(), v.size());
    key.push_back('\0');
  }
  static constexpr size_t kMaxPeers = 4096;
  static std::mutex mu;
  static std::unordered_map<std::string, pkg::identity::PeerIdentity> peers;
  {
    std::lock_guard g(mu);
    if (auto it = peers.find(key); it != peers.end()) return it->second;
  }
  KUVRA_ASSIGN_OR_RETURN(pkg::identity::PeerIdentity peer, pkg::identity::PeerIdentityFromPeer(auth));
  std::lock_guard g(mu);
  if (peers.size() >= kMaxPeers) peers.clear();
  peers.emplace(std::move(key), peer);
  return peer;
}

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

  Result<pkg::identity::PeerIdentity> peer = PeerOf(stream->AuthContext().get());
  if (!peer) return ErrInternal.Wrap(peer.error());

  ::piecestore::PieceUploadRequest first;
  *first.mutable_limit() = limit;
  if (kuvra::Error err = stream->Send(first)) {
    return ErrProtocol.Wrap(errs::Combine(err, stream->CloseAndRecv().err()));
  }

  std::unique_ptr<Uploader> up = std::make_unique<piecestore::Upload>(
      TransferEnv{log_, signer_, client_, config_}, limit, std::move(*peer), std::move(stream));
  if (config_.upload_buffer_size > 0) {
    up = std::make_unique<BufferedUpload>(std::move(up), static_cast<size_t>(config_.upload_buffer_size));
  }
  return std::unique_ptr<Uploader>(std::make_unique<LockingUpload>(std::move(up)));
}

Result<std::unique_ptr<Downloader>> Client::Download(const Context& ctx, const ::orders::OrderLimit2& limit,
                                                     int64_t offset, int64_t size) {
  if (!client_) return kPiecestoreError.New("client closed");
  if (offset < 0 || size < 0 || offset > INT64_MAX - size) return kPiecestoreError.New("invalid arguments");
  KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<pkg::pb::Piecestore_DownloadClient> stream, client_->Download(ctx));

  Result<pkg::identity::PeerIdentity> peer = PeerOf(stream->AuthContext().get());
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
  return piecestore::VerifyPieceHash(peer, limit, hash, expected);
}

}  // namespace kuvra::uplink::piecestore
