/*
 * Rebuilds stripes from the pieces of a segment, starting some transfers and adding spares when
 * pieces fail, stall or deliver wrong shares. Start launches the first pieces; each fills its own
 * buffer, by a copying task or by callbacks through Feed, and reports its end through EndPiece.
 * ReadStripe collects one share per piece, decodes, and tops up or waits until that succeeds or
 * cannot. cond_.mu guards the piece states and counts, while cancels, buffer closes and resumes
 * are queued for FlushEnds to run with that mutex released. Stripe numbers must rise from call to
 * call.
 */
#include "pkg/eestream/stripe.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kuvra::pkg::eestream {

namespace reedsolomon = platform::reedsolomon;

// The feed of one piece whose transfer runs on callbacks.
class StripeReader::Feed final : public PieceFeed {
 public:
  Feed(StripeReader* r, Piece* p, std::shared_ptr<PieceBuffer> buf) : r_(r), p_(p), buf_(std::move(buf)) {}
  PushResult Push(std::string data, std::function<void()> resume) override {
    return buf_->Push(std::move(data), std::move(resume));
  }
  // Gives the buffer away, so it must be the last call on the feed and come once: a later Push
  // would find buf_ null.
  void End(kuvra::Error err, kuvra::Error close_err) override {
    r_->EndPiece(p_, std::move(buf_), std::move(err), std::move(close_err));
  }

 private:
  StripeReader* r_;
  Piece* p_;
  std::shared_ptr<PieceBuffer> buf_;
};

StripeReader::StripeReader(const Context& ctx, std::vector<PieceSource> sources, ErasureSchemePtr scheme,
                           int64_t max_buffer_memory, StripeOptions opts)
    : ctx_(ctx), scheme_(std::move(scheme)), k_(scheme_->RequiredCount()), opts_(opts) {
  const int count = static_cast<int>(sources.size());
  if (opts_.initial <= 0) opts_.initial = k_ + 1;
  // Capping initial at count comes before the clamp below, which needs its lower bound not above
  // its upper one. For k_ 29 and 95 sources the defaults are 30 started and 30 + 15 = 45 running.
  opts_.initial = std::min(opts_.initial, count);
  if (opts_.max_running <= 0) opts_.max_running = opts_.initial + opts_.initial / 2;
  opts_.max_running = std::clamp(opts_.max_running, opts_.initial, std::max(count, 1));
  if (!opts_.clock) opts_.clock = &env::RealClock();
  if (!opts_.executor) opts_.executor = &env::DefaultExecutor();

  const int64_t s = scheme_->ErasureShareSize();
  int64_t per = max_buffer_memory / std::max(opts_.max_running, 1);
  // Rounded down to whole shares: 1,000,000 bytes over 45 pieces is 22,222, which 256-byte shares
  // cut to 22,016. A quotient below one share becomes 0 and is then raised to one share, so a
  // small budget can be exceeded.
  per -= per % s;
  ring_size_ = static_cast<size_t>(std::max(per, s));
  pieces_.resize(sources.size());
  for (size_t i = 0; i < sources.size(); i++) pieces_[i].source = std::move(sources[i]);
  by_number_.resize(pieces_.size());
  for (size_t i = 0; i < by_number_.size(); i++) by_number_[i] = i;
  std::stable_sort(by_number_.begin(), by_number_.end(),
                   [&](size_t a, size_t b) { return pieces_[a].source.number < pieces_[b].source.number; });
  inmap_.reserve(pieces_.size());
  on_callbacks_ = !pieces_.empty() &&
                  std::all_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.source.start != nullptr; });
}

StripeReader::~StripeReader() { Wait(true); }

