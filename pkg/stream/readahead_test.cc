#include "pkg/stream/readahead.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <future>
#include <string>


namespace kuvra::pkg::stream {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Gives data in reads of at most step bytes, then end (its error, or EOF
// when none), and counts its Close calls.
class StepSource final : public io::ReadCloser {
 public:
  StepSource(std::string data, size_t step, kuvra::Error end) : data_(std::move(data)), step_(step), end_(end) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    if (pos_ >= data_.size()) return {0, end_ ? end_ : io::ErrEOF};
    const size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  kuvra::Error Close() override {
    ++*closes;
    return close_err;
  }
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
  kuvra::Error close_err;

 private:
  const std::string data_;
  const size_t step_;
  const kuvra::Error end_;
  size_t pos_ = 0;
};

// Reads r to its end in reads of at most chunk bytes: the bytes and the
// error that ended it.
std::pair<std::string, kuvra::Error> ReadAll(io::Reader& r, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    io::ReadResult res = r.Read(io::ByteSpan(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    out.append(buf.data(), res.n);
    if (res.err) return {out, res.err};
  }
}

const kuvra::Error kBroken = kuvra::Error::New("segment read failed");

// Every byte in order, then the source's own end, whatever the sizes of
// the source's reads, of the chunks and of the caller's reads; and the
// same when no task can be had and the caller reads the source itself.
TEST(ReadAheadReader, GivesTheSourcesBytesAndThenItsEnd) {
  struct Case {
    const char* name;
    size_t size, source_step, chunk, caller_read;
    kuvra::Error end;
  } cases[] = {
      {"end at a chunk's end", 64, 8, 16, 16, {}},
      {"odd sizes", 1000, 7, 13, 5, {}},
      {"caller reads more than a chunk", 300, 11, 8, 100, {}},
      {"failure after bytes", 100, 9, 16, 3, kBroken},
      {"failure at once", 0, 4, 16, 8, kBroken},
      {"empty", 0, 4, 16, 8, {}},
  };
  for (bool pool_full : {false, true}) {
    for (const Case& c : cases) {
      env::TaskPool pool(1);
      std::promise<void> release;
      if (pool_full) ASSERT_FALSE(pool.Spawn([f = release.get_future().share()] { f.wait(); }));
      const std::string data = Pattern(c.size);
      auto src = std::make_unique<StepSource>(data, c.source_step, c.end);
      auto closes = src->closes;
      {
        ReadAheadReader r(std::move(src), pool, c.chunk);
        auto [got, err] = ReadAll(r, c.caller_read);
        EXPECT_EQ(got, data) << c.name << (pool_full ? ", pool full" : "");
        if (c.end) {
          EXPECT_EQ(err, c.end) << c.name;
        } else {
          EXPECT_TRUE(err.Is(io::ErrEOF)) << c.name << ": " << err.Message();
        }
        // The end stays.
        std::array<uint8_t, 4> more;
        EXPECT_EQ(r.Read(more).n, 0u) << c.name;
        EXPECT_FALSE(r.Close()) << c.name;
        EXPECT_EQ(closes->load(), 1) << c.name;
      }
      release.set_value();
    }
  }
}

// Close stops the reading ahead and closes the source once, with the
// source's answer; reads after it fail. Dropping the reader unclosed
// closes the source too.
TEST(ReadAheadReader, CloseStopsTheTaskAndClosesTheSourceOnce) {
  env::TaskPool pool(2);
  const std::string data = Pattern(1 << 16);
  {
    auto src = std::make_unique<StepSource>(data, 100, kuvra::Error());
    StepSource* source = src.get();
    source->close_err = kuvra::Error::New("close failed");
    ReadAheadReader r(std::move(src), pool, 256);
    std::array<uint8_t, 10> buf;
    ASSERT_EQ(r.Read(buf).n, 10u);
    EXPECT_EQ(r.Close(), source->close_err);
    EXPECT_EQ(r.Close(), source->close_err);
    EXPECT_EQ(source->closes->load(), 1);
    EXPECT_TRUE(r.Read(buf).err.Is(io::ErrClosedPipe));
  }
  auto src = std::make_unique<StepSource>(data, 100, kuvra::Error());
  auto closes = src->closes;
  { ReadAheadReader r(std::move(src), pool, 256); }
  EXPECT_EQ(closes->load(), 1);
}

}  // namespace
}  // namespace kuvra::pkg::stream
