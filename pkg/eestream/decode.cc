/*
 * Turns erasure-coded pieces back into a stream of plain bytes. Decode checks the pieces and
 * builds a ranger whose Range maps a byte range to whole stripes and opens a DecodedReader over
 * the matching part of the pieces; DecodeReaders builds the same reader over piece readers that
 * are already open. In DecodedReader one task decodes and the caller reads, and they pass a fixed
 * set of batches to and fro under mu_. Settings for a single read, such as reading from every
 * piece, travel in the context. RereadingRanger uses them to repeat a range that failed to
 * authenticate.
 */
#include "pkg/eestream/decode.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

#include "internal/readcloser/readcloser.h"
#include "pkg/encryption/transform.h"
#include "platform/log/log.h"

namespace kuvra::pkg::eestream {

namespace readcloser = internal::readcloser;

namespace {

// The addresses of these two serve as context keys; being separate objects, they never compare
// equal.
const char kAllPiecesKey = 0;
const char kAdmissionWaitKey = 0;

bool AdmitOnlyWithRoom(const Context& ctx) {
  const std::any* v = ctx.Value(&kAdmissionWaitKey);
  // A missing value means waiting. A child context made with wait true hides an outer false, which
  // the second read in RereadingReader relies on. The cast needs the bool that WithAdmissionWait
  // stores.
  return v && v->has_value() && !std::any_cast<bool>(*v);
}

// A piece reader handed in open: closed once, by the copying task at its
// end or as soon as the piece's context ends (which ends a read blocked in
// it); every Close answers the first close's result.
struct OwnedPiece {
  std::unique_ptr<io::ReadCloser> r;
  std::once_flag once;
  kuvra::Error err;
  kuvra::Error CloseOnce() {
    // call_once makes a second caller wait until the first close is done, so err is complete
    // whenever it is returned.
    std::call_once(once, [&] { err = r->Close(); });
    return err;
  }
};

class OwnedPieceReader final : public io::ReadCloser {
 public:
  OwnedPieceReader(std::shared_ptr<OwnedPiece> p, const Context& ctx) : p_(std::move(p)) {
    // The callback holds its own share of the piece, not this reader, so the piece stays alive for
    // as long as the callback may run.
    reg_ = ctx.OnCancel([p = p_] { (void)p->CloseOnce(); });  // kept for Close to answer
  }
  io::ReadResult Read(io::ByteSpan buf) override { return p_->r->Read(buf); }
  kuvra::Error Close() override {
    reg_.Reset();
    return p_->CloseOnce();
  }

 private:
  std::shared_ptr<OwnedPiece> p_;
  context::CancelRegistration reg_;
};

// Decodes stripes on a task of its own, ahead of the reads, into a few
// batches of whole stripes: the copying tasks, this decoding task and the
// reader's caller (decryption, the HTTP writer above it) each run on their
// own core. At most kAheadBatches batches of about kBatchBytes (at least one
// stripe) are decoded ahead of the caller.
class DecodedReader final : public io::ReadCloser {
 public:
  static constexpr int kAheadBatches = 4;
  static constexpr int64_t kBatchBytes = 256 << 10;

  // Starts the stripe reader first and the decoding task after it. A failure of either is kept in
  // start_err_ and also set as the end of the stream, so a caller that does not ask StartErr gets
  // it from the first Read instead of waiting forever.
  DecodedReader(const Context& parent, std::vector<PieceSource> sources, ErasureSchemePtr scheme,
                int64_t expected_stripes, int64_t max_buffer_memory, StripeOptions opts,
                std::vector<std::shared_ptr<OwnedPiece>> owned = {})
      : scheme_(std::move(scheme)), expected_stripes_(expected_stripes), owned_(std::move(owned)) {
    // A child context of its own lets Close cancel the download without ending the caller's
    // context.
    auto [ctx, cancel] = context::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    stripes_ = std::make_unique<StripeReader>(ctx_, std::move(sources), scheme_, max_buffer_memory, opts);
    const int64_t stripe = scheme_->StripeSize();
    // A stripe of 100 KiB gives 256 / 100 = 2 stripes per batch; one of 1 MiB gives 0, raised to
    // 1, so that decoding always moves on.
    batch_stripes_ = std::max<int64_t>(1, kBatchBytes / stripe);
    start_err_ = stripes_->Start(1);
    if (!start_err_) {
      // Filled before the task starts, since this is done without mu_.
      for (int i = 0; i < kAheadBatches; i++) free_.emplace_back();
      start_err_ = stripes_->RunBeside([this] { DecodeAhead(); });
    }
    if (start_err_) {
      std::lock_guard g(mu_);
      end_err_ = start_err_;
      ended_ = true;
    }
    reg_ = ctx_.OnCancel([this] { stripes_->Abort(); });
  }

