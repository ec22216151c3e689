/*
 * Table tests for parsing and printing Size, plus checks of its unit conversions and constants.
 * Parse cases feed text to Set and check both the stored value and the exact error text. Print
 * cases start from a byte count and name which of the three formatters to call. One further test
 * joins both directions by parsing what String printed.
 */
#include "internal/memory/size.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kuvra::internal::memory {
namespace {

// Each parse case starts from this value, and no successful case wants it, so a failing Set that
// wrote anything would show.
constexpr int64_t kUnchanged = 777;

struct SetCase {
  std::string text;
  int64_t want;       // the value after Set
  std::string error;  // expected error text; empty for success
};

TEST(SizeSet, Table) {
  // The range rows sit at the edges of 64 signed bits: 8EiB is 2^63, one more than the maximum,
  // while -8EiB is exactly the minimum and is accepted. Suffix errors quote the unit in upper case
  // with its B added, so "4kx" reports "KXB".
  const SetCase cases[] = {
      {"4KiB", 4096, ""},
      {"4 KiB", 4096, ""},
      {"4kib", 4096, ""},
      {"4ki", 4096, ""},
      {"4KB", 4000, ""},
      {"4k", 4000, ""},
      {"1.5MiB", 1572864, ""},
      {" 64MiB", 67108864, ""},
      {"12", 12, ""},
      {"12b", 12, ""},
      {"-1KB", -1000, ""},
      {"+2kb", 2000, ""},
      {".5KiB", 512, ""},
      {"5e", 5 * kEb.Int64(), ""},          // a final exponent letter is a unit
      {"1e3KB", 1000000, ""},
      {"1.9", 1, ""},                      // truncated toward zero
      {"-1.9", -1, ""},
      {"8EiB", kUnchanged, "size \"8EiB\" out of range"},
      {"-8EiB", std::numeric_limits<int64_t>::min(), ""},
      {"9.3EB", kUnchanged, "size \"9.3EB\" out of range"},
      {"1e400", kUnchanged, "parsing \"1e400\": value out of range"},
      {"", kUnchanged, "empty size"},
      {"MB", kUnchanged, "p out of bounds"},
      {"4XB", kUnchanged, "unknown suffix \"XB\""},
      {"4kx", kUnchanged, "unknown suffix \"KXB\""},
      {"64MiB ", kUnchanged, "parsing \"64MiB\": invalid syntax"},
      {"4 M B", kUnchanged, "parsing \"4 M\": invalid syntax"},
      {"1,5KB", kUnchanged, "parsing \"1,5\": invalid syntax"},
      {"0x10", kUnchanged, "parsing \"0x10\": invalid syntax"},
      {"-", kUnchanged, "parsing \"-\": invalid syntax"},
      {"1e+", kUnchanged, "parsing \"1e+\": invalid syntax"},
      {" ", kUnchanged, "parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    Size s(kUnchanged);
    Error err = s.Set(c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // An ASSERT leaves the whole test function, so a missing error here also skips the remaining
      // rows.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
    }
    EXPECT_EQ(s.Int64(), c.want);
  }
}

TEST(SizeString, Table) {
  enum Form { kString, kBase2, kBase10 };
  struct Case {
    int64_t value;
    Form form;
    std::string want;
  };
  // Pairs of rows straddle the two-thirds limit, which is rounded down: 1024 * 2 / 3 gives 682, so
  // 682 prints as "0.7 KiB" and 681 stays in bytes. 1024000 is 1000 * 1024, one factor of each
  // kind, and the tie goes to the binary form: 1024000 / 1048576 is 0.98, printed "1.0 MiB".
  const Case cases[] = {
      {-1000, kString, "-1000 B"},
      {4096, kString, "4.0 KiB"},
      {67108864, kString, "64.0 MiB"},
      {1000000, kString, "1.0 MB"},
      {1000, kString, "1.0 KB"},
      {1536, kString, "1.5 KiB"},
      {100, kString, "100 B"},
      {682, kString, "0.7 KiB"},
      {681, kString, "681 B"},
      {0, kString, "0"},
      {1024000, kString, "1.0 MiB"},  // as many factors of 1024 as of 1000
      {std::numeric_limits<int64_t>::max(), kString, "8.0 EiB"},
      {std::numeric_limits<int64_t>::min(), kString, "-9223372036854775808 B"},
      {666, kBase10, "0.7 KB"},
      {665, kBase10, "665 B"},
      {1500000, kBase10, "1.5 MB"},
      {768614336404564650, kBase2, "0.7 EiB"},
      {768614336404564649, kBase2, "682.7 PiB"},
      {666666666666666666, kBase10, "0.7 EB"},
      {666666666666666665, kBase10, "666.7 PB"},
      {1000, kBase2, "1.0 KiB"},
      {10000, kString, "10.0 KB"},
      {4096, kBase10, "4.1 KB"},
      {-5, kBase10, "-5 B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Size s(c.value);
    switch (c.form) {
      case kString: EXPECT_EQ(s.String(), c.want); break;
      case kBase2: EXPECT_EQ(s.Base2String(), c.want); break;
      case kBase10: EXPECT_EQ(s.Base10String(), c.want); break;
    }
  }
}

TEST(SizeString, PrintedTextParsesBackNearTheValue) {
  // Equality can be demanded because one decimal is enough to print each of these exactly; a value
  // such as 682 prints "0.7 KiB" and would not come back the same.
  for (int64_t v : {int64_t{4096}, 64 * kMiB.Int64(), 3 * kGb.Int64(), 5 * kTiB.Int64(), int64_t{681}}) {
    SCOPED_TRACE(v);
    Size s(v);
    Size back;
    ASSERT_FALSE(back.Set(s.String()));
    EXPECT_EQ(back, s);
  }
}

TEST(Size, Conversions) {
  Size s = 3 * kMiB + Size(512 * 1024);
  EXPECT_DOUBLE_EQ(s.MiB(), 3.5);
  EXPECT_DOUBLE_EQ(s.KiB(), 3584.0);
  EXPECT_DOUBLE_EQ(Size(2500).KB(), 2.5);
  EXPECT_DOUBLE_EQ(kEb.EB(), 1.0);
  EXPECT_DOUBLE_EQ(kEiB.PiB(), 1024.0);
  // 4 GiB is 2^32, whose low 32 bits are all zero, so just the 7 is left.
  EXPECT_EQ(Size(4 * kGiB.Int64() + 7).Int32(), 7);  // low 32 bits only
  EXPECT_EQ(Size(-1).Int32(), -1);
  EXPECT_EQ(Size::Type(), "memory.Size");
  EXPECT_EQ(kTb.Int64(), 1000000000000);
  EXPECT_EQ(kPiB.Int64(), 1125899906842624);
  EXPECT_EQ(kEiB.Int64(), 1152921504606846976);
}

}  // namespace
}  // namespace kuvra::internal::memory
