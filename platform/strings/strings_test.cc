/*
 * Checks the hex, percent-encoding, ASCII case, trimming and XML helpers against fixed inputs and
 * results. The hex and percent tests also send all 256 byte values through encode and decode,
 * which reaches NUL and the bytes from 0x80 up that the short samples mostly leave out.
 */
#include "platform/strings/strings.h"

#include <gtest/gtest.h>

namespace kuvra::platform::strings {
namespace {

using namespace std::string_literals;

TEST(HexTest, EncodeDecodeAndDigits) {
  EXPECT_EQ(HexEncode("\x01\xab\xff"s), "01abff");
  EXPECT_EQ(HexEncode("\x01\xab\xff"s, HexCase::kUpper), "01ABFF");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexDecode("01abFF"), "\x01\xab\xff"s);
  EXPECT_EQ(HexDecode(""), "");
  EXPECT_EQ(HexDecode("abc"), std::nullopt);  // odd length
  EXPECT_EQ(HexDecode("0g"), std::nullopt);
  EXPECT_EQ(HexDigitValue('7'), 7);
  EXPECT_EQ(HexDigitValue('c'), 12);
  EXPECT_EQ(HexDigitValue('C'), 12);
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(HexDigitValue('\0'), -1);
  EXPECT_TRUE(IsHex("00ff", 4));
  // The length must match exactly: four valid digits still fail when three are asked for.
  EXPECT_FALSE(IsHex("00ff", 3));
  EXPECT_FALSE(IsHex("00fz", 4));
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  EXPECT_EQ(HexDecode(HexEncode(all)), all);
}

TEST(PercentTest, EncodeKeepsUnreservedAndOptionallySlash) {
  // The last row needs the s suffix, since a plain "\0" literal converted to std::string would
  // stop at the NUL and give an empty input.
  struct Case { std::string in; bool keep_slash; std::string want; } cases[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b/c", false, "a%20b%2Fc"},
      {"a b/c", true, "a%20b/c"},
      {"+=&?%", false, "%2B%3D%26%3F%25"},
      {"\xc3\xa9", false, "%C3%A9"},  // bytes, upper-case hex
      {"\0"s, false, "%00"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in, c.keep_slash), c.want) << c.in;
}

TEST(PercentTest, DecodeAndMalformedEscapes) {
  struct Case { std::string in; bool plus_is_space; std::optional<std::string> want; } cases[] = {
      {"a%20b%2fc", false, "a b/c"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},  // an escaped plus stays a plus
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"100%", false, std::nullopt},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.want) << c.in;
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  EXPECT_EQ(PercentDecode(PercentEncode(all, false)), all);
}

TEST(CaseTest, AsciiOnly) {
  EXPECT_EQ(AsciiLower("X-Amz-Date: ABC\xc3\x89"), "x-amz-date: abc\xc3\x89");  // bytes >= 0x80 unchanged
  EXPECT_EQ(AsciiUpper("kuvra_rs.min-threshold"), "KUVRA_RS.MIN-THRESHOLD");
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Content-MD5", "content-md5"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("Content-MD5", "content-md"));
  // The two characters differ only in bit 0x20, just as 'A' and 'a' do, so a comparison that
  // merely masked that bit would wrongly match them.
  EXPECT_FALSE(EqualsIgnoreAsciiCase("@", "`"));  // 0x40 and 0x60 are not letters
  std::string header = "Content-Type";
  AsciiLowerInPlace(header);
  EXPECT_EQ(header, "content-type");
  // '[' (0x5B) directly follows 'Z' and '{' (0x7B) directly follows 'z', so these catch a letter
  // range that runs one too far.
  EXPECT_EQ(AsciiToLower('['), '[');
  EXPECT_EQ(AsciiToUpper('{'), '{');
}

TEST(TrimTest, SpaceAndPredicate) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\t "), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  // The literal is split because "\x1fa" would be read as one longer hex escape.
  EXPECT_EQ(TrimSpace("\x1f" "a"), "\x1f" "a");  // only the six ASCII white-space characters
  EXPECT_EQ(TrimIf("--a-b--", [](char c) { return c == '-'; }), "a-b");
}

TEST(XmlTest, EntitiesAndControlCharacters) {
  EXPECT_EQ(XmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(XmlEscape("\x01\t\n\x1f\x7f" "\xc3\xa9"), "&#x1;&#x9;&#xA;&#x1F;&#x7F;\xc3\xa9");
  // With kSpace only 0x01 turns into a space here; tab, newline and 0x7f pass through, and '<' is
  // still escaped.
  EXPECT_EQ(XmlEscape("\x01\t\n\x7f<", XmlControl::kSpace), " \t\n\x7f&lt;");
  std::string out = "<Key>";
  // Only the appended text is escaped, so the markup already in out survives.
  AppendXmlEscaped(out, "a&b");
  EXPECT_EQ(out, "<Key>a&amp;b");
}

}  // namespace
}  // namespace kuvra::platform::strings
