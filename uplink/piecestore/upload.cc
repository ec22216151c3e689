/*
 * Uploads one piece over a stream: each chunk is preceded by a signed order, and the upload ends
 * with an exchange of signed piece hashes. Both write paths go through SendChunk, which advances
 * the shared offset and step size, while the running digest collects the bytes that Commit later
 * signs. A failed send blocks further writes, and Commit or Cancel ends the upload for good.
 */
#include <algorithm>

#include "pkg/pb/ids.h"
#include "uplink/piecestore/transfer.h"

namespace kuvra::uplink::piecestore {

namespace signing = pkg::auth::signing;

// The step is read from env_, since the env parameter has been moved from; this needs env_ to be
// declared before allocation_step_ in the class.
Upload::Upload(TransferEnv env, ::orders::OrderLimit2 limit, pkg::identity::PeerIdentity peer,
               std::unique_ptr<pkg::pb::Piecestore_UploadClient> stream)
    : env_(std::move(env)),
      limit_(std::move(limit)),
      peer_(std::move(peer)),
      stream_(std::move(stream)),
      allocation_step_(env_.config.initial_step) {}

io::WriteResult Upload::Write(io::ConstByteSpan data) {
  if (finished_) return {0, io::ErrEOF};
  if (send_error_) return {0, ErrProtocol.Wrap(send_error_)};

  size_t written = 0;
  kuvra::Error err;
  while (written < data.size()) {
    // A step below one byte would never move on; a node is paid per byte.
    const size_t limit = static_cast<size_t>(std::max<int64_t>(allocation_step_, 1));
    // The step is reread on each pass because SendChunk enlarges it: with a step of 100 and a
    // maximum of at least 150, 250 bytes go out as chunks of 100 and 150.
    io::ConstByteSpan chunk = data.subspan(written, std::min(limit, data.size() - written));
    if ((err = SendChunk(chunk, nullptr))) break;
    written += chunk.size();
  }
  // The digest covers exactly the bytes sent in whole chunks.
  hash_.Write(data.first(written));
  return {written, err};
}

io::WriteResult Upload::WriteOwned(std::string data) {
  // Only a non-empty buffer that fits in one step can be moved out whole. Write handles the rest:
  // it splits large buffers and reports a finished or failed upload.
  if (finished_ || send_error_ || data.empty() || static_cast<int64_t>(data.size()) > allocation_step_) {
    return Write(io::AsBytes(data));
  }
  // The size is saved first because SendChunk may leave the string moved from.
  const size_t n = data.size();
  if (kuvra::Error err = SendChunk(io::AsBytes(data), &data)) return {0, err};
  return {n, {}};
}

kuvra::Error Upload::SendChunk(io::ConstByteSpan data, std::string* owned) {
  ::orders::Order2 order;
  order.set_serial_number(limit_.serial_number());
  // The amount is cumulative, not per chunk: at offset 100, a 150-byte chunk needs an order for
  // 250.
  order.set_amount(offset_ + static_cast<int64_t>(data.size()));
  Result<::orders::Order2> signed_order = signing::SignOrder(*env_.signer, order);
  if (!signed_order) return ErrInternal.Wrap(signed_order.error());

  ::piecestore::PieceUploadRequest order_msg;
  *order_msg.mutable_order() = std::move(*signed_order);
  kuvra::Error send_err = stream_->Send(order_msg);
  if (!send_err) {
    if (owned != nullptr) {
      // Hashed here, before the bytes move; a failed send of the chunk ends
      // the upload without its digest.
      hash_.Write(data);
      send_err = stream_->SendChunk(offset_, std::move(*owned));
    } else {
      send_err = stream_->SendChunk(offset_, std::string(io::AsString(data)));
    }
  }
  if (send_err) {
    // Kept so that later writes stop and Commit skips the digest. A signing failure above is not
    // kept, as nothing has been sent by then.
    send_error_ = send_err;
    return ErrProtocol.Wrap(send_err);
  }
  // After the move above only the span's length may be used, not its bytes.
  offset_ += static_cast<int64_t>(data.size());
  // Grows by half with integer division up to the maximum, such as 100, 150, 225, 337.
  allocation_step_ = std::min(allocation_step_ * 3 / 2, env_.config.maximum_step);
  return {};
}

CommitResult Upload::Commit() {
  if (finished_) return {std::nullopt, io::ErrEOF};
  // Set before any step that can fail, so a failed Commit cannot be repeated.
  finished_ = true;

  // The write that failed has already returned the send error, so only the error from closing the
  // stream is reported here.
  if (send_error_) {
    Result<::piecestore::PieceUploadResponse> resp = stream_->CloseAndRecv();
    return {std::nullopt, kPiecestoreError.Wrap(resp.err())};
  }

  const pkg::pkcrypto::Digest digest = hash_.Sum();
  const std::string expected(digest.begin(), digest.end());
  ::orders::PieceHash unsigned_hash;
  unsigned_hash.set_piece_id(limit_.piece_id());
  unsigned_hash.set_hash(expected);
  Result<::orders::PieceHash> signed_hash = signing::SignPieceHash(*env_.signer, unsigned_hash);
  if (!signed_hash) {
    kuvra::Error close_err = stream_->CloseSend();
    return {std::nullopt, kPiecestoreError.Wrap(errs::Combine(signed_hash.error(), IgnoreEOF(close_err)))};
  }

  ::piecestore::PieceUploadRequest done;
  *done.mutable_done() = std::move(*signed_hash);
  kuvra::Error send_err = IgnoreEOF(stream_->Send(done));

  // Runs even if sending the hash failed, so the node's reply is still collected and both errors
  // can be combined.
  Result<::piecestore::PieceUploadResponse> resp = stream_->CloseAndRecv();
  kuvra::Error close_err = IgnoreEOF(resp.err());

  if (resp && resp->has_done()) {
    const ::orders::PieceHash& theirs = resp->done();
    kuvra::Error verify_err = VerifyPieceHash(&peer_, &limit_, &theirs, io::AsBytes(expected));
    // The node's hash is returned even when verification fails, so callers must check the error
    // too.
    return {theirs, errs::Combine(verify_err, send_err, close_err)};
  }
  return {std::nullopt, errs::Combine(ErrProtocol.New("expected piece hash"), send_err, close_err)};
}

kuvra::Error Upload::Cancel() {
  if (finished_) return io::ErrEOF;
  finished_ = true;
  return kPiecestoreError.Wrap(stream_->CloseSend());
}

kuvra::Error VerifyPieceHash(const pkg::identity::PeerIdentity* peer, const ::orders::OrderLimit2* limit,
                             const ::orders::PieceHash* hash, io::ConstByteSpan expected) {
  // Rejecting an empty expected digest keeps an empty hash from the node from matching it.
  if (peer == nullptr || limit == nullptr || hash == nullptr || expected.empty()) {
    return ErrProtocol.New("invalid arguments");
  }
  // Compared as IDs: an empty member and the zero ID are the same piece.
  if (pkg::pb::IDOf<PieceID>(limit->piece_id()) != pkg::pb::IDOf<PieceID>(hash->piece_id())) {
    return ErrProtocol.New("piece id changed");
  }
  // Sizes are compared first because this form of std::equal reads as many bytes from the second
  // range as the first holds.
  if (io::AsBytes(hash->hash()).size() != expected.size() ||
      !std::equal(expected.begin(), expected.end(), io::AsBytes(hash->hash()).begin())) {
    return ErrVerifyUntrusted.New("hashes don't match");
  }
  if (kuvra::Error err = signing::VerifyPieceHashSignature(*signing::SigneeFromPeerIdentity(*peer), *hash)) {
    return ErrVerifyUntrusted.Newf("invalid hash signature: {}", err.Message());
  }
  return {};
}

}  // namespace kuvra::uplink::piecestore
