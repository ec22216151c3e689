// Stripe decoding: the random-access source of decoded data over a set of
// piece sources, and the reader that decodes stripes from piece readers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "pkg/eestream/rs.h"
#include "pkg/eestream/stripe.h"
#include "pkg/ranger/ranger.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::eestream {

// A piece ranger that can also hand a range's bytes to a feed by
// callbacks, holding no thread while they arrive. A decoded ranger whose
// pieces are all such rangers gets its pieces' bytes this way.
class FeedRanger : public ranger::Ranger {
 public:
  // Starts the transfer of length bytes at offset into feed, whose End is
  // called exactly once (also when the transfer cannot start, possibly
  // before RangeTo returns). May block as long as opening a connection
  // takes; the end of ctx cancels the transfer.
  virtual void RangeTo(const Context& ctx, int64_t offset, int64_t length, std::shared_ptr<PieceFeed> feed) const = 0;
};

// Piece rangers and owned piece readers, by piece number.
using PieceRangers = std::map<int, ranger::RangerPtr>;
using OwnedPieceReaders = std::map<int, std::unique_ptr<io::ReadCloser>>;

// A ranger of the decoded data of the pieces: a piece of P bytes gives
// P / s stripes. Its Range decodes only the stripes the range touches, from
// pieces taken in a random order: it starts opts.initial of them (reading
// each on the executor as soon as it is open; no piece waits for another)
// and replaces those that fail, stall or lie as the stripe reader does
// (see StripeReader). Under a context made by WithAllPieces it starts every
// piece at once. Range fails with the executor's ErrResources when the
// threads of the download cannot be had, and refuses a negative offset or
// length. Decode fails (class Error) with "negative max buffer memory",
// "not enough readers to reconstruct data!", "decode failure: range reader
// sizes don't all match" or "invalid erasure decoder and range reader
// combo. range reader size (%d) must be a multiple of erasure encoder block
// size (%d)".
//
// Over FeedRangers, the pieces run on callbacks: the download's group
// holds threads only for a few dials and the decoding task (see
// StripeReader). A range decodes its stripes on a task of its own (one more
// thread of the download's group), at most four batches of about 256 KiB (at least one
// stripe each) ahead of its reader.
//
// Memory of one open range: at most max_buffer_memory in the stripe reader's
// rings, the decoded batches (about 1 MiB), and what each running piece
// holds outside its ring (for the erasure-code client's piece downloads,
// which run on callbacks: one message of at most 256 KiB each, so about
// 12 MiB for the 47 pieces a download at 29/35/80/130 starts with, whatever
// the object's size).
Result<ranger::RangerPtr> Decode(PieceRangers rrs, ErasureSchemePtr scheme, int64_t max_buffer_memory,
                                 StripeOptions opts = {});

// A child of ctx under which decoded rangers read from every piece at once
// (the most shares to find and correct wrong ones), and whether ctx is one.
Context WithAllPieces(const Context& ctx);
bool AllPieces(const Context& ctx);

// A child of ctx under which a decoded ranger's Range opens only when the
// executor has the download's threads free now, failing with ErrResources
// instead of waiting for them (admit_only_with_room): for reading ahead,
// which must never hold a request's threads while it waits for more. With
// wait true, a child that waits again (a re-read from every piece).
Context WithAdmissionWait(const Context& ctx, bool wait);

// A ranger over inner (decrypted data whose source is a decoded ranger)
// whose readers, when a read fails to authenticate (encryption's
// ErrDecryptFailed), decode the rest of their range once more from every
// reachable piece (WithAllPieces) and go on from where they were. When
// that fails too, the read fails with Error "data of the range does not
// authenticate, even decoded from every piece: <cause>": wrong bytes are
// never handed out.
ranger::RangerPtr RereadFromAllPieces(ranger::RangerPtr inner);

// A reader of exactly expected_size decoded bytes (a whole number of stripes)
// from the piece readers, which it owns and closes; all of them are read
// at once, on the executor. Closing it, or the end of ctx, closes every
// piece reader once; close failures of up to (pieces - k - 1) readers are
// logged at debug level and not reported. When the executor has no room,
// the first Read fails with its ErrResources.
// Argument failures ("negative expected size", "expected size (%d) not a
// factor decoded block size (%d)", "negative max buffer memory", "no piece
// readers") are returned by the first Read (the piece readers are closed at
// once). The result may be destroyed without Close; it then closes itself.
std::unique_ptr<io::ReadCloser> DecodeReaders(const Context& ctx, OwnedPieceReaders readers,
                                              ErasureSchemePtr scheme, int64_t expected_size,
                                              int64_t max_buffer_memory, StripeOptions opts = {});

}  // namespace kuvra::pkg::eestream
