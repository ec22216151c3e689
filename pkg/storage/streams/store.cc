#include "pkg/storage/streams/store.h"

#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/eestream/pad.h"
#include "pkg/encryption/encryption.h"
#include "pkg/encryption/path.h"
#include "pkg/pb/codec.h"
#include "pkg/storage/segments/peek.h"
#include "pkg/storage/streams/internal.h"
#include "platform/env/executor.h"
#include "platform/env/taskpool.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "storage/storage.h"

namespace kuvra::pkg::storage::streams {

metrics::Scope& mon = metrics::Package("pkg/storage/streams");

namespace {

// The tasks that store the segments of uploads: at most two per upload under
// way, each for as long as its segment's data comes in, on a pool of their
// own. Uploads are bounded by the requests being served (the HTTP handlers
// and the multipart uploads' tasks, each at most the executor's bound), so
// the pool allows four per executor thread; beyond that a segment fails in
// ErrResources (503 SlowDown) instead of making a thread.
env::TaskPool& SegmentTasks() {
  static env::TaskPool* pool = new env::TaskPool(4 * env::DefaultExecutor().MaxThreads());  // never destroyed
  return *pool;
}

// Passes reads through and remembers whether the source ended or failed.
class EOFReader final : public io::Reader {
 public:
  explicit EOFReader(io::Reader& r) : r_(r) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    io::ReadResult res = r_.Read(buf);
    if (res.err) {
      if (res.err.Is(io::ErrEOF)) eof_ = true;
      else if (!err_) err_ = res.err;
    }
    return res;
  }
  // Also called isEOF and hasError.
  bool IsEOF() const { return eof_; }
  bool HasError() const { return static_cast<bool>(err_); }
  const kuvra::Error& err() const { return err_; }

 private:
  io::Reader& r_;
  bool eof_ = false;
  kuvra::Error err_;
};

kuvra::Error RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return kuvra::Error::New("random source failed");
  }
  return {};
}

class StreamStore final : public Store {
 public:
  StreamStore(std::shared_ptr<segments::Store> segments, int64_t segment_size, std::shared_ptr<const Key> root_key,
              int enc_block_size, Cipher cipher)
      : segments_(std::move(segments)),
        segment_size_(segment_size),
        root_key_(std::move(root_key)),
        enc_block_size_(enc_block_size),
        cipher_(cipher) {}

  Result<streams::Meta> Put(const Context& ctx, const std::string& path, Cipher path_cipher, io::Reader& data,
                            const std::string& metadata, Time expiration, PutProgress* progress) override {
    return mon.Trace("Put", ctx, [&](const Context& ctx) -> Result<streams::Meta> {
      // The old stream is deleted once the upload's first segment has been
      // read to its end without failure, at the latest just before that
      // segment commits. No segment of the upload commits before the old
      // stream's pointers are gone (its pieces follow in the background), so
      // nothing of it can remove what the upload commits under the same keys;
      // and a body that breaks off within the first segment leaves the old
      // stream as it was. When the delete fails, the upload stops before any
      // commit and the failure is the Put's.
      std::once_flag deleting;
      kuvra::Error del;
      bool committing = false;  // a segment of the upload may have committed
      auto delete_old = [&]() -> kuvra::Error {
        std::call_once(deleting, [&] {
          if (progress && !progress->BeginCommit()) {
            del = env::ErrResources.New("the upload was given up before it replaced anything");
            return;
          }
          committing = true;
          del = Delete(ctx, path, path_cipher);
          if (::kuvra::storage::ErrKeyNotFound.Has(del)) del = {};
        });
        return del;
      };
      int64_t stored = 0;
      auto meta = Upload(ctx, path, path_cipher, data, metadata, expiration, &stored, delete_old);
      if (del) return del;
      // The clean-up runs under its own deadline: the caller's context may
      // be cancelled by now. Before the first commit the keys are still the
      // old stream's, so an upload that never got there removes nothing.
      if (!meta && committing) CancelHandler(stored, path, path_cipher);
      return meta;
    });
  }

  kuvra::Error Delete(const Context& ctx, const std::string& path, Cipher path_cipher) override {
    return mon.Trace("Delete", ctx, [&](const Context& ctx) { return DoDelete(ctx, path, path_cipher); });
  }

  Cipher DataCipher() const override { return cipher_; }

