#include "pkg/stream/spool.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/env/executor.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::stream {

namespace {
metrics::Scope& mon = metrics::Package("pkg/stream");
}  // namespace

SpoolingPipe::SpoolingPipe(SpoolOptions options)
    : opts_(std::move(options)),
      clock_(opts_.clock ? *opts_.clock : env::RealClock()),
      fs_(opts_.fs ? *opts_.fs : env::DefaultFileSystem()),
      last_take_(clock_.Now()) {}

SpoolingPipe::~SpoolingPipe() {
  if (!file_) return;
  kuvra::Error err = errs::Combine(file_->Close(), fs_.Remove(file_->Path()));
  if (err) log::L().Warn("removing a body spool failed", log::Err(err));
}

int64_t SpoolingPipe::Allowance() {
  if (opts_.keepalive_bytes <= 0) return INT64_MAX;
  const env::TimePoint now = clock_.Now();
  if (last_take_ >= paced_since_ || now >= paced_since_ + opts_.keepalive_interval) {
    paced_since_ = now;
    paced_ = 0;
  }
  return std::max<int64_t>(0, opts_.keepalive_bytes - paced_);
}

size_t SpoolingPipe::Append(std::unique_lock<std::mutex>& lock, io::ConstByteSpan data) {
  const int64_t room = std::min(opts_.limit - (head_ - tail_), Allowance());
  size_t n = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(data.size())));
  if (n == 0 || file_failed_) return 0;
  if (!file_) {
    auto made = fs_.CreateTemp(opts_.dir, "bodyspool");
    if (!made) {
      log::L().Warn("cannot make a body spool: the body waits for the upload", log::Err(made.error()));
      file_failed_ = true;
      return 0;
    }
    file_ = std::move(*made);
  }
  // Only this task writes, and only past head_: the reader never reads
  // there, so the file is written without the lock.
  const int64_t at = head_ % opts_.limit;
  const size_t first = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), opts_.limit - at));
  lock.unlock();
  io::WriteResult w = file_->WriteAt(data.first(first), at);
  if (!w.err && first < n) w = file_->WriteAt(data.subspan(first, n - first), 0);
  lock.lock();
  if (w.err) {
    log::L().Warn("writing a body spool failed: the body waits for the upload", log::Err(w.err));
    file_failed_ = true;
    return 0;
  }
  head_ += static_cast<int64_t>(n);
  paced_ += static_cast<int64_t>(n);
  stats_.spooled += static_cast<int64_t>(n);
  stats_.most_held = std::max(stats_.most_held, head_ - tail_);
  cv_.notify_all();
  return n;
}

kuvra::Error SpoolingPipe::GiveUpError() const {
  return env::ErrResources.Newf("the upload took none of its data for {} with {} bytes spooled",
                                log::FormatDuration(opts_.stall_bound), head_ - tail_);
}

