#include "pkg/eestream/encode.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/eestream/testpiece_test.h"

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
    dir_ = fs::temp_directory_path() / fmt::format("eestream-test-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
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
  io::ReadResult Read(io::ByteSpan p) override {
    for (auto& b : p) b = static_cast<uint8_t>(i_++);
    return {p.size(), {}};
  }

 private:
  uint64_t i_ = 0;
};

TEST(EncodeReader, PiecesAreTheSharesOfEveryStripe) {
  TempDirEnv tmp;
  const int k = 2, n = 4, s = 64;
  const io::Bytes data = Pattern(k * s * 3, 9);
  auto want = MakePieces(k, n, s, data);
  {
    auto pieces = EncodeReader({}, std::make_shared<io::BytesReader>(data), Strategy(k, n, s));
    ASSERT_TRUE(pieces.has_value()) << pieces.err().Message();
    ASSERT_EQ(pieces->size(), 4u);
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
  EXPECT_TRUE(tmp.Empty());
}

TEST(EncodeReader, InputEndingInsideAStripe) {
  TempDirEnv tmp;
  const int k = 2, n = 3, s = 16;
  io::Bytes data = Pattern(k * s * 2 + 5, 10);
  auto pieces = EncodeReader({}, std::make_shared<io::BytesReader>(data), Strategy(k, n, s));
  ASSERT_TRUE(pieces.has_value());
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
  ASSERT_FALSE(io::ReadFull(*(*pieces)[1], buf).err);
  cancel();
  for (auto& p : *pieces) {
    kuvra::Error err;
    // Pieces may still read what was spooled before the copy saw the
    // cancellation; bound the reading.
    for (int i = 0; i < 100000 && !err; i++) err = p->Read(buf).err;
    EXPECT_TRUE(err.Is(context::Canceled)) << err.Message();
  }
}

TEST(EncodeReader, MissingTempDirFails) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent/eestream-test", 1);
  auto pieces = EncodeReader({}, std::make_shared<Endless>(), Strategy(2, 3, 64));
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_FALSE(pieces.has_value());
  EXPECT_EQ(pieces.error().Errno(), ENOENT) << pieces.error().Message();
}

}  // namespace
}  // namespace kuvra::pkg::eestream