  // The decoding task and the cancel callback use this object through a bare pointer, so Close has
  // to run before the members go.
  ~DecodedReader() override {
    if (kuvra::Error err = Close()) log::L().Named("eestream").Debug("decoded reader closed with an error", log::Err(err));
  }

  // The failure to start (no threads for the download), if any.
  const kuvra::Error& StartErr() const { return start_err_; }

  // Serves bytes from outbuf_ without the lock and takes mu_ just to swap an emptied batch for the
  // next ready one. It may return fewer bytes than asked for, as it does not go past the end of a
  // batch.
  io::ReadResult Read(io::ByteSpan p) override {
    if (out_pos_ == outbuf_.size()) {
      std::unique_lock lock(mu_);
      // The first call has no batch to give back. Without this test it would add an empty one to
      // free_, and one more batch than kAheadBatches would be in use.
      if (outbuf_.capacity() > 0) {
        free_.push_back(std::move(outbuf_));
        cv_.notify_all();
      }
      outbuf_ = io::Bytes();
      out_pos_ = 0;
      cv_.wait(lock, [&] { return !ready_.empty() || ended_; });
      // Ready batches go out before the end is reported. With two stripes per batch and a failure
      // at stripe 5, the caller still gets stripes 0 to 4 and then the error.
      if (ready_.empty()) return {0, end_err_};
      outbuf_ = std::move(ready_.front());
      ready_.pop_front();
    }
    size_t n = std::min(p.size(), outbuf_.size() - out_pos_);
    std::memcpy(p.data(), outbuf_.data() + out_pos_, n);
    out_pos_ += n;
    return {n, {}};
  }

  kuvra::Error Close() override {
    std::call_once(close_once_, [&] {
      reg_.Reset();
      {
        std::lock_guard g(mu_);
        // Set under mu_, so that the decoding task cannot miss it between testing its condition
        // and going to sleep.
        stop_ = true;
      }
      cv_.notify_all();
      stripes_->Abort();  // before the cancel, so that what it ends counts as given up
      cancel_();
      StripeReader::Closed closed = stripes_->Wait(!owned_.empty());
      for (auto& o : owned_) (void)o->CloseOnce();  // never started: never read, nothing to report
      // Counts the started pieces that were left over beyond those needed. With 5 started, 3
      // required and 1 failure, spare is 1 and the close error is just logged; with 2 failures it
      // is 0 and the error is returned.
      const int spare = closed.started - scheme_->RequiredCount() - closed.failures;
      if (spare > 0) {
        if (closed.err) log::L().Debug("decode close non fatal error: ", log::Err(closed.err));
      } else {
        close_err_ = closed.err;
      }
    });
    return close_err_;
  }

 private:
  // The decoding task: stripe after stripe into free batches, until the
  // last stripe, a failure (nothing of the failed stripe is handed out) or
  // Close.
  void DecodeAhead() {
    io::Bytes stripe;
    int64_t num = 0;
    kuvra::Error err;
    while (!err && num < expected_stripes_) {
      io::Bytes batch;
      {
        std::unique_lock lock(mu_);
        // Waiting for a free batch is what holds decoding back when the caller reads slowly.
        cv_.wait(lock, [&] { return stop_ || !free_.empty(); });
        if (stop_) break;
        batch = std::move(free_.back());
        free_.pop_back();
      }
      // Keeps the memory of a used batch, so the reserve below allocates nothing when the batch
      // comes round again.
      batch.clear();
      const int64_t n = std::min(batch_stripes_, expected_stripes_ - num);
      batch.reserve(static_cast<size_t>(batch_stripes_ * scheme_->StripeSize()));
      for (int64_t i = 0; i < n; i++) {
        err = stripes_->ReadStripe(num, stripe);
        if (err) break;
        batch.insert(batch.end(), stripe.begin(), stripe.end());
        num++;
      }
      std::lock_guard g(mu_);
      // A failure in the middle of a batch still hands out the stripes decoded before it.
      if (!batch.empty()) ready_.push_back(std::move(batch));
      cv_.notify_all();
    }
    std::lock_guard g(mu_);
    // A decoding error comes before the closed state, and EOF is reported just when neither
    // applies. With zero expected stripes the loop is skipped and the first Read gets EOF.
    end_err_ = err ? err : (stop_ ? kEestreamError.New("decoded reader closed") : io::ErrEOF);
    ended_ = true;
    cv_.notify_all();
  }

