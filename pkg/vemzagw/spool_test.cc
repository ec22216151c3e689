// The part spool: bodies come back as written, the byte bound holds with
// and without a declared length, and no file or reservation is left behind.
#include "pkg/vemzagw/spool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/s3/apierror/apierror.h"
#include "testing/faultfs/faultfs.h"

namespace kuvra::pkg::vemzagw {
namespace {

// A body that ends with err after its bytes.
class FailingBody final : public io::Reader {
 public:
  FailingBody(std::string data, kuvra::Error err) : data_(std::move(data)), err_(std::move(err)) {}
  // Passes the bytes through and swaps whatever error ends them for err_.
  io::ReadResult Read(io::ByteSpan buf) override {
    auto got = data_.Read(buf);
    if (got.err) got.err = err_;
    return got;
  }

 private:
  io::BytesReader data_;
  kuvra::Error err_;
};

// The 7-byte buffer forces many short reads, so the offset kept between calls matters: 64 bytes
// take nine full reads and one of a single byte.
std::string ReadBack(io::Reader& r) {
  std::string out;
  uint8_t buf[7];
  for (;;) {
    auto got = r.Read(buf);
    out.append(reinterpret_cast<char*>(buf), got.n);
    if (got.err) {
      EXPECT_TRUE(got.err.Is(io::ErrEOF)) << got.err.Message();
      return out;
    }
  }
}

// Gives each test a directory of its own, named after the process and the test, so that Files()
// counts only what that test left there.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kuvra-spool-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  size_t Files() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }
  std::filesystem::path dir_;
};

TEST_F(SpoolTest, StoresAndReadsBackThenRemoves) {
  auto spool = NewSpool(dir_.string(), 100);
  std::string data(60, 'x');
  // The explicit length 4 keeps the leading null byte, which would otherwise end the literal. The
  // data comes to 64 bytes, under the limit of 100.
  data += std::string("\0\n \t", 4);
  io::BytesReader body(data);
  auto f = spool->Store(body, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->Size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(spool->InUse(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(Files(), 1u);
  EXPECT_EQ((*f)->Path().rfind(dir_.string(), 0), 0u);
  EXPECT_EQ(ReadBack(**f), data);
  // Resets the unique_ptr inside the result, which runs the SpoolFile destructor while the spool
  // is still there to be checked.
  f->reset();
  EXPECT_EQ(Files(), 0u);
  EXPECT_EQ(spool->InUse(), 0);
}

TEST_F(SpoolTest, BoundRefusesWithSlowDownAndLeavesNothing) {
  auto spool = NewSpool(dir_.string(), 10);
  io::BytesReader held(std::string_view("12345"));
  // This file lives through the whole test and takes 5 of the 10 bytes, leaving 5 for each case
  // below.
  auto kept = spool->Store(held, 5);
  ASSERT_TRUE(kept);
  // The short declaration reserves 2, making 7 in use, then needs 4 more with only 3 free, so its
  // failure must also return the first 2.
  struct Case {
    const char* what;
    std::string data;
    int64_t declared;
    std::string code;  // "" for success
  } cases[] = {
      {"declared too large", "123456", 6, "SlowDown"},
      {"undeclared, crosses the bound", std::string(6, 'a'), -1, "SlowDown"},
      {"declared short, sends more", std::string(6, 'a'), 2, "SlowDown"},
      {"fits exactly", "12345", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    io::BytesReader body(c.data);
    auto f = spool->Store(body, c.declared);
    if (c.code.empty()) {
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_EQ(spool->InUse(), 10);
      f->reset();
    } else {
      ASSERT_FALSE(f);
      const auto* api = platform::s3::apierror::Of(f.error());
      ASSERT_NE(api, nullptr) << f.error().Message();
      EXPECT_EQ(api->code, c.code);
      EXPECT_EQ(api->status, 503);
    }
    // Refused or dropped, a case must leave just the 5 bytes and the one file of kept.
    EXPECT_EQ(spool->InUse(), 5);
    EXPECT_EQ(Files(), 1u);
  }
  // A body shorter than declared gives the rest of its reservation back.
  io::BytesReader shorter(std::string_view("12"));
  // Reserves 5 but stores 2, so 3 come back and 5 + 2 = 7 stay in use.
  auto f = spool->Store(shorter, 5);
  ASSERT_TRUE(f);
  EXPECT_EQ(spool->InUse(), 7);
}

TEST_F(SpoolTest, BrokenBodyFailsWithItsOwnError) {
  auto spool = NewSpool(dir_.string(), 1000);
  kuvra::Error broken = kuvra::Error::New("digest mismatch");
  // All 3 declared bytes arrive before the error, so even a completely written file has to be
  // removed.
  FailingBody body("abc", broken);
  auto f = spool->Store(body, 3);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(broken));
  EXPECT_EQ(Files(), 0u);
  EXPECT_EQ(spool->InUse(), 0);
  // A directory that cannot hold files fails with the file system's error.
  auto nowhere = NewSpool((dir_ / "missing").string(), 1000);
  io::BytesReader ok(std::string_view("abc"));
  // mkstemp fails after the 3 bytes were reserved; the zero below shows that this early return
  // gives them back.
  EXPECT_FALSE(nowhere->Store(ok, 3));
  EXPECT_EQ(nowhere->InUse(), 0);
}

// A disk that is full when the file is made, or fills while the body is
// written, is answered SlowDown (the client sends the part again later),
// and a spool file that cannot be read back fails its reader; nothing is
// left behind either way.
TEST_F(SpoolTest, DiskFailuresLeaveNothing) {
  struct Case {
    const char* what;
    int create_errno;
    int64_t write_room;
    int open_errno;
    std::string code;  // the S3 code of the Store failure; "" when it succeeds
    int read_errno;    // the errno the read-back fails with; 0 for none
  } cases[] = {
      {"no room for the file", ENOSPC, -1, 0, "SlowDown", 0},
      {"the disk fills during the body", 0, 100, 0, "SlowDown", 0},
      {"the disk is full at the first byte", 0, 0, 0, "SlowDown", 0},
      {"the file cannot be opened again", 0, -1, EMFILE, "", EMFILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    faultfs::FaultInjectionFileSystem fs;
    fs.create_errno = c.create_errno;
    fs.write_room = c.write_room;
    auto spool = NewSpool(dir_.string(), 1 << 20, fs);
    const std::string data(300 << 10, 'p');  // more than one copy buffer
    io::BytesReader body(data);
    auto f = spool->Store(body, static_cast<int64_t>(data.size()));
    if (!c.code.empty()) {
      ASSERT_FALSE(f);
      const auto* api = platform::s3::apierror::Of(f.error());
      ASSERT_NE(api, nullptr) << f.error().Message();
      EXPECT_EQ(api->code, c.code) << f.error().Message();
    } else {
      ASSERT_TRUE(f) << f.error().Message();
      fs.open_errno = c.open_errno;
      uint8_t buf[16];
      auto r = (*f)->Read(buf);
      EXPECT_EQ(r.err.Errno(), c.read_errno) << r.err.Message();
      f->reset();
    }
    EXPECT_TRUE(fs.LiveFiles().empty());
    EXPECT_EQ(Files(), 0u);
    EXPECT_EQ(spool->InUse(), 0);
  }
}

TEST(SpoolDefaults, EmptyDirIsTheTemporaryDirectory) {
  EXPECT_EQ(NewSpool("", 1)->Dir(), std::filesystem::temp_directory_path().string());
}

}  // namespace
}  // namespace kuvra::pkg::vemzagw
