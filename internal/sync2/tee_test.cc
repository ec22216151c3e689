/*
 * Exercises the tee file with real threads and a fresh directory per test: what each reader
 * receives, when the writer blocks and resumes, how a close of either end is reported, and when
 * the temporary file disappears. Calls expected to block run in a second thread through a small
 * wrapper that tells whether they are still waiting, while a watchdog aborts the binary if such a
 * test hangs. Counting the files in the directory shows whether an open end still holds the shared
 * file. Injected file system errors, a one-byte lockstep run and a randomised run with readers of
 * different speeds cover failures and wake-ups.
 */
#include "internal/sync2/tee.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/faultfs/faultfs.h"

namespace kuvra::internal::sync2 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace errs = platform::errs;

// Aborts the test binary with a message when the scope is not left within
// the limit: a lost wake-up shows up as a hang, and this turns it into a
// failure instead of a stuck run.
class Watchdog {
 public:
  Watchdog(const char* what, std::chrono::seconds limit)
      : thread_([this, what, limit] {
          std::unique_lock lock(mu_);
          // The predicate is checked before the first wait as well, so a scope that ends before
          // this thread gets here is not missed and the thread returns at once.
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish within %llds (lost wake-up?)\n", what,
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard g(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Members are destroyed in reverse order, so this thread is joined while the mutex and condition
  // variable it waits on still exist.
  std::jthread thread_;  // last: started after the fields it uses
};

// A call in another thread whose completion the test can observe.
template <typename T>
class Pending {
 public:
  // launch::async forces a thread of its own; a deferred call would not start until Get and could
  // not be seen blocking. The future's destructor waits for the call, so declare a Pending after
  // the objects its function refers to: the call then finishes before they go away.
  explicit Pending(std::function<T()> fn) : fut_(std::async(std::launch::async, std::move(fn))) {}
  // Still running after a short while (the call is blocked).
  bool Blocked() { return fut_.wait_for(50ms) == std::future_status::timeout; }
  // The call's answer; fails the test if it does not come within 10 s.
  T Get() {
    // The expectation only records the failure; get() below then waits without a limit, and the
    // test's Watchdog ends the run.
    EXPECT_EQ(fut_.wait_for(10s), std::future_status::ready) << "call stayed blocked";
    return fut_.get();
  }

 private:
  std::future<T> fut_;
};

std::string Str(io::ConstByteSpan b) { return std::string(io::AsString(b)); }

class TeeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tee_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  TeeFile MakeTee(int n) {
    auto tee = NewTeeFile(n, dir_.string());
    EXPECT_TRUE(tee) << tee.error().Message();
    return std::move(*tee);
  }

  // The names of the files in the test directory.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  static io::WriteResult Write(PipeWriter& w, std::string_view s) { return w.Write(io::AsBytes(s)); }

  // One Read with a buffer of n bytes: the bytes and the error's text.
  static std::pair<std::string, std::string> Read(PipeReader& r, size_t n) {
    // Without an error the message is the empty string, so a pair ending in "" stands for success
    // in the expectations.
    std::vector<uint8_t> buf(n);
    auto [got, err] = r.Read(buf);
    return {Str(io::ConstByteSpan(buf).first(got)), err.Message()};
  }

  // Reads until an error; the bytes and the error that ended it.
  static std::pair<std::string, Error> ReadToEnd(PipeReader& r, size_t buf_size) {
    std::string out;
    std::vector<uint8_t> buf(buf_size);
    for (;;) {
      auto [n, err] = r.Read(buf);
      // The bytes are kept before the error is looked at, since one Read may answer both. buf_size
      // must be above zero: an empty buffer at unread data answers 0 bytes and no error, and the
      // loop would not end.
      out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (err) return {out, err};
    }
  }

  fs::path dir_;
};

TEST_F(TeeTest, EveryReaderGetsTheWholeStream) {
  struct Case {
    int readers;
    size_t chunk;     // writer's write size
    size_t buf_size;  // readers' buffer size
  };
  const Case cases[] = {{1, 1000, 4096}, {3, 7, 5}, {5, 4096, 100}, {16, 333, 1 << 16}};
  std::string data;
  // Successive letters step by 7919 % 26 = 15, giving a, p, e and so on with a period of 26. None
  // of the write or buffer sizes above is a multiple of 26, so data read one chunk off would show
  // other letters.
  for (int i = 0; i < 20000; ++i) data.push_back(static_cast<char>('a' + (i * 7919) % 26));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.readers << " readers");
    Watchdog dog("EveryReaderGetsTheWholeStream", 30s);
    TeeFile tee = MakeTee(c.readers);
    ASSERT_EQ(Files().size(), 1u);
    EXPECT_EQ(Files()[0].rfind("tee", 0), 0u) << Files()[0];
    std::vector<std::future<std::pair<std::string, Error>>> results;
    for (auto& r : tee.readers) {
      results.push_back(std::async(std::launch::async, [&r, &c] {
        auto res = ReadToEnd(*r, c.buf_size);
        EXPECT_FALSE(r->Close());
        return res;
      }));
    }
    for (size_t off = 0; off < data.size(); off += c.chunk) {
      auto res = Write(*tee.writer, std::string_view(data).substr(off, c.chunk));
      ASSERT_FALSE(res.err) << res.err.Message();
    }
    // The readers stop only at an error, so the writer has to close before their results are
    // collected; otherwise both sides would wait for each other.
    EXPECT_FALSE(tee.writer->Close());
    for (auto& f : results) {
      auto [got, err] = f.get();
      EXPECT_EQ(got, data);
      EXPECT_TRUE(err.Is(io::ErrEOF)) << err.Message();
    }
    EXPECT_TRUE(Files().empty());
  }
}

