// A tee file: one writer feeds the same byte stream to several readers that
// advance at their own pace, through one temporary file on disk, so memory
// use does not grow with the distance between the fastest and the slowest
// reader.
//
//   KUVRA_ASSIGN_OR_RETURN(auto tee, sync2::NewTeeFile(n, dir));
//   // hand tee.readers[i] to task i, fill tee.writer, then tee.writer->Close()
//
// Flow control: the first Write goes through at once; after that the writer
// waits until some reader has asked for data at the position where it would
// write (its position plus its buffer length reaches the bytes written), or
// fails with io::ErrClosedPipe once every reader has closed. So the writer
// is never more than one write ahead of the furthest reader's demand.
//
// Thread safety: one thread per end at a time; the ends may be used from
// different threads at once. Close (of either end) may also be called from
// another thread to release a blocked Read or Write of that end; the file's
// descriptor stays open until every read or write on it has returned.
//
// The file is created in the directory, through the file system given (the
// operating system's by default), with a name beginning with "tee", and
// removed when the writer and all readers have closed, whichever is last.
// Destroying an end closes it; a writer destroyed without Close ends the
// stream with io::ErrClosedPipe, not end of data.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/sync2/pipe.h"
#include "platform/env/file.h"
#include "platform/errs/result.h"

namespace kuvra::internal::sync2 {

struct TeeFile {
  std::vector<std::unique_ptr<PipeReader>> readers;
  std::unique_ptr<PipeWriter> writer;
};

// Makes a tee with n readers over a new temporary file in dir ($TMPDIR or
// /tmp when dir is empty), created and removed through fs, which must
// outlive the tee.
//
// Reader Read: the next bytes of the stream (up to the buffer's length, as
// many as are written), waiting for the writer when the reader has caught
// up. io::ErrEOF after the writer's plain Close and the rest of the data;
// the writer's reason, at once and even with unread data, after its
// CloseWithError(reason); io::ErrClosedPipe after this reader's own Close.
// A reader's second Close answers no error.
//
// Writer Write: io::ErrClosedPipe after the writer's Close or once every
// reader has closed; nothing is written then. A failing write answers the
// file's error with the bytes it did write, which readers then get.
// Reader Read answers the file's error when reading it fails. Closing the writer twice
// answers io::ErrClosedPipe.
//
// Fails with the operating system's error (errno kept) when the file cannot
// be created, or when n is negative; nothing is left behind then. The last
// Close answers the errors of closing and removing the file.
Result<TeeFile> NewTeeFile(int n, const std::string& dir, env::FileSystem& fs = env::DefaultFileSystem());

}  // namespace kuvra::internal::sync2