  Context ctx_;
  context::CancelFunc cancel_;
  ErasureSchemePtr scheme_;
  std::unique_ptr<StripeReader> stripes_;
  int64_t batch_stripes_ = 1;
  const int64_t expected_stripes_;
  kuvra::Error start_err_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<io::Bytes> ready_;  // decoded batches in order; guarded by mu_
  std::vector<io::Bytes> free_;  // batches to decode into; guarded by mu_
  kuvra::Error end_err_;         // after the last ready batch; guarded by mu_
  bool ended_ = false;           // guarded by mu_
  bool stop_ = false;            // Close came; guarded by mu_

  io::Bytes outbuf_;  // the batch being read (the caller's task only)
  size_t out_pos_ = 0;
  std::vector<std::shared_ptr<OwnedPiece>> owned_;
  std::once_flag close_once_;
  kuvra::Error close_err_;
  context::CancelRegistration reg_;  // reset first
};

std::unique_ptr<io::ReadCloser> Refuse(OwnedPieceReaders& readers, kuvra::Error err) {
  for (auto& [num, r] : readers) (void)r->Close();  // unread; err is the answer
  return readcloser::FatalReadCloser(std::move(err));
}

// The map is sorted by piece number; without the shuffle, ranges that start only some of the
// pieces would favour the same low numbers. The generator is per thread, so concurrent ranges need
// no lock.
std::vector<int> ShuffledNumbers(const PieceRangers& rrs) {
  std::vector<int> nums;
  nums.reserve(rrs.size());
  for (const auto& [num, rr] : rrs) nums.push_back(num);
  thread_local std::mt19937 rng{std::random_device{}()};
  std::shuffle(nums.begin(), nums.end(), rng);
  return nums;
}

class DecodedRanger final : public ranger::Ranger {
 public:
  DecodedRanger(PieceRangers rrs, ErasureSchemePtr scheme, int64_t in_size, int64_t mbm, StripeOptions opts)
      : rrs_(std::move(rrs)), scheme_(std::move(scheme)), in_size_(in_size), mbm_(mbm), opts_(opts) {}

