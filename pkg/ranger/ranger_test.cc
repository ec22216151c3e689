/*
 * Checks rangers through the text a window yields: RangeText opens the window, drains it with
 * ReadRest and turns a refusal or a failed read into an error string, so tables can compare bytes
 * and errors alike. LoggingRanger wraps a byte source and records the calls it gets, which shows
 * which parts of a concatenation were asked, in what order and with which rewritten offsets. The
 * remaining tests cover lifetime, use from several threads and nested sub-ranges.
 */
#include "pkg/ranger/ranger.h"

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kuvra::pkg::ranger {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

RangerPtr Bytes(std::string_view s) { return NewByteRanger(io::Bytes(s.begin(), s.end())); }

// Reads everything; answers the bytes and the first error other than EOF.
std::pair<std::string, std::string> ReadRest(io::ReadCloser& r) {
  std::string out;
  // Three bytes at a time, so longer windows take several reads and part boundaries fall inside as
  // well as between buffers.
  std::vector<uint8_t> buf(3);
  // The bound turns a reader that never reports EOF into a failed comparison instead of a hang.
  for (int i = 0; i < 1000; ++i) {
    auto [n, err] = r.Read(buf);
    // Appended before err is looked at, so bytes delivered together with an error or EOF still
    // count.
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (err.Is(io::ErrEOF)) return {out, ""};
    if (err) return {out, err.Message()};
  }
  return {out, "reader never ended"};
}

// Answers the bytes of the window, or the error text of Range or of a read.
std::string RangeText(const Ranger& r, int64_t offset, int64_t length) {
  auto rc = r.Range(Context(), offset, length);
  if (!rc) return "error: " + rc.error().Message();
  auto [data, err] = ReadRest(**rc);
  EXPECT_FALSE((*rc)->Close());
  // Bytes read before a late failure stay in front of the error, which tells it apart from a
  // refusal by Range, where the text starts with "error: ".
  return err.empty() ? data : data + " error: " + err;
}

// A ranger over bytes that logs every Size and Range call by name.
class LoggingRanger final : public Ranger {
 public:
  // log is borrowed and written without a lock, so it must outlive the ranger and the calls must
  // come from one thread.
  LoggingRanger(std::string name, std::string_view data, std::vector<std::string>* log)
      : name_(std::move(name)), inner_(Bytes(data)), log_(log) {}
  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t offset,
                                                int64_t length) const override {
    log_->push_back("range " + name_ + " " + std::to_string(offset) + " " + std::to_string(length));
    return inner_->Range(ctx, offset, length);
  }
  int64_t Size() const override {
    log_->push_back("size " + name_);
    return inner_->Size();
  }

 private:
  std::string name_;
  RangerPtr inner_;
  std::vector<std::string>* log_;
};

TEST(ByteRanger, RangeTable) {
  auto r = Bytes("0123456789");
  struct Case {
    int64_t offset, length;
    std::string want;
  };
  // An empty window is valid at offset 10, the size, but not at 11. The pair (-1, -1) shows that
  // the offset is tested first, and the kMax rows would overflow if offset and length were added
  // in 64 bits.
  const Case cases[] = {
      {0, 10, "0123456789"},
      {3, 4, "3456"},
      {10, 0, ""},
      {0, 0, ""},
      {5, 6, "error: ranger error: buffer runoff"},
      {11, 0, "error: ranger error: buffer runoff"},
      {-1, 1, "error: ranger error: negative offset"},
      {0, -1, "error: ranger error: negative length"},
      {-1, -1, "error: ranger error: negative offset"},
      {1, kMax, "error: ranger error: buffer runoff"},
      {kMax, kMax, "error: ranger error: buffer runoff"},
  };
  EXPECT_EQ(r->Size(), 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << ", " << c.length);
    EXPECT_EQ(RangeText(*r, c.offset, c.length), c.want);
  }
  // The table compares only texts; this checks that the error also belongs to the package's error
  // class.
  auto err = r->Range(Context(), 5, 6);
  ASSERT_FALSE(err);
  EXPECT_TRUE(kRangerError.Has(err.error()));
}

TEST(ByteRanger, ViewReadsTheCallersBytesWithoutCopying) {
  io::Bytes data{'a', 'b', 'c'};
  auto r = NewByteRangerView(data);
  auto rc = r->Range(Context(), 0, 3);
  ASSERT_TRUE(rc);
  data[1] = 'X';  // a copy would not see this
  EXPECT_EQ(ReadRest(**rc).first, "aXc");
}

TEST(ByteRanger, OwningReaderOutlivesTheRanger) {
  auto r = Bytes("hello");
  auto rc = r->Range(Context(), 1, 3);
  ASSERT_TRUE(rc);
  // Drops the test's only reference to the ranger before the first read, so the bytes survive only
  // through the reader's own share of them.
  r.reset();
  EXPECT_EQ(ReadRest(**rc).first, "ell");
}

