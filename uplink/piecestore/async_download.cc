// Client::DownloadAsync: the download dialogue of download.cc as a reactor
// of the runtime's callback API. One operation is under way at a time
// (the limit, an order, or a receive), in the order the blocking dialogue
// makes them; while the sink has no room the reactor holds the call open
// and waits for the sink's resume, so no thread waits for the node or for
// the reader of the bytes.
#include <grpcpp/support/client_callback.h>

#include <algorithm>

#include "pkg/pb/codec.h"
#include "pkg/pb/rpc.h"
#include "uplink/piecestore/transfer.h"

namespace kuvra::uplink::piecestore {

namespace signing = pkg::auth::signing;

namespace {

using Request = ::piecestore::PieceDownloadRequest;
using Response = ::piecestore::PieceDownloadResponse;

class DownloadReactor final : public grpc::ClientBidiReactor<Request, Response> {
 public:
  DownloadReactor(TransferEnv env, const Context& ctx, ::orders::OrderLimit2 limit, int64_t offset, int64_t size,
                  std::shared_ptr<ChunkSink> sink)
      : env_(std::move(env)),
        call_(ctx),
        limit_(std::move(limit)),
        offset_(offset),
        size_(size),
        sink_(std::move(sink)),
        allocation_step_(env_.config.initial_step) {}

  // Sends the limit and the range and starts the call. The reactor deletes
  // itself once the call is done, then ends the sink.
  void Start() {
    Request first;
    *first.mutable_limit() = limit_;
    first.mutable_chunk()->set_offset(offset_);
    first.mutable_chunk()->set_chunk_size(size_);
    if (kuvra::Error err = Checked(first)) {
      std::shared_ptr<ChunkSink> sink = std::move(sink_);
      delete this;
      sink->End(ErrProtocol.Wrap(err), {});
      return;
    }
    env_.client->Stub()->async()->Download(call_.get(), this);
    // Ours until the dialogue is over: the call stays open while the sink
    // has no room.
    AddHold();
    StartWrite(&req_);
    StartCall();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      // The node has ended the stream: what it sent before, and its
      // status, come from the receives that follow.
      send_closed_ = true;
    } else if (pending_amount_ > 0) {
      ordered_ = pending_amount_;
      allocation_step_ = std::min(allocation_step_ * 3 / 2, env_.config.maximum_step);
    } else {
      // The limit and range are sent: pay before the first receive.
      Next();
      return;
    }
    pending_amount_ = 0;
    StartRead(&resp_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The stream has ended before the whole range: OnDone has the status.
      Release(false);
      return;
    }
    if (kuvra::Error err = pkg::pb::CheckIdentifiers(resp_)) {
      Fail(err);
      return;
    }
    if (!resp_.has_chunk()) {
      Next();
      return;
    }
    // A chunk must continue the range where the last one ended and stay
    // inside it; anything else is a node breaking the protocol, and its
    // bytes are not delivered.
    const int64_t expected = offset_ + downloaded_;
    if (resp_.chunk().offset() != expected) {
      Fail(ErrProtocol.Newf("chunk at offset {}, expected {}", resp_.chunk().offset(), expected));
      return;
    }
    std::string data = std::move(*resp_.mutable_chunk()->mutable_data());
    resp_.Clear();
    const int64_t room = size_ - downloaded_;
    if (static_cast<int64_t>(data.size()) > room) {
      Fail(ErrProtocol.Newf("chunk of {} bytes past the requested range ({} bytes left)", data.size(), room));
      return;
    }
    if (data.empty()) {
      Next();
      return;
    }
    downloaded_ += static_cast<int64_t>(data.size());
    switch (sink_->Push(std::move(data), [this] { Next(); })) {
      case ChunkSink::Take::kMore:
        Next();
        return;
      case ChunkSink::Take::kLater:
        // resume may already be running Next on another thread.
        return;
      case ChunkSink::Take::kStop:
        Release(false);
        return;
    }
  }

