#include "pkg/stream/spool.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/env/executor.h"

namespace kuvra::pkg::stream {
namespace {

using namespace std::chrono_literals;

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// Reads n bytes off the pipe in reads of at most chunk bytes.
std::string ReadN(SpoolingPipe& pipe, size_t n, size_t chunk = 3) {
  std::string out;
  std::string buf(chunk, '\0');
  while (out.size() < n) {
    io::ReadResult r = pipe.Read(io::ByteSpan(reinterpret_cast<uint8_t*>(buf.data()),
                                              std::min(chunk, n - out.size())));
    out.append(buf.data(), r.n);
    if (r.err) break;
  }
  return out;
}

// A file system whose temporary files cannot be made (a full disk).
class NoTempFiles final : public env::FileSystem {
 public:
  Result<std::unique_ptr<env::File>> CreateTemp(const std::string&, std::string_view) override {
    return kuvra::Error::New("create temporary file: no space left on device");
  }
  Result<std::unique_ptr<env::File>> Open(const std::string&) override {
    return kuvra::Error::New("open: no such file or directory");
  }
  kuvra::Error Remove(const std::string&) override { return {}; }
};

class SpoolTest : public ::testing::Test {
 protected:
  SpoolOptions Options(int64_t limit) {
    SpoolOptions o;
    o.limit = limit;
    o.clock = &clock_;
    return o;
  }
  // Starts a write of data on a task of its own.
  std::future<io::WriteResult> WriteAsync(SpoolingPipe& pipe, std::string data) {
    return std::async(std::launch::async, [&pipe, data = std::move(data)] { return pipe.Write(io::AsBytes(data)); });
  }
  static bool Pending(std::future<io::WriteResult>& f) { return f.wait_for(50ms) == std::future_status::timeout; }

