#include "pkg/eestream/encode.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/eestream/testpiece_test.h"
#include "testing/faultfs/faultfs.h"

namespace kuvra::pkg::eestream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MakePieces;
using testing::Pattern;

RedundancyStrategy Strategy(int k, int n, int s) {
  return *NewRedundancyStrategy(*NewRSSchemeFor(k, n, s), 0, 0);
}

// Points TMPDIR at a fresh directory for the test's lifetime.
class TempDirEnv {
 public:
  TempDirEnv() {
    // The process id keeps test processes apart, the counter the instances within one process.
    dir_ = fs::temp_directory_path() / fmt::format("eestream-test-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the string getenv returned. had_ keeps an unset
    // TMPDIR distinct from an empty one, so that the destructor restores either.
    if (had_) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~TempDirEnv() {
    if (had_) ::setenv("TMPDIR", old_.c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  bool Empty() const { return fs::is_empty(dir_); }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  bool had_ = false;
  std::string old_;
};

// An endless source of bytes.
class Endless final : public io::Reader {
 public:
  // Fills the whole buffer and never reports an end, so the feeding task stops only through a
  // close, a failure or a cancelled context.
  io::ReadResult Read(io::ByteSpan p) override {
    for (auto& b : p) b = static_cast<uint8_t>(i_++);
    return {p.size(), {}};
  }

 private:
  uint64_t i_ = 0;
};

// Reads an AsyncPiece to its end, max bytes per Next; answers the bytes, or
// the failure (also for an answer longer than asked or a short one before
// the end).
std::future<Result<io::Bytes>> ReadAllAsync(AsyncPiece& piece, size_t max) {
  struct State {
    AsyncPiece* piece;
    size_t max;
    io::Bytes out;
    bool short_seen = false;
    std::promise<Result<io::Bytes>> done;
    std::function<void()> next;
  };
  auto st = std::make_shared<State>();
  st->piece = &piece;
  st->max = max;
  std::future<Result<io::Bytes>> f = st->done.get_future();
  st->next = [st] {
    st->piece->Next(st->max, [st](std::string data, kuvra::Error err) {
      std::function<void()> next = std::move(st->next);  // no cycle once answered
      if (data.empty()) {
        st->done.set_value(err.Is(io::ErrEOF) ? Result<io::Bytes>(std::move(st->out)) : Result<io::Bytes>(err));
        return;
      }
      if (data.size() > st->max || st->short_seen || err) {
        st->done.set_value(kuvra::Error::New("bad answer"));
        return;
      }
      st->short_seen = data.size() < st->max;
      st->out.insert(st->out.end(), data.begin(), data.end());
      st->next = std::move(next);
      st->next();
    });
  };
  st->next();
  return f;
}

TEST(EncodeReader, PiecesAreTheSharesOfEveryStripe) {
  TempDirEnv tmp;
  const int k = 2, n = 4, s = 64;
  // Three stripes of 2 * 64 = 128 bytes, 384 in all, so each piece is three shares of 64 bytes,
  // 192 in all.
  const io::Bytes data = Pattern(k * s * 3, 9);
  auto want = MakePieces(k, n, s, data);
  {
    auto pieces = EncodeReader({}, std::make_shared<io::BytesReader>(data), Strategy(k, n, s));
    ASSERT_TRUE(pieces.has_value()) << pieces.err().Message();
    ASSERT_EQ(pieces->size(), 4u);
    // Declared after pieces, so destroyed first: if an ASSERT returns early, the futures wait for
    // their threads before the piece readers those threads use go away.
    std::vector<std::future<Result<io::Bytes>>> reads;
    for (auto& p : *pieces) {
      reads.push_back(std::async(std::launch::async, [r = p.get()] { return io::ReadAll(*r); }));
    }
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(reads[i].wait_for(20s), std::future_status::ready);
      auto got = reads[i].get();
      ASSERT_TRUE(got.has_value()) << got.err().Message();
      EXPECT_EQ(got->size(), 3u * s);
      EXPECT_EQ(*got, want[i]) << "piece " << i;
    }
    for (auto& p : *pieces) EXPECT_FALSE(p->Close());
  }
  // Checked outside the block: Close leaves the spool file in place, and only destroying the last
  // piece reader removes it.
  EXPECT_TRUE(tmp.Empty());
}

// Every piece compared with the coder's own shares, across schemes, input
// sizes (empty, one stripe, batches and a partial last batch), read sizes
// and windows; with a small window and one reader held back until the
// others are done (which the window allows when enough others go ahead: the
// optimal threshold, or the options' leaders), the held-back piece is
// served from the spool file.
TEST(EncodeReader, PiecesMatchTheCoderAcrossSchemesAndWindows) {
  struct Case {
    const char* name;
    int k, n, s;
    int stripes;
    EncodeOptions opts;
    size_t read_size;
    bool hold_back_last;
    int optimal = 0;  // the strategy's optimal threshold; 0: n
  };
  const Case cases[] = {
      {"empty input", 2, 4, 64, 0, {}, 4096, false},
      {"one stripe", 3, 5, 32, 1, {}, 7, false},
      {"29 of 130, several batches", 29, 130, 256, 70, {}, 32 << 10, false},
      {"batch of 3, odd read size", 4, 10, 128, 20, {.window_bytes = 0, .stripes_per_batch = 3, .min_leaders = 0, .spool_dir = {}}, 100, false},
      {"held-back piece read from the spool", 4, 8, 64, 50,
       {.window_bytes = 0, .stripes_per_batch = 2, .min_leaders = 7, .spool_dir = {}}, 64, true},
      {"held-back parity piece, reads across shares", 2, 6, 16, 40,
       {.window_bytes = 0, .stripes_per_batch = 1, .min_leaders = 0, .spool_dir = {}}, 40, true, 5},
      {"k equals n", 3, 3, 64, 9, {.window_bytes = 0, .stripes_per_batch = 4, .min_leaders = 0, .spool_dir = {}}, 1000, false},
  };
  for (const bool async : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(async ? "AsyncPiece" : "ReadCloser");
    TempDirEnv tmp;
    const io::Bytes data = Pattern(static_cast<size_t>(c.k) * c.s * c.stripes, 11);
    auto want = MakePieces(c.k, c.n, c.s, data);
    auto rs = *NewRedundancyStrategy(*NewRSSchemeFor(c.k, c.n, c.s), c.optimal, c.optimal);
    if (async) {
      // The same pieces read through callbacks; the held-back piece asks
      // only once the others have ended.
      auto pieces = EncodeAsync({}, std::make_shared<io::BytesReader>(data), rs, c.opts);
      ASSERT_TRUE(pieces.has_value()) << pieces.err().Message();
      ASSERT_EQ(pieces->size(), static_cast<size_t>(c.n));
      const int held = c.hold_back_last ? c.n - 1 : -1;
      std::vector<std::future<Result<io::Bytes>>> reads(c.n);
      for (int i = 0; i < c.n; i++) {
        if (i != held) reads[i] = ReadAllAsync(*(*pieces)[i], c.read_size);
      }
      for (int i = 0; i < c.n; i++) {
        if (i != held) {
          ASSERT_EQ(reads[i].wait_for(30s), std::future_status::ready) << "piece " << i;
        }
      }
      if (held >= 0) reads[held] = ReadAllAsync(*(*pieces)[held], c.read_size);
      for (int i = 0; i < c.n; i++) {
        ASSERT_EQ(reads[i].wait_for(30s), std::future_status::ready) << "piece " << i;
        auto got = reads[i].get();
        ASSERT_TRUE(got.has_value()) << "piece " << i << ": " << got.err().Message();
        EXPECT_EQ(*got, want[i]) << "piece " << i;
      }
      pieces->clear();
      // A spool read that answered last may still be returning on the
      // coding pool: the file goes once it has.
      for (int i = 0; i < 500 && !tmp.Empty(); i++) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(tmp.Empty());
      continue;
    }
    {
      auto pieces = EncodeReader({}, std::make_shared<io::BytesReader>(data), rs, c.opts);
      ASSERT_TRUE(pieces.has_value()) << pieces.err().Message();
      ASSERT_EQ(pieces->size(), static_cast<size_t>(c.n));
      auto read_all = [&](io::Reader& r) -> Result<io::Bytes> {
        io::Bytes out, buf(c.read_size);
        for (;;) {
          auto res = r.Read(buf);
          out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(res.n));
          if (res.err.Is(io::ErrEOF)) return out;
          if (res.err) return res.err;
        }
      };
      const int held = c.hold_back_last ? c.n - 1 : -1;
      std::vector<std::future<Result<io::Bytes>>> reads(c.n);
      for (int i = 0; i < c.n; i++) {
        if (i == held) continue;
        reads[i] = std::async(std::launch::async, [&, r = (*pieces)[i].get()] { return read_all(*r); });
      }
      for (int i = 0; i < c.n; i++) {
        if (i == held) continue;
        ASSERT_EQ(reads[i].wait_for(30s), std::future_status::ready) << "piece " << i;
      }
      if (held >= 0) reads[held] = std::async(std::launch::async, [&, r = (*pieces)[held].get()] { return read_all(*r); });
      for (int i = 0; i < c.n; i++) {
        ASSERT_EQ(reads[i].wait_for(30s), std::future_status::ready) << "piece " << i;
        auto got = reads[i].get();
        ASSERT_TRUE(got.has_value()) << "piece " << i << ": " << got.err().Message();
        EXPECT_EQ(*got, want[i]) << "piece " << i;
      }
      for (auto& p : *pieces) EXPECT_FALSE(p->Close());
    }
    EXPECT_TRUE(tmp.Empty());
  }
}

// An input that fails passes its error on to every piece at once, even to
// pieces with coded shares left to read.
class FailingAfter final : public io::Reader {
 public:
  FailingAfter(size_t n, kuvra::Error err) : left_(n), err_(std::move(err)) {}
  io::ReadResult Read(io::ByteSpan p) override {
    // The read that uses up the last bytes still succeeds; the error comes with the next one and
    // with each after it.
    if (left_ == 0) return {0, err_};
    const size_t n = std::min(left_, p.size());
    std::memset(p.data(), 7, n);
    left_ -= n;
    return {n, {}};
  }

 private:
  size_t left_;
  kuvra::Error err_;
};

TEST(EncodeReader, FailingInputFailsEveryPiece) {
  TempDirEnv tmp;
  const kuvra::Error boom = kuvra::Error::New("boom");
  // 1280 bytes are 10 stripes of 128. Two batches of 4 stripes are coded; the third gets 256 bytes
  // and then the error, so it is dropped whole and a piece yields at most 8 shares.
  auto pieces = EncodeReader({}, std::make_shared<FailingAfter>(2 * 64 * 10, boom), Strategy(2, 4, 64),
                             {.window_bytes = 0, .stripes_per_batch = 4, .min_leaders = 0, .spool_dir = {}});
  ASSERT_TRUE(pieces.has_value());
  std::vector<std::future<kuvra::Error>> reads;
  for (auto& p : *pieces) {
    reads.push_back(std::async(std::launch::async, [r = p.get()] {
      io::Bytes buf(64);
      kuvra::Error err;
      // The bound only keeps a missing error from looping forever: 8 reads of 64 bytes exhaust the
      // coded shares.
      for (int i = 0; i < 1000 && !err; i++) err = r->Read(buf).err;
      return err;
    }));
  }
  for (auto& r : reads) {
    ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(r.get().Message(), "boom");
  }
}

// Close from another task releases a Read that waits for input.
class Blocking final : public io::Reader {
 public:
  io::ReadResult Read(io::ByteSpan) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    return {0, io::ErrEOF};
  }
  // Must be called before the last piece reader is destroyed: its destructor joins the feeding
  // task, which may be inside Read here. The flag stays set, so a later Read returns at once.
  void Release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A cancelled context ends the pieces at once, even while the input gives
// nothing.
TEST(EncodeReader, CancelReleasesReadsWaitingForInput) {
  TempDirEnv tmp;
  auto input = std::make_shared<Blocking>();
  auto [ctx, cancel] = context::WithCancel({});
  {
    auto pieces = EncodeReader(ctx, input, Strategy(2, 3, 64));
    ASSERT_TRUE(pieces.has_value());
    std::vector<std::future<kuvra::Error>> reads;
    for (auto& p : *pieces) {
      reads.push_back(std::async(std::launch::async, [r = p.get()] {
        io::Bytes buf(64);
        return r->Read(buf).err;
      }));
    }
    // A timeout here shows that the read is really waiting before the context is cancelled.
    ASSERT_EQ(reads[0].wait_for(100ms), std::future_status::timeout);
    // The cancel callback records the failure and wakes the piece readers itself, while the
    // feeding task is still stuck in the input.
    cancel();
    for (auto& r : reads) {
      ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(r.get().Is(context::kCanceled));
    }
    input->Release();  // the feeding task ends at its read
  }
  EXPECT_TRUE(tmp.Empty());
}

TEST(EncodeReader, CloseReleasesABlockedRead) {
  TempDirEnv tmp;
  auto input = std::make_shared<Blocking>();
  {
    auto pieces = EncodeReader({}, input, Strategy(2, 3, 64));
    ASSERT_TRUE(pieces.has_value());
    auto read = std::async(std::launch::async, [r = (*pieces)[0].get()] {
      io::Bytes buf(64);
      return r->Read(buf).err;
    });
    ASSERT_EQ(read.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE((*pieces)[0]->Close());
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(read.get().Is(io::ErrClosedPipe));
    // Closing piece 0 a second time is harmless: Close returns early and does not lower the count
    // of open readers again.
    for (auto& p : *pieces) (void)p->Close();
    input->Release();  // the feeding task ends at its read
  }
  EXPECT_TRUE(tmp.Empty());
}

// A Next waiting for input is answered at once by Close of its piece and,
// for every piece, by the end of the context.
TEST(EncodeAsync, CloseAndCancelAnswerAWaitingNext) {
  TempDirEnv tmp;
  auto input = std::make_shared<Blocking>();
  auto [ctx, cancel] = context::WithCancel({});
  {
    auto pieces = EncodeAsync(ctx, input, Strategy(2, 3, 64));
    ASSERT_TRUE(pieces.has_value());
    std::vector<std::future<Result<io::Bytes>>> reads;
    for (auto& p : *pieces) reads.push_back(ReadAllAsync(*p, 64));
    ASSERT_EQ(reads[0].wait_for(100ms), std::future_status::timeout);
    (*pieces)[0]->Close();
    ASSERT_EQ(reads[0].wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(reads[0].get().err().Is(io::ErrClosedPipe));
    ASSERT_EQ(reads[1].wait_for(100ms), std::future_status::timeout);
    cancel();
    for (size_t i = 1; i < reads.size(); i++) {
      ASSERT_EQ(reads[i].wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(reads[i].get().err().Is(context::kCanceled));
    }
    input->Release();  // the feeding task ends at its read
  }
  EXPECT_TRUE(tmp.Empty());
}

TEST(EncodeReader, InputEndingInsideAStripe) {
  TempDirEnv tmp;
  const int k = 2, n = 3, s = 16;
  // 2 * 16 * 2 + 5 = 69 bytes: two whole stripes of 32 and 5 bytes over. Each piece gives its two
  // shares, 32 bytes, and then the error instead of a plain EOF.
  io::Bytes data = Pattern(k * s * 2 + 5, 10);
  auto pieces = EncodeReader({}, std::make_shared<io::BytesReader>(data), Strategy(k, n, s));
  ASSERT_TRUE(pieces.has_value());
  // One thread can read the pieces in turn because the whole input fits in one batch, so no reader
  // waits for another to move on.
  for (auto& p : *pieces) {
    io::Bytes two(2 * s);
    ASSERT_FALSE(io::ReadFull(*p, two).err);
    io::Bytes more(1);
    EXPECT_TRUE(p->Read(more).err.Is(io::ErrUnexpectedEOF));
  }
}

TEST(EncodeReader, ClosingEveryPieceStopsTheCopyAndRemovesTheFile) {
  TempDirEnv tmp;
  {
    auto pieces = EncodeReader({}, std::make_shared<Endless>(), Strategy(2, 4, 64));
    ASSERT_TRUE(pieces.has_value());
    io::Bytes some(100);
    ASSERT_FALSE(io::ReadFull(*(*pieces)[0], some).err);
    // The file exists while piece readers live, which gives the check after the block its meaning.
    EXPECT_FALSE(tmp.Empty());
    for (auto& p : *pieces) (void)p->Close();
  }  // the last piece waits for the copying task
  EXPECT_TRUE(tmp.Empty());
}

TEST(EncodeReader, CancelledContextReachesEveryPiece) {
  TempDirEnv tmp;
  auto [ctx, cancel] = context::WithCancel({});
  auto pieces = EncodeReader(ctx, std::make_shared<Endless>(), Strategy(2, 3, 64));
  ASSERT_TRUE(pieces.has_value());
  io::Bytes buf(64);
  // A full share read first shows that the stream was running before the cancellation.
  ASSERT_FALSE(io::ReadFull(*(*pieces)[1], buf).err);
  cancel();
  for (auto& p : *pieces) {
    kuvra::Error err;
    // Pieces may still read what was spooled before the copy saw the
    // cancellation; bound the reading.
    for (int i = 0; i < 100000 && !err; i++) err = p->Read(buf).err;
    EXPECT_TRUE(err.Is(context::kCanceled)) << err.Message();
  }
}

// The spool file meets a full disk: when it is made, nothing starts; while
// the input is written to it, every piece fails with the disk's error.
// Either way no file is left once the pieces are gone.
TEST(EncodeReader, AFullDiskFailsEveryPieceAndLeavesNoFile) {
  struct Case {
    const char* name;
    int create_errno;
    int64_t write_room;
  } cases[] = {
      {"no room for the spool file", ENOSPC, -1},
      {"the disk fills during the input", 0, 2 * 64 * 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    faultfs::FaultInjectionFileSystem fs;
    fs.create_errno = c.create_errno;
    fs.write_room = c.write_room;
    {
      auto pieces = EncodeReader({}, std::make_shared<Endless>(), Strategy(2, 4, 64),
                                 {.window_bytes = 0, .stripes_per_batch = 1, .min_leaders = 0, .spool_dir = {},
                                  .fs = &fs});
      if (c.create_errno != 0) {
        ASSERT_FALSE(pieces.has_value());
        EXPECT_EQ(pieces.error().Errno(), c.create_errno) << pieces.error().Message();
      } else {
        ASSERT_TRUE(pieces.has_value()) << pieces.error().Message();
        std::vector<std::future<kuvra::Error>> reads;
        for (auto& p : *pieces) {
          reads.push_back(std::async(std::launch::async, [r = p.get()] {
            io::Bytes buf(64);
            kuvra::Error err;
            for (int i = 0; i < 100000 && !err; i++) err = r->Read(buf).err;
            return err;
          }));
        }
        for (auto& r : reads) {
          ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
          kuvra::Error err = r.get();
          EXPECT_EQ(err.Errno(), ENOSPC) << err.Message();
        }
        for (auto& p : *pieces) (void)p->Close();
      }
    }  // the last piece waits for the copying task
    EXPECT_TRUE(fs.LiveFiles().empty());
  }
}

TEST(EncodeReader, MissingTempDirFails) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent/eestream-test", 1);
  auto pieces = EncodeReader({}, std::make_shared<Endless>(), Strategy(2, 3, 64));
  // Restored before the assertions, because a failing ASSERT returns and would leave the bad
  // TMPDIR to later tests.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_FALSE(pieces.has_value());
  // The spool file is created before anything else, so its errno comes back and the endless input
  // is never read.
  EXPECT_EQ(pieces.error().Errno(), ENOENT) << pieces.error().Message();
}

}  // namespace
}  // namespace kuvra::pkg::eestream
