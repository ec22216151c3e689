/*
 * Pins down the identity-version table and the matching of a number against an allowed-versions
 * text. The lookup test goes from a number to its entry, makes a key with that entry's key maker,
 * then tries a number the table lacks. The text test runs one loop over a list of cases, comparing
 * whole error messages, so a change of wording fails it just as a wrong decision does.
 */
#include <gtest/gtest.h>

#include "pkg/kuvra/id_version.h"

namespace kuvra {
namespace {

TEST(IDVersionTable, Lookup) {
  auto v0 = GetIDVersion(kV0);
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->number, kV0);
  auto key = v0->new_private_key();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->Type(), pkcrypto::KeyType::kECDSA);

  auto missing = GetIDVersion(7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "node ID version error: unknown version");
  EXPECT_EQ(LatestIDVersion().number, kV0);
}

// Items are judged from left to right and a match ends the check: 0 in "0,x" is allowed before "x"
// is parsed, while 1 goes on to "x" and gets its parse error. In "250-260" the low bytes run from
// 250 to 255 and then from 0 to 4, so 4 is allowed and 5 is not.
TEST(IDVersionInVersions, Texts) {
  struct Case {
    IDVersionNumber number;
    std::string text;
    std::string error;  // empty: allowed
  } cases[] = {
      {0, "latest", ""},
      {0, "0", ""},
      {0, "*", ""},
      {0, "0-0", ""},
      {0, "0,1", ""},
      {0, "1,0", ""},
      {0, "256", ""},  // numbers compare by their low 8 bits
      {0, "+0", ""},
      {0, "1", "node ID version error: version 0 not in versions 1"},
      {0, "1-5", "node ID version error: version 0 not in versions 1-5"},
      {0, "2,3", "node ID version error: version 0 not in versions 2,3"},
      {1, "latest", "node ID version error: version 1 not in versions latest"},
      {0, "3-1", "node ID version error: version 0 not in versions 3-1"},
      {0, "", "node ID version error: no allowed peer identity versions specified"},
      {0, " 0", "node ID version error: parsing \" 0\": invalid syntax"},
      {0, "0,x", ""},
      {1, "0,x", "node ID version error: parsing \"x\": invalid syntax"},
      {0, "1-2-3", "node ID version error: malformed PeerIDVersions string: 1-2-3"},
      {0, "-1", "node ID version error: parsing \"\": invalid syntax"},
      {0, "99999999999999999999", "node ID version error: parsing \"99999999999999999999\": value out of range"},
      // Wide ranges are decided arithmetically, not by walking them.
      {7, "1-9223372036854775807", ""},
      {0, "1-9223372036854775807", ""},
      {0, "9223372036854775807-9223372036854775807",
       "node ID version error: version 0 not in versions 9223372036854775807-9223372036854775807"},
      {255, "9223372036854775807-9223372036854775807", ""},
      {0, "250-260", ""},
      {5, "250-260", "node ID version error: version 5 not in versions 250-260"},
      {4, "250-260", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {:?}", c.number, c.text));
    Error err = IDVersionInVersions(c.number, c.text);
    // The message is empty when there is no error, so this one comparison covers allowed and
    // refused numbers alike.
    EXPECT_EQ(err.Message(), c.error);
    if (err) {
      EXPECT_TRUE(ErrVersion.Has(err));
    }
  }
}

}  // namespace
}  // namespace kuvra