  env::FakeClock clock_;
};

TEST_F(SpoolTest, ReaderThatKeepsUpTakesEveryByteWithoutTheFile) {
  SpoolingPipe pipe(Options(16));
  const std::string data = Pattern(1000, 1);
  std::jthread reader;
  std::string got;
  reader = std::jthread([&] { got = ReadN(pipe, data.size() + 1, 7); });
  for (size_t at = 0; at < data.size(); at += 100) {
    ASSERT_FALSE(pipe.Write(io::AsBytes(std::string_view(data).substr(at, 100))).err);
  }
  pipe.CloseWrite({});
  reader.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(pipe.Stats().spooled, 0);
}

TEST_F(SpoolTest, StalledReaderLeavesTheWritesInTheSpoolInOrder) {
  SpoolingPipe pipe(Options(10));
  const std::string data = Pattern(23, 2);
  // Nobody reads: after the hand-off wait the first write goes to the
  // spool, and later ones follow it there at once while it has room.
  auto first = WriteAsync(pipe, data.substr(0, 4));
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_TRUE(Pending(first));
  clock_.Advance(1s);
  EXPECT_EQ(first.get().n, 4u);
  EXPECT_EQ(pipe.Stats().longest_write, std::chrono::seconds(1));  // its writer read nothing meanwhile
  EXPECT_EQ(pipe.Write(io::AsBytes(data.substr(4, 6))).n, 6u);  // full now: 10 of 10
  auto blocked = WriteAsync(pipe, data.substr(10, 8));
  EXPECT_TRUE(Pending(blocked));
  // The reader comes back: the spooled bytes first (crossing the ring's end
  // as the blocked write fills the room it makes), then the rest.
  EXPECT_EQ(ReadN(pipe, 7), data.substr(0, 7));
  EXPECT_EQ(ReadN(pipe, 11), data.substr(7, 11));
  EXPECT_EQ(blocked.get().n, 8u);
  // Caught up: the next write is handed over directly again.
  auto direct = WriteAsync(pipe, data.substr(18));
  EXPECT_EQ(ReadN(pipe, 5), data.substr(18));
  EXPECT_EQ(direct.get().n, 5u);
  pipe.CloseWrite({});
  std::array<uint8_t, 1> one;
  EXPECT_TRUE(pipe.Read(one).err.Is(io::ErrEOF));
  // The blocked write's bytes went to the spool, or straight to the reader
  // once it had emptied the spool.
  EXPECT_GE(pipe.Stats().spooled, 10);
  EXPECT_EQ(pipe.Stats().most_held, 10);
}

// A reader that takes a write's bytes a few at a time keeps it from the
// spool for as long as each take comes within the hand-off wait of the one
// before; the wait counts from the last take, however long the write took.
TEST_F(SpoolTest, SlowReaderKeepsTheWriteFromTheSpoolWhileItTakes) {
  SpoolingPipe pipe(Options(16));
  const std::string data = Pattern(10, 3);
  auto write = WriteAsync(pipe, data);
  std::string got;
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(clock_.AwaitPending(1));
    got += ReadN(pipe, 3);
    clock_.Advance(600ms);
  }
  // 1.2 s after the offer, 0.6 s after the last take: still waiting.
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_TRUE(Pending(write));
  EXPECT_EQ(pipe.Stats().spooled, 0);
  // The reader stops: a whole wait later the rest goes to the spool.
  clock_.Advance(1s);
  EXPECT_EQ(write.get().n, data.size());
  EXPECT_EQ(pipe.Stats().spooled, 4);
  got += ReadN(pipe, 4);
  EXPECT_EQ(got, data);
}

// With a buffer, a write that fits returns at once, without a reader;
// what does not fit is handed over or spooled behind it as before, and the
// reader gets every byte in the order written: buffer, spool, then the
// buffer again once the spool is empty.
TEST_F(SpoolTest, BufferedWritesReturnAtOnceAndKeepTheirOrder) {
  SpoolOptions o = Options(10);
  o.buffer = 4;
  SpoolingPipe pipe(o);
  const std::string data = Pattern(30, 4);
  EXPECT_EQ(pipe.Write(io::AsBytes(data.substr(0, 3))).n, 3u);  // no reader: into the buffer
  // One byte more fits; the rest waits the hand-off wait, then goes to the
  // spool, behind the buffer.
  auto spilled = WriteAsync(pipe, data.substr(3, 6));
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_TRUE(Pending(spilled));
  clock_.Advance(1s);
  EXPECT_EQ(spilled.get().n, 6u);
  EXPECT_EQ(pipe.Stats().spooled, 5);
  // The reader empties the buffer; the spool still holds bytes, so a new
  // write goes behind them, not into the buffer's room.
  EXPECT_EQ(ReadN(pipe, 4, 2), data.substr(0, 4));
  EXPECT_EQ(pipe.Write(io::AsBytes(data.substr(9, 2))).n, 2u);
  EXPECT_EQ(ReadN(pipe, 7, 2), data.substr(4, 7));
  // Caught up: the buffer takes writes again, and a reader that is there
  // is handed the rest.
  EXPECT_EQ(pipe.Write(io::AsBytes(data.substr(11, 4))).n, 4u);
  std::string got;
  std::jthread reader([&] { got = ReadN(pipe, 19, 5); });
  EXPECT_FALSE(pipe.Write(io::AsBytes(data.substr(15))).err);
  pipe.CloseWrite({});
  reader.join();
  EXPECT_EQ(got, data.substr(11));
  EXPECT_EQ(pipe.Stats().spooled, 7);
}

// While nobody reads, the spool takes only the keep-alive bytes per
// interval, however much room it has; once the reader takes bytes again,
// the writes flow without the bound, in order.
TEST_F(SpoolTest, StalledReaderGetsOnlyTheKeepAliveBytesPerInterval) {
  SpoolOptions o = Options(100);
  o.keepalive_bytes = 4;
  o.keepalive_interval = 2s;
  SpoolingPipe pipe(std::move(o));
  const std::string data = Pattern(30, 4);
  auto write = WriteAsync(pipe, data.substr(0, 20));
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(1s);  // the hand-off wait: 4 bytes go to the spool
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_TRUE(Pending(write));
  EXPECT_EQ(pipe.Stats().spooled, 4);
  clock_.Advance(1s);  // the interval is not over
  EXPECT_TRUE(Pending(write));
  EXPECT_EQ(pipe.Stats().spooled, 4);
  clock_.Advance(1s);  // the next interval: 4 more
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_TRUE(Pending(write));
  EXPECT_EQ(pipe.Stats().spooled, 8);
  // The reader is back: the spooled bytes, then the rest of the write and
  // a later one, without waiting for the clock.
  EXPECT_EQ(ReadN(pipe, 8, 8), data.substr(0, 8));
  auto rest = std::async(std::launch::async, [&] { return ReadN(pipe, 22, 5); });
  EXPECT_EQ(write.get().n, 20u);
  EXPECT_FALSE(pipe.Write(io::AsBytes(data.substr(20))).err);
  EXPECT_EQ(rest.get(), data.substr(8));
  EXPECT_EQ(pipe.Stats().most_held, 8);
}

TEST_F(SpoolTest, FullSpoolGivesUpOnlyAfterTheStallBoundAndOnlyWhenAllowed) {
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {{"allowed", true}, {"refused", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int asked = 0;
    SpoolOptions o = Options(4);
    o.may_give_up = [&] {
      asked++;
      return tc.allowed;
    };
    SpoolingPipe pipe(std::move(o));
    const std::string data = Pattern(12, 3);
    auto w = WriteAsync(pipe, data);
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(1s);  // hand-off wait: 4 bytes spooled, then full
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(2s);
    EXPECT_TRUE(Pending(w));
    // A byte taken starts the bound again (once the write has filled the
    // room it made and waits anew).
    EXPECT_EQ(ReadN(pipe, 1), data.substr(0, 1));
    for (int i = 0; i < 1000 && pipe.Stats().spooled < 5; i++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pipe.Stats().spooled, 5);
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(2900ms);
    EXPECT_TRUE(Pending(w));
    EXPECT_EQ(asked, 0);
    clock_.Advance(100ms);
    if (tc.allowed) {
      io::WriteResult r = w.get();
      EXPECT_EQ(r.n, 5u);  // 4 spooled, then 1 more in the room the read made
      EXPECT_TRUE(env::ErrResources.Has(r.err)) << r.err.Message();
      EXPECT_EQ(asked, 1);
    } else {
      // It waits on, and asks again a bound later; a reader still finishes it.
      ASSERT_TRUE(clock_.AwaitPending(1));
      EXPECT_EQ(asked, 1);
      EXPECT_TRUE(Pending(w));
      clock_.Advance(3s);
      ASSERT_TRUE(clock_.AwaitPending(1));
      EXPECT_EQ(asked, 2);
      EXPECT_EQ(ReadN(pipe, 11), data.substr(1));
      EXPECT_EQ(w.get().n, 12u);
    }
  }
}

TEST_F(SpoolTest, ClosedReaderReleasesABlockedWriterWithItsReason) {
  SpoolingPipe pipe(Options(0));  // no spool: a plain hand-off pipe
  auto w = WriteAsync(pipe, Pattern(8, 4));
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(10s);  // without a spool the write waits however long
  EXPECT_TRUE(Pending(w));
  pipe.CloseRead(kuvra::Error::New("segment upload failed"));
  io::WriteResult r = w.get();
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Message(), "segment upload failed");
}

TEST_F(SpoolTest, SpoolThatCannotBeMadeLeavesTheWriteWaitingForTheReader) {
  NoTempFiles fs;
  SpoolOptions o = Options(64);
  o.fs = &fs;
  o.may_give_up = [] { return true; };
  SpoolingPipe pipe(std::move(o));
  const std::string data = Pattern(9, 5);
  auto w = WriteAsync(pipe, data);
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(10s);
  EXPECT_TRUE(Pending(w));
  EXPECT_EQ(ReadN(pipe, 9), data);
  EXPECT_EQ(w.get().n, 9u);
  EXPECT_EQ(pipe.Stats().spooled, 0);
}

}  // namespace
}  // namespace kuvra::pkg::stream
