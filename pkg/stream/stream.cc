#include "pkg/stream/stream.h"

#include <algorithm>

#include "pkg/pb/codec.h"
#include "pkg/pb/meta.pb.h"
#include "pkg/stream/readahead.h"
#include "platform/env/executor.h"
#include "platform/env/taskpool.h"
#include "platform/log/log.h"

namespace kuvra::pkg::stream {
namespace {

const kuvra::Error& AlreadyClosed() {
  static const kuvra::Error err = kStreamError.New("already closed");
  return err;
}

}  // namespace

std::string StreamPath(const Object& info) { return info.bucket.name + "/" + info.path; }

pb::EncodeResult EncodeMeta(const Object& info, const std::string& etag) {
  ::objects::SerializableMeta sm;
  sm.set_content_type(info.content_type);
  for (const auto& [k, v] : info.metadata) (*sm.mutable_user_defined())[k] = v;
  sm.set_etag(etag);
  return pb::EncodeDeterministic(sm);
}

namespace {

// The upload tasks of PUTs and copies (each runs the stream store's Put,
// fed through the upload's pipe, for as long as the body comes in), on a
// pool of their own. The requests that make them are bounded by the HTTP
// handlers and the multipart uploads' tasks (each at most the executor's
// bound): two per executor thread; beyond that an upload fails in
// ErrResources (503 SlowDown) instead of making a thread.
env::TaskPool& UploadTasks() {
  static env::TaskPool* pool = new env::TaskPool(2 * env::DefaultExecutor().MaxThreads());  // never destroyed
  return *pool;
}

// The tasks that read downloads ahead of their callers (one per GET of
// more than kReadAheadFrom bytes, for as long as it reads): two per
// executor thread, like the uploads'; beyond that a download is read on
// its caller's thread.
env::TaskPool& ReadAheadTasks() {
  static env::TaskPool* pool = new env::TaskPool(2 * env::DefaultExecutor().MaxThreads());  // never destroyed
  return *pool;
}
// A download this long is read ahead, in chunks of this many bytes: its
// decryption then runs beside the writing of the answer. Smaller ones are
// not worth a hand-off between threads.
constexpr int64_t kReadAheadFrom = 1 << 20;
constexpr size_t kReadAheadChunk = 128 << 10;

}  // namespace

Upload::Upload(const Context& ctx, std::unique_ptr<MutableStream> stream,
               std::shared_ptr<storage::streams::Store> streams, SpoolOptions spool)
    : stream_(std::move(stream)), streams_(std::move(streams)) {
  std::tie(ctx_, cancel_) = context::WithCancel(ctx);
  if (spool.may_give_up) {
    spool.may_give_up = [this, allowed = std::move(spool.may_give_up)] { return allowed() && progress_.GiveUp(); };
  }
  pipe_ = std::make_unique<SpoolingPipe>(std::move(spool));
  pb::EncodeResult enc = EncodeMeta(stream_->Info(), "");
  metadata_err_ = enc.err;
  metadata_ = std::move(enc.bytes);
  auto done = std::make_shared<std::promise<kuvra::Error>>();
  task_done_ = done->get_future();
  auto task = [this]() -> kuvra::Error {
    Object info = stream_->Info();
    if (metadata_err_) {
      pipe_->CloseRead(metadata_err_);
      return metadata_err_;
    }
    // metadata_ is read by the store only after the data has ended, which
    // orders it after SetETag (the pipe's close synchronises the two).
    auto meta = streams_->Put(ctx_, StreamPath(info), info.bucket.path_cipher, *pipe_, metadata_, info.expires,
                              &progress_);
    if (!meta) {
      pipe_->CloseRead(meta.error());
      return meta.error();
    }
    pipe_->CloseRead({});
    stored_ = std::move(*meta);  // read by the caller after the task is waited for
    return {};
  };
  if (kuvra::Error err = UploadTasks().Spawn([task, done] { done->set_value(task()); })) {
    pipe_->CloseRead(err);
    done->set_value(err);
  }
}

Upload::~Upload() {
  if (closed_) return;
  if (kuvra::Error err = Finish(kStreamError.New("upload dropped without close"), true)) {
    log::L().Named("stream").Warn("upload dropped without close", log::Err(err));
  }
}

io::WriteResult Upload::Write(io::ConstByteSpan data) {
  if (closed_) return {0, AlreadyClosed()};
  return pipe_->Write(data);
}

kuvra::Error Upload::Finish(const kuvra::Error& reason, bool cancel) {
  closed_ = true;
  pipe_->CloseWrite(reason);
  if (cancel) cancel_();
  kuvra::Error err = task_done_.get();
  cancel_();
  if (err) stored_.reset();
  return err;
}

kuvra::Error Upload::SetETag(const std::string& etag) {
  if (closed_) return AlreadyClosed();
  pb::EncodeResult enc = EncodeMeta(stream_->Info(), etag);
  if (enc.err) return enc.err;
  metadata_ = std::move(enc.bytes);
  return {};
}

kuvra::Error Upload::Close() {
  if (closed_) return AlreadyClosed();
  return Finish({}, false);
}

kuvra::Error Upload::Abort(const kuvra::Error& err) {
  if (closed_) return AlreadyClosed();
  // A give-up (the pipe's, in env::ErrResources) also cancels the Put's
  // context, so that a Put waiting for admission ends at once; any other
  // reason ends the data and the Put fails on it, as its error, when it
  // reads on (a multipart upload tells a failed part from a cancel).
  return Finish(err ? err : kStreamError.New("upload aborted"), env::ErrResources.Has(err));
}

Download::Download(const Context& ctx, std::unique_ptr<ReadOnlyStream> stream,
                   std::shared_ptr<storage::streams::Store> streams)
    : ctx_(ctx), stream_(std::move(stream)), streams_(std::move(streams)) {}

kuvra::Error Download::Reopen(int64_t offset, int64_t length) {
  if (reader_) {
    KUVRA_RETURN_IF_ERROR(reader_->Close());
    reader_.reset();
  }
  Object info = stream_->Info();
  KUVRA_ASSIGN_OR_RETURN(auto got, streams_->Get(ctx_, StreamPath(info), info.bucket.path_cipher));
  // The stream store reads the last segment again: a stream stored at the
  // path since the object was opened is not the one whose size and record
  // the caller holds.
  if (!storage::streams::IsOpenedStream(got, info)) return storage::streams::ErrStreamReplaced.New("another stream");
  ranger_ = got.ranger;
  const int64_t left = info.size - offset;
  const int64_t want = length < 0 ? left : std::min(length, left);
  KUVRA_ASSIGN_OR_RETURN(reader_, ranger_->Range(ctx_, offset, want));
  if (want >= kReadAheadFrom) {
    reader_ = std::make_unique<ReadAheadReader>(std::move(reader_), ReadAheadTasks(), kReadAheadChunk);
  }
  offset_ = offset;
  return {};
}

io::ReadResult Download::Read(io::ByteSpan buf) {
  if (closed_) return {0, AlreadyClosed()};
  if (!reader_) {
    if (kuvra::Error err = Reopen(0)) return {0, err};
  }
  io::ReadResult res = reader_->Read(buf);
  // Advances even if res also carries an error, so a relative Seek starts after the last byte
  // delivered.
  offset_ += static_cast<int64_t>(res.n);
  return res;
}

SeekResult Download::Seek(int64_t offset, int whence, int64_t length) {
  if (closed_) return {0, AlreadyClosed()};
  int64_t pos = 0;
  switch (whence) {
    case 0:
      pos = offset;
      break;
    case 1:
      pos = offset_ + offset;
      break;
    case 2:
      pos = stream_->Info().size - offset;
      break;
    default:
      pos = 0;
  }
  if (kuvra::Error err = Reopen(pos, length)) return {pos, err};
  return {offset_, {}};
}

kuvra::Error Download::Close() {
  if (closed_) return AlreadyClosed();
  closed_ = true;
  if (!reader_) return {};
  kuvra::Error err = reader_->Close();
  reader_.reset();
  return err;
}

}  // namespace kuvra::pkg::stream
