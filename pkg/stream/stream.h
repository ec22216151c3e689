// The stream store's calls in the two shapes the project API
// hands out. An Upload is a writer that feeds one Put of the stream store,
// running in a task of its own, through a pipe that hands bytes over without
// a copy while the store reads and spools them while it does not
// (spool.h); a Download is a seekable reader that reopens the stream store's
// range reader at each seek.
//
// Both are used by one caller thread at a time. Use after Close (or Abort)
// fails with Error "already closed".
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>

#include "pkg/kuvra/metainfo.h"
#include "pkg/pb/codec.h"
#include "pkg/storage/streams/store.h"
#include "pkg/stream/spool.h"

namespace kuvra::pkg::stream {

// "stream error"
inline const ErrorClass kStreamError{"stream error"};

// The stream store's path of the object: "<bucket>/<path>".
std::string StreamPath(const Object& info);
// The stored metadata record of an object: content type, user metadata and
// the ETag (empty: none is stored).
pb::EncodeResult EncodeMeta(const Object& info, const std::string& etag);

class Upload final : public io::WriteCloser {
 public:
  // Starts the upload task at once: it stores the object that stream
  // describes (bucket, path cipher, path, metadata, content type, expiry)
  // from what is written. spool: how written bytes wait while the store
  // takes none (by default they wait in Write). When spool.may_give_up is
  // set and answers true, a Write may fail after a stall with an error in
  // env::ErrResources, but only before the store's first commit
  // (storage::streams::PutProgress); the owner then aborts the upload,
  // which stores nothing.
  Upload(const Context& ctx, std::unique_ptr<MutableStream> stream, std::shared_ptr<storage::streams::Store> streams,
         SpoolOptions spool = {});
  // Waits for the task if neither Close nor Abort did.
  ~Upload() override;

  // Returns once the task has taken every byte, or with the error that ended
  // the task.
  io::WriteResult Write(io::ConstByteSpan data) override;
  // Ends the data, waits for the task and answers the pipe's close error and
  // the task's error combined.
  kuvra::Error Close() override;
  // The ETag stored with the object's metadata (the MD5 of what was
  // written, as the caller computed it). REQUIRES: after the last Write and
  // before Close: the task reads the metadata once the data has ended, when
  // it stores the last segment. Fails when the metadata cannot be encoded.
  kuvra::Error SetETag(const std::string& etag);
  // Ends the data with err, so that the Put fails with it and stores no
  // object; when err is in env::ErrResources (the pipe gave up), also
  // cancels the Put's context, so that a Put waiting for anything (its
  // transfers' admission) ends at once. Waits for the task and answers its
  // error combined with the pipe's close error.
  kuvra::Error Abort(const kuvra::Error& err);
  // What the stream store answered for the stored object, after a Close
  // that succeeded; empty before and after a failure.
  const std::optional<storage::streams::Meta>& Stored() const { return stored_; }
  // What the pipe spooled. REQUIRES: after Close or Abort.
  SpoolStats Spooled() const { return pipe_->Stats(); }

 private:
  kuvra::Error Finish(const kuvra::Error& reason, bool cancel);

  Context ctx_;  // the Put's: a child of the caller's context
  context::CancelFunc cancel_;
  std::unique_ptr<MutableStream> stream_;
  std::shared_ptr<storage::streams::Store> streams_;
  storage::streams::PutProgress progress_;
  std::unique_ptr<SpoolingPipe> pipe_;
  // The encoded metadata record; the task hands it to the stream store by
  // reference, and SetETag replaces it before the data ends.
  std::string metadata_;
  kuvra::Error metadata_err_;
  bool closed_ = false;
  std::optional<storage::streams::Meta> stored_;  // set by the task
  // The upload task's error (empty on success), ready once it no longer
  // touches this object.
  std::future<kuvra::Error> task_done_;
};

// The position a Seek reached and its error.
struct SeekResult {
  int64_t pos = 0;
  kuvra::Error err;
};

// The bytes of the stream opened as stream, and of no other: a read or seek
// that finds another stream stored at the path since (or none), before it
// or at a segment boundary, fails in storage::streams::ErrStreamReplaced
// before it hands out a byte of it.
class Download final : public io::ReadCloser {
 public:
  Download(const Context& ctx, std::unique_ptr<ReadOnlyStream> stream,
           std::shared_ptr<storage::streams::Store> streams);
  // The first Read opens the reader at offset 0.
  io::ReadResult Read(io::ByteSpan buf) override;
  // whence 0: from the start; 1: from the current offset; 2: offset bytes
  // before the end; any other: position 0. Reopens the reader there; on
  // failure answers the computed position with the error. length: the
  // bytes the caller reads from there (negative: to the end); the reader
  // ends after them and fetches nothing past them (no segment beyond them
  // is opened ahead).
  SeekResult Seek(int64_t offset, int whence, int64_t length = -1);
  kuvra::Error Close() override;

 private:
  kuvra::Error Reopen(int64_t offset, int64_t length = -1);

  Context ctx_;
  std::unique_ptr<ReadOnlyStream> stream_;
  std::shared_ptr<storage::streams::Store> streams_;
  ranger::RangerPtr ranger_;
  std::unique_ptr<io::ReadCloser> reader_;
  int64_t offset_ = 0;
  bool closed_ = false;
};

}  // namespace kuvra::pkg::stream