  // Each share of a piece stands for one stripe: a piece of 1024 bytes with shares of 256 gives 4
  // stripes, which is 4096 bytes when a stripe has 1024.
  int64_t Size() const override { return in_size_ / scheme_->ErasureShareSize() * scheme_->StripeSize(); }

  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset, int64_t length) const override {
    if (offset < 0) return kEestreamError.New("negative offset");
    if (length < 0) return kEestreamError.New("negative length");
    const int64_t stripe = scheme_->StripeSize();
    const int64_t s = scheme_->ErasureShareSize();
    // With stripes of 1000 bytes and shares of 250, offset 2500 and length 1000 touch stripes 2
    // and 3: first is 2 and count is 2, so 500 bytes are read from offset 500 of each piece, and
    // skip below is 500.
    auto [first, count] = encryption::CalcEncompassingBlocks(offset, length, stripe);
    if (count == 0) return std::unique_ptr<io::ReadCloser>(std::make_unique<io::BytesReader>(io::Bytes{}));

    std::vector<PieceSource> sources;
    for (int num : ShuffledNumbers(rrs_)) {
      const ranger::RangerPtr& rr = rrs_.at(num);
      const int64_t off = first * s, len = count * s;
      // The callbacks hold the ranger and the numbers by value, because they can run after Range
      // has returned.
      PieceSource src{num, [rr, off, len](const Context& c) { return rr->Range(c, off, len); }, nullptr};
      if (auto fr = std::dynamic_pointer_cast<const FeedRanger>(rr)) {
        src.start = [fr, off, len](const Context& c, std::shared_ptr<PieceFeed> feed) {
          fr->RangeTo(c, off, len, std::move(feed));
        };
      }
      sources.push_back(std::move(src));
    }
    // A copy, since the ranger is const and its options serve other ranges too.
    StripeOptions opts = opts_;
    if (AllPieces(ctx)) opts.initial = opts.max_running = static_cast<int>(sources.size());
    if (AdmitOnlyWithRoom(ctx)) opts.admit_only_with_room = true;
    auto decoded =
        std::make_unique<DecodedReader>(ctx, std::move(sources), scheme_, count, mbm_, opts);
    if (kuvra::Error err = decoded->StartErr()) return kEestreamError.Wrap(err);
    std::unique_ptr<io::ReadCloser> r = std::move(decoded);
    // The reader begins at a stripe boundary, so the bytes before offset are read and dropped.
    // Range then waits for the first decoded batch itself and can return a decoding error
    // directly.
    int64_t skip = offset - first * stripe;
    if (skip > 0) {
      io::LimitedReader lr(*r, skip);
      io::DiscardWriter discard;
      auto res = io::Copy(discard, lr);
      kuvra::Error err = res.err;
      // Copy takes the end of the stream as success, so a stream that ends too early shows only in
      // the count.
      if (!err && res.n < skip) err = io::ErrUnexpectedEOF;
      if (err) {
        (void)r->Close();  // the failed skip is the answer
        return kEestreamError.Wrap(err);
      }
    }
    // Cuts off the bytes of the last stripe that lie beyond the requested length.
    return readcloser::LimitReadCloser(std::move(r), length);
  }

 private:
  PieceRangers rrs_;
  ErasureSchemePtr scheme_;
  int64_t in_size_;
  int64_t mbm_;
  StripeOptions opts_;
};

// Reads a range of inner; on an authentication failure, reads the rest
// once more from every piece.
class RereadingReader final : public io::ReadCloser {
 public:
  RereadingReader(ranger::RangerPtr inner, Context ctx, int64_t offset, int64_t length,
                  std::unique_ptr<io::ReadCloser> r)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), offset_(offset), length_(length), r_(std::move(r)) {}

  io::ReadResult Read(io::ByteSpan p) override {
    io::ReadResult got = r_->Read(p);
    // Counted before the error is looked at, because a failing read may bring bytes as well, and
    // these must not be read twice.
    delivered_ += static_cast<int64_t>(got.n);
    if (!got.err || !encryption::ErrDecryptFailed.Has(got.err)) return got;
    // One repeat per reader: the second failure is final, as every piece was already asked for.
    if (retried_) {
      return {got.n, kEestreamError.Newf("data of the range does not authenticate, even decoded from every piece: {}",
                                got.err)};
    }
    retried_ = true;
    log::L().Info("segment range failed to authenticate; decoding it once more from every piece",
                  log::Err(got.err));
    (void)r_->Close();
    // The first reader is closed by now, so its download is not held while this one waits for
    // room. With offset 100, length 1000 and 300 bytes delivered, it asks for 700 bytes from 400.
    auto again =
        inner_->Range(WithAllPieces(WithAdmissionWait(ctx_, true)), offset_ + delivered_, length_ - delivered_);
    if (!again) return {got.n, errs::Combine(got.err, again.error())};
    r_ = std::move(*again);
    // Hides the first failure. The count can be 0 without an error, so the caller has to read
    // again.
    return {got.n, {}};
  }
  kuvra::Error Close() override { return r_->Close(); }

 private:
  ranger::RangerPtr inner_;
  Context ctx_;
  int64_t offset_, length_;
  std::unique_ptr<io::ReadCloser> r_;
  int64_t delivered_ = 0;
  bool retried_ = false;
};

