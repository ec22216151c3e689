// Small read-closers out of which byte ranges are assembled: one that always
// fails, one that opens its source only when first read, one limited to a
// number of bytes, and one that reads several in turn.
//
// Each read-closer owns what it wraps and is used by one thread at a time.
// Whoever holds one must Close it; destroying it without Close only destroys
// what it holds (whose own destructors decide whether that closes anything).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::internal::readcloser {

using ReadCloserPtr = std::unique_ptr<io::ReadCloser>;

// Every Read gives 0 bytes and err; Close gives no error.
ReadCloserPtr FatalReadCloser(Error err);

// The operation that opens the real read-closer of a LazyReadCloser.
using OpenFunc = std::function<Result<ReadCloserPtr>()>;

// Calls open on the first Read and reads from what it gave. A failed open is
// returned by that Read and tried again by the next one; after a successful
// open, open is dropped. Close closes the opened read-closer (no error when
// nothing was opened; Close never calls open).
ReadCloserPtr LazyReadCloser(OpenFunc open);

// Reads r but reports ErrEOF once n bytes have been read in all; Close
// closes r.
ReadCloserPtr LimitReadCloser(ReadCloserPtr r, int64_t n);

// Reads the readers one after another. Each reader is closed as soon as it
// reports ErrEOF, and the Read that finishes it answers that close's result
// (so no error and possibly 0 bytes; the caller reads again). After the last
// reader, Read gives ErrEOF. Close closes the readers not yet finished, all
// of them, and combines their errors. A sole remaining reader that is itself
// a multi read-closer is flattened into this one.
ReadCloserPtr MultiReadCloser(std::vector<ReadCloserPtr> readers);

template <typename... Rs>
ReadCloserPtr MultiReadCloser(std::unique_ptr<Rs>... readers) {
  std::vector<ReadCloserPtr> list;
  list.reserve(sizeof...(Rs));
  (list.push_back(std::move(readers)), ...);
  return MultiReadCloser(std::move(list));
}

}  // namespace kuvra::internal::readcloser
