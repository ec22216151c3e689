/*
 * Runs the stream helpers and the pipe against awkward partners: a reader that delivers small
 * pieces with empty reads between, readers and writers that fail, and pipe ends that close early.
 * Where bytes cross a pipe, one end runs in a jthread, because Write blocks until its bytes are
 * taken and a single thread would wait for itself.
 */
#include "platform/io/io.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "platform/io/pipe.h"
#include <gmock/gmock.h>
#include "testing/errmatch/errmatch.h"

namespace kuvra::platform::io {
namespace {

TEST(Sentinels, Texts) {
  EXPECT_EQ(ErrEOF.Message(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF.Message(), "unexpected EOF");
  EXPECT_EQ(ErrClosedPipe.Message(), "io: read/write on closed pipe");
}

// Gives its bytes in reads of at most `step`, with a zero-byte read between.
class ChoppyReader : public Reader {
 public:
  ChoppyReader(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  ReadResult Read(ByteSpan buf) override {
    // The flag flips on each call, so the first read is empty, the second carries data, and so on;
    // ErrEOF also waits for a data turn. With "hello" and a step of 2, reads into a large buffer
    // give 0, 2, 0, 2, 0, 1, 0 bytes and then ErrEOF.
    if (zero_ = !zero_; zero_) return {0, {}};
    if (pos_ >= s_.size()) return {0, ErrEOF};
    size_t n = std::min({buf.size(), step_, s_.size() - pos_});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string s_;
  size_t step_, pos_ = 0;
  bool zero_ = false;
};

TEST(ReadFull, Outcomes) {
  struct Case {
    std::string data;
    size_t want;
    size_t n;
    Error err;
  };
  // Asking for zero bytes succeeds even at the end of data, while asking for five from the same
  // empty reader is ErrEOF.
  const Case cases[] = {
      {"hello", 5, 5, {}},
      {"hello world", 5, 5, {}},
      {"hel", 5, 3, ErrUnexpectedEOF},
      {"", 5, 0, ErrEOF},
      {"", 0, 0, {}},
  };
  for (const auto& c : cases) {
    ChoppyReader r(c.data, 2);
    Bytes buf(c.want);
    auto res = ReadFull(r, buf);
    EXPECT_EQ(res.n, c.n) << c.data;
    EXPECT_TRUE(res.err == c.err) << c.data << ": " << res.err.Message();
  }
}

TEST(Copy, AcceptsZeroReadsAndReportsCount) {
  std::string big(100000, 'x');
  // The data comes as 14 reads of 7000 bytes and one of 2000, each after an empty read that must
  // not end the copy.
  ChoppyReader r(big, 7000);
  BytesWriter w;
  auto res = Copy(w, r);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, 100000);
  EXPECT_EQ(w.str(), big);
}

TEST(Copy, WriteErrorEndsCopy) {
  class FailingWriter : public Writer {
   public:
    // Accepts half of the data along with the error, so a copy of 10 bytes must report the 5 that
    // were written, not 0 or 10.
    WriteResult Write(ConstByteSpan d) override { return {d.size() / 2, failure}; }
    const Error failure = Error::New("disk full");
  } w;
  BytesReader r(std::string(10, 'a'));
  auto res = Copy(w, r);
  EXPECT_THAT(res.err, errmatch::IsError(w.failure));
  EXPECT_EQ(res.n, 5);
}

// Dropping all 6 of 6 bytes is a success that leaves nothing to read; only a reader that ends
// before n bytes is an error.
TEST(Skip, DropsTheFirstBytes) {
  struct Case { std::string data; int64_t n; std::string rest; std::string err; } cases[] = {
      {"abcdef", 0, "abcdef", ""},
      {"abcdef", -1, "abcdef", ""},
      {"abcdef", 4, "ef", ""},
      {"abcdef", 6, "", ""},
      {"abc", 4, "", "unexpected EOF"},  // the reader ends first
  };
  for (const auto& c : cases) {
    ChoppyReader r(c.data, 1);  // reads of one byte and of none
    errs::Error err = Skip(r, c.n);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.n;
    auto rest = ReadAll(r);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(std::string(AsString(*rest)), c.rest) << c.n;
  }
  class FailingReader : public Reader {
   public:
    ReadResult Read(ByteSpan) override { return {0, failure}; }
    const Error failure = Error::New("disk gone");
  } failing;
  EXPECT_THAT(Skip(failing, 3), errmatch::IsError(failing.failure));
}

TEST(NopCloser, ForwardsReadsAndLeavesTheReaderOpen) {
  auto [pr, pw] = Pipe();
  std::jthread writer([&pw] {
    BytesReader body(std::string("payload"));
    (void)Copy(*pw, body);
    (void)pw->Close();
  });
  {
    NopCloser borrowed(*pr);
    std::array<uint8_t, 3> head;
    // Takes "pay" and leaves the writer blocked with "load" still on offer. The ReadAll below gets
    // that rest, and ends only once the writer thread has closed its end.
    ReadResult rr = ReadFull(borrowed, head);
    EXPECT_FALSE(rr.err);
    EXPECT_FALSE(borrowed.Close());
  }
  // Closing the borrowed reader did not close the pipe: the rest still reads.
  auto rest = ReadAll(*pr);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(std::string(AsString(*rest)), "load");
  EXPECT_FALSE(pr->Close());
}

TEST(Pipe, TransfersAndCloses) {
  auto [r, w] = Pipe();
  std::string payload(200000, 'p');
  std::jthread writer([&, w = w.get()] {
    auto res = w->Write(AsBytes(payload));
    EXPECT_EQ(res.n, payload.size());
    EXPECT_FALSE(res.err);
    EXPECT_FALSE(w->Close());
  });
  auto all = ReadAll(*r);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), payload.size());
  // ReadAll returns only after it has seen the writer close, so this Write meets a closed end and
  // fails at once instead of blocking for a reader.
  EXPECT_TRUE(w->Write(AsBytes("x")).err.Is(ErrClosedPipe)) << "write after close";
}

TEST(Pipe, ReasonsCrossEnds) {
  {
    auto [r, w] = Pipe();
    const Error aborted = Error::New("upload aborted");
    EXPECT_FALSE(w->CloseWithError(aborted));
    // No second thread is needed: closing does not block, and Read finds the writer closed with
    // nothing pending.
    uint8_t b[4];
    EXPECT_THAT(r->Read(b).err, errmatch::IsError(aborted));
  }
  {
    auto [r, w] = Pipe();
    std::jthread t([r = r.get()] {
      uint8_t b[3];
      r->Read(b);
      EXPECT_FALSE(r->Close());
    });
    auto res = w->Write(AsBytes("hello world"));
    EXPECT_EQ(res.n, 3u) << "the reader took three bytes before closing";
    EXPECT_TRUE(res.err.Is(ErrClosedPipe));
  }
}

}  // namespace
}  // namespace kuvra::platform::io