class RereadingRanger final : public ranger::Ranger {
 public:
  explicit RereadingRanger(ranger::RangerPtr inner) : inner_(std::move(inner)) {}
  int64_t Size() const override { return inner_->Size(); }
  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset, int64_t length) const override {
    KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<io::ReadCloser> r, inner_->Range(ctx, offset, length));
    return std::unique_ptr<io::ReadCloser>(std::make_unique<RereadingReader>(inner_, ctx, offset, length, std::move(r)));
  }

 private:
  ranger::RangerPtr inner_;
};

}  // namespace

Context WithAllPieces(const Context& ctx) { return context::WithValue(ctx, &kAllPiecesKey, true); }

Context WithAdmissionWait(const Context& ctx, bool wait) {
  return context::WithValue(ctx, &kAdmissionWaitKey, wait);
}

// Tests whether a value is present, not what it is.
bool AllPieces(const Context& ctx) {
  const std::any* v = ctx.Value(&kAllPiecesKey);
  return v && v->has_value();
}

ranger::RangerPtr RereadFromAllPieces(ranger::RangerPtr inner) {
  return std::make_shared<RereadingRanger>(std::move(inner));
}

// The argument checks come before the readers are moved out, so Refuse can still close them. After
// that each reader is shared between its source and owned, which lets Close reach pieces that were
// never opened.
std::unique_ptr<io::ReadCloser> DecodeReaders(const Context& ctx, OwnedPieceReaders readers,
                                              ErasureSchemePtr scheme, int64_t expected_size,
                                              int64_t max_buffer_memory, StripeOptions opts) {
  if (expected_size < 0) return Refuse(readers, kEestreamError.New("negative expected size"));
  const int64_t stripe = scheme->StripeSize();
  if (expected_size % stripe != 0) {
    return Refuse(readers, kEestreamError.Newf("expected size ({}) not a factor decoded block size ({})",
                                      expected_size, stripe));
  }
  if (max_buffer_memory < 0) return Refuse(readers, kEestreamError.New("negative max buffer memory"));
  if (readers.empty()) return Refuse(readers, kEestreamError.New("no piece readers"));
  std::vector<PieceSource> sources;
  std::vector<std::shared_ptr<OwnedPiece>> owned;
  for (auto& [num, r] : readers) {
    auto piece = std::make_shared<OwnedPiece>();
    piece->r = std::move(r);
    owned.push_back(piece);
    sources.push_back({num, [piece](const Context& c) -> Result<std::unique_ptr<io::ReadCloser>> {
                         return std::unique_ptr<io::ReadCloser>(std::make_unique<OwnedPieceReader>(piece, c));
                       }, nullptr});
  }
  // Overrides the caller's values, so that no reader is held back as a spare.
  opts.initial = opts.max_running = static_cast<int>(sources.size());
  return std::make_unique<DecodedReader>(ctx, std::move(sources), std::move(scheme), expected_size / stripe,
                                         max_buffer_memory, opts, std::move(owned));
}

Result<ranger::RangerPtr> Decode(PieceRangers rrs, ErasureSchemePtr scheme, int64_t max_buffer_memory,
                                 StripeOptions opts) {
  if (max_buffer_memory < 0) return kEestreamError.New("negative max buffer memory");
  if (static_cast<int>(rrs.size()) < scheme->RequiredCount()) {
    return kEestreamError.New("not enough readers to reconstruct data!");
  }
  // -1 stands for no size seen yet; the first piece sets the size the others must match.
  int64_t size = -1;
  for (const auto& [num, rr] : rrs) {
    if (size < 0) {
      size = rr->Size();
    } else if (rr->Size() != size) {
      return kEestreamError.New("decode failure: range reader sizes don't all match");
    }
  }
  const int64_t s = scheme->ErasureShareSize();
  // A piece must hold whole shares: 1000 bytes with shares of 256 leave 232 over and are refused.
  if (size % s != 0) {
    return kEestreamError.Newf(
        "invalid erasure decoder and range reader combo. range reader size ({}) must be a "
        "multiple of erasure encoder block size ({})",
        size, s);
  }
  return ranger::RangerPtr(
      std::make_shared<DecodedRanger>(std::move(rrs), std::move(scheme), size, max_buffer_memory, opts));
}

}  // namespace kuvra::pkg::eestream