  void OnDone(const grpc::Status& status) override {
    kuvra::Error err, close_err;
    const kuvra::Error status_err = call_.Result(status);
    if (err_) {
      err = err_;
    } else if (downloaded_ == size_ && finished_) {
      err = io::ErrEOF;
      close_err = status_err;
    } else if (status.ok()) {
      err = io::ErrEOF;  // the node ended the stream early: the reader sees a short piece
    } else {
      err = status_err;
    }
    std::shared_ptr<ChunkSink> sink = std::move(sink_);
    delete this;
    sink->End(std::move(err), kPiecestoreError.Wrap(close_err));
  }

 private:
  // The next step of the dialogue after a chunk: the end of the range, an
  // order paying for the next step, or the next receive.
  void Next() {
    if (call_.ctx().Done()) {
      Release(false);
      return;
    }
    if (downloaded_ >= size_) {
      Release(true);
      return;
    }
    // Amounts are totals for the transfer, so an order that would not
    // raise the total already paid for is not sent.
    const int64_t amount = std::min(downloaded_ + allocation_step_, size_);
    if (amount > ordered_ && !send_closed_) {
      ::orders::Order2 order;
      order.set_serial_number(limit_.serial_number());
      order.set_amount(amount);
      Result<::orders::Order2> signed_order = signing::SignOrder(*env_.signer, order);
      if (!signed_order) {
        Fail(ErrInternal.Wrap(signed_order.error()));
        return;
      }
      Request msg;
      *msg.mutable_order() = std::move(*signed_order);
      if (kuvra::Error err = Checked(msg)) {
        Fail(ErrProtocol.Wrap(err));
        return;
      }
      pending_amount_ = amount;
      StartWrite(&req_);
      return;
    }
    StartRead(&resp_);
  }

  // Sets req_ to msg as it is to be sent.
  kuvra::Error Checked(const Request& msg) {
    std::unique_ptr<google::protobuf::Message> holder;
    Result<const Request*> out = pkg::pb::ForSending(msg, &holder);
    if (!out) return out.error();
    req_ = **out;
    return {};
  }

  void Fail(kuvra::Error err) {
    err_ = std::move(err);
    Release(false);
  }

  // Ends the dialogue: after the whole range a half-close, so that the
  // node ends the call with its status; otherwise a cancellation.
  void Release(bool whole) {
    if (whole) {
      finished_ = true;
      StartWritesDone();
    } else {
      call_.get()->TryCancel();
    }
    RemoveHold();
  }

  TransferEnv env_;
  pkg::pb::CallContext call_;
  ::orders::OrderLimit2 limit_;
  const int64_t offset_;
  const int64_t size_;
  std::shared_ptr<ChunkSink> sink_;
  Request req_;
  Response resp_;
  int64_t downloaded_ = 0;
  int64_t ordered_ = 0;         // the largest amount an order has paid for
  int64_t pending_amount_ = 0;  // the amount of the order being sent
  int64_t allocation_step_;
  bool send_closed_ = false;  // a send found the stream ended by the node
  bool finished_ = false;     // the whole range arrived and the sending side was closed
  kuvra::Error err_;          // a failure found on this side
};

}  // namespace

void Client::DownloadAsync(const Context& ctx, const ::orders::OrderLimit2& limit, int64_t offset, int64_t size,
                           std::shared_ptr<ChunkSink> sink) {
  if (!client_) return sink->End(kPiecestoreError.New("client closed"), {});
  if (offset < 0 || size < 0 || offset > INT64_MAX - size) {
    return sink->End(kPiecestoreError.New("invalid arguments"), {});
  }
  if (kuvra::Error err = ctx.Err()) return sink->End(err, {});
  (new DownloadReactor(TransferEnv{log_, signer_, client_, config_}, ctx, limit, offset, size, std::move(sink)))
      ->Start();
}

}  // namespace kuvra::uplink::piecestore