  Result<GetResult> Get(const Context& ctx, const std::string& path, Cipher path_cipher) override {
    return mon.Trace("Get", ctx, [&](const Context& ctx) {
      return GetStream(ctx, segments_, *root_key_, path, path_cipher, cipher_);
    });
  }

  Result<streams::Meta> Meta(const Context& ctx, const std::string& path, Cipher path_cipher) override {
    return mon.Trace("Meta", ctx, [&](const Context& ctx) {
      return MetaOf(ctx, *segments_, *root_key_, path, path_cipher, cipher_);
    });
  }

  Result<ListResult> List(const Context& ctx, const std::string& prefix, const std::string& start_after,
                          const std::string& end_before, Cipher path_cipher, bool recursive, int64_t limit,
                          uint32_t meta_flags) override {
    return mon.Trace("List", ctx, [&](const Context& ctx) {
      return ListStreams(ctx, *segments_, *root_key_, prefix, start_after, end_before, path_cipher, recursive, limit,
                         meta_flags, cipher_);
    });
  }

 private:
  // One segment of an upload: the readers that take its bytes from the
  // upload's input, and what its task found. Its fields below the readers
  // are guarded by the upload's lock.
  struct SegmentRun {
    SegmentRun(io::Reader& input, int64_t index, int64_t segment_size)
        : index(index), sized(input), limited(sized, segment_size), peek(limited) {}
    const int64_t index;
    segments::SizedReader sized;
    io::LimitedReader limited;
    segments::PeekThresholdReader peek;
    std::unique_ptr<io::ReadCloser> encrypted;
    bool input_done = false;  // the segment's input was read to its end, or failed
    bool last = false;        // the upload's input ended with this segment
    bool input_failed = false;  // the upload's input failed within this segment
    int64_t size = 0;         // the segment's plain bytes
    bool done = false;        // its Put has returned
    Result<segments::Meta> result = segments::kSegmentError.New("the segment's upload has not ended");  // until it has
    std::future<void> task_ended;  // ready once the task no longer touches the run or the pipeline
  };

  // What the segments of one upload share.
  struct Pipeline {
    std::mutex mu;
    std::condition_variable cv;
    int64_t settled = 0;            // every segment below this one has ended
    std::set<int64_t> ended;        // segments at or above settled that have ended
    bool failed = false;            // a segment failed: no later one commits
    kuvra::Error first_err;         // the first failure to happen (the others follow from it)
    context::CancelFunc cancel;     // ends the segments still under way
    std::function<kuvra::Error()> before_commit;  // waited for before the first commit
    // Marks run ended. REQUIRES: mu held.
    void End(SegmentRun& run, Result<segments::Meta> result) {
      if (!result) {
        failed = true;
        if (!first_err) first_err = result.error();
      }
      run.result = std::move(result);
      run.done = true;
      ended.insert(run.index);
      while (!ended.empty() && *ended.begin() == settled) {
        ended.erase(ended.begin());
        settled++;
      }
      cv.notify_all();
    }
  };

  // Reports the end of a segment's input to the upload, once: the next
  // segment may then read the input while this one's pieces are still
  // being sent.
  class SegmentInput final : public io::ReadCloser {
   public:
    SegmentInput(std::unique_ptr<io::ReadCloser> r, std::function<void()> on_end)
        : r_(std::move(r)), on_end_(std::move(on_end)) {}
    io::ReadResult Read(io::ByteSpan buf) override {
      io::ReadResult res = r_->Read(buf);
      if (res.err && on_end_) std::exchange(on_end_, nullptr)();
      return res;
    }
    kuvra::Error Close() override { return r_->Close(); }

   private:
    std::unique_ptr<io::ReadCloser> r_;
    std::function<void()> on_end_;
  };

  Result<streams::Meta> Upload(const Context& ctx, const std::string& path, Cipher path_cipher, io::Reader& data,
                               const std::string& metadata, Time expiration, int64_t* stored,
                               std::function<kuvra::Error()> before_commit) {
    return mon.Trace("upload", ctx, [&](const Context& ctx) {
      return DoUpload(ctx, path, path_cipher, data, metadata, expiration, stored, std::move(before_commit));
    });
  }

