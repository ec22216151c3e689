#include <algorithm>
#include <cstring>

#include "uplink/piecestore/transfer.h"

namespace kuvra::uplink::piecestore {

namespace signing = pkg::auth::signing;

io::ReadResult ReadBuffer::Read(io::ByteSpan buf) {
  if (pos_ >= data_.size()) return {0, err_};
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

Download::Download(TransferEnv env, ::orders::OrderLimit2 limit, pkg::identity::PeerIdentity peer,
                   std::unique_ptr<pkg::pb::Piecestore_DownloadClient> stream, int64_t size, int64_t offset)
    : env_(std::move(env)),
      limit_(std::move(limit)),
      peer_(std::move(peer)),
      stream_(std::move(stream)),
      download_size_(size),
      offset_(offset),
      allocation_step_(env_.config.initial_step) {}

io::ReadResult Download::Read(io::ByteSpan buf) {
  if (buf.empty()) return {0, {}};
  size_t n = 0;
  for (;;) {
    if (read_ >= download_size_) return {n, n > 0 ? kuvra::Error() : io::ErrEOF};

    // Held bytes first; the pending error only once none are held.
    io::ReadResult got = unread_.Read(buf.subspan(n));
    read_ += static_cast<int64_t>(got.n);
    n += got.n;
    if (got.err) return {n, got.err};
    if (unread_.Errored()) return {n, {}};

    // Pay for the next step before asking for more. Amounts are totals for
    // the transfer, so an order that would not raise the total already paid
    // for is not sent (each order costs a signature here and a check at the
    // node).
    const int64_t amount = std::min(downloaded_ + allocation_step_, download_size_);
    if (amount > ordered_ && !send_closed_) {
      ::orders::Order2 order;
      order.set_serial_number(limit_.serial_number());
      order.set_amount(amount);
      Result<::orders::Order2> signed_order = signing::SignOrder(*env_.signer, order);
      kuvra::Error err = signed_order.err();
      if (!err) {
        ::piecestore::PieceDownloadRequest msg;
        *msg.mutable_order() = std::move(*signed_order);
        err = stream_->Send(msg);
      }
      if (err.Is(io::ErrEOF)) {
        // The node has ended the stream: what it sent before, and its
        // status, come from the receives that follow.
        send_closed_ = true;
      } else if (err) {
        unread_.IncludeError(err);
        return {n, {}};
      } else {
        ordered_ = amount;
        allocation_step_ = std::min(allocation_step_ * 3 / 2, env_.config.maximum_step);
      }
    }

    if (n > 0) return {n, {}};

    Result<::piecestore::PieceDownloadResponse> resp = stream_->Recv();
    if (!resp) {
      unread_.IncludeError(resp.error());
      continue;
    }
    if (resp->has_chunk()) {
      // A chunk must continue the range where the last one ended and stay
      // inside it; anything else is a node breaking the protocol, and its
      // bytes are not delivered.
      const int64_t expected = offset_ + downloaded_;
      if (resp->chunk().offset() != expected) {
        unread_.IncludeError(ErrProtocol.Newf("chunk at offset {}, expected {}", resp->chunk().offset(), expected));
        continue;
      }
      std::string data = std::move(*resp->mutable_chunk()->mutable_data());
      const int64_t room = download_size_ - downloaded_;
      if (static_cast<int64_t>(data.size()) > room) {
        unread_.IncludeError(ErrProtocol.Newf("chunk of {} bytes past the requested range ({} bytes left)",
                                              data.size(), room));
        continue;
      }
      downloaded_ += static_cast<int64_t>(data.size());
      unread_.Fill(std::move(data));
    }
  }
}

kuvra::Error Download::Close() {
  kuvra::Error close_err = stream_->CloseSend();
  kuvra::Error recv_err = stream_->Recv().err();
  if (read_ == download_size_ || !unread_.Errored()) {
    return kPiecestoreError.Wrap(errs::Combine(IgnoreEOF(close_err), IgnoreEOF(recv_err)));
  }
  return kPiecestoreError.Wrap(errs::Combine(unread_.Err(), close_err, recv_err));
}

}  // namespace kuvra::uplink::piecestore
