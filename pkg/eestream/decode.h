// Stripe decoding: the random-access source of decoded data over a set of
// piece sources, and the reader that decodes stripes from piece readers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "pkg/eestream/rs.h"
#include "pkg/ranger/ranger.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::eestream {

// Piece rangers and owned piece readers, by piece number.
using PieceRangers = std::map<int, ranger::RangerPtr>;
using OwnedPieceReaders = std::map<int, std::unique_ptr<io::ReadCloser>>;

// A ranger of the decoded data of the pieces: a piece of P bytes gives
// P / s stripes. Its Range opens every piece's range in parallel (a piece
// that fails to open counts as a failed piece) and decodes only the stripes
// the range touches; it refuses a negative offset or length. Fails (class
// Error) with "negative max buffer memory", "not enough readers to
// reconstruct data!", "decode failure: range reader sizes don't all match"
// or "invalid erasure decoder and range reader combo. range reader size (%d)
// must be a multiple of erasure encoder block size (%d)".
Result<ranger::RangerPtr> Decode(PieceRangers rrs, ErasureSchemePtr scheme,
                                 int64_t maxBufferMemory);

// A reader of exactly expectedSize decoded bytes (a whole number of stripes)
// from the piece readers, which it owns and closes. Closing it, or the end
// of ctx, closes every piece reader once; close failures of up to
// (pieces - k - 1) readers are logged at debug level and not reported.
// Argument failures ("negative expected size", "expected size (%d) not a
// factor decoded block size (%d)", "negative max buffer memory", "no piece
// readers") are returned by the first Read (the piece readers are closed at
// once). The result may be destroyed without Close; it then closes itself.
std::unique_ptr<io::ReadCloser> DecodeReaders(const Context& ctx, OwnedPieceReaders readers,
                                              ErasureSchemePtr scheme, int64_t expectedSize,
                                              int64_t maxBufferMemory);

}  // namespace kuvra::pkg::eestream