TEST_F(TeeTest, WriterWaitsUntilAReaderAsksForTheWrittenEnd) {
  Watchdog dog("WriterWaits", 30s);
  TeeFile tee = MakeTee(2);
  auto& w = *tee.writer;
  EXPECT_FALSE(Write(w, "abcd").err);  // the first write goes through at once

  Pending<io::WriteResult> second([&] { return Write(w, "efgh"); });
  EXPECT_TRUE(second.Blocked());
  EXPECT_EQ(Read(*tee.readers[0], 2), std::make_pair(std::string("ab"), std::string()));
  EXPECT_TRUE(second.Blocked());  // demand reaches 2 of the 4 bytes written
  // The demand is the furthest end position that a single reader asked for, not a sum over
  // readers. Requests up to 2 and 3 leave it at 3, while a sum of 5 would have passed the 4
  // written bytes and released the writer.
  EXPECT_EQ(Read(*tee.readers[1], 3), std::make_pair(std::string("abc"), std::string()));
  EXPECT_TRUE(second.Blocked());  // 3 of 4
  EXPECT_EQ(Read(*tee.readers[0], 2), std::make_pair(std::string("cd"), std::string()));
  auto res = second.Get();  // 2 + 2 reaches the written end
  EXPECT_EQ(res.n, 4u);
  EXPECT_FALSE(res.err);
  // Reader 1 stands at 3 of 8 bytes, so 5 are left for its buffer of 10. Collecting the second
  // write first matters: before it, this read could have ended after "d".
  EXPECT_EQ(Read(*tee.readers[1], 10), std::make_pair(std::string("defgh"), std::string()));
}

TEST_F(TeeTest, WriterFailsOnceEveryReaderHasClosed) {
  Watchdog dog("WriterFails", 30s);
  TeeFile tee = MakeTee(2);
  EXPECT_FALSE(Write(*tee.writer, "abcd").err);
  Pending<io::WriteResult> blocked([&] { return Write(*tee.writer, "efgh"); });
  EXPECT_TRUE(blocked.Blocked());
  EXPECT_FALSE(tee.readers[0]->Close());
  // Two readers and the writer hold 3 shares. Counting this close would leave 1, and the blocked
  // write would fail although readers[1] is open.
  EXPECT_FALSE(tee.readers[0]->Close());  // a second close counts nothing
  EXPECT_TRUE(blocked.Blocked());          // readers[1] is still open
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_FALSE(tee.readers[1]->Close());
  auto res = blocked.Get();
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(res.err.Is(io::ErrClosedPipe)) << res.err.Message();
  EXPECT_EQ(Files().size(), 1u);  // the writer is still open
  EXPECT_FALSE(tee.writer->Close());
  EXPECT_TRUE(Files().empty());
}