  // Stores the input as segments of segment_size_ plain bytes. Each segment
  // is read, encrypted, coded and sent by a task of its own; the next
  // segment's reading starts as soon as this one's input has ended, so it
  // overlaps this one's last transfers and its commit. At most two
  // segments are under way at once (the memory of one upload is that of
  // two segments, whatever the object's size), and they commit in order:
  // a segment commits only once every earlier one has, and none after a
  // failure, so the last segment, which makes the stream visible, commits
  // last. The first commit waits for before_commit, and none happens when
  // it fails. *stored counts the segments started, which a failed upload's
  // clean-up removes.
  Result<streams::Meta> DoUpload(const Context& parent, const std::string& path, Cipher path_cipher,
                                 io::Reader& data, const std::string& metadata, Time expiration, int64_t* stored,
                                 std::function<kuvra::Error()> before_commit) {
    KUVRA_ASSIGN_OR_RETURN(Key derived_key, encryption::DeriveContentKey(path, *root_key_));
    EOFReader eof_reader(data);
    Pipeline pipe;
    std::deque<std::unique_ptr<SegmentRun>> runs;  // joined before the context below ends
    auto [cancellable, cancel] = context::WithCancel(parent);
    // The segments of this upload are admitted ahead of those of uploads
    // that began after it: begun uploads are finished first, and one
    // waits for its room before it runs, not between its segments.
    const Context ctx = env::AdmissionOrder(cancellable) != 0
                            ? cancellable
                            : env::WithAdmissionOrder(cancellable, env::NextAdmissionOrder());
    pipe.cancel = cancel;
    pipe.before_commit = std::move(before_commit);
    struct CancelOnExit {
      context::CancelFunc& f;
      ~CancelOnExit() { f(); }
    } cancel_on_exit{cancel};

    bool stopped = false;  // a segment failed: the later ones are not counted
    int64_t stream_size = 0;
    segments::Meta last_meta;
    // Takes the results of the ended runs at the front, in order.
    auto reap = [&](int64_t below) {
      while (!runs.empty() && runs.front()->index < below) {
        std::unique_ptr<SegmentRun> run = std::move(runs.front());
        runs.pop_front();
        if (run->task_ended.valid()) run->task_ended.wait();
        if (stopped || !run->result) {
          stopped = true;
          continue;
        }
        last_meta = std::move(*run->result);
        stream_size += run->size;
      }
    };

    for (int64_t index = 0;; index++) {
      {
        // At most two segments under way.
        std::unique_lock lock(pipe.mu);
        pipe.cv.wait(lock, [&] { return pipe.failed || pipe.settled >= index - 1; });
        if (pipe.failed) break;
      }
      reap(index - 1);
      kuvra::Error err = StartSegment(ctx, pipe, runs, eof_reader, index, derived_key, path, path_cipher, metadata,
                                      expiration);
      if (err) {
        {
          std::lock_guard lock(pipe.mu);
          pipe.failed = true;
          if (!pipe.first_err) pipe.first_err = err;
        }
        cancel();
        break;
      }
      // A segment under way may have committed even when its Put fails (a
      // commit cut by the cancellation that another segment's failure
      // brings): the clean-up tries every segment started.
      *stored = index + 1;
      SegmentRun& run = *runs.back();
      std::unique_lock lock(pipe.mu);
      pipe.cv.wait(lock, [&] { return run.input_done || run.done; });
      if (run.last || eof_reader.HasError() || !run.input_done || pipe.failed) break;
    }
    {
      std::unique_lock lock(pipe.mu);
      pipe.cv.wait(lock, [&] { return std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r->done; }); });
    }
    reap(INT64_MAX);
    if (pipe.first_err) return pipe.first_err;
    if (eof_reader.HasError()) return eof_reader.err();
    return streams::Meta{last_meta.modified, expiration, stream_size, metadata};
  }

  // Prepares segment index (its keys, its encryption, the look-ahead that
  // tells a segment smaller than one block) and starts its task. Fails only
  // before the task is started.
  kuvra::Error StartSegment(const Context& ctx, Pipeline& pipe, std::deque<std::unique_ptr<SegmentRun>>& runs,
                            EOFReader& eof_reader, int64_t index, const Key& derived_key, const std::string& path,
                            Cipher path_cipher, const std::string& metadata, Time expiration) {
    Key content_key;
    KUVRA_RETURN_IF_ERROR(RandomBytes(content_key.Raw()));
    KUVRA_ASSIGN_OR_RETURN(Nonce content_nonce, SegmentNonce(index + 1));
    KUVRA_ASSIGN_OR_RETURN(auto encrypter, encryption::NewEncrypter(cipher_, content_key, content_nonce, enc_block_size_));
    Nonce key_nonce;
    KUVRA_RETURN_IF_ERROR(RandomBytes(key_nonce.Raw()));
    KUVRA_ASSIGN_OR_RETURN(EncryptedPrivateKey encrypted_key,
                           encryption::EncryptKey(content_key, cipher_, derived_key, key_nonce));

    auto run = std::make_unique<SegmentRun>(eof_reader, index, segment_size_);
    KUVRA_ASSIGN_OR_RETURN(bool larger, run->peek.IsLargerThan(encrypter->InBlockSize()));
    std::unique_ptr<io::ReadCloser> encrypted;
    if (larger) {
      auto padded = eestream::PadReader(std::make_unique<io::NopCloser>(run->peek), encrypter->InBlockSize());
      encrypted = encryption::TransformReader(std::move(padded), encrypter, 0);
    } else {
      KUVRA_ASSIGN_OR_RETURN(io::Bytes plain, io::ReadAll(run->peek));
      KUVRA_ASSIGN_OR_RETURN(io::Bytes sealed, encryption::Encrypt(plain, cipher_, content_key, content_nonce));
      encrypted = std::make_unique<io::BytesReader>(std::move(sealed));
    }
    SegmentRun* r = run.get();
    // Called on the task that reads the segment's input, while the upload
    // waits for it: nothing else reads the input then.
    run->encrypted = std::make_unique<SegmentInput>(std::move(encrypted), [&pipe, &eof_reader, r] {
      std::lock_guard lock(pipe.mu);
      r->input_done = true;
      r->last = eof_reader.IsEOF();
      r->input_failed = eof_reader.HasError();
      r->size = r->sized.Size();
      pipe.cv.notify_all();
    });

    // Asked for before the order limits (only the key's bucket is used then)
    // and once the segment's bytes are stored, before its commit, which waits
    // for every earlier segment's.
    auto segment_info = [this, &pipe, r, index, path, path_cipher, &metadata, content_key, encrypted_key,
                        key_nonce]() -> Result<segments::SegmentInfo> {
      bool last = false;
      int64_t size = 0;
      {
        std::unique_lock lock(pipe.mu);
        if (r->input_done && !r->input_failed && index == 0 && pipe.before_commit) {
          lock.unlock();
          kuvra::Error err = pipe.before_commit();
          lock.lock();
          if (err) return err;
        }
        if (r->input_done) {
          pipe.cv.wait(lock, [&] { return pipe.failed || pipe.settled >= index; });
          if (pipe.failed) return kuvra::Error::New("an earlier segment of the upload failed");
          last = r->last;
          size = r->size;
        }
      }
      KUVRA_ASSIGN_OR_RETURN(std::string enc_path, EncryptAfterBucket(path, path_cipher, *root_key_));
      segments::SegmentInfo info;
      if (last) {
        info.path = "l/" + enc_path;
        ::streams::StreamInfo si;
        si.set_number_of_segments(index + 1);
        si.set_segments_size(segment_size_);
        si.set_last_segment_size(size);
        si.set_metadata(metadata);
        auto si_bytes = pb::Encode(si);
        if (si_bytes.err) return si_bytes.err;
        KUVRA_ASSIGN_OR_RETURN(io::Bytes enc_info,
                               encryption::Encrypt(io::AsBytes(si_bytes.bytes), cipher_, content_key, Nonce()));
        ::streams::StreamMeta sm;
        sm.set_encrypted_stream_info(std::string(io::AsString(enc_info)));
        sm.set_encryption_type(static_cast<int32_t>(cipher_));
        sm.set_encryption_block_size(enc_block_size_);
        if (cipher_ != Cipher::Unencrypted) {
          sm.mutable_last_segment_meta()->set_encrypted_key(std::string(io::AsString(encrypted_key)));
          sm.mutable_last_segment_meta()->set_key_nonce(std::string(io::AsString(key_nonce.Raw())));
        }
        auto sm_bytes = pb::Encode(sm);
        if (sm_bytes.err) return sm_bytes.err;
        info.metadata = std::move(sm_bytes.bytes);
      } else {
        info.path = GetSegmentPath(enc_path, index);
        if (cipher_ != Cipher::Unencrypted) {
          ::streams::SegmentMeta seg_meta;
          seg_meta.set_encrypted_key(std::string(io::AsString(encrypted_key)));
          seg_meta.set_key_nonce(std::string(io::AsString(key_nonce.Raw())));
          auto b = pb::Encode(seg_meta);
          if (b.err) return b.err;
          info.metadata = std::move(b.bytes);
        }
      }
      return info;
    };

    runs.push_back(std::move(run));
    auto ended = std::make_shared<std::promise<void>>();
    r->task_ended = ended->get_future();
    // Ends the run with its result; the segments still under way end at once
    // when it failed.
    auto end = [&pipe, r](Result<segments::Meta> put_meta) {
      const bool failed = !put_meta;
      {
        std::lock_guard lock(pipe.mu);
        pipe.End(*r, std::move(put_meta));
      }
      if (failed) pipe.cancel();
    };
    kuvra::Error spawned = SegmentTasks().Spawn(
        [this, end, ctx, r, expiration, segment_info = std::move(segment_info), ended] {
          auto put_meta = segments_->Put(ctx, *r->encrypted, expiration, segment_info);
          kuvra::Error close_err = r->encrypted->Close();
          if (put_meta && close_err) put_meta = close_err;
          end(std::move(put_meta));
          ended->set_value();
        });
    if (spawned) {
      // No task for the segment: it fails as its task would have.
      kuvra::Error close_err = r->encrypted->Close();
      end(errs::Combine(spawned, close_err));
      ended->set_value();
    }
    return {};
  }

  // Deletes the "s" segments 0..total_segments-1 of a failed upload, all
  // under one deadline (the segment store's delete time-out); failures,
  // those past the deadline included, are only logged.
  void CancelHandler(int64_t total_segments, const std::string& path, Cipher path_cipher) {
    auto enc_path = EncryptAfterBucket(path, path_cipher, *root_key_);
    if (!enc_path) {
      for (int64_t i = 0; i < total_segments; i++) {
        log::L().Warn(fmt::format("Failed deleting a segment due to encryption path {} {}", i, enc_path.error()));
      }
      return;
    }
    const auto timeout = std::chrono::duration_cast<context::Clock::duration>(segments::CurrentDeleteOptions().timeout);
    auto [ctx, cancel] = context::WithTimeout(Context(), timeout);
    // Going on past failures, RemoveSegments logs each and returns none.
    (void)RemoveSegments(ctx, total_segments, [&](int64_t i) { return GetSegmentPath(*enc_path, i); }, true);
    cancel();
  }

  kuvra::Error DoDelete(const Context& ctx, const std::string& path, Cipher path_cipher) {
    KUVRA_ASSIGN_OR_RETURN(std::string enc_path, EncryptAfterBucket(path, path_cipher, *root_key_));
    KUVRA_ASSIGN_OR_RETURN(segments::Meta last, segments_->Meta(ctx, "l/" + enc_path));
    // Any supported cipher: a stream written without encryption under an
    // earlier setting can still be deleted or replaced. Its numbers are
    // checked all the same.
    KUVRA_ASSIGN_OR_RETURN(StreamInfoResult info,
                           DecryptStreamInfo(ctx, last.data, path, *root_key_, Cipher::Unencrypted));
    ::streams::StreamInfo si;
    KUVRA_RETURN_IF_ERROR(pb::Decode(info.stream_info, &si));
    const int64_t before = std::max<int64_t>(si.number_of_segments() - 1, 0);
    return RemoveSegments(ctx, before + 1, [&](int64_t i) {
      return i < before ? GetSegmentPath(enc_path, i) : "l/" + enc_path;
    }, false);
  }

  // The one way segments are removed, by Delete, by Put over an existing
  // stream and by the clean-up of a failed upload: the count keys made by
  // key, in order, each through the segment store's Delete (its pointer is
  // gone on the satellite when that returns; its pieces are deleted in the
  // background). keep_going: every failure is logged and the next key
  // tried. Otherwise the first failure other than a missing segment (which
  // an interrupted earlier delete removed already: going on keeps such an
  // object deletable) is returned; the last key's result is returned as it
  // is.
  kuvra::Error RemoveSegments(const Context& ctx, int64_t count, const std::function<std::string(int64_t)>& key,
                              bool keep_going) {
    for (int64_t i = 0; i < count; i++) {
      const std::string k = key(i);
      kuvra::Error err = segments_->Delete(ctx, k);
      if (keep_going) {
        if (err) log::L().Warn(fmt::format("Failed deleting a segment {} {}", k, err));
        continue;
      }
      if (i == count - 1) return err;
      if (err && !::kuvra::storage::ErrKeyNotFound.Has(err)) return err;
    }
    return {};
  }

  std::shared_ptr<segments::Store> segments_;
  int64_t segment_size_;
  std::shared_ptr<const Key> root_key_;
  int enc_block_size_;
  Cipher cipher_;
};

}  // namespace

