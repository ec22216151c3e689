/*
 * Serves windows of bytes that are held in memory, joined from two sources or cut out of a larger
 * one. A request enters at the outermost ranger. The joining and cutting rangers only rewrite
 * offset and length and pass them down, and the bounds of the bytes are tested at the leaf, in
 * ByteRanger::Range. Wrappers share ownership of their sources, so a tree stays whole while its
 * root is held.
 */
#include "pkg/ranger/ranger.h"

#include <limits>

#include "internal/readcloser/readcloser.h"

namespace kuvra::pkg::ranger {
namespace {

namespace readcloser = internal::readcloser;

// Reads a span of a ByteRanger's bytes (copying only into the caller's
// buffer) and keeps their owner, if any, alive.
class SpanReadCloser final : public io::ReadCloser {
 public:
  // owner is null when the ranger was built over a caller's view; then nothing here keeps the
  // bytes alive.
  SpanReadCloser(std::shared_ptr<const io::Bytes> owner, io::ConstByteSpan data)
      : owner_(std::move(owner)), r_(data) {}

  io::ReadResult Read(io::ByteSpan buf) override { return r_.Read(buf); }
  kuvra::Error Close() override { return {}; }

 private:
  std::shared_ptr<const io::Bytes> owner_;
  io::SpanReader r_;
};

class ConcatRanger final : public Ranger {
 public:
  ConcatRanger(RangerPtr r1, RangerPtr r2) : r1_(std::move(r1)), r2_(std::move(r2)) {}

  int64_t Size() const override {
    int64_t total = 0;
    // Saturates instead of wrapping: a negative size would make Subrange refuse every offset.
    if (__builtin_add_overflow(r1_->Size(), r2_->Size(), &total)) {
      return std::numeric_limits<int64_t>::max();
    }
    return total;
  }

  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset,
                                                int64_t length) const override {
    const int64_t s1 = r1_->Size();
    // 128-bit arithmetic: offset + length cannot overflow.
    const __int128 end = static_cast<__int128>(offset) + length;
    // A window ending exactly at s1 stays in the first part, so with s1 = 3 the empty window (3,
    // 0) goes there too.
    if (end <= s1) return r1_->Range(ctx, offset, length);
    if (offset >= s1) return r2_->Range(ctx, offset - s1, length);
    // offset < s1 < offset + length: both differences below fit in 64 bits.
    const int64_t first_len = static_cast<int64_t>(static_cast<__int128>(s1) - offset);
    // With s1 = 3, the window (1, 4) ends at 5 and splits into 2 bytes from offset 1 of r1 and 2
    // from the start of r2.
    const int64_t second_len = static_cast<int64_t>(end - s1);
    KUVRA_ASSIGN_OR_RETURN(auto first, r1_->Range(ctx, offset, first_len));
    // The lambda holds its own reference to r2, so the second part can still be opened after this
    // ranger is gone.
    auto second = readcloser::LazyReadCloser(
        [r2 = r2_, ctx, second_len]() { return r2->Range(ctx, 0, second_len); });
    return readcloser::MultiReadCloser(std::move(first), std::move(second));
  }

 private:
  RangerPtr r1_, r2_;
};

class SubRanger final : public Ranger {
 public:
  SubRanger(RangerPtr r, int64_t offset, int64_t length)
      : r_(std::move(r)), offset_(offset), length_(length) {}

  int64_t Size() const override { return length_; }

  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset,
                                                int64_t length) const override {
    int64_t pos = 0;
    // Subrange admits only a non-negative offset_, so the sum can overflow only upwards. With
    // offset_ = 2, offset -3 becomes -1 and is left for r_ to judge.
    if (__builtin_add_overflow(offset, offset_, &pos)) return kRangerError.New("invalid offset");
    return r_->Range(ctx, pos, length);
  }

 private:
  RangerPtr r_;
  int64_t offset_, length_;
};

}  // namespace

Result<std::unique_ptr<io::ReadCloser>> ByteRanger::Range(const Context&, int64_t offset,
                                                          int64_t length) const {
  // An offset past the end needs no test of its own: with size 10 and offset 11 the difference
  // below is -1, which even length 0 exceeds.
  if (offset < 0) return kRangerError.New("negative offset");
  if (length < 0) return kRangerError.New("negative length");
  // Both are non-negative here, so size - offset cannot overflow.
  if (length > Size() - offset) return kRangerError.New("buffer runoff");
  return std::unique_ptr<io::ReadCloser>(std::make_unique<SpanReadCloser>(
      owner_, view_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length))));
}

RangerPtr NewByteRanger(io::Bytes data) {
  return std::make_shared<ByteRanger>(std::make_shared<const io::Bytes>(std::move(data)));
}

RangerPtr NewByteRangerView(io::ConstByteSpan view) { return std::make_shared<ByteRanger>(view); }

RangerPtr Concat(std::span<const RangerPtr> rangers) {
  switch (rangers.size()) {
    case 0: return NewByteRangerView({});
    case 1: return rangers[0];
    case 2: return std::make_shared<ConcatRanger>(rangers[0], rangers[1]);
    default: {
      // Five parts split into 2 and 3, the 3 into 1 and 2. Both halves are non-empty from size 3
      // up, so the recursion ends.
      const size_t half = rangers.size() / 2;
      return std::make_shared<ConcatRanger>(Concat(rangers.first(half)),
                                            Concat(rangers.subspan(half)));
    }
  }
}

Result<RangerPtr> Subrange(RangerPtr r, int64_t offset, int64_t length) {
  // Taken once, because on a tree built by Concat a Size call asks every part.
  const int64_t size = r->Size();
  if (offset < 0 || offset > size) return kRangerError.New("invalid offset");
  // 0 <= offset <= size here, so size - offset cannot overflow.
  if (length < 0 || length > size - offset) return kRangerError.New("invalid length");
  return RangerPtr(std::make_shared<SubRanger>(std::move(r), offset, length));
}

}  // namespace kuvra::pkg::ranger