TEST_F(TeeTest, EmptyReadAtTheWritePositionWaits) {
  Watchdog dog("EmptyRead", 30s);
  TeeFile tee = MakeTee(1);
  auto& r = *tee.readers[0];
  {
    // An empty buffer at position 0 asks for an end position of 0 and raises no demand. The call
    // still waits until there is data at its position, then answers 0 bytes without an error.
    Pending<std::pair<std::string, std::string>> empty([&] { return Read(r, 0); });
    EXPECT_TRUE(empty.Blocked());
    EXPECT_FALSE(Write(*tee.writer, "xy").err);
    EXPECT_EQ(empty.Get(), std::make_pair(std::string(), std::string()));
  }
  EXPECT_EQ(Read(r, 2), std::make_pair(std::string("xy"), std::string()));
  {
    Pending<std::pair<std::string, std::string>> empty([&] { return Read(r, 0); });
    EXPECT_TRUE(empty.Blocked());
    EXPECT_FALSE(tee.writer->Close());
    EXPECT_EQ(empty.Get(), std::make_pair(std::string(), std::string("EOF")));
  }
}

TEST_F(TeeTest, WriterCloseEndsTheStream) {
  const Error reason = Error::New("encoder failed");
  struct Case {
    const char* name;
    Error reason;  // empty: plain Close
    // What the reader that has read "da" gets next, and the one that has
    // read everything and waits.
    std::pair<std::string, std::string> partial, waiting;
  };
  const Case cases[] = {
      {"plain close", {}, {"ta", ""}, {"", "EOF"}},
      {"close with a reason", reason, {"", "encoder failed"}, {"", "encoder failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog("WriterCloseEndsTheStream", 30s);
    TeeFile tee = MakeTee(2);
    auto& partial = *tee.readers[0];
    auto& waiting = *tee.readers[1];
    EXPECT_FALSE(Write(*tee.writer, "data").err);
    EXPECT_EQ(Read(partial, 2).first, "da");
    EXPECT_EQ(Read(waiting, 4).first, "data");
    Pending<std::pair<std::string, std::string>> blocked([&] { return Read(waiting, 4); });
    EXPECT_TRUE(blocked.Blocked());
    EXPECT_FALSE(c.reason ? tee.writer->CloseWithError(c.reason) : tee.writer->Close());
    EXPECT_EQ(blocked.Get(), c.waiting);
    // With a reason the unread "ta" is given up and the error comes at once; after a plain close
    // it is delivered first and the end follows with the next read.
    EXPECT_EQ(Read(partial, 2), c.partial);
    if (!c.reason) {
      EXPECT_EQ(Read(partial, 2), std::make_pair(std::string(), std::string("EOF")));
    }

    // The writer is done: writing and closing again fail and write nothing.
    auto res = Write(*tee.writer, "more");
    EXPECT_EQ(res.n, 0u);
    EXPECT_TRUE(res.err.Is(io::ErrClosedPipe));
    EXPECT_TRUE(tee.writer->Close().Is(io::ErrClosedPipe));
    EXPECT_TRUE(tee.writer->CloseWithError(reason).Is(io::ErrClosedPipe));
    // The refused closes must not replace the first outcome: after a plain close the reader still
    // sees the end of the data, not the reason just passed.
    EXPECT_EQ(Read(waiting, 4), c.waiting);
    EXPECT_FALSE(partial.Close());
    EXPECT_FALSE(waiting.Close());
    EXPECT_TRUE(Files().empty());
  }
}

TEST_F(TeeTest, FileIsRemovedExactlyAtTheLastClose) {
  // Every order of closing the writer and three readers; each reader is
  // closed twice, which must count once.
  std::array<int, 4> order{0, 1, 2, 3};  // 0 is the writer
  do {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2] << order[3]);
    TeeFile tee = MakeTee(3);
    EXPECT_FALSE(Write(*tee.writer, "x").err);
    for (size_t i = 0; i < order.size(); ++i) {
      // Four shares exist, so the file must still be there before each end's first close. If a
      // reader's repeated close counted, the order 1, 2, 3, 0 would lose the file at the second
      // reader.
      ASSERT_EQ(Files().size(), 1u);
      if (order[i] == 0) {
        EXPECT_FALSE(tee.writer->Close());
      } else {
        EXPECT_FALSE(tee.readers[order[i] - 1]->Close());
        EXPECT_FALSE(tee.readers[order[i] - 1]->CloseWithError(Error::New("ignored")));
      }
    }
    EXPECT_TRUE(Files().empty());
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(TeeTest, DestroyingEndsClosesThem) {
  {
    TeeFile tee = MakeTee(3);
    EXPECT_FALSE(Write(*tee.writer, "abc").err);
    EXPECT_FALSE(tee.readers[1]->Close());
  }
  EXPECT_TRUE(Files().empty());

  // A writer dropped without Close must not look like a complete stream.
  TeeFile tee = MakeTee(1);
  EXPECT_FALSE(Write(*tee.writer, "abc").err);
  // The destructor ends the stream with ErrClosedPipe as the reason, so the reader below gets that
  // at once and not "abc"; its own share keeps the file until it goes too.
  tee.writer.reset();
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_EQ(Read(*tee.readers[0], 8), std::make_pair(std::string(), io::ErrClosedPipe.Message()));
  tee.readers.clear();
  EXPECT_TRUE(Files().empty());
}

TEST_F(TeeTest, CloseFromAnotherThreadReleasesABlockedCall) {
  Watchdog dog("CloseFromAnotherThread", 30s);
  {
    TeeFile tee = MakeTee(1);
    auto& r = *tee.readers[0];
    Pending<std::pair<std::string, std::string>> read([&] { return Read(r, 4); });
    EXPECT_TRUE(read.Blocked());
    EXPECT_FALSE(r.Close());
    EXPECT_EQ(read.Get(), std::make_pair(std::string(), io::ErrClosedPipe.Message()));
    EXPECT_EQ(Read(r, 4), std::make_pair(std::string(), io::ErrClosedPipe.Message()));
    EXPECT_FALSE(tee.writer->Close());
    EXPECT_TRUE(Files().empty());
  }
  {
    TeeFile tee = MakeTee(1);
    EXPECT_FALSE(Write(*tee.writer, "abcd").err);
    Pending<io::WriteResult> write([&] { return Write(*tee.writer, "efgh"); });
    EXPECT_TRUE(write.Blocked());
    EXPECT_FALSE(tee.writer->Close());
    EXPECT_TRUE(write.Get().err.Is(io::ErrClosedPipe));
    // The released write stored nothing, so the reader gets only the first write, as "abc" and "d"
    // through its buffer of 3.
    auto [got, end] = ReadToEnd(*tee.readers[0], 3);
    EXPECT_EQ(got, "abcd");
    EXPECT_TRUE(end.Is(io::ErrEOF));
    EXPECT_FALSE(tee.readers[0]->Close());
    EXPECT_TRUE(Files().empty());
  }
}

TEST_F(TeeTest, NoReaders) {
  TeeFile tee = MakeTee(0);
  // Demand and bytes written are both 0, which lets this write pass before the open shares are
  // looked at. The next one finds demand 0 below 1 written and only the writer's own share left,
  // so it fails.
  EXPECT_FALSE(Write(*tee.writer, "a").err);
  EXPECT_TRUE(Write(*tee.writer, "b").err.Is(io::ErrClosedPipe));
  EXPECT_FALSE(tee.writer->Close());
  EXPECT_TRUE(Files().empty());
}

TEST_F(TeeTest, CreationFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string dir;
    int readers;
    int want_errno;  // 0: any error
  };
  // The temporary stream closes at the end of this statement, so the file exists before the cases
  // run. It also has to be the only name left after each of them.
  std::ofstream(dir_ / "plain-file") << "x";
  const Case cases[] = {
      {"missing directory", (dir_ / "missing").string(), 2, ENOENT},
      {"directory is a file", (dir_ / "plain-file").string(), 2, ENOTDIR},
      {"negative reader count", dir_.string(), -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tee = NewTeeFile(c.readers, c.dir);
    ASSERT_FALSE(tee);
    if (c.want_errno != 0) {
      EXPECT_EQ(tee.error().Errno(), c.want_errno) << tee.error().Message();
    }
    EXPECT_EQ(Files(), std::vector<std::string>{"plain-file"});
  }
}

TEST_F(TeeTest, FileSystemFailuresReachTheEnds) {
  Watchdog dog("FileSystemFailures", 30s);
  {
    SCOPED_TRACE("no room for the file");
    faultfs::FaultInjectionFileSystem fs;
    fs.create_errno = ENOSPC;
    auto tee = NewTeeFile(2, dir_.string(), fs);
    ASSERT_FALSE(tee);
    EXPECT_EQ(tee.error().Errno(), ENOSPC) << tee.error().Message();
    EXPECT_TRUE(Files().empty());
  }
  {
    SCOPED_TRACE("disk fills during a write");
    faultfs::FaultInjectionFileSystem fs;
    fs.write_room = 5;
    auto tee = NewTeeFile(2, dir_.string(), fs);
    ASSERT_TRUE(tee) << tee.error().Message();
    // Only 5 of the 8 bytes fit; the tee counts just those as written, so readers do not look past
    // them.
    auto res = Write(*tee->writer, "abcdefgh");
    EXPECT_EQ(res.n, 5u);
    EXPECT_EQ(res.err.Errno(), ENOSPC) << res.err.Message();
    // Readers get the bytes that reached the file, then the writer's reason.
    EXPECT_EQ(Read(*tee->readers[0], 16), std::make_pair(std::string("abcde"), std::string()));
    EXPECT_FALSE(tee->writer->CloseWithError(res.err));
    EXPECT_EQ(Read(*tee->readers[0], 16), std::make_pair(std::string(), res.err.Message()));
    EXPECT_EQ(Read(*tee->readers[1], 16), std::make_pair(std::string(), res.err.Message()));
    tee->readers.clear();
    EXPECT_TRUE(Files().empty());
  }
  {
    SCOPED_TRACE("reads fail");
    faultfs::FaultInjectionFileSystem fs;
    auto tee = NewTeeFile(1, dir_.string(), fs);
    ASSERT_TRUE(tee) << tee.error().Message();
    EXPECT_FALSE(Write(*tee->writer, "abc").err);
    // Set only now, so that creating and writing the file still work and just the read fails.
    fs.read_errno = EIO;
    std::vector<uint8_t> buf(8);
    auto [n, err] = tee->readers[0]->Read(buf);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err.Errno(), EIO) << err.Message();
    EXPECT_FALSE(tee->writer->Close());
    EXPECT_FALSE(tee->readers[0]->Close());
    EXPECT_TRUE(Files().empty());
  }
  {
    SCOPED_TRACE("the file cannot be removed");
    faultfs::FaultInjectionFileSystem fs;
    fs.remove_errno = EACCES;
    auto tee = NewTeeFile(1, dir_.string(), fs);
    ASSERT_TRUE(tee) << tee.error().Message();
    EXPECT_FALSE(tee->writer->Close());
    // The last end to close reports it; earlier ones have nothing to say.
    Error err = tee->readers[0]->Close();
    EXPECT_EQ(err.Errno(), EACCES) << err.Message();
    // TearDown deletes this leftover through std::filesystem, which the injected error does not
    // touch.
    EXPECT_EQ(Files().size(), 1u);
  }
}

// One writer, one reader and one-byte steps: every step needs a wake-up in
// each direction, so a lost one hangs (and the watchdog fails the test).
TEST_F(TeeTest, LockstepNeedsEveryWakeUp) {
  Watchdog dog("LockstepNeedsEveryWakeUp", 60s);
  TeeFile tee = MakeTee(1);
  constexpr int kSteps = 20000;
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    uint8_t b = 0;
    for (;;) {
      auto [n, err] = tee.readers[0]->Read(io::ByteSpan(&b, 1));
      if (n == 1) got.push_back(static_cast<char>(b));
      if (err) return std::make_pair(got, err);
    }
  });
  std::string want;
  // The reader asking for byte k raises the demand to k, and only then may write k + 1 go ahead.
  // The digits repeat every 10 bytes, so a single byte lost or read twice shifts the rest and
  // fails the comparison.
  for (int i = 0; i < kSteps; ++i) {
    const char c = static_cast<char>('0' + i % 10);
    want.push_back(c);
    ASSERT_FALSE(Write(*tee.writer, std::string_view(&c, 1)).err);
  }
  EXPECT_FALSE(tee.writer->Close());
  auto [got, err] = reader.get();
  EXPECT_EQ(got, want);
  EXPECT_TRUE(err.Is(io::ErrEOF));
  EXPECT_FALSE(tee.readers[0]->Close());
  EXPECT_TRUE(Files().empty());
}

