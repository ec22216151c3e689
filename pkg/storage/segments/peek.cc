/*
 * Keeps the bytes read ahead in buf_ and replays them through Read before the wrapped reader
 * continues, so the look-ahead leaves the stream complete and in order.
 */
#include "pkg/storage/segments/peek.h"

#include <algorithm>
#include <cstring>

#include "pkg/storage/segments/store.h"

namespace kuvra::pkg::storage::segments {

Result<bool> PeekThresholdReader::IsLargerThan(int64_t threshold) {
  if (is_larger_called_) return kSegmentError.New("IsLargerThan can't be called more than once");
  if (read_called_) return kSegmentError.New("IsLargerThan can't be called after Read has been called");
  is_larger_called_ = true;
  if (threshold < 0) threshold = 0;
  // Only one byte past the threshold has to arrive: for a threshold of 4 the loop wants 5 bytes,
  // and a negative threshold counts as 0 and wants 1.
  const size_t want = static_cast<size_t>(threshold) + 1;
  constexpr size_t kStep = 32 * 1024;
  while (buf_.size() < want) {
    size_t have = buf_.size();
    buf_.resize(std::min(want, have + kStep));
    io::ReadResult res = r_.Read(io::ByteSpan(buf_).subspan(have));
    // Drops the unfilled tail, so that buf_ holds received bytes only.
    buf_.resize(have + res.n);
    if (res.err) {
      if (res.err.Is(io::ErrEOF)) return false;
      return res.err;
    }
  }
  return true;
}

io::ReadResult PeekThresholdReader::Read(io::ByteSpan buf) {
  read_called_ = true;
  if (pos_ < buf_.size()) {
    size_t n = std::min(buf.size(), buf_.size() - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      pos_ = 0;
    }
    return {n, {}};
  }
  return r_.Read(buf);
}

}  // namespace kuvra::pkg::storage::segments
