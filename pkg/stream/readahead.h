// A reader that reads its source ahead on a task of its own, so that the
// source's work (a download's decryption, its segments' reads) runs while
// the caller writes out what it read before, instead of the two taking
// turns on the caller's thread.
//
// The task fills one buffer while the caller takes the other; the caller
// gets the source's bytes in order and then its error, the same as
// reading the source itself. When no task can be had (the pool's bound is
// reached), the reader reads the source on the caller's thread instead.
//
// Thread safety: one caller at a time; Close may not run beside a Read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/env/taskpool.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::stream {

class ReadAheadReader final : public io::ReadCloser {
 public:
  // Reads source in reads of at most chunk bytes, at most two chunks ahead
  // of the caller, on a task of pool.
  ReadAheadReader(std::unique_ptr<io::ReadCloser> source, env::TaskPool& pool, size_t chunk);
  // Stops the task (after the read it is in) and closes the source.
  ~ReadAheadReader() override;
  ReadAheadReader(const ReadAheadReader&) = delete;
  ReadAheadReader& operator=(const ReadAheadReader&) = delete;

  io::ReadResult Read(io::ByteSpan buf) override;
  // Stops the task, waits for it, and closes the source: its error.
  kuvra::Error Close() override;

 private:
  struct Buffer {
    std::vector<uint8_t> data;
    size_t size = 0;  // bytes read into it
    size_t taken = 0;  // bytes the caller took
    kuvra::Error err;  // the source's error after those bytes
    bool full = false;  // filled by the task, not yet emptied by the caller
  };
  void Fill();  // the task
  void StopTask();

  std::unique_ptr<io::ReadCloser> source_;
  bool ahead_ = false;  // a task reads the source; otherwise the caller does
  std::mutex mu_;
  std::condition_variable cv_;
  Buffer bufs_[2];
  int next_read_ = 0;  // the buffer the caller takes from next
  bool stop_ = false;
  bool task_done_ = false;
  bool closed_ = false;
  kuvra::Error close_err_;
};

}  // namespace kuvra::pkg::stream
