// Stream interfaces of the tee file: pipe ends that can be closed with a
// reason.
#pragma once

#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace kuvra::internal::sync2 {

// The reading end of a pipe. Each end is used by one thread at a time, but
// Close may be called from another thread to release a blocked Read.
class PipeReader : public io::ReadCloser {
 public:
  // Closes the end; the reason may be ignored by implementations. Answers
  // the error met while releasing the end's resources.
  virtual Error CloseWithError(Error reason) = 0;
};

// The writing end of a pipe; thread rules as for PipeReader.
class PipeWriter : public io::WriteCloser {
 public:
  // Closes the end; readers get reason after (or instead of) the data, as
  // the implementation documents. An empty reason means end of stream.
  virtual Error CloseWithError(Error reason) = 0;
};

}  // namespace kuvra::internal::sync2