bool PutProgress::GiveUp() {
  std::lock_guard lock(mu_);
  if (committing_) return false;
  given_up_ = true;
  return true;
}

bool PutProgress::BeginCommit() {
  std::lock_guard lock(mu_);
  if (given_up_) return false;
  committing_ = true;
  return true;
}

Result<std::shared_ptr<Store>> NewStreamStore(std::shared_ptr<segments::Store> segments, int64_t segment_size,
                                              std::shared_ptr<const Key> root_key, int enc_block_size,
                                              Cipher cipher) {
  if (segment_size <= 0) return kuvra::Error::New("segment size must be larger than 0");
  if (!root_key) return kuvra::Error::New("encryption key must not be empty");
  if (enc_block_size <= 0) return kuvra::Error::New("encryption block size must be larger than 0");
  return std::shared_ptr<Store>(
      std::make_shared<StreamStore>(std::move(segments), segment_size, std::move(root_key), enc_block_size, cipher));
}

kuvra::Error CheckStoredCipher(Cipher stored, Cipher configured) {
  if (stored == Cipher::AESGCM || stored == Cipher::SecretBox) return {};
  if (stored != Cipher::Unencrypted) {
    return kuvra::Error::New(fmt::format("encryption type {} is not supported", static_cast<unsigned>(stored)));
  }
  if (configured == Cipher::Unencrypted) return {};
  return kuvra::Error::New(fmt::format("the record names no encryption, but encryption type {} is configured",
                                       static_cast<unsigned>(configured)));
}

