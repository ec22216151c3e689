#include "pkg/eestream/encode.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/env/file.h"
#include "platform/env/limits.h"
#include "platform/env/taskpool.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::eestream {
namespace {

namespace env = platform::env;

metrics::Scope& mon = metrics::Package("pkg/eestream");

// The feeding tasks of all encodings, one per segment being stored: a task
// each for as long as its input lasts (it waits on the request's body), on
// a pool of its own. Encodings start once the executor has admitted the
// segment's transfers, each of which takes room there, so no more run at
// once than the executor's bound, and that is the pool's bound too.
env::TaskPool& FeederPool() {
  static env::TaskPool* pool = new env::TaskPool(env::DefaultExecutor().MaxThreads());  // never destroyed
  return *pool;
}

namespace errs = platform::errs;

// Input bytes per batch when the options leave it open.
constexpr int64_t kBatchInput = 512 << 10;

// The process's coding pool: one worker per core, shared by every upload, so
// that coding threads do not grow with the number of uploads. Its tasks only
// code memory into memory: they never block.
class CodingPool {
 public:
  static CodingPool& Get() {
    // Never destroyed: encoders may still be finishing while the process
    // ends its static objects.
    static CodingPool* pool = new CodingPool(static_cast<unsigned>(env::Cores()));
    return *pool;
  }

  int Threads() const { return static_cast<int>(workers_.size()); }