// The parts hold 3, 4, 2, 5 and 1 bytes, so the 136 windows, empty ones included, start and end at
// every part boundary and at every place between.
TEST(Concat, EveryWindowOfFiveParts) {
  const std::string whole = "abcdefghijklmno";
  auto r = Concat({Bytes("abc"), Bytes("defg"), Bytes("hi"), Bytes("jklmn"), Bytes("o")});
  ASSERT_EQ(r->Size(), 15);
  for (int64_t off = 0; off <= 15; ++off) {
    for (int64_t len = 0; off + len <= 15; ++len) {
      ASSERT_EQ(RangeText(*r, off, len), whole.substr(off, len)) << off << ", " << len;
    }
  }
}

TEST(Concat, BadWindowsAreReportedByTheParts) {
  auto r = Concat({Bytes("abc"), Bytes("defg")});
  struct Case {
    int64_t offset, length;
    std::string want;
  };
  // For (1, 9) the first part gives 2 bytes and the second is asked for 7 of its 4, so the error
  // comes only after "bc". With (1, kMax) the end is one above kMax, yet the second length, kMax -
  // 2, fits again.
  const Case cases[] = {
      {-1, 2, "error: ranger error: negative offset"},     // inside the first part
      {-1, 5, "error: ranger error: negative offset"},     // spanning: first part refuses at once
      {5, -1, "error: ranger error: negative length"},     // second part
      {6, 2, "error: ranger error: buffer runoff"},        // past the end, second part
      {1, 9, "bc error: ranger error: buffer runoff"},  // second part refuses when reached
      {1, kMax, "bc error: ranger error: buffer runoff"},
      {kMax, kMax, "error: ranger error: buffer runoff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << ", " << c.length);
    EXPECT_EQ(RangeText(*r, c.offset, c.length), c.want);
  }
}

TEST(Concat, NoneOneAndTreeShape) {
  auto empty = Concat({});
  EXPECT_EQ(empty->Size(), 0);
  EXPECT_EQ(RangeText(*empty, 0, 0), "");

  auto only = Bytes("x");
  // Compares the pointers, not the bytes: a single ranger must come back unwrapped.
  EXPECT_EQ(Concat({only}), only);

  // With ((r1 r2) (r3 (r4 r5))), a window inside r3 asks the sizes of the
  // left pair once, then r3's, and nothing of r4 or r5.
  std::vector<std::string> log;
  std::vector<RangerPtr> parts;
  for (const char* name : {"r1", "r2", "r3", "r4", "r5"}) {
    parts.push_back(std::make_shared<LoggingRanger>(name, "ab", &log));
  }
  auto r = Concat(parts);
  EXPECT_EQ(RangeText(*r, 4, 2), "ab");
  EXPECT_EQ(log, (std::vector<std::string>{"size r1", "size r2", "size r3", "range r3 0 2"}));
  log.clear();
  // Offset 9 loses 4 for the left pair, 2 for r3 and 2 for r4, and arrives at r5 as 1.
  EXPECT_EQ(RangeText(*r, 9, 1), "b");
  EXPECT_EQ(log, (std::vector<std::string>{"size r1", "size r2", "size r3", "size r4",
                                           "range r5 1 1"}));
}

TEST(Concat, WhichPartsServeAWindow) {
  struct Case {
    int64_t offset, length;
    std::string want;
    std::vector<std::string> want_log;
  };
  // The logs hold one size call, to r1: routing compares the window with the first part's size
  // alone and never needs the second's.
  const Case cases[] = {
      {1, 2, "bc", {"size r1", "range r1 1 2"}},          // ends exactly at the end of r1
      {3, 2, "de", {"size r1", "range r2 0 2"}},          // starts exactly at the size of r1
      {2, 2, "cd", {"size r1", "range r1 2 1", "range r2 0 1"}},  // spans both
      {3, 0, "", {"size r1", "range r1 3 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << ", " << c.length);
    // Fresh for each case, and declared before r because the logging rangers keep a pointer to it.
    std::vector<std::string> log;
    auto r = Concat({std::make_shared<LoggingRanger>("r1", "abc", &log),
                     std::make_shared<LoggingRanger>("r2", "defg", &log)});
    EXPECT_EQ(RangeText(*r, c.offset, c.length), c.want);
    EXPECT_EQ(log, c.want_log);
  }
}

TEST(Concat, SpanningReaderClosedEarlyNeverOpensTheSecondPart) {
  std::vector<std::string> log;
  auto r = Concat({std::make_shared<LoggingRanger>("r1", "abc", &log),
                   std::make_shared<LoggingRanger>("r2", "defg", &log)});
  auto rc = r->Range(Context(), 1, 4);
  ASSERT_TRUE(rc);
  // The window (1, 4) takes 2 bytes from each part. A buffer of 2 is filled by r1 alone, so
  // closing now must leave r2 out of the log.
  std::vector<uint8_t> buf(2);
  EXPECT_EQ((*rc)->Read(buf).n, 2u);
  EXPECT_FALSE((*rc)->Close());
  EXPECT_EQ(log, (std::vector<std::string>{"size r1", "range r1 1 2"}));
}

TEST(Concat, SharedBetweenThreads) {
  std::string whole;
  std::vector<RangerPtr> parts;
  // Lengths cycle from 1 to 5, giving 108 bytes in all, and neighbouring parts hold different
  // letters, so a wrong split shows up in the text.
  for (int i = 0; i < 37; ++i) {
    std::string part(static_cast<size_t>(i % 5 + 1), static_cast<char>('A' + i % 26));
    whole += part;
    parts.push_back(Bytes(part));
  }
  RangerPtr r = Concat(parts);
  const int64_t size = r->Size();
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread takes every fourth offset from its own start, so together they visit each
      // offset once while sharing one tree.
      for (int64_t off = t; off < size; off += 4) {
        // No part is longer than 5 bytes, so a window of 7 must cross a boundary; size - off reads
        // through to the last byte.
        for (int64_t len : {int64_t{0}, int64_t{1}, int64_t{7}, size - off}) {
          if (off + len > size) continue;
          if (RangeText(*r, off, len) != whole.substr(off, len)) ++bad;
        }
      }
    });
  }
  // Destroying the jthreads joins them. That makes the count final, and it has to happen before
  // bad goes away, which is declared after threads and so destroyed first.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Subrange, Table) {
  auto base = Bytes("0123456789");
  struct Case {
    int64_t offset, length;
    std::string error;  // "" for success
  };
  // Offset 10 with length 0 is a valid empty sub-range, while 11 is refused even when empty. For
  // (1, kMax) the length is compared with 10 - 1 = 9, so no sum can overflow.
  const Case cases[] = {
      {10, 0, ""},
      {0, 10, ""},
      {2, 5, ""},
      {11, 0, "ranger error: invalid offset"},
      {-1, 1, "ranger error: invalid offset"},
      {kMax, 0, "ranger error: invalid offset"},
      {5, 6, "ranger error: invalid length"},
      {5, -1, "ranger error: invalid length"},
      {1, kMax, "ranger error: invalid length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << ", " << c.length);
    auto sub = Subrange(base, c.offset, c.length);
    if (!c.error.empty()) {
      ASSERT_FALSE(sub);
      EXPECT_EQ(sub.error().Message(), c.error);
      EXPECT_TRUE(kRangerError.Has(sub.error()));
      continue;
    }
    ASSERT_TRUE(sub) << sub.error().Message();
    EXPECT_EQ((*sub)->Size(), c.length);
    EXPECT_EQ(RangeText(**sub, 0, c.length), std::string("0123456789").substr(c.offset, c.length));
  }
}

// Offsets are shifted by 2 before the source sees them: (1, 3) reads the base at 3, (0, 9) asks
// for 9 bytes where 8 remain, and -3 arrives as -1. kMax + 2 does not fit in 64 bits, so the
// sub-range itself refuses it.
TEST(Subrange, RangeIsShiftedAndCheckedByTheSource) {
  auto sub = Subrange(Bytes("0123456789"), 2, 5);
  ASSERT_TRUE(sub);
  EXPECT_EQ(RangeText(**sub, 1, 3), "345");
  EXPECT_EQ(RangeText(**sub, 0, 9), "error: ranger error: buffer runoff");
  EXPECT_EQ(RangeText(**sub, -3, 1), "error: ranger error: negative offset");
  EXPECT_EQ(RangeText(**sub, kMax, 0), "error: ranger error: invalid offset");

  // A sub-range of a sub-range of a concatenation.
  auto cat = Concat({Bytes("abc"), Bytes("defg"), Bytes("hij")});
  auto outer = Subrange(cat, 1, 8);  // bcdefghi
  ASSERT_TRUE(outer);
  // The shifts add up: 2 here and 1 in outer reach offset 3 of the concatenation, where the second
  // part starts.
  auto inner = Subrange(*outer, 2, 4);  // defg
  ASSERT_TRUE(inner);
  EXPECT_EQ(RangeText(**inner, 0, 4), "defg");
  EXPECT_EQ(RangeText(**inner, 1, 2), "ef");
}

}  // namespace
}  // namespace kuvra::pkg::ranger