Result<StreamInfoResult> DecryptStreamInfo(const Context&, const std::string& stream_meta_bytes,
                                           const std::string& path, const Key& root_key, Cipher configured) {
  StreamInfoResult out;
  KUVRA_RETURN_IF_ERROR(pb::Decode(stream_meta_bytes, &out.stream_meta));
  // Empty metadata (a prefix item) holds no record to check.
  if (stream_meta_bytes.empty()) return out;
  const int32_t type = out.stream_meta.encryption_type();
  if (type < 0 || type > 0xFF) return kuvra::Error::New(fmt::format("encryption type {} is not supported", type));
  auto cipher = static_cast<Cipher>(static_cast<uint8_t>(type));
  KUVRA_RETURN_IF_ERROR(CheckStoredCipher(cipher, configured));
  const int32_t block_size = out.stream_meta.encryption_block_size();
  if (cipher != Cipher::Unencrypted && (block_size <= 16 || block_size > kMaxEncryptionBlockSize)) {
    return kuvra::Error::New(fmt::format("invalid stream information: encryption block size {} outside 17 to {}",
                                         block_size, kMaxEncryptionBlockSize));
  }
  KUVRA_ASSIGN_OR_RETURN(Key derived_key, encryption::DeriveContentKey(path, root_key));
  EncryptedPrivateKey encrypted_key;
  Nonce key_nonce;
  if (out.stream_meta.has_last_segment_meta()) {
    const auto& lsm = out.stream_meta.last_segment_meta();
    encrypted_key.assign(lsm.encrypted_key().begin(), lsm.encrypted_key().end());
    key_nonce = NonceFromBytes(lsm.key_nonce());
  }
  KUVRA_ASSIGN_OR_RETURN(Key content_key, DecryptContentKey(encrypted_key, cipher, derived_key, key_nonce));
  KUVRA_ASSIGN_OR_RETURN(io::Bytes plain, encryption::Decrypt(io::AsBytes(out.stream_meta.encrypted_stream_info()),
                                                              cipher, content_key, Nonce()));
  out.stream_info.assign(plain.begin(), plain.end());
  ::streams::StreamInfo info;
  KUVRA_RETURN_IF_ERROR(pb::Decode(out.stream_info, &info));
  KUVRA_RETURN_IF_ERROR(CheckStreamInfo(info));
  return out;
}

}  // namespace kuvra::pkg::storage::streams
