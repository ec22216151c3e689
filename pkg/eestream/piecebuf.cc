/*
 * Carries one piece's bytes from a transfer to the stripe reader through a fixed ring. Write and
 * Push fill it at wpos_; Read, Skip and HasShare empty it at rpos_, and whichever frees room first
 * calls Refill to take in bytes kept from a push, then wakes the writer through cv_. mu_ guards
 * the ring's state, while new_data_ tells the stripe reader about whole shares and is broadcast
 * only after mu_ is released. Share numbers must not go backwards, since bytes once passed are
 * gone.
 */
#include "pkg/eestream/piecebuf.h"

#include <algorithm>
#include <cstring>

#include "platform/log/log.h"

namespace kuvra::pkg::eestream {

PieceBuffer::PieceBuffer(io::Bytes ring, int share_size, NewDataCond& new_data)
    : buf_(std::move(ring)), share_size_(share_size), new_data_(new_data) {}

// Equal positions mean either empty or full, and full_ tells which. With a ring of 8 bytes, rpos_
// 6 and wpos_ 2, the data wraps: 2 + 8 - 6 = 4 bytes.
size_t PieceBuffer::Buffered() const {
  if (full_) return buf_.size();
  if (wpos_ >= rpos_) return wpos_ - rpos_;
  return wpos_ + buf_.size() - rpos_;
}

io::WriteResult PieceBuffer::Write(io::ConstByteSpan p) {
  size_t written = 0;
  while (written < p.size()) {
    size_t n;
    {
      std::unique_lock lock(mu_);
      while (full_) {
        if (err_) return {written, err_};
        cv_.wait(lock);
      }
      // Contiguous room from wpos: up to rpos or the end of the ring.
      size_t room = wpos_ >= rpos_ ? buf_.size() - wpos_ : rpos_ - wpos_;
      n = std::min(room, p.size() - written);
      std::memcpy(buf_.data() + wpos_, p.data() + written, n);
      wpos_ = (wpos_ + n) % buf_.size();
      if (wpos_ == rpos_) full_ = true;
    }
    cv_.notify_all();
    written += n;
    totalwr_ += static_cast<int64_t>(n);
    // Compares whole shares, not bytes: with shares of 4, going from 3 to 5 bytes broadcasts (0 to
    // 1 share), going on to 7 does not.
    if (totalwr_ / share_size_ > lastwr_ / share_size_) {
      lastwr_ = totalwr_;
      new_data_.Broadcast();
    }
  }
  return {written, {}};
}

size_t PieceBuffer::Refill() {
  size_t copied = 0;
  while (pending_pos_ < pending_.size() && !full_) {
    const size_t room = wpos_ >= rpos_ ? buf_.size() - wpos_ : rpos_ - wpos_;
    const size_t n = std::min(room, pending_.size() - pending_pos_);
    std::memcpy(buf_.data() + wpos_, pending_.data() + pending_pos_, n);
    pending_pos_ += n;
    wpos_ = (wpos_ + n) % buf_.size();
    if (wpos_ == rpos_) full_ = true;
    copied += n;
    totalwr_ += static_cast<int64_t>(n);
  }
  if (pending_pos_ >= pending_.size() && !pending_.empty()) {
    pending_.clear();
    pending_pos_ = 0;
    if (resume_) ready_resume_ = std::exchange(resume_, nullptr);
  }
  return copied;
}

PushResult PieceBuffer::Push(std::string data, std::function<void()> resume) {
  PushResult result = PushResult::kMore;
  bool whole = false;  // a further whole share is in
  {
    std::lock_guard g(mu_);
    if (err_) return PushResult::kStop;
    if (!pending_.empty()) log::L().Fatal("A piece buffer was pushed to while bytes of the last push wait.");
    pending_ = std::move(data);
    pending_pos_ = 0;
    // Runs before the answer is chosen: if it empties pending_, the answer is kMore and resume is
    // discarded uncalled, so the pusher must go on by itself.
    Refill();
    if (!pending_.empty()) {
      resume_ = std::move(resume);
      result = PushResult::kLater;
    }
    // The reader's refills count too: it sees what they bring itself, and
    // a share they began is announced when a push completes it.
    if (totalwr_ / share_size_ > lastwr_ / share_size_) {
      lastwr_ = totalwr_;
      whole = true;
    }
  }
  cv_.notify_all();
  if (whole) new_data_.Broadcast();
  return result;
}

std::function<void()> PieceBuffer::TakeResume() {
  std::lock_guard g(mu_);
  return std::exchange(ready_resume_, nullptr);
}

io::ReadResult PieceBuffer::Read(io::ByteSpan p) {
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    // Refill after each removal keeps the ring full while bytes are pending, so an empty ring
    // means nothing is kept either, and err_ may then end the piece.
    while (Buffered() == 0) {
      if (err_) return {0, err_};
      cv_.wait(lock);
    }
    while (n < p.size() && Buffered() > 0) {
      size_t avail = rpos_ < wpos_ ? wpos_ - rpos_ : buf_.size() - rpos_;
      size_t c = std::min(avail, p.size() - n);
      std::memcpy(p.data() + n, buf_.data() + rpos_, c);
      rpos_ = (rpos_ + c) % buf_.size();
      full_ = false;
      n += c;
    }
    Refill();
  }
  cv_.notify_all();
  return {n, {}};
}

