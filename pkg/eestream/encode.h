// EncodeReader: turns one input stream into n piece readers through a
// temporary file that every piece reader reads at its own pace.
#pragma once

#include <memory>
#include <vector>

#include "pkg/eestream/rs.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::eestream {

// Piece reader i yields share i of every stripe of input, which must be a
// whole number of stripes long (pad it with PadReader and the stripe size);
// an input that ends inside a stripe makes every piece fail with
// "unexpected EOF" there.
//
// The input is copied once, by one copying task, into a temporary file in
// $TMPDIR (or /tmp) whose name begins "tee"; a failure to create it is
// returned unchanged and nothing is started. The copying task writes only as
// far as some piece reader has asked, stops before its next read of the
// input once ctx is done (every piece reader then fails with ctx's error)
// or once every piece reader has been closed, and passes a failing input on
// to every piece reader at once.
//
// Ownership: the copying task shares ownership of input. It never outlives
// the piece readers: the last piece reader to be destroyed waits for it
// (it ends at its next read of the input, since no reader is left). The file
// is removed once all piece readers are closed and the copy has ended.
// Each piece reader is used by one task at a time; different piece readers
// may be used by different tasks at once.
Result<std::vector<std::unique_ptr<io::ReadCloser>>> EncodeReader(const Context& ctx,
                                                                  std::shared_ptr<io::Reader> input,
                                                                  const RedundancyStrategy& rs);

}  // namespace kuvra::pkg::eestream