kuvra::Error StripeReader::Start(int beside) {
  Context admit_ctx = ctx_;
  if (opts_.admit_only_with_room) {
    // An ended context lets Admit take only the room there is now.
    auto [now, cancel] = context::WithCancel(ctx_);
    cancel();
    admit_ctx = now;
  }
  const int size = opts_.max_running + std::max(beside, 0);
  Result<env::Group> group =
      on_callbacks_
          ? opts_.executor->Admit(admit_ctx, size, std::min(opts_.max_running, kDialThreads) + std::max(beside, 0))
          : opts_.executor->Admit(admit_ctx, size);
  // The context was cancelled on purpose, so its error would mislead; while the caller's own is
  // live, the refusal is reported as a lack of threads.
  if (!group && opts_.admit_only_with_room && !ctx_.Done()) {
    return env::ErrResources.New("no free threads for the download now");
  }
  if (!group) return group.error();
  std::unique_lock lock(cond_.mu);
  group_ = std::move(*group);
  for (int i = 0; i < opts_.initial && next_spare_ < pieces_.size(); i++) StartPiece(pieces_[next_spare_++]);
  FlushEnds(lock);
  return {};
}

kuvra::Error StripeReader::RunBeside(std::function<void()> fn) { return group_.Run(std::move(fn)); }

int StripeReader::Started() const {
  std::lock_guard g(const_cast<std::mutex&>(cond_.mu));
  return started_;
}

// REQUIRES: cond_.mu held. The buffer is shared with the transfer, which may still write into it
// after Drop has let go of it here. When no task can be had, the counts are taken back by hand,
// since EndPiece will never run for this piece.
bool StripeReader::StartPiece(Piece& p) {
  if (aborted_) return false;
  auto [ctx, cancel] = context::WithCancel(ctx_);
  p.cancel = cancel;
  p.buf = std::make_shared<PieceBuffer>(io::Bytes(ring_size_), scheme_->ErasureShareSize(), cond_);
  p.inbuf.resize(static_cast<size_t>(scheme_->ErasureShareSize()));
  p.state = State::kRunning;
  running_++;
  started_++;
  if (on_callbacks_) {
    callbacks_++;
    to_dial_.push_back({&p, ctx, p.buf});
    if (dialers_ >= std::min(opts_.max_running, kDialThreads)) return true;
    // A dialling task that counted itself out of dialers_ may still be
    // returning (it needs the lock no more).
    dialers_++;
    if (kuvra::Error err = group_.RunWhenFree([this] { DialPieces(); })) {
      dialers_--;
      to_dial_.pop_back();
      callbacks_--;
      running_--;
      p.ended = true;
      Drop(p, err);
      return false;
    }
    return true;
  }
  // A task that counted itself out of running_ may still be returning.
  kuvra::Error err = group_.RunWhenFree([this, pp = &p, buf = p.buf, ctx = ctx] { RunPiece(pp, buf, ctx); });
  if (err) {
    running_--;
    p.ended = true;
    Drop(p, err);
    return false;
  }
  return true;
}

void StripeReader::RunPiece(Piece* p, std::shared_ptr<PieceBuffer> buf, Context ctx) {
  Result<std::unique_ptr<io::ReadCloser>> r = p->source.open(ctx);
  kuvra::Error err, close_err;
  if (!r) {
    err = r.error();
  } else {
    io::CopyResult res = io::Copy(*buf, **r);
    // A clean end must be stored as EOF: an empty error would leave the buffer's err_ unset and
    // the stripe reader waiting for more.
    err = res.err ? res.err : io::ErrEOF;
    close_err = (*r)->Close();
    r->reset();
  }
  EndPiece(p, std::move(buf), std::move(err), std::move(close_err));
}

void StripeReader::DialPieces() {
  std::unique_lock lock(cond_.mu);
  for (;;) {
    if (to_dial_.empty()) {
      // Leaves the count under the same lock that saw the queue empty, so a piece queued later
      // finds room for a new dialler and is not left waiting.
      dialers_--;
      return;
    }
    Dial d = std::move(to_dial_.front());
    to_dial_.pop_front();
    lock.unlock();
    auto feed = std::make_shared<Feed>(this, d.piece, std::move(d.buf));
    if (kuvra::Error err = d.ctx.Err()) {
      feed->End(err, {});
    } else {
      d.piece->source.start(d.ctx, std::move(feed));
    }
    lock.lock();
  }
}