kuvra::Error PieceBuffer::Skip(int64_t n) {
  std::unique_lock lock(mu_);
  while (n > 0) {
    while (Buffered() == 0) {
      if (err_) return err_;
      cv_.wait(lock);
    }
    size_t c = std::min(static_cast<size_t>(n), Buffered());
    rpos_ = (rpos_ + c) % buf_.size();
    full_ = false;
    n -= static_cast<int64_t>(c);
    Refill();
    cv_.notify_all();
  }
  return {};
}

bool PieceBuffer::HasShare(int64_t num) {
  if (num < current_share_) {
    log::L().Fatal(fmt::format("Checking for erasure share {} while the current erasure share is {}.",
                               num, current_share_));
  }
  bool dropped = false, has;
  {
    std::lock_guard g(mu_);
    // An ended piece counts as readable so that the caller goes on to ReadShare, which yields the
    // buffered share or the error.
    if (err_) return true;
    if (num > current_share_) {
      // Only whole shares go, so rpos_ stays on a share boundary. With shares of 4, 9 bytes
      // buffered, nothing pending, current_share_ 2 and num 5, two shares are dropped,
      // current_share_ becomes 4 and the answer is false.
      int64_t whole = static_cast<int64_t>(Buffered()) / share_size_;
      int64_t drop = std::min(num - current_share_, whole);
      if (drop > 0) {
        rpos_ = (rpos_ + static_cast<size_t>(drop * share_size_)) % buf_.size();
        full_ = false;
        current_share_ += drop;
        dropped = true;
        Refill();
      }
    }
    has = current_share_ == num && static_cast<int64_t>(Buffered()) >= share_size_;
  }
  if (dropped) cv_.notify_all();
  return has;
}

kuvra::Error PieceBuffer::DiscardUntil(int64_t num) {
  if (current_share_ >= num) return {};
  kuvra::Error err = Skip((num - current_share_) * share_size_);
  current_share_ = num;
  return err;
}

kuvra::Error PieceBuffer::ReadShare(int64_t num, io::ByteSpan p) {
  if (num < current_share_) {
    log::L().Fatal(fmt::format(
        "Trying to read erasure share {} while the current erasure share is already {}.", num,
        current_share_));
  }
  KUVRA_RETURN_IF_ERROR(DiscardUntil(num));
  auto res = io::ReadFull(*this, p);
  current_share_++;
  return res.err;
}

void PieceBuffer::SetError(kuvra::Error err) {
  {
    std::lock_guard g(mu_);
    err_ = std::move(err);
  }
  cv_.notify_all();
  new_data_.Broadcast();
}

kuvra::Error PieceBuffer::Close() {
  // Both resumes are taken under the lock and called after it, so one that pushes again finds mu_
  // free and is answered kStop.
  std::function<void()> resume, ready;
  {
    std::lock_guard g(mu_);
    err_ = io::ErrClosedPipe;
    pending_.clear();
    pending_pos_ = 0;
    resume = std::exchange(resume_, nullptr);
    ready = std::exchange(ready_resume_, nullptr);
  }
  cv_.notify_all();
  new_data_.Broadcast();
  if (resume) resume();
  if (ready) ready();
  return {};
}

}  // namespace kuvra::pkg::eestream
