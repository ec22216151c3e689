// Padding that brings a stream to a whole number of blocks: zero bytes
// whose last 4 hold the padding length (4 to block_size + 3, these 4 bytes
// included) as an unsigned 32-bit big-endian number.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/ranger/ranger.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::eestream {

// The padding for data of data_len bytes and the block size: the smallest
// multiple of block_size that is at least data_len + 4, less data_len.
// REQUIRES: block_size > 0.
io::Bytes MakePadding(int64_t data_len, int block_size);

// The data followed by its padding, made once the data has ended (the data
// reader is closed as soon as it reports its end). Close closes what has
// not ended yet. Takes ownership of data. REQUIRES: block_size > 0.
std::unique_ptr<io::ReadCloser> PadReader(std::unique_ptr<io::ReadCloser> data, int block_size);

// The ranger without its last padding bytes; fails as ranger::Subrange does.
Result<ranger::RangerPtr> Unpad(ranger::RangerPtr r, int64_t padding);

}  // namespace kuvra::pkg::eestream
