// Client::UploadAsync: the upload dialogue of upload.cc as a reactor of the
// runtime's callback API. One write is under way at a time; between writes
// the reactor holds the call open while its source finds the next chunk, so
// no thread waits for the node or for the encoder.
#include <grpcpp/support/client_callback.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "pkg/pb/codec.h"
#include "pkg/pb/rpc.h"
#include "uplink/piecestore/transfer.h"

namespace kuvra::uplink::piecestore {

namespace signing = pkg::auth::signing;

namespace {

class UploadReactor final : public grpc::ClientWriteReactor<grpc::ByteBuffer> {
 public:
  UploadReactor(TransferEnv env, const Context& ctx, ::orders::OrderLimit2 limit, std::unique_ptr<ChunkSource> source,
                AsyncUploadHooks hooks)
      : env_(std::move(env)),
        call_(ctx),
        limit_(std::move(limit)),
        source_(std::move(source)),
        hooks_(std::move(hooks)),
        allocation_step_(env_.config.initial_step) {}

  // Sends the limit and starts the call. The reactor deletes itself once
  // the call is done and the result has been handed over.
  void Start() {
    ::piecestore::PieceUploadRequest first;
    *first.mutable_limit() = limit_;
    Result<grpc::ByteBuffer> msg = pkg::pb::EncodeUploadRequest(first);
    if (!msg) {
      AsyncUploadHooks hooks = std::move(hooks_);
      AsyncUploadResult r;
      r.err = ErrProtocol.Wrap(msg.error());
      delete this;
      hooks.done(std::move(r));
      return;
    }
    grpc::internal::ClientCallbackWriterFactory<grpc::ByteBuffer>::Create(
        env_.client->Channel(), env_.client->UploadMethod(), call_.get(), &resp_, this);
    // Ours until the last write is issued: the call stays open while the
    // source looks for the next chunk.
    AddHold();
    // A context that ends while the source waits must reach it too.
    cancel_reg_ = call_.ctx().OnCancel([this] { source_->Cancel(); });
    first_ = std::move(*msg);
    stage_ = Stage::kLimit;
    StartWrite(&first_);
    StartCall();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      // The stream is gone; its status, which OnDone gets, says why.
      send_failed_ = true;
      Release(false);
      return;
    }
    switch (stage_) {
      case Stage::kOrder:
        stage_ = Stage::kChunk;
        StartWrite(&chunk_);
        return;
      case Stage::kLimit:
      case Stage::kChunk:
        chunk_.Clear();
        RequestNext();
        return;
      case Stage::kDone:
        Release(true);
        return;
      case Stage::kEnded:
        return;
    }
  }

  void OnDone(const grpc::Status& status) override {
    cancel_reg_.Reset();
    AsyncUploadResult r;
    r.committed = stage_ == Stage::kDone && !send_failed_;
    const kuvra::Error status_err = call_.Result(status);
    if (cut_) {
      r.err = context::kCanceled;
    } else if (source_err_) {
      r.err = source_err_;
    } else if (send_failed_ || !r.committed) {
      r.err = ErrProtocol.Wrap(status_err ? status_err : io::ErrEOF);
    } else {
      r.commit_took = std::chrono::steady_clock::now() - commit_start_;
      kuvra::Error close_err = IgnoreEOF(status_err);
      if (!close_err) close_err = pkg::pb::CheckIdentifiers(resp_);
      if (!close_err && resp_.has_done()) {
        const ::orders::PieceHash& theirs = resp_.done();
        Result<pkg::identity::PeerIdentity> peer = pkg::identity::PeerIdentityFromPeer(call_.get()->auth_context().get());
        kuvra::Error verify_err = peer ? VerifyPieceHash(&*peer, &limit_, &theirs, io::AsBytes(expected_))
                                       : ErrInternal.Wrap(peer.error());
        r.hash = theirs;
        r.err = verify_err;
      } else {
        r.err = errs::Combine(ErrProtocol.New("expected piece hash"), close_err);
      }
    }
    AsyncUploadHooks hooks = std::move(hooks_);
    delete this;
    hooks.done(std::move(r));
  }

 private:
  enum class Stage { kLimit, kOrder, kChunk, kDone, kEnded };

  void RequestNext() {
    const size_t step = static_cast<size_t>(std::max<int64_t>(allocation_step_, 1));
    source_->Next(step, [this](std::string data, kuvra::Error err) { OnChunk(std::move(data), std::move(err)); });
  }