  void Submit(std::function<void()> work) {
    {
      std::lock_guard g(mu_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

 private:
  explicit CodingPool(unsigned threads) {
    for (unsigned i = 0; i < threads; i++) {
      workers_.emplace_back([this] {
        for (;;) {
          std::function<void()> work;
          {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !queue_.empty(); });
            work = std::move(queue_.front());
            queue_.pop_front();
          }
          work();
        }
      });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> workers_;
};

// The spool file: every batch of input is written here before it is
// coded, for piece readers that fall behind the window. Removed on
// destruction.
class Spool {
 public:
  static Result<std::unique_ptr<Spool>> Create(const std::string& dir, env::FileSystem& fs) {
    KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<env::File> file, fs.CreateTemp(dir, "eespool"));
    return std::unique_ptr<Spool>(new Spool(fs, std::move(file)));
  }
  ~Spool() {
    kuvra::Error err = errs::Combine(file_->Close(), fs_.Remove(file_->Path()));
    if (err) log::L().Named("eestream").Warn("spool file left behind", log::Err(err));
  }

  kuvra::Error WriteAt(io::ConstByteSpan data, int64_t pos) { return file_->WriteAt(data, pos).err; }

  // The bytes were written before: a short file is damage.
  kuvra::Error ReadAt(io::ByteSpan buf, int64_t pos) {
    io::ReadResult r = file_->ReadAt(buf, pos);
    return r.err.Is(io::ErrEOF) ? io::ErrUnexpectedEOF : r.err;
  }

 private:
  Spool(env::FileSystem& fs, std::unique_ptr<env::File> file) : fs_(fs), file_(std::move(file)) {}
  env::FileSystem& fs_;
  const std::unique_ptr<env::File> file_;
};

// One batch of the window: its input stripes (which hold the data shares,
// share i of stripe j at j * stripe + i * share) and its parity shares,
// piece after piece (share j of piece k + p at (p * batch + j) * share).
struct Slot {
  int64_t batch = -1;  // the batch held; -1: none
  bool ready = false;  // coded
  int pins = 0;        // piece readers copying out of it
  int64_t stripes = 0;
  io::Bytes data;
  io::Bytes parity;
  // Piece readers waiting for a batch of this slot: woken when it is coded,
  // and at the end, a failure or a close.
  std::condition_variable cv;
};

// The state shared by the piece readers and the feeding task. Destroyed
// with the last piece reader; the destructor stops and joins the task.
class Encoding : public std::enable_shared_from_this<Encoding> {
 public:
  // A Next of an AsyncPiece under way: the bytes gathered so far from
  // position pos of the piece on.
  struct Request {
    int num = 0;
    int64_t pos = 0;
    size_t max = 0;
    std::string buf;
    AsyncPiece::Done done;
  };

  Encoding(const Context& ctx, std::shared_ptr<io::Reader> input, const RedundancyStrategy& rs,
           const EncodeOptions& options, std::unique_ptr<Spool> spool)
      : ctx_(ctx),
        input_(std::move(input)),
        rs_(rs),
        k_(rs.RequiredCount()),
        n_(rs.TotalCount()),
        share_(rs.ErasureShareSize()),
        stripe_(rs.StripeSize()),
        spool_(std::move(spool)),
        closed_(static_cast<size_t>(n_), false),
        position_(static_cast<size_t>(n_), 0),
        waiting_(static_cast<size_t>(n_)),
        open_(n_) {
    per_batch_ = options.stripes_per_batch > 0 ? options.stripes_per_batch
                                               : static_cast<int>(std::max<int64_t>(1, kBatchInput / stripe_));
    const int64_t batch_bytes = int64_t{per_batch_} * share_ * n_;
    const int64_t slots = std::max<int64_t>(2, options.window_bytes / std::max<int64_t>(1, batch_bytes));
    nslots_ = slots;
    slots_ = std::make_unique<Slot[]>(static_cast<size_t>(slots));
    ahead_ = std::max<int64_t>(1, slots / 2);
    leaders_ = options.min_leaders > 0 ? options.min_leaders : rs.OptimalThreshold();
  }

  ~Encoding() {
    std::unique_lock lock(mu_);
    stop_ = true;
    feed_cv_.notify_all();
    feed_cv_.wait(lock, [&] { return !feeder_started_ || feeder_done_; });
    lock.unlock();
    cancel_reg_.Reset();
  }

  // Starts the feeding task on the feeders' pool. When it cannot start,
  // every piece fails with that error, which is answered too.
  kuvra::Error Start() {
    // A cancelled context ends every piece at once, also while the feeding
    // task waits for input that does not come.
    cancel_reg_ = ctx_.OnCancel([this] { Fail(ctx_.Err()); });
    {
      std::lock_guard g(mu_);
      feeder_started_ = true;
    }
    kuvra::Error err = FeederPool().Spawn([this] {
      Feed();
      std::lock_guard g(mu_);
      feeder_done_ = true;
      feed_cv_.notify_all();
    });
    if (err) {
      {
        std::lock_guard g(mu_);
        feeder_started_ = false;
      }
      Fail(err);
    }
    return err;
  }

  int64_t ShareSize() const { return share_; }

  // Piece num wants batch b (REQUIRES: mu_ held): its position and the
  // demand move on, and the feeder, if it waits, is told.
  void NoteDemandLocked(int num, int64_t b) {
    if (position_[static_cast<size_t>(num)] < b) {
      position_[static_cast<size_t>(num)] = b;
      if (feeder_waiting_) feed_cv_.notify_one();
    }
    if (b + 1 > demand_) {
      demand_ = b + 1;
      if (feeder_waiting_) feed_cv_.notify_one();
    }
  }

  // Copies bytes of piece num from share j, offset off, into p: from the
  // window, or through the spool into scratch (cached_share tells which
  // share scratch holds).
  io::ReadResult Read(int num, int64_t j, int64_t off, io::ByteSpan p, io::Bytes& stripe_buf, io::Bytes& scratch,
                      int64_t& cached_share) {
    if (cached_share == j) return CopyShare(scratch.data(), off, p);
    std::unique_lock lock(mu_);
    size_t copied = 0;
    for (;;) {
      const int64_t b = j / per_batch_;
      if (closed_[static_cast<size_t>(num)]) return {copied, copied ? kuvra::Error() : io::ErrClosedPipe};
      if (fail_) return {copied, fail_};
      if (end_stripes_ >= 0 && j >= end_stripes_) return {copied, copied ? kuvra::Error() : end_err_};
      NoteDemandLocked(num, b);
      Slot& slot = slots_[static_cast<size_t>(b % nslots_)];
      if (slot.batch == b && slot.ready) {
        slot.pins++;
        lock.unlock();
        const size_t c = CopyFromSlot(slot, num, j - b * per_batch_, off, p.subspan(copied));
        lock.lock();
        if (--slot.pins == 0 && feeder_waiting_) feed_cv_.notify_one();
        copied += c;
        const int64_t next = (j * share_ + off + static_cast<int64_t>(c));
        j = next / share_;
        off = next % share_;
        if (copied == p.size()) return {copied, {}};
        continue;  // on into the next batch while it is ready
      }
      if (copied > 0) return {copied, {}};
      if (b < fed_ && slot.batch != b) break;  // left the window: through the spool
      slot.cv.wait(lock);
    }
    // Stripes from j on that were spooled, as many as p asks for.
    const int64_t spooled = fed_ * per_batch_ - j;
    lock.unlock();
    const int64_t want = std::clamp<int64_t>((off + static_cast<int64_t>(p.size()) + share_ - 1) / share_, 1,
                                             std::min<int64_t>(spooled, std::max<int64_t>(1, kSpoolReadBytes / stripe_)));
    mon.Counter("spooled_shares").Inc(want);
    stripe_buf.resize(static_cast<size_t>(want * stripe_));
    if (kuvra::Error err = spool_->ReadAt(stripe_buf, j * stripe_)) return {0, err};
    scratch.resize(static_cast<size_t>(share_));
    size_t n = 0;
    for (int64_t i = 0; i < want && n < p.size(); i++, off = 0) {
      io::ConstByteSpan stripe(stripe_buf.data() + i * stripe_, static_cast<size_t>(stripe_));
      if (kuvra::Error err = rs_.EncodeSingle(stripe, scratch, num)) return {n, err};
      cached_share = j + i;
      n += CopyShare(scratch.data(), off, p.subspan(n)).n;
    }
    return {n, {}};
  }

  kuvra::Error Close(int num) {
    std::optional<Request> waiter;
    {
      std::lock_guard g(mu_);
      if (closed_[static_cast<size_t>(num)]) return {};
      closed_[static_cast<size_t>(num)] = true;
      open_--;
      waiter = std::exchange(waiting_[static_cast<size_t>(num)], std::nullopt);
    }
    WakeReaders();
    feed_cv_.notify_all();
    if (waiter) Serve(std::move(*waiter));
    return {};
  }

  // Gathers the bytes of r from the window (and the spool) as far as they
  // are coded: answers r once it is full, at the end or at a failure, and
  // otherwise keeps it until the batch it waits for is coded. Never blocks
  // on the window; a spool read goes to the coding pool. REQUIRES: mu_ not
  // held.
  void Serve(Request r) {
    std::unique_lock lock(mu_);
    for (;;) {
      const int64_t next = r.pos + static_cast<int64_t>(r.buf.size());
      const int64_t j = next / share_, off = next % share_;
      const int64_t b = j / per_batch_;
      kuvra::Error err;
      bool answer = r.buf.size() >= r.max;
      if (!answer && closed_[static_cast<size_t>(r.num)]) {
        answer = true;
        if (r.buf.empty()) err = io::ErrClosedPipe;
      } else if (!answer && fail_) {
        answer = true;
        r.buf.clear();
        err = fail_;
      } else if (!answer && end_stripes_ >= 0 && j >= end_stripes_) {
        answer = true;
        if (r.buf.empty()) err = end_err_;
      }
      if (answer) {
        lock.unlock();
        r.done(std::move(r.buf), err);
        return;
      }
      NoteDemandLocked(r.num, b);
      Slot& slot = slots_[static_cast<size_t>(b % nslots_)];
      if (slot.batch == b && slot.ready) {
        slot.pins++;
        lock.unlock();
        const size_t have = r.buf.size();
        // Straight into the chunk's string: nothing is zeroed first.
        r.buf.resize_and_overwrite(r.max, [&](char* p, size_t) {
          return have + CopyFromSlot(slot, r.num, j - b * per_batch_, off,
                                     io::ByteSpan(reinterpret_cast<uint8_t*>(p) + have, r.max - have));
        });
        lock.lock();
        if (--slot.pins == 0 && feeder_waiting_) feed_cv_.notify_one();
        continue;
      }
      if (b < fed_ && slot.batch != b) {
        // Left the window: read back from the spool and coded on the pool.
        const int64_t spooled = fed_ * per_batch_ - j;
        lock.unlock();
        CodingPool::Get().Submit([self = shared_from_this(), r = std::move(r), spooled]() mutable {
          self->FillFromSpool(std::move(r), spooled);
        });
        return;
      }
      waiting_[static_cast<size_t>(r.num)] = std::move(r);
      return;
    }
  }

 private:
  // What a piece reader reads from the spool at once, at least one stripe:
  // its buffer for the stripes it codes itself.
  static constexpr int64_t kSpoolReadBytes = 64 << 10;
  // Requests one task of the pool answers at least, when many are ready.
  static constexpr size_t kServedPerTask = 8;

  // On the coding pool: codes r's share of the spooled stripes from its
  // position on (at most kSpoolReadBytes of them), then serves it on.
  void FillFromSpool(Request r, int64_t spooled) {
    const int64_t next = r.pos + static_cast<int64_t>(r.buf.size());
    const int64_t j = next / share_;
    int64_t off = next % share_;
    const size_t room = r.max - r.buf.size();
    const int64_t want = std::clamp<int64_t>((off + static_cast<int64_t>(room) + share_ - 1) / share_, 1,
                                             std::min<int64_t>(spooled, std::max<int64_t>(1, kSpoolReadBytes / stripe_)));
    mon.Counter("spooled_shares").Inc(want);
    io::Bytes stripes(static_cast<size_t>(want * stripe_));
    io::Bytes share(static_cast<size_t>(share_));
    kuvra::Error err = spool_->ReadAt(stripes, j * stripe_);
    for (int64_t i = 0; i < want && !err && r.buf.size() < r.max; i++, off = 0) {
      io::ConstByteSpan stripe(stripes.data() + i * stripe_, static_cast<size_t>(stripe_));
      err = rs_.EncodeSingle(stripe, share, r.num);
      if (err) break;
      const size_t c = std::min(r.max - r.buf.size(), static_cast<size_t>(share_ - off));
      r.buf.append(reinterpret_cast<const char*>(share.data()) + off, c);
    }
    if (err) {
      r.buf.clear();
      r.done(std::string(), err);
      return;
    }
    Serve(std::move(r));
  }

  // Serves again every request kept waiting: after a batch was coded, the
  // input ended or the encoding failed. REQUIRES: mu_ not held.
  //
  // Answering a request runs its transfer's next step at once (hashing,
  // signing and sending the chunk), a tenth of a millisecond or so each: a
  // batch that completes the requests of every piece is answered by
  // several threads of the pool, not one piece after another by this one.
  void ServeWaiters() {
    std::vector<Request> ready;
    {
      std::lock_guard g(mu_);
      for (auto& w : waiting_) {
        if (w) ready.push_back(std::move(*std::exchange(w, std::nullopt)));
      }
    }
    //
    // Each task of the pool owns the encoding while it runs; this thread
    // takes no ownership of its own: it may be the feeding task or a coding
    // task, which the encoding's destruction waits for, so the last owner
    // must never be dropped here.
    CodingPool& pool = CodingPool::Get();
    const size_t groups = std::max<size_t>(
        1, std::min((ready.size() + kServedPerTask - 1) / kServedPerTask,
                    static_cast<size_t>(std::max(1, pool.Threads()))));
    std::vector<std::vector<Request>> parts(groups);
    for (size_t i = 0; i < ready.size(); i++) parts[i % groups].push_back(std::move(ready[i]));
    for (size_t g = 1; g < groups; g++) {
      std::shared_ptr<Encoding> owner = weak_from_this().lock();
      if (!owner) {  // being destroyed: answered here, as nothing waits for them
        for (auto& r : parts[g]) Serve(std::move(r));
        continue;
      }
      pool.Submit([owner = std::move(owner), part = std::move(parts[g])]() mutable {
        for (auto& r : part) owner->Serve(std::move(r));
      });
    }
    for (auto& r : parts[0]) Serve(std::move(r));
  }

  io::ReadResult CopyShare(const uint8_t* share, int64_t off, io::ByteSpan p) const {
    const size_t n = std::min(p.size(), static_cast<size_t>(share_ - off));
    std::memcpy(p.data(), share + off, n);
    return {n, {}};
  }

  // From share j (of the batch) on, while p has room and the batch has
  // shares.
  size_t CopyFromSlot(const Slot& slot, int num, int64_t j, int64_t off, io::ByteSpan p) const {
    size_t n = 0;
    for (; j < slot.stripes && n < p.size(); j++, off = 0) {
      const uint8_t* share = num < k_ ? slot.data.data() + j * stripe_ + int64_t{num} * share_
                                      : slot.parity.data() + (int64_t{num - k_} * per_batch_ + j) * share_;
      const size_t c = std::min(p.size() - n, static_cast<size_t>(share_ - off));
      std::memcpy(p.data() + n, share + off, c);
      n += c;
    }
    return n;
  }

  void Code(Slot& slot) {
    kuvra::Error err;
    for (int64_t j = 0; j < slot.stripes && !err; j++) {
      err = rs_.Encode(io::ConstByteSpan(slot.data.data() + j * stripe_, static_cast<size_t>(stripe_)),
                       [&](int num, io::ConstByteSpan share) {
                         if (num < k_) return;
                         std::memcpy(slot.parity.data() + (int64_t{num - k_} * per_batch_ + j) * share_,
                                     share.data(), share.size());
                       });
    }
    {
      std::lock_guard g(mu_);
      slot.ready = true;
      if (err && !fail_) fail_ = err;
    }
    slot.cv.notify_all();
    // Before the count goes down: the feeding task (and so this object)
    // waits for it.
    ServeWaiters();
    {
      std::lock_guard g(mu_);
      coding_--;
    }
    feed_cv_.notify_all();
  }

  // Whether the batch held in slot may give way: no piece reader copies out
  // of it, and every open piece reader has gone past it, or at least
  // leaders_ of them (the rest, if they ever come back for it, read the
  // spool). REQUIRES: mu_ held.
  bool MayEvict(const Slot& slot) const {
    if (slot.batch < 0) return true;
    if (!slot.ready || slot.pins > 0) return false;
    int passed = 0, behind = 0;
    for (int i = 0; i < n_; i++) {
      if (closed_[static_cast<size_t>(i)]) continue;
      if (position_[static_cast<size_t>(i)] > slot.batch) passed++;
      else behind++;
    }
    return behind == 0 || passed >= leaders_;
  }

  // The feeding task: reads the input batch by batch into free slots,
  // spools it and hands it to the coding pool.
  void Feed() {
    for (int64_t b = 0;; b++) {
      Slot& slot = slots_[static_cast<size_t>(b % nslots_)];
      {
        std::unique_lock lock(mu_);
        feeder_waiting_ = true;
        feed_cv_.wait(lock, [&] {
          return stop_ || open_ == 0 || fail_ || (b < demand_ + ahead_ && MayEvict(slot));
        });
        feeder_waiting_ = false;
        if (stop_ || open_ == 0 || fail_) break;
        slot.batch = -1;  // evicted: its late readers go through the spool
        slot.ready = false;
      }
      if (ctx_.Done()) {
        Fail(ctx_.Err());
        break;
      }
      slot.data.resize(static_cast<size_t>(int64_t{per_batch_} * stripe_));
      slot.parity.resize(static_cast<size_t>(int64_t{per_batch_} * share_ * (n_ - k_)));
      io::ReadResult r = io::ReadFull(*input_, slot.data);
      const bool ended = r.err.Is(io::ErrEOF) || r.err.Is(io::ErrUnexpectedEOF);
      if (r.err && !ended) {
        Fail(r.err);
        break;
      }
      const int64_t whole = static_cast<int64_t>(r.n) / stripe_;
      if (whole > 0) {
        if (kuvra::Error err = spool_->WriteAt(io::ConstByteSpan(slot.data.data(), static_cast<size_t>(whole * stripe_)),
                                               b * per_batch_ * stripe_)) {
          Fail(err);
          break;
        }
      }
      {
        std::lock_guard g(mu_);
        slot.stripes = whole;
        fed_ = b + 1;
        if (whole > 0) {
          slot.batch = b;
          coding_++;
        }
        if (ended) {
          end_stripes_ = b * per_batch_ + whole;
          end_err_ = static_cast<int64_t>(r.n) % stripe_ != 0 ? io::ErrUnexpectedEOF : io::ErrEOF;
        }
      }
      if (ended) {
        WakeReaders();
        ServeWaiters();
      }
      if (whole > 0) CodingPool::Get().Submit([this, &slot] { Code(slot); });
      if (ended) break;
    }
    // The pool's tasks use this object: wait for them.
    std::unique_lock lock(mu_);
    feed_cv_.wait(lock, [&] { return coding_ == 0; });
  }

  void Fail(kuvra::Error err) {
    {
      std::lock_guard g(mu_);
      if (!fail_) fail_ = std::move(err);
    }
    WakeReaders();
    feed_cv_.notify_all();
    ServeWaiters();
  }

  // After a change that every waiting piece reader must see.
  void WakeReaders() {
    { std::lock_guard g(mu_); }
    for (int64_t i = 0; i < nslots_; i++) slots_[static_cast<size_t>(i)].cv.notify_all();
  }

  const Context ctx_;
  const std::shared_ptr<io::Reader> input_;
  const RedundancyStrategy rs_;
  const int k_, n_;
  const int64_t share_, stripe_;
  int per_batch_ = 1;
  int64_t ahead_ = 1;
  int leaders_ = 1;
  const std::unique_ptr<Spool> spool_;

  std::mutex mu_;
  std::condition_variable feed_cv_;  // the feeder: demand, readers moving on, unpinning, coding done
  std::unique_ptr<Slot[]> slots_;    // a slot's buffers: the feeder's while not held, then read-only
  int64_t nslots_ = 2;
  std::vector<bool> closed_;
  std::vector<int64_t> position_;    // the batch each piece reader last asked for
  std::vector<std::optional<Request>> waiting_;  // per piece: its AsyncPiece's Next, waiting for a batch
  int open_;
  bool stop_ = false;
  bool feeder_waiting_ = false;
  int64_t demand_ = 0;        // batches asked for by the furthest piece reader
  int64_t fed_ = 0;           // batches read and spooled
  int64_t end_stripes_ = -1;  // stripes in the input, once it ended
  kuvra::Error end_err_;      // EOF, or "unexpected EOF" for an input cut inside a stripe
  kuvra::Error fail_;         // an input, spool or context failure: every piece fails at once
  int coding_ = 0;            // batches on the coding pool
  context::CancelRegistration cancel_reg_;
  bool feeder_started_ = false;  // guarded by mu_; the destructor waits for
  bool feeder_done_ = false;     // the feeding task to end
};

class EncodedPiece final : public io::ReadCloser {
 public:
  EncodedPiece(std::shared_ptr<Encoding> enc, int num) : enc_(std::move(enc)), num_(num) {}
  // A piece dropped without Close no longer counts among the readers that
  // the window waits for. Closing a piece cannot fail.
  ~EncodedPiece() override { (void)enc_->Close(num_); }

  io::ReadResult Read(io::ByteSpan p) override {
    if (p.empty()) return {0, {}};
    const int64_t s = enc_->ShareSize();
    io::ReadResult r = enc_->Read(num_, pos_ / s, pos_ % s, p, stripe_, share_, cached_share_);
    pos_ += static_cast<int64_t>(r.n);
    return r;
  }

  kuvra::Error Close() override { return enc_->Close(num_); }

 private:
  std::shared_ptr<Encoding> enc_;
  const int num_;
  int64_t pos_ = 0;
  io::Bytes stripe_, share_;  // the share coded from the spool
  int64_t cached_share_ = -1;
};

class EncodedAsyncPiece final : public AsyncPiece {
 public:
  EncodedAsyncPiece(std::shared_ptr<Encoding> enc, int num) : enc_(std::move(enc)), num_(num) {}
  ~EncodedAsyncPiece() override { (void)enc_->Close(num_); }  // closing a piece cannot fail

  void Next(size_t max, Done done) override {
    const int64_t pos = pos_;
    pos_ += static_cast<int64_t>(max);  // an answer shorter than max is the piece's last
    enc_->Serve(Encoding::Request{num_, pos, std::max<size_t>(max, 1), {}, std::move(done)});
  }
  void Close() override { (void)enc_->Close(num_); }

 private:
  const std::shared_ptr<Encoding> enc_;
  const int num_;
  int64_t pos_ = 0;
};

Result<std::shared_ptr<Encoding>> StartEncoding(const Context& ctx, std::shared_ptr<io::Reader> input,
                                                const RedundancyStrategy& rs, const EncodeOptions& options) {
  KUVRA_ASSIGN_OR_RETURN(auto spool,
                         Spool::Create(options.spool_dir, options.fs ? *options.fs : env::DefaultFileSystem()));
  return std::make_shared<Encoding>(ctx, std::move(input), rs, options, std::move(spool));
}

}  // namespace

Result<std::vector<std::unique_ptr<AsyncPiece>>> EncodeAsync(const Context& ctx, std::shared_ptr<io::Reader> input,
                                                             const RedundancyStrategy& rs,
                                                             const EncodeOptions& options) {
  KUVRA_ASSIGN_OR_RETURN(std::shared_ptr<Encoding> enc, StartEncoding(ctx, std::move(input), rs, options));
  std::vector<std::unique_ptr<AsyncPiece>> pieces;
  pieces.reserve(static_cast<size_t>(rs.TotalCount()));
  for (int i = 0; i < rs.TotalCount(); i++) pieces.push_back(std::make_unique<EncodedAsyncPiece>(enc, i));
  KUVRA_RETURN_IF_ERROR(enc->Start());
  return pieces;
}

Result<std::vector<std::unique_ptr<io::ReadCloser>>> EncodeReader(const Context& ctx,
                                                                  std::shared_ptr<io::Reader> input,
                                                                  const RedundancyStrategy& rs,
                                                                  const EncodeOptions& options) {
  KUVRA_ASSIGN_OR_RETURN(std::shared_ptr<Encoding> enc, StartEncoding(ctx, std::move(input), rs, options));
  const int n = rs.TotalCount();
  std::vector<std::unique_ptr<io::ReadCloser>> pieces;
  pieces.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) pieces.push_back(std::make_unique<EncodedPiece>(enc, i));
  KUVRA_RETURN_IF_ERROR(enc->Start());
  return pieces;
}

}  // namespace kuvra::pkg::eestream
