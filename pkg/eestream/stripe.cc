#include "pkg/eestream/stripe.h"

#include <algorithm>
#include <string>

namespace kuvra::pkg::eestream {

namespace reedsolomon = platform::reedsolomon;

StripeReader::StripeReader(const PieceReaders& readers, ErasureSchemePtr scheme,
                           int64_t maxBufferMemory)
    : scheme_(std::move(scheme)), k_(scheme_->RequiredCount()) {
  const int64_t s = scheme_->ErasureShareSize();
  int64_t per = readers.empty() ? 0 : maxBufferMemory / static_cast<int64_t>(readers.size());
  per -= per % s;
  if (per < s) per = s;
  ring_size_ = static_cast<size_t>(per);
  pieces_.resize(readers.size());
  size_t i = 0;
  for (const auto& [num, r] : readers) {
    Piece& p = pieces_[i++];
    p.number = num;
    p.buf = std::make_unique<PieceBuffer>(io::Bytes(ring_size_), static_cast<int>(s), cond_);
    p.inbuf.resize(static_cast<size_t>(s));
  }
  inmap_.reserve(pieces_.size());
  copiers_.reserve(pieces_.size());
  i = 0;
  for (const auto& [num, r] : readers) {
    PieceBuffer* buf = pieces_[i++].buf.get();
    io::ReadCloser* reader = r;
    copiers_.emplace_back([buf, reader] {
      auto res = io::Copy(*buf, *reader);
      buf->SetError(res.err ? res.err : io::ErrEOF);
    });
  }
}

StripeReader::~StripeReader() {
  Close();
  copiers_.clear();  // joins
}

kuvra::Error StripeReader::Close() {
  // Closing a buffer only sets its error and never blocks, so the buffers
  // are closed in turn rather than by one task each.
  for (Piece& p : pieces_) p.buf->Close();
  return {};
}

int StripeReader::ReadAvailableShares(int64_t num) {
  int handled = 0;
  for (Piece& p : pieces_) {
    if (p.in || p.err) continue;
    if (!p.buf->HasShare(num)) continue;
    kuvra::Error err = p.buf->ReadShare(num, p.inbuf);
    if (err) {
      p.err = err;
      failed_++;
    } else {
      p.in = true;
      inmap_.push_back({p.number, p.inbuf});
    }
    handled++;
  }
  return handled;
}

kuvra::Error StripeReader::CombineErrs(int64_t num) const {
  std::vector<std::string> lines;
  for (const Piece& p : pieces_) {
    if (p.err) lines.push_back(fmt::format("\nerror retrieving piece {:02d}: {}", p.number, p.err));
  }
  if (lines.empty()) return Error.New("programmer error: no errors to combine");
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const auto& l : lines) joined += l;
  return Error.Newf("failed to download stripe {}: {}", num, joined);
}

kuvra::Error StripeReader::ReadStripe(int64_t num, io::Bytes& p) {
  std::unique_lock lock(cond_.mu);
  inmap_.clear();
  for (Piece& piece : pieces_) piece.in = false;
  const int count = static_cast<int>(pieces_.size());
  auto pending = [&] {
    int good = count - failed_;
    int got = static_cast<int>(inmap_.size());
    return good >= k_ && got < good;
  };
  for (;;) {
    if (!pending()) return CombineErrs(num);
    while (ReadAvailableShares(num) == 0) cond_.cv.wait(lock);
    const int got = static_cast<int>(inmap_.size());
    const bool more = pending();
    if (got >= k_ + 1 || (got == k_ && !more)) {
      kuvra::Error err = scheme_->Decode(p, inmap_);
      if (!err) return {};
      const bool retry =
          err.Is(reedsolomon::ErrNotEnoughShares) || err.Is(reedsolomon::ErrTooManyErrors);
      if (!(retry && more)) return err;
    }
  }
}

}  // namespace kuvra::pkg::eestream