  void OnChunk(std::string data, kuvra::Error err) {
    if (call_.ctx().Done()) {
      source_err_ = call_.ctx().Err();
      Release(false);
      return;
    }
    if (data.empty()) {
      if (err.Is(io::ErrEOF)) {
        SentAll();
      } else {
        source_err_ = err ? err : io::ErrUnexpectedEOF;
        Release(false);
      }
      return;
    }
    ::orders::Order2 order;
    order.set_serial_number(limit_.serial_number());
    order.set_amount(offset_ + static_cast<int64_t>(data.size()));
    Result<::orders::Order2> signed_order = signing::SignOrder(*env_.signer, order);
    if (!signed_order) {
      source_err_ = ErrInternal.Wrap(signed_order.error());
      Release(false);
      return;
    }
    ::piecestore::PieceUploadRequest order_msg;
    *order_msg.mutable_order() = std::move(*signed_order);
    Result<grpc::ByteBuffer> encoded = pkg::pb::EncodeUploadRequest(order_msg);
    if (!encoded) {
      source_err_ = ErrProtocol.Wrap(encoded.error());
      Release(false);
      return;
    }
    // The digest covers exactly the bytes handed to the stream.
    hash_.Write(io::AsBytes(data));
    const int64_t n = static_cast<int64_t>(data.size());
    chunk_ = pkg::pb::EncodeUploadChunk(offset_, std::move(data));
    offset_ += n;
    allocation_step_ = std::min(allocation_step_ * 3 / 2, env_.config.maximum_step);
    order_ = std::move(*encoded);
    stage_ = Stage::kOrder;
    // The order goes out with its chunk, which follows at once: one send
    // for the two messages.
    StartWrite(&order_, grpc::WriteOptions().set_buffer_hint());
  }

  // Every byte is sent: the piece hash, unless the upload is cut.
  void SentAll() {
    if (call_.ctx().Done() || (hooks_.may_commit && !hooks_.may_commit())) {
      cut_ = true;
      Release(false);
      return;
    }
    const pkg::pkcrypto::Digest digest = hash_.Sum();
    expected_.assign(digest.begin(), digest.end());
    ::orders::PieceHash unsigned_hash;
    unsigned_hash.set_piece_id(limit_.piece_id());
    unsigned_hash.set_hash(expected_);
    Result<::orders::PieceHash> signed_hash = signing::SignPieceHash(*env_.signer, unsigned_hash);
    Result<grpc::ByteBuffer> encoded = signed_hash.err();
    if (signed_hash) {
      ::piecestore::PieceUploadRequest done;
      *done.mutable_done() = std::move(*signed_hash);
      encoded = pkg::pb::EncodeUploadRequest(done);
    }
    if (!encoded) {
      source_err_ = kPiecestoreError.Wrap(encoded.error());
      Release(false);
      return;
    }
    done_ = std::move(*encoded);
    commit_start_ = std::chrono::steady_clock::now();
    stage_ = Stage::kDone;
    StartWrite(&done_);
  }

  // Half-closes and gives the hold back: the call ends with the node's
  // answer (committed), or is cancelled, so that the node keeps nothing.
  void Release(bool committed) {
    if (!committed) {
      stage_ = Stage::kEnded;
      call_.get()->TryCancel();
    } else {
      StartWritesDone();
    }
    RemoveHold();
  }

  TransferEnv env_;
  pkg::pb::CallContext call_;
  ::orders::OrderLimit2 limit_;
  std::unique_ptr<ChunkSource> source_;
  AsyncUploadHooks hooks_;
  context::CancelRegistration cancel_reg_;
  ::piecestore::PieceUploadResponse resp_;
  grpc::ByteBuffer first_, order_, chunk_, done_;
  pkg::pkcrypto::Hasher hash_;
  std::string expected_;
  int64_t offset_ = 0;
  int64_t allocation_step_;
  Stage stage_ = Stage::kLimit;
  bool send_failed_ = false;
  bool cut_ = false;
  kuvra::Error source_err_;
  std::chrono::steady_clock::time_point commit_start_;
};

}  // namespace

void Client::UploadAsync(const Context& ctx, const ::orders::OrderLimit2& limit, std::unique_ptr<ChunkSource> source,
                         AsyncUploadHooks hooks) {
  if (!client_) {
    hooks.done({std::nullopt, kPiecestoreError.New("client closed"), false, {}});
    return;
  }
  if (kuvra::Error err = ctx.Err()) {
    hooks.done({std::nullopt, err, false, {}});
    return;
  }
  (new UploadReactor(TransferEnv{log_, signer_, client_, config_}, ctx, limit, std::move(source), std::move(hooks)))
      ->Start();
}

}  // namespace kuvra::uplink::piecestore
