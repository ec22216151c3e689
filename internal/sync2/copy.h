// A copy loop that stops as soon as a context is cancelled.
#pragma once

#include "platform/context/context.h"
#include "platform/io/io.h"

namespace kuvra::internal::sync2 {

// Copies r into w in reads of up to 32 KiB until r's end of data. Before
// every read it looks (without waiting) whether ctx is done and then ends
// with ctx.Err(); otherwise it ends with the first read or write error (a
// short write is io::ErrShortWrite). The count of bytes written is answered
// in every case. A read already blocked inside r is not interrupted.
io::CopyResult Copy(const Context& ctx, io::Writer& w, io::Reader& r);

}  // namespace kuvra::internal::sync2
