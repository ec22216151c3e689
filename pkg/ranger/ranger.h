// Random-access byte sources: the Ranger interface, a source over bytes in
// memory, the concatenation of sources and the restriction of a source to a
// window. Downloads are assembled from rangers.
//
//   auto r = ranger::Concat({ranger::NewByteRanger(a), ranger::NewByteRanger(b)});
//   KUVRA_ASSIGN_OR_RETURN(auto rc, r->Range(ctx, 10, 20));
//   ... read rc, then rc->Close() ...
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::ranger {

// The error class of this package.
inline const ErrorClass kRangerError{"ranger error"};

// A source of Size() bytes that hands out readers over any window of them.
//
// Rangers hold no mutable state of their own: both operations are safe for
// concurrent use by multiple threads as far as the underlying sources allow,
// which is why rangers are handed around as std::shared_ptr<Ranger>.
class Ranger {
 public:
  Ranger() = default;
  Ranger(const Ranger&) = delete;
  Ranger& operator=(const Ranger&) = delete;
  virtual ~Ranger() = default;

  // A reader over the bytes [offset, offset + length). The caller owns the
  // reader and must Close it. Fails (in class Error for the sources of this
  // package) when the window is not inside the source.
  virtual Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset,
                                                        int64_t length) const = 0;

  // The length of the source in bytes.
  virtual int64_t Size() const = 0;
};

using RangerPtr = std::shared_ptr<Ranger>;

// A ranger over bytes in memory; its readers never copy the bytes.
class ByteRanger final : public Ranger {
 public:
  // Over bytes the caller keeps alive and unchanged for as long as this
  // ranger or any reader it handed out is in use.
  explicit ByteRanger(io::ConstByteSpan view) : view_(view) {}
  // Over bytes it shares: readers keep them alive too.
  explicit ByteRanger(std::shared_ptr<const io::Bytes> data)
      : owner_(std::move(data)), view_(owner_ ? io::ConstByteSpan(*owner_) : io::ConstByteSpan()) {}

  // Fails with "negative offset", "negative length" or "buffer runoff" (class
  // Error, tested in that order); otherwise a reader whose Close does nothing.
  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset,
                                                int64_t length) const override;
  int64_t Size() const override { return static_cast<int64_t>(view_.size()); }

 private:
  std::shared_ptr<const io::Bytes> owner_;
  io::ConstByteSpan view_;
};

// An owning ByteRanger over data (moved in, not copied).
RangerPtr NewByteRanger(io::Bytes data);
// A non-owning ByteRanger over view (see ByteRanger's view constructor).
RangerPtr NewByteRangerView(io::ConstByteSpan view);

// The rangers' bytes one after another. None gives an empty ByteRanger, one
// gives that ranger itself, more give a balanced tree of pairs (the first
// half, then the rest). A window that spans both halves of a pair reads the
// first at once and asks the second for its reader only when the reader
// reaches its bytes (and never if it is closed before). The concatenation
// checks no bounds itself; the parts report bad windows.
RangerPtr Concat(std::span<const RangerPtr> rangers);
inline RangerPtr Concat(std::initializer_list<RangerPtr> rangers) {
  return Concat(std::span<const RangerPtr>(rangers.begin(), rangers.size()));
}

// The window [offset, offset + length) of r as a ranger of Size() length.
// Fails with "invalid offset" (offset < 0 or beyond r's size) or "invalid
// length" (length < 0 or the window runs past the end), class Error. Its
// Range reads r at offset + the window's offset, with no bounds test of its
// own beyond refusing a position that does not fit in 64 bits.
Result<RangerPtr> Subrange(RangerPtr r, int64_t offset, int64_t length);

}  // namespace kuvra::pkg::ranger