void StripeReader::EndPiece(Piece* p, std::shared_ptr<PieceBuffer> buf, kuvra::Error err, kuvra::Error close_err) {
  // Comes before the lock is taken, because SetError broadcasts and that locks cond_.mu itself.
  // The buffer refers to cond_ too, so it is let go before the counts allow this reader to be
  // destroyed.
  buf->SetError(std::move(err));
  buf.reset();
  std::lock_guard g(cond_.mu);
  p->ended = true;
  p->close_err = std::move(close_err);
  running_--;
  ended_++;
  if (on_callbacks_) callbacks_--;
  // Under the lock: once Wait has seen the last transfer end, this reader
  // may be gone.
  cond_.cv.notify_all();
}

void StripeReader::CollectResumes() {
  if (!on_callbacks_) return;
  for (Piece& p : pieces_) {
    if (p.state != State::kRunning || !p.buf) continue;
    if (std::function<void()> r = p.buf->TakeResume()) to_resume_.push_back(std::move(r));
  }
}

// The first reason is kept; later calls do nothing. running_ is left alone, since the transfer
// holds its place until EndPiece, so a spare may have to wait for that. The cancel and the close
// are only queued, for FlushEnds.
void StripeReader::Drop(Piece& p, kuvra::Error why) {
  if (p.state != State::kRunning) return;
  p.state = State::kDropped;
  p.err = std::move(why);
  if (p.cancel) to_cancel_.push_back(std::exchange(p.cancel, nullptr));
  if (p.buf) to_end_.push_back(std::exchange(p.buf, nullptr));
}

// REQUIRES: lock held. It is released in between, so callers must look at the state afresh
// afterwards. Closing a buffer broadcasts, which locks cond_.mu and would deadlock under it. The
// queues are emptied first, so no other flush runs the same entries.
void StripeReader::FlushEnds(std::unique_lock<std::mutex>& lock) {
  if (to_end_.empty() && to_cancel_.empty() && to_resume_.empty()) return;
  std::vector<std::shared_ptr<PieceBuffer>> ends = std::move(to_end_);
  std::vector<context::CancelFunc> cancels = std::move(to_cancel_);
  std::vector<std::function<void()>> resumes = std::move(to_resume_);
  to_end_.clear();
  to_cancel_.clear();
  to_resume_.clear();
  lock.unlock();
  for (auto& c : cancels) c();
  for (auto& b : ends) (void)b->Close();  // a piece buffer's close cannot fail
  for (auto& r : resumes) r();
  ends.clear();
  lock.lock();
}

// Unlike Drop, leaves the pieces kRunning and marks those cut off in mid-transfer, so that Wait
// can tell their close errors from the others.
void StripeReader::Abort() {
  std::unique_lock lock(cond_.mu);
  aborted_ = true;
  for (Piece& p : pieces_) {
    if (p.state != State::kRunning) continue;
    if (!p.ended) p.aborted = true;
    if (p.cancel) to_cancel_.push_back(p.cancel);
    if (p.buf) to_end_.push_back(p.buf);
  }
  FlushEnds(lock);
}

StripeReader::Closed StripeReader::Wait(bool all_closes) {
  Abort();
  group_.Wait();
  std::unique_lock lock(cond_.mu);
  // Every transfer on callbacks was cancelled by Abort and ends soon.
  cond_.cv.wait(lock, [&] { return callbacks_ == 0; });
  Closed c;
  std::vector<kuvra::Error> errs;
  for (Piece& p : pieces_) {
    if (!p.close_err) continue;
    if (!all_closes && (p.state != State::kRunning || p.aborted)) continue;
    errs.push_back(p.close_err);
    c.failures++;
  }
  c.err = errs::Combine(std::move(errs));
  c.started = started_;
  return c;
}

