/*
 * Pins the exact output of the quoting and formatting functions and the inputs that the parsers
 * accept or refuse. Tables of cases run in loops that print the failing one. Several refusals are
 * also checked by message, since a syntax error and a range error otherwise look the same.
 * Durations are checked in both directions, which ties the formatter to the parser.
 */
#include "platform/cli/text.h"

#include <gtest/gtest.h>

namespace kuvra::platform::cli {
namespace {

using namespace std::chrono_literals;

// Wanted texts with escapes are raw strings, so their backslashes are literal characters of the
// output. The no-break space case is split into two literals because the b after \xA0 would
// otherwise be read as another hex digit.
TEST(QuoteTest, EscapesLikeGo) {
  struct Case { std::string in, want; } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x01", 1), R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},   // printable UTF-8 kept
      {"bad\xff", R"("bad\xff")"},            // invalid UTF-8 byte
      {"\xC2\x85", R"("\u0085")"},            // C1 control
      // Spaces other than U+0020 and format characters are not printable.
      {"a\xC2\xA0" "b", R"("a\u00a0b")"},     // no-break space
      {"\xE2\x80\x83", R"("\u2003")"},          // em space
      {"\xE3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero width space
      {"\xE2\x80\x8E", R"("\u200e")"},          // left-to-right mark
      {"\xD8\x80", R"("\u0600")"},              // Arabic number sign
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
      {"\xE2\x80\x90", "\"\xE2\x80\x90\""},  // hyphen stays
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(ParseBoolTest, AcceptsExactlyTheListedTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Matching is by whole text, so mixed case such as tRUE and a leading blank are refused.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    auto r = ParseBool(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Message().find("invalid syntax"), std::string::npos);
  }
}

TEST(ParseIntTest, BasePrefixesSignsAndRanges) {
  struct Case { std::string in; int64_t want; } ok[] = {
      {"0", 0}, {"42", 42}, {"-42", -42}, {"+7", 7}, {"0x1F", 31}, {"0X1f", 31},
      {"010", 8}, {"0o17", 15}, {"0b101", 5}, {"-0x10", -16},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : ok) {
    auto r = ParseInt(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // 08 fails because a leading 0 selects octal, 0x because no digit follows, and " 1" because
  // blanks are not skipped.
  for (const char* bad : {"", "abc", "08", "0x", "1.5", "12a", "--1", " 1"}) {
    auto r = ParseInt(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Message().find("invalid syntax"), std::string::npos) << bad;
  }
  // The first value fits in uint64_t and is refused by the positive limit of 2^63 - 1, the second
  // by the limit of 2^63 for negative text, and the last already overflows while its digits are
  // read.
  for (const char* big : {"9223372036854775808", "-9223372036854775809", "99999999999999999999999"}) {
    auto r = ParseInt(big);
    ASSERT_FALSE(r.has_value()) << big;
    EXPECT_NE(r.error().Message().find("out of range"), std::string::npos) << big;
  }
  EXPECT_FALSE(ParseInt("2147483648", INT32_MIN, INT32_MAX).has_value());
  EXPECT_EQ(*ParseInt("-2147483648", INT32_MIN, INT32_MAX), INT32_MIN);
  EXPECT_FALSE(ParseInt("0", 1, 300).has_value());   // below a positive minimum
  EXPECT_FALSE(ParseInt("-5", -10, -6).has_value());  // above a negative maximum
  EXPECT_EQ(*ParseInt("300", 1, 300), 300);
}

// There are two ways to be too large: 2^64 overflows in the digit loop, while 2^32 is read in full
// and then exceeds the given max. A minus sign is a syntax error.
TEST(ParseUintTest, RefusesSignsAndOverflow) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*ParseUint("0x10"), 16u);
  EXPECT_FALSE(ParseUint("-1").has_value());
  EXPECT_FALSE(ParseUint("18446744073709551616").has_value());
  EXPECT_FALSE(ParseUint("4294967296", UINT32_MAX).has_value());
}

TEST(ParseFloatTest, DecimalText) {
  EXPECT_DOUBLE_EQ(*ParseFloat("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(*ParseFloat("-2e3"), -2000);
  EXPECT_FALSE(ParseFloat("").has_value());
  EXPECT_FALSE(ParseFloat("1.5x").has_value());
  EXPECT_EQ(FormatFloat(0.1), "0.1");
  EXPECT_EQ(FormatFloat(3), "3");
}

// The text form of a float option is the shortest digits that read back:
// exponent form below 1e-4 and from 1e6 on, whatever is shorter.
TEST(FormatFloatTest, ShortestGForm) {
  // 999999 has exponent 5 and 0.0001 has exponent -4, both still in plain form; 1e6 and 0.00001
  // are past the two bounds. 5e-324 is the smallest subnormal double, and -0.0 keeps its sign.
  struct Case { double in; const char* want; } cases[] = {
      {0, "0"}, {-0.0, "-0"}, {1.5, "1.5"}, {-2.25, "-2.25"},
      {100000, "100000"}, {123456, "123456"}, {999999, "999999"},
      {1e6, "1e+06"}, {1234567, "1.234567e+06"}, {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"}, {0.00012, "0.00012"}, {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"}, {1e100, "1e+100"}, {5e-324, "5e-324"},
      {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

TEST(DurationTest, ParsesGoDurationSyntax) {
  // The micro sign U+00B5 and the Greek letter mu U+03BC look alike and both mean microseconds. A
  // digit on either side of the dot is enough, so .5s and 1.s read.
  struct Case { std::string in; Duration want; } ok[] = {
      {"0", 0ns}, {"0s", 0ns}, {"0h0m20s", 20s}, {"1m0s", 1min}, {"300ms", 300ms},
      {"1.5h", 90min}, {"-1.5s", -1500ms}, {"2h45m", 165min}, {"1us", 1us},
      {"1\xC2\xB5s", 1us}, {"1\xCE\xBCs", 1us}, {".5s", 500ms}, {"1.s", 1s}, {"10ns", 10ns},
      {"9223372036854775807ns", Duration(INT64_MAX)},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
  // 3000000h is 1.08e19 ns, above the int64_t limit of about 9.22e18, and 9223372036854775808ns is
  // above it by one. The text .s has a unit but no digit.
  struct Bad { std::string in, text; } bad[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST(DurationTest, FormatsLikeGoAndReadsBack) {
  // INT64_MIN has a magnitude one larger than a positive duration may have, so its text reads back
  // only because the parser's limit depends on the sign.
  struct Case { Duration in; std::string want; } cases[] = {
      {0ns, "0s"}, {1ns, "1ns"}, {1100ns, "1.1\xC2\xB5s"}, {2200us, "2.2ms"}, {300ms, "300ms"},
      {20s, "20s"}, {1min, "1m0s"}, {1h, "1h0m0s"}, {72h + 3min + 500ms, "72h3m0.5s"},
      {-1500ms, "-1.5s"}, {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    // Parses the wanted text rather than the formatter's output, so a formatter failure does not
    // hide the parser's result.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.in.count()) << c.want;
  }
}

}  // namespace
}  // namespace kuvra::platform::cli