io::WriteResult SpoolingPipe::Write(io::ConstByteSpan data) {
  std::unique_lock lock(mu_);
  // How long the writer reads nothing of its source, for the stats and the
  // process's metric (the longest of every pipe's).
  struct Timed {
    SpoolingPipe& p;
    env::TimePoint start;
    ~Timed() {
      const env::Duration took = p.clock_.Now() - start;
      if (took > p.stats_.longest_write) {
        p.stats_.longest_write = took;
        mon.FloatVal("body_write_wait_seconds").Observe(std::chrono::duration<double>(took).count());
      }
    }
  } timed{*this, clock_.Now()};
  size_t done = 0;
  const bool may_spool = opts_.limit > 0;
  while (done < data.size()) {
    if (read_closed_) return {done, read_reason_};
    if (write_closed_) return {done, io::ErrClosedPipe};
    io::ConstByteSpan rest = data.subspan(done);
    if (head_ > tail_ && !file_failed_) {
      // Bytes are spooled already: later ones go behind them.
      if (size_t n = Append(lock, rest)) {
        done += n;
        continue;
      }
      if (file_failed_ || read_closed_) continue;
      if (head_ - tail_ < opts_.limit) {
        // Not full, but the keep-alive bound is spent: wait for the reader
        // or for the next interval.
        const int64_t tail = tail_;
        clock_.WaitFor(Context(), cv_, lock, paced_since_ + opts_.keepalive_interval - clock_.Now(),
                       [&] { return tail_ != tail || read_closed_; });
        continue;
      }
      // Full: wait for room, and give up once the reader has taken nothing
      // for the stall bound since the spool filled.
      env::TimePoint since = clock_.Now();
      const int64_t tail = tail_;
      for (;;) {
        since = std::max(since, last_take_);
        const env::Duration left = since + opts_.stall_bound - clock_.Now();
        if (left <= env::Duration::zero()) {
          if (opts_.may_give_up) {
            lock.unlock();
            const bool give_up = opts_.may_give_up();
            lock.lock();
            if (give_up) return {done, GiveUpError()};
          }
          // Waits on, asking again after another stall bound.
          since = clock_.Now();
          continue;
        }
        if (clock_.WaitFor(Context(), cv_, lock, left, [&] { return tail_ != tail || read_closed_; })) break;
      }
      continue;
    }
    if (head_ == tail_ && opts_.buffer > 0) {
      // The file holds nothing unread: the buffer takes what it has room for.
      const int64_t room = opts_.buffer - (ring_head_ - ring_tail_);
      if (room > 0) {
        if (ring_.empty()) ring_.resize(static_cast<size_t>(opts_.buffer));
        const size_t n = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(rest.size())));
        const size_t at = static_cast<size_t>(ring_head_ % opts_.buffer);
        const size_t first = std::min(n, ring_.size() - at);
        std::memcpy(ring_.data() + at, rest.data(), first);
        std::memcpy(ring_.data(), rest.data() + first, n - first);
        ring_head_ += static_cast<int64_t>(n);
        done += n;
        cv_.notify_all();
        continue;
      }
    }
    // Hand the bytes to the reader; spool what it has not taken after the
    // hand-off wait without any progress.
    offer_ = rest;
    offering_ = true;
    offer_taken_ = 0;
    cv_.notify_all();
    // The reader wakes this write only once it has taken the whole offer;
    // its partial takes move last_take_, which the wait reads when its time
    // is up.
    env::TimePoint offered = clock_.Now();
    for (;;) {
      if (read_closed_ || offer_taken_ == offer_.size()) break;
      const env::Duration left = std::max(offered, last_take_) + opts_.handoff_wait - clock_.Now();
      if (left > env::Duration::zero()) {
        clock_.WaitFor(Context(), cv_, lock, left,
                       [&] { return offer_taken_ == offer_.size() || read_closed_; });
        continue;
      }
      if (may_spool && !file_failed_) break;
      offered = clock_.Now();  // nowhere to spool: wait on
    }
    offering_ = false;
    done += offer_taken_;
    offer_ = {};
    if (!read_closed_ && done < data.size() && may_spool && !file_failed_) {
      done += Append(lock, data.subspan(done));
    }
  }
  return {done, {}};
}

void SpoolingPipe::CloseWrite(kuvra::Error reason) {
  std::lock_guard lock(mu_);
  if (write_closed_) return;
  write_closed_ = true;
  write_reason_ = reason ? reason : io::ErrEOF;
  cv_.notify_all();
}

io::ReadResult SpoolingPipe::Read(io::ByteSpan buf) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (read_closed_) return {0, io::ErrClosedPipe};
    if (buf.empty()) return {0, {}};
    if (ring_head_ > ring_tail_) {
      const size_t at = static_cast<size_t>(ring_tail_ % opts_.buffer);
      const size_t n = std::min({buf.size(), static_cast<size_t>(ring_head_ - ring_tail_), ring_.size() - at});
      std::memcpy(buf.data(), ring_.data() + at, n);
      ring_tail_ += static_cast<int64_t>(n);
      last_take_ = clock_.Now();
      return {n, {}};
    }
    if (head_ > tail_) {
      // Only this task reads, and only below head_, where the writer never
      // writes: the file is read without the lock.
      const int64_t at = tail_ % opts_.limit;
      const size_t n = static_cast<size_t>(
          std::min({static_cast<int64_t>(buf.size()), head_ - tail_, opts_.limit - at}));
      lock.unlock();
      io::ReadResult r = file_->ReadAt(buf.first(n), at);
      lock.lock();
      if (r.err || r.n != n) {
        // The spooled bytes are lost: the upload must fail, not skip them.
        kuvra::Error err = r.err ? r.err : io::ErrUnexpectedEOF;
        read_closed_ = true;
        read_reason_ = err;
        cv_.notify_all();
        return {0, err};
      }
      tail_ += static_cast<int64_t>(n);
      last_take_ = clock_.Now();
      cv_.notify_all();
      return {n, {}};
    }
    if (offering_ && offer_taken_ < offer_.size()) {
      const size_t n = std::min(buf.size(), offer_.size() - offer_taken_);
      std::memcpy(buf.data(), offer_.data() + offer_taken_, n);
      offer_taken_ += n;
      last_take_ = clock_.Now();
      if (offer_taken_ == offer_.size()) cv_.notify_all();
      return {n, {}};
    }
    if (write_closed_) return {0, write_reason_};
    cv_.wait(lock);
  }
}

void SpoolingPipe::CloseRead(kuvra::Error reason) {
  std::lock_guard lock(mu_);
  if (read_closed_) return;
  read_closed_ = true;
  read_reason_ = reason ? reason : io::ErrClosedPipe;
  cv_.notify_all();
}

SpoolStats SpoolingPipe::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace kuvra::pkg::stream