// Takes at most one share per piece, and counts failed pieces as handled too. ReadShare does not
// block under the lock, since HasShare has just said yes; for an ended piece it gives the share or
// the error that drops it.
int StripeReader::CollectShares(int64_t num, int want) {
  int handled = 0;
  for (size_t i : by_number_) {
    Piece& p = pieces_[i];
    if (p.in || p.state != State::kRunning || !p.buf) continue;
    // Asked of every running piece, so that each drops the shares before
    // num and its copier never waits on stale ones.
    if (!p.buf->HasShare(num)) continue;
    if (static_cast<int>(inmap_.size()) >= want) continue;
    kuvra::Error err = p.buf->ReadShare(num, p.inbuf);
    if (err) {
      Drop(p, err);
    } else {
      p.in = true;
      inmap_.push_back({p.source.number, p.inbuf});
    }
    handled++;
  }
  return handled;
}

int StripeReader::CanDeliver(int64_t) const {
  int n = 0;
  for (const Piece& p : pieces_) n += (p.state == State::kRunning && !p.in) ? 1 : 0;
  return n;
}

int StripeReader::Spares() const {
  if (aborted_) return 0;
  return static_cast<int>(pieces_.size() - next_spare_);
}

// Starts spares until the shares in and those still possible make want: with want 30, 25 in and 3
// possible, it starts 2. A spare that fails to start is used up and the next is tried. Dropped
// pieces fill running_ until their transfers end.
int StripeReader::TopUp(int want, int64_t num) {
  int started = 0;
  int have = static_cast<int>(inmap_.size()) + CanDeliver(num);
  while (have < want && !aborted_ && running_ < opts_.max_running && next_spare_ < pieces_.size()) {
    if (StartPiece(pieces_[next_spare_++])) {
      have++;
      started++;
    }
  }
  return started;
}

int StripeReader::Corrected(const std::vector<io::Bytes>& before) const {
  int n = 0;
  for (size_t i = 0; i < inmap_.size() && i < before.size(); i++) {
    n += std::memcmp(inmap_[i].data.data(), before[i].data(), before[i].size()) != 0 ? 1 : 0;
  }
  return n;
}

void StripeReader::DropLiars(const std::vector<io::Bytes>& before) {
  for (size_t i = 0; i < inmap_.size() && i < before.size(); i++) {
    if (std::memcmp(inmap_[i].data.data(), before[i].data(), before[i].size()) == 0) continue;
    for (Piece& p : pieces_) {
      if (p.source.number == inmap_[i].number) {
        Drop(p, kEestreamError.Newf("piece {} delivered a wrong share", p.source.number));
      }
    }
  }
}

kuvra::Error StripeReader::CombineErrs(int64_t num) const {
  std::vector<std::string> lines;
  for (const Piece& p : pieces_) {
    if (p.err) lines.push_back(fmt::format("\nerror retrieving piece {:02d}: {}", p.source.number, p.err));
  }
  if (lines.empty()) {
    return kEestreamError.Newf("failed to download stripe {}: {} pieces for {} required", num, pieces_.size(), k_);
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const auto& l : lines) joined += l;
  return kEestreamError.Newf("failed to download stripe {}: {}", num, joined);
}

