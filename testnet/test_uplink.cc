/*
 * Implements a small client that talks to the satellite and transfers pieces to and from storage
 * nodes. New creates the identity and the dialer that the other methods share: Dial uses the
 * dialer for a new piece-store client, while Order and Hash sign with the identity. Upload,
 * Download and Delete each dial the node named in the limit and send that limit first. Transfers
 * are paid for by signed orders whose amounts are running totals, so an order always precedes the
 * bytes it covers.
 */
#include "testnet/test_uplink.h"

#include "pkg/auth/grpcauth/apikey.h"
#include "pkg/pb/ids.h"
#include "pkg/auth/signing/signing.h"
#include "pkg/pkcrypto/hash.h"
#include "testnet/peer.h"

namespace kuvra::testnet {

namespace pb = pkg::pb;
namespace tlsopts = pkg::peertls::tlsopts;

Result<std::unique_ptr<TestUplink>> TestUplink::New(const std::string& address, const std::string& api_key) {
  std::unique_ptr<TestUplink> up(new TestUplink());
  KUVRA_ASSIGN_OR_RETURN(up->ident_, LoadOrCreateIdentity(""));
  tlsopts::Config config;
  // The client runs with neither a revocation database nor the revocation extension.
  config.revocation_db_url.clear();
  config.extensions.revocation = false;
  KUVRA_ASSIGN_OR_RETURN(std::shared_ptr<tlsopts::Options> tls, tlsopts::Options::NewOptions(up->ident_, config));
  up->dialer_ = pkg::transport::NewClientWithTimeouts(tls, {std::chrono::seconds(5), std::chrono::seconds(10)});
  std::vector<pkg::transport::DialOption> opts;
  // Without a key no interceptor is installed, so calls reach the satellite with no key attached.
  if (!api_key.empty()) {
    KUVRA_ASSIGN_OR_RETURN(auto injector, pkg::auth::grpcauth::NewAPIKeyInjector(api_key));
    opts.push_back(pkg::transport::WithInterceptor(injector));
  }
  KUVRA_ASSIGN_OR_RETURN(up->satellite_, up->dialer_->DialAddress(Context(), address, std::move(opts)));
  up->metainfo_ = pb::NewMetainfoClient(up->satellite_);
  return up;
}

// Takes only the node ID and address from entry. The limit's signature and action are not looked
// at here; judging them is left to the node.
Result<std::unique_ptr<pb::PiecestoreClient>> TestUplink::Dial(const ::metainfo::AddressedOrderLimit& entry) {
  ::node::Node node;
  node.set_id(entry.limit().storage_node_id());
  *node.mutable_address() = entry.storage_node_address();
  KUVRA_ASSIGN_OR_RETURN(pkg::transport::Connection conn, dialer_->DialNode(Context(), node));
  return pb::NewPiecestoreClient(conn);
}

Result<::orders::Order2> TestUplink::Order(const ::orders::OrderLimit2& limit, int64_t amount) const {
  ::orders::Order2 order;
  // The serial number is what ties the order to its limit.
  order.set_serial_number(limit.serial_number());
  order.set_amount(amount);
  return pkg::auth::signing::SignOrder(*pkg::auth::signing::SignerFromFullIdentity(ident_), order);
}

Result<::orders::PieceHash> TestUplink::Hash(const ::orders::OrderLimit2& limit, const std::string& data) const {
  ::orders::PieceHash hash;
  hash.set_piece_id(limit.piece_id());
  pkcrypto::Digest digest = pkcrypto::SHA256Hash(io::AsBytes(data));
  hash.set_hash(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return pkg::auth::signing::SignPieceHash(*pkg::auth::signing::SignerFromFullIdentity(ident_), hash);
}

// Sends the limit, then an order and a chunk for each part of data, then the signed hash. Empty
// data skips the loop and sends just limit and hash. chunk must be positive, since the offset
// advances by it.
Result<::orders::PieceHash> TestUplink::Upload(const ::metainfo::AddressedOrderLimit& entry, const std::string& data,
                                               size_t chunk) {
  KUVRA_ASSIGN_OR_RETURN(auto client, Dial(entry));
  KUVRA_ASSIGN_OR_RETURN(auto stream, client->Upload(Context()));
  ::piecestore::PieceUploadRequest req;
  *req.mutable_limit() = entry.limit();
  kuvra::Error send = stream->Send(req);
  for (size_t off = 0; !send && off < data.size(); off += chunk) {
    size_t n = std::min(chunk, data.size() - off);
    // The order covers everything up to the end of this chunk. For 100000 bytes in chunks of 65536
    // the orders are for 65536 and 100000, and the second chunk holds 34464 bytes at offset 65536.
    KUVRA_ASSIGN_OR_RETURN(::orders::Order2 order, Order(entry.limit(), static_cast<int64_t>(off + n)));
    req.Clear();
    *req.mutable_order() = order;
    send = stream->Send(req);
    if (send) break;
    // Each message may carry one part only; the node refuses an order and a chunk sent together.
    req.Clear();
    req.mutable_chunk()->set_offset(static_cast<int64_t>(off));
    req.mutable_chunk()->set_data(data.substr(off, n));
    send = stream->Send(req);
  }
  if (!send) {
    KUVRA_ASSIGN_OR_RETURN(::orders::PieceHash hash, Hash(entry.limit(), data));
    req.Clear();
    *req.mutable_done() = hash;
    send = stream->Send(req);
  }
  Result<::piecestore::PieceUploadResponse> resp = stream->CloseAndRecv();
  // When the node ends the stream early, the send fails as well, but the node's status says why,
  // so it is returned in preference to the send error.
  if (!resp) return resp.error();
  if (send) return send;
  if (!resp->has_done()) return kTestnetError.New("expected piece hash");
  return resp->done();
}

Result<std::string> TestUplink::Download(const ::metainfo::AddressedOrderLimit& entry, int64_t offset, int64_t size,
                                         int64_t step) {
  KUVRA_ASSIGN_OR_RETURN(auto client, Dial(entry));
  KUVRA_ASSIGN_OR_RETURN(auto stream, client->Download(Context()));
  ::piecestore::PieceDownloadRequest req;
  *req.mutable_limit() = entry.limit();
  req.mutable_chunk()->set_offset(offset);
  req.mutable_chunk()->set_chunk_size(size);
  // A send fails once the node has ended the stream; its status comes with
  // the next receive.
  auto send = [&](const ::piecestore::PieceDownloadRequest& r) -> kuvra::Error {
    kuvra::Error err = stream->Send(r);
    if (!err) return {};
    Result<::piecestore::PieceDownloadResponse> resp = stream->Recv();
    // If a message arrives instead of a status, the send error is all there is to report.
    return resp ? err : resp.error();
  };
  KUVRA_RETURN_IF_ERROR(send(req));
  std::string out;
  while (static_cast<int64_t>(out.size()) < size) {
    // Orders count from the start of the range, not of the piece: with step 64 and size 5000 they
    // run 64, 128 and so on to 4992, then 5000.
    int64_t amount = std::min(static_cast<int64_t>(out.size()) + step, size);
    req.Clear();
    KUVRA_ASSIGN_OR_RETURN(*req.mutable_order(), Order(entry.limit(), amount));
    KUVRA_RETURN_IF_ERROR(send(req));
    // An order may be answered in several messages, so reading goes on until all ordered bytes are
    // in; only then is more ordered.
    while (static_cast<int64_t>(out.size()) < amount) {
      KUVRA_ASSIGN_OR_RETURN(::piecestore::PieceDownloadResponse resp, stream->Recv());
      out += resp.chunk().data();
    }
  }
  KUVRA_RETURN_IF_ERROR(stream->CloseSend());
  // After the last byte the stream must end cleanly. A further message means that the node sent
  // more than was ordered, and any error but ErrEOF is passed on.
  Result<::piecestore::PieceDownloadResponse> last = stream->Recv();
  if (last) return kTestnetError.New("node sent more than was asked for");
  if (!last.error().Is(io::ErrEOF)) return last.error();
  return out;
}

kuvra::Error TestUplink::Delete(const ::metainfo::AddressedOrderLimit& entry) {
  KUVRA_ASSIGN_OR_RETURN(auto client, Dial(entry));
  ::piecestore::PieceDeleteRequest req;
  *req.mutable_limit() = entry.limit();
  Result<::piecestore::PieceDeleteResponse> resp = client->Delete(Context(), req);
  if (!resp) return resp.error();
  return {};
}

}  // namespace kuvra::testnet