// Readers with different buffer sizes and paces, one that gives up early,
// and random write sizes; with a plain close and with a reason.
TEST_F(TeeTest, StressReadersAtDifferentPaces) {
  // The fixed seed repeats the data and the write sizes from run to run, while the thread timing
  // varies. rng is not reset between the two rounds, so the second continues with other write
  // sizes.
  std::mt19937 rng(20261221);
  std::string data(4 << 20, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());
  const Error reason = Error::New("upload aborted");

  struct ReaderPlan {
    size_t buf_size;
    int pause_every;     // sleep briefly every this many reads (0: never)
    size_t give_up_at;   // close after this many bytes (0: read to the end)
  };
  // Six readers stay to the end, so the two that give up early do not leave the writer without a
  // reader, which would fail its writes. With a 30000-byte buffer, reaching 200000 takes at least
  // 7 reads, since 6 give at most 180000.
  const ReaderPlan plans[] = {{13, 0, 0},   {4096, 3, 0},       {65536, 0, 0}, {20000, 1, 0},
                              {777, 50, 0}, {30000, 0, 200000}, {5000, 0, 1},  {32768, 7, 0}};
  constexpr int kReaders = static_cast<int>(std::size(plans));

  for (bool with_reason : {false, true}) {
    SCOPED_TRACE(with_reason ? "close with a reason" : "plain close");
    Watchdog dog("StressReadersAtDifferentPaces", 60s);
    TeeFile tee = MakeTee(kReaders);
    std::vector<std::future<std::pair<std::string, Error>>> results;
    for (int i = 0; i < kReaders; ++i) {
      results.push_back(std::async(std::launch::async, [&, i] {
        const ReaderPlan& p = plans[i];
        PipeReader& r = *tee.readers[static_cast<size_t>(i)];
        std::string got;
        std::vector<uint8_t> buf(p.buf_size);
        Error end;
        for (int reads = 1;; ++reads) {
          auto [n, err] = r.Read(buf);
          got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
          if (err) {
            end = err;
            break;
          }
          if (p.give_up_at != 0 && got.size() >= p.give_up_at) break;
          if (p.pause_every != 0 && reads % p.pause_every == 0) std::this_thread::sleep_for(50us);
        }
        EXPECT_FALSE(r.Close());
        EXPECT_FALSE(r.Close());
        return std::make_pair(got, end);
      }));
    }
    std::uniform_int_distribution<size_t> chunk(1, 70000);
    for (size_t off = 0; off < data.size();) {
      const size_t n = std::min(chunk(rng), data.size() - off);
      auto res = Write(*tee.writer, std::string_view(data).substr(off, n));
      ASSERT_FALSE(res.err) << res.err.Message();
      ASSERT_EQ(res.n, n);
      off += n;
    }
    EXPECT_FALSE(with_reason ? tee.writer->CloseWithError(reason) : tee.writer->Close());
    for (int i = 0; i < kReaders; ++i) {
      SCOPED_TRACE(testing::Message() << "reader " << i);
      auto [got, end] = results[static_cast<size_t>(i)].get();
      ASSERT_LE(got.size(), data.size());
      // A reader need not have everything: it may have given up, or the reason may have cut it off
      // before its unread data. What it did get must still be an exact prefix of the stream.
      EXPECT_EQ(got, data.substr(0, got.size())) << "reader saw wrong bytes";
      if (plans[i].give_up_at != 0) {
        EXPECT_GE(got.size(), plans[i].give_up_at);
        EXPECT_FALSE(end);
      } else if (with_reason) {
        EXPECT_TRUE(end.Is(reason)) << end.Message();
      } else {
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(end.Is(io::ErrEOF)) << end.Message();
      }
    }
    EXPECT_TRUE(Files().empty());
  }
}

}  // namespace
}  // namespace kuvra::internal::sync2
