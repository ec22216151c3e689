// An in-memory pipe with no buffer between one writer task and one reader
// task: Write blocks until readers have taken all of its bytes, and Read
// blocks until a writer offers some.
//
// Closing the writer ends the reader's data with ErrEOF (or the given
// reason); closing the reader makes writes fail with ErrClosedPipe (or the
// given reason). Both ends are safe for use from different threads; each end
// is used by one task at a time.
#pragma once

#include <memory>
#include <utility>

#include "platform/io/io.h"

namespace kuvra::platform::io {

class PipeReader final : public ReadCloser {
 public:
  struct State;
  explicit PipeReader(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  ReadResult Read(ByteSpan buf) override;
  errs::Error Close() override { return CloseWithError({}); }
  // Closes the read end; later writes fail with reason (ErrClosedPipe when empty).
  errs::Error CloseWithError(errs::Error reason);

 private:
  std::shared_ptr<State> s_;
};

class PipeWriter final : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<PipeReader::State> s) : s_(std::move(s)) {}
  ~PipeWriter() override;
  WriteResult Write(ConstByteSpan data) override;
  errs::Error Close() override { return CloseWithError({}); }
  // Closes the write end; the reader gets reason after the data written so
  // far (ErrEOF when empty).
  errs::Error CloseWithError(errs::Error reason);

 private:
  std::shared_ptr<PipeReader::State> s_;
};

// Makes a connected pipe. Destroying an end closes it.
std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe();

}  // namespace kuvra::platform::io