kuvra::Error StripeReader::ReadStripe(int64_t num, io::Bytes& p) {
  std::unique_lock lock(cond_.mu);
  inmap_.clear();
  for (Piece& piece : pieces_) piece.in = false;
  env::Clock& clock = *opts_.clock;
  env::TimePoint start = clock.Now();
  env::TimePoint kth{};  // when the k-th share came in
  bool has_kth = false;
  // One share more than decoding needs, so that a wrong share shows up as a mismatch.
  int want = k_ + 1;
  bool verify = false;     // a wrong share was seen in this stripe
  std::vector<io::Bytes> before;
  for (;;) {
    if (ctx_.Done()) {
      FlushEnds(lock);
      return ctx_.Err();
    }
    CollectShares(num, want);
    CollectResumes();
    const int got = static_cast<int>(inmap_.size());
    if (got >= k_ && !has_kth) {
      kth = clock.Now();
      has_kth = true;
    }
    const int deliver = CanDeliver(num);
    const int spares = Spares();
    if (got + deliver + spares < k_) {
      kuvra::Error err = CombineErrs(num);
      FlushEnds(lock);
      return err;
    }
    const bool more = deliver > 0 || spares > 0;
    if (got >= want || (got >= k_ && !more)) {
      if (verify) {
        before.resize(inmap_.size());
        for (size_t i = 0; i < inmap_.size(); i++) before[i].assign(inmap_[i].data.begin(), inmap_[i].data.end());
      }
      kuvra::Error err = scheme_->Decode(p, inmap_);
      if (!err) {
        const int corrected = verify ? Corrected(before) : 0;
        // Correcting c wrong shares takes k_ + 2c shares, and one more is asked for. With k_ 4, a
        // decode failing on 5 shares sets want to 6; if 6 then correct one share, 6 < 7 sends the
        // loop on for a seventh. When no piece can add any, the correction is accepted as it is.
        if (corrected > 0 && got < k_ + 2 * corrected + 1 && more) {
          // Too few shares beyond the corrected ones to rule out a wrong
          // correction: take the shares back as they came and ask for more.
          for (size_t i = 0; i < inmap_.size(); i++) {
            std::memcpy(inmap_[i].data.data(), before[i].data(), before[i].size());
          }
          want = k_ + 2 * corrected + 1;
        } else {
          if (verify) DropLiars(before);
          FlushEnds(lock);
          return {};
        }
      } else {
        const bool retry = err.Is(reedsolomon::ErrNotEnoughShares) || err.Is(reedsolomon::ErrTooManyErrors);
        if (!retry || !more) {
          FlushEnds(lock);
          return err;
        }
        want = got + 1;
        verify = true;
      }
    }
    TopUp(want, num);
    if (!to_end_.empty() || !to_cancel_.empty() || !to_resume_.empty()) {
      FlushEnds(lock);
      continue;
    }
    // The limit runs from start: if the k-th share took 200 ms and the factor is 3, stragglers get
    // 600 ms in all, or min_stall if that is longer.
    const env::Duration limit =
        has_kth ? std::max(opts_.min_stall,
                           std::chrono::duration_cast<env::Duration>((kth - start) * opts_.stall_factor))
            : opts_.no_reference_stall;
    const env::TimePoint deadline = start + limit;
    const env::TimePoint now = clock.Now();
    if (now >= deadline) {
      if (got >= k_) {
        // The long tail, measured against the pieces that delivered: give
        // up those that did not in time; spares take their place, or, with
        // none left, the stripe is decoded from the k or more shares in.
        for (Piece& piece : pieces_) {
          if (piece.state == State::kRunning && !piece.in) {
            Drop(piece, kEestreamError.Newf("piece {} stalled", piece.source.number));
          }
        }
        TopUp(want, num);
      } else {
        // No reference yet (fewer than k in): the pieces under way may be
        // slow rather than silent, so spares are added beside them, as far
        // as there is room; the transfers' own time-outs end silent ones.
        TopUp(want + deliver, num);
      }
      FlushEnds(lock);
      start = clock.Now();
      // With kth equal to start the measured time is 0, so the next limit is min_stall if k shares
      // are in.
      kth = start;
      has_kth = got >= k_;
      continue;
    }
    const int ended = ended_;
    clock.WaitFor(ctx_, cond_.cv, lock, deadline - now, [&] {
      if (aborted_ || ended_ != ended) return true;  // a task's end makes room for a spare
      // No early exit: HasShare must run for each piece still awaited, so that its buffer drops
      // old shares and its transfer can go on.
      bool any = false;
      for (Piece& piece : pieces_) {
        if (!piece.in && piece.state == State::kRunning && piece.buf && piece.buf->HasShare(num)) any = true;
      }
      // HasShare may have freed room for a transfer waiting to push on.
      CollectResumes();
      return any || !to_resume_.empty();
    });
    if (aborted_ && !ctx_.Done()) {
      FlushEnds(lock);
      return kEestreamError.New("stripe reader closed");
    }
  }
}

}  // namespace kuvra::pkg::eestream
