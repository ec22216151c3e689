// Test helpers: piece readers that deliver given bytes and can stall until
// released, fail at a position, or fail to close; and the pieces of a
// stripe sequence.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/reedsolomon/reedsolomon.h"
#include "platform/io/io.h"

namespace kuvra::pkg::eestream::testing {

struct PieceState {
  std::mutex mu;
  std::condition_variable cv;
  io::Bytes data;
  size_t pos = 0;
  size_t fail_at = std::numeric_limits<size_t>::max();
  kuvra::Error fail_err;
  bool gated = false;
  bool closed = false;
  int closes = 0;
  kuvra::Error close_err;

  void Release() {
    std::lock_guard g(mu);
    gated = false;
    cv.notify_all();
  }
  bool Closed() {
    std::lock_guard g(mu);
    return closed;
  }
};

// Safe for a Close from another thread while a Read waits.
class TestPiece final : public io::ReadCloser {
 public:
  explicit TestPiece(std::shared_ptr<PieceState> s) : s_(std::move(s)) {}
  io::ReadResult Read(io::ByteSpan p) override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->gated || s_->closed; });
    if (s_->closed) return {0, io::ErrClosedPipe};
    if (s_->pos >= s_->fail_at) return {0, s_->fail_err};
    if (s_->pos >= s_->data.size()) return {0, io::ErrEOF};
    size_t n = std::min({p.size(), s_->data.size() - s_->pos, s_->fail_at - s_->pos});
    std::memcpy(p.data(), s_->data.data() + s_->pos, n);
    s_->pos += n;
    return {n, {}};
  }
  kuvra::Error Close() override {
    std::lock_guard g(s_->mu);
    s_->closed = true;
    s_->closes++;
    s_->cv.notify_all();
    return s_->close_err;
  }

 private:
  std::shared_ptr<PieceState> s_;
};

// The n pieces of data (whole stripes of k x s bytes) under the k-of-n code.
inline std::vector<io::Bytes> MakePieces(int k, int n, int s, const io::Bytes& data) {
  auto fec = *platform::reedsolomon::FEC::New(k, n);
  std::vector<io::Bytes> pieces(n);
  const size_t stripe = static_cast<size_t>(k) * s;
  io::Bytes share(s);
  for (size_t off = 0; off < data.size(); off += stripe) {
    io::ConstByteSpan st(data.data() + off, stripe);
    for (int i = 0; i < n; i++) {
      (void)fec->EncodeSingle(st, share, i);
      pieces[i].insert(pieces[i].end(), share.begin(), share.end());
    }
  }
  return pieces;
}

inline io::Bytes Pattern(size_t n, uint32_t seed) {
  io::Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// Polls cond every millisecond for up to limit; answers whether it held.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace kuvra::pkg::eestream::testing
