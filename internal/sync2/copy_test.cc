/*
 * Runs Copy through a table of context states, read errors and write limits, and checks the bytes
 * delivered, the count, the error and the number of reads. A scripted reader drives each case: it
 * can cancel the context at a chosen read, and its zero-byte reads show that such a read does not
 * end the copy. A recording writer can accept less than it is given or fail outright. The read
 * count shows where Copy stopped, which the output alone would not tell.
 */
#include "internal/sync2/copy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kuvra::internal::sync2 {
namespace {

// Gives chunks of its text, a zero-byte read between chunks, then ErrEOF or
// fail_with; runs on_read before each read.
class ScriptedReader final : public io::Reader {
 public:
  ScriptedReader(std::vector<std::string> chunks, Error fail_with, std::function<void(int)> on_read)
      : chunks_(std::move(chunks)), fail_with_(fail_with), on_read_(std::move(on_read)) {}

  io::ReadResult Read(io::ByteSpan buf) override {
    // The hook gets the number of reads already made, so the third read passes 2.
    if (on_read_) on_read_(reads_);
    ++reads_;
    if (gap_) {
      gap_ = false;
      return {0, {}};
    }
    if (next_ == chunks_.size()) return {0, fail_with_ ? fail_with_ : io::ErrEOF};
    const std::string& c = chunks_[next_++];
    // A chunk is handed out whole, so the caller's buffer must be at least as long as the chunk.
    std::copy(c.begin(), c.end(), buf.begin());
    gap_ = true;
    return {c.size(), {}};
  }
  int reads() const { return reads_; }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  bool gap_ = false;
  int reads_ = 0;
  Error fail_with_;
  std::function<void(int)> on_read_;
};

// Accepts up to limit bytes per write (fewer without an error when short),
// or fails with fail_with.
class TestWriter final : public io::Writer {
 public:
  TestWriter(size_t limit, Error fail_with) : limit_(limit), fail_with_(fail_with) {}
  io::WriteResult Write(io::ConstByteSpan data) override {
    if (fail_with_) return {0, fail_with_};
    const size_t n = std::min(limit_, data.size());
    out.append(io::AsString(data.first(n)));
    return {n, {}};
  }
  std::string out;

 private:
  size_t limit_;
  Error fail_with_;
};

TEST(Copy, Table) {
  const Error read_failed = Error::New("read failed");
  const Error write_failed = Error::New("write failed");
  enum CtxState { kLive, kCanceled, kExpired, kCancelOnThirdRead };
  struct Case {
    const char* name;
    CtxState ctx;
    Error read_err;
    size_t write_limit;
    Error write_err;
    std::string want_out;
    int64_t want_n;
    Error want_err;  // empty: no error
    int want_reads;
  };
  // Three chunks, a gap after each and the final error make 3 + 3 + 1 = 7 reads. Cancelling inside
  // the third read still lets its "cd" through, because the context is looked at only before a
  // read; that leaves 4 bytes and 3 reads.
  const Case cases[] = {
      {"whole stream", kLive, {}, 1 << 20, {}, "abcdef", 6, {}, 7},
      {"canceled before", kCanceled, {}, 1 << 20, {}, "", 0, context::kCanceled, 0},
      {"deadline passed before", kExpired, {}, 1 << 20, {}, "", 0, context::kDeadlineExceeded, 0},
      {"canceled during", kCancelOnThirdRead, {}, 1 << 20, {}, "abcd", 4, context::kCanceled, 3},
      {"read error", kLive, read_failed, 1 << 20, {}, "abcdef", 6, read_failed, 7},
      {"short write", kLive, {}, 1, {}, "a", 1, io::ErrShortWrite, 1},
      {"write error", kLive, {}, 1 << 20, write_failed, "", 0, write_failed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = context::WithCancel(Context());
    if (c.ctx == kCanceled) cancel();
    Context use = ctx;
    std::pair<Context, context::CancelFunc> expired;
    if (c.ctx == kExpired) {
      expired = context::WithTimeout(Context(), std::chrono::nanoseconds(1));
      // Waiting here makes sure the deadline has passed before Copy takes its first look, so no
      // read happens.
      expired.first.Wait();
      use = expired.first;
    }
    ScriptedReader r({"ab", "cd", "ef"}, c.read_err, [&](int read) {
      if (c.ctx == kCancelOnThirdRead && read == 2) cancel();
    });
    TestWriter w(c.write_limit, c.write_err);
    io::CopyResult res = Copy(use, w, r);
    EXPECT_EQ(w.out, c.want_out);
    EXPECT_EQ(res.n, c.want_n);
    if (c.want_err) {
      EXPECT_TRUE(res.err.Is(c.want_err)) << res.err.Message();
    } else {
      EXPECT_FALSE(res.err) << res.err.Message();
    }
    EXPECT_EQ(r.reads(), c.want_reads);
  }
}

}  // namespace
}  // namespace kuvra::internal::sync2
