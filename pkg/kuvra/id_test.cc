/*
 * Checks the text, byte and JSON forms of the identifiers against fixed vectors, round trips and
 * exact error messages. Most inputs come from two builders, one for counting byte sequences and
 * one for sparse IDs, so expected values can be worked out by hand. Table-driven tests name the
 * failing row through SCOPED_TRACE. Because messages are compared in full, a change of wording in
 * the codecs or ID parsers shows up here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "pkg/kuvra/base32.h"
#include "pkg/kuvra/base58.h"
#include "pkg/kuvra/node_id.h"
#include "pkg/kuvra/piece_id.h"

namespace kuvra {
namespace {

// N bytes counting up from first, wrapping after 255: Seq<12>(250) holds 250 to 255 and then 0 to
// 5.
template <size_t N>
std::array<uint8_t, N> Seq(uint8_t first) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(first + i);
  return a;
}

// An ID that is zero except at the given {index, value} pairs. Indexes must lie in 0 to 31, since
// they are not checked.
NodeID IDWith(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  std::array<uint8_t, 32> a{};
  for (auto [i, v] : bytes) a[i] = v;
  return NodeID(a);
}

// Expected texts computed independently (python3 hashlib and base64).
TEST(NodeIDText, KnownVectors) {
  auto seq = Seq<32>(1);
  seq[31] = 0;
  struct Case {
    std::string name;
    NodeID id;
    std::string text;
  } cases[] = {
      {"bytes 1..31, version 0", NodeID(seq), "1SkB92YpWm4Q2ijQHH34cqbKkCZWszsiQgHVjtNeFExggbYvy"},
      {"all 0xff hash part", [] {
         std::array<uint8_t, 32> a;
         a.fill(0xff);
         a[31] = 0;
         return NodeID(a);
       }(), "12wkBET2rRgE8pahuaczxKbmv7ciehqsne57F9gtzf1Nzkonp9L"},
      // An unregistered version byte prints as version 0 with byte 31 cleared.
      {"unregistered version byte", [&] {
         auto a = seq;
         a[31] = 9;
         return NodeID(a);
       }(), "1SkB92YpWm4Q2ijQHH34cqbKkCZWszsiQgHVjtNeFExggbYvy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.id.String(), c.text);
    // The version byte comes first in the encoded data, and version 0 is a leading zero byte,
    // which Base58 writes as "1".
    EXPECT_EQ(c.id.String().front(), '1');
    auto parsed = NodeIDFromString(c.text);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    // Compared with the unversioned ID because the text does not carry an unregistered byte 31:
    // the row with 9 there has the same text as the first row and parses back with 0.
    EXPECT_EQ(*parsed, c.id.Unversioned());
  }
}

// Valid checksums alone are not enough for a node ID: the payload must also be 32 bytes long. Rows
// with an empty error must all parse to the same ID, whatever the payload's byte 31 or the version
// byte held.
TEST(NodeIDText, ParseVersionAndPayloadRules) {
  auto seq = Seq<32>(1);
  seq[31] = 0;
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: parses to seq with byte 31 = 0
  } cases[] = {
      // Payload byte 31 = 9 is discarded in favour of the version (0).
      {"payload byte 31 set", "1SkB92YpWm4Q2ijQHH34cqbKkCZWszsiQgHVjtNeFEyg6zMMm", ""},
      // Version 5 is not registered: byte 31 becomes 0.
      {"unregistered version", "AjAdLPBowttjVwFGJPGofciAtpnp36NoumDWFBNLvHBRnbWBzZ", ""},
      {"31-byte payload", "16qJFWMMHFy3xDdLmvUeyc2S6FrWRhJP51HsvDYdz9d1FsYG",
       "node ID error: not enough bytes to make a node id; have 31, need 32"},
      {"33-byte payload", "12xdZkRqSiMTzebC9kqn6yBUVjg2Wt6SqmWPorHkXPrtPUeiud4",
       "node ID error: not enough bytes to make a node id; have 33, need 32"},
      {"changed character", "1SkB92YpWm4Q2ijQHH34cqbKkCZWszsiQgHVjtNeFExggbYvz",
       "node ID error: checksum error"},
      {"character outside alphabet", "1SkB92YpWm4Q2ijQHH34cqbKkCZWszsiQgHVjtNeFExggbYv0",
       "node ID error: invalid format: version and/or checksum bytes missing"},
      {"empty", "", "node ID error: invalid format: version and/or checksum bytes missing"},
      {"too short", "1111", "node ID error: invalid format: version and/or checksum bytes missing"},
      {"over-long text", std::string(kMaxBase58TextLength + 1, 'z'),
       "node ID error: invalid format: version and/or checksum bytes missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NodeIDFromString(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, NodeID(seq));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      // Besides the message, the error must belong to the ErrNodeID class, which callers can test
      // for without comparing text.
      EXPECT_TRUE(ErrNodeID.Has(r.error()));
    }
  }
}

TEST(Base58, RoundTripsLeadingZerosAndRandomBytes) {
  auto seq = Seq<64>(200);
  // Covers empty input, a lone zero, zeros in front, zeros behind and a long value. The 64 bytes
  // take at most 88 characters, which stays under kMaxBase58TextLength, so decoding is not
  // refused.
  std::vector<io::Bytes> inputs = {{}, {0}, {0, 0, 1}, {0xff, 0, 0}, io::Bytes(seq.begin(), seq.end())};
  for (const auto& in : inputs) {
    auto text = Base58Encode(in);
    auto back = Base58Decode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, in);
  }
  // Two zero bytes give "11", and 57 is the last index of the alphabet, "z".
  EXPECT_EQ(Base58Encode(io::Bytes{0, 0, 57}), "11z");
}

TEST(NodeID, FromBytesLengths) {
  // Empty input and the lengths directly below and above the required 32.
  for (size_t n : {0, 31, 33}) {
    io::Bytes b(n, 7);
    auto r = NodeIDFromBytes(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              fmt::format("node ID error: not enough bytes to make a node id; have {}, need 32", n));
  }
  auto seq = Seq<32>(0);
  auto r = NodeIDFromBytes(seq);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Bytes(), io::Bytes(seq.begin(), seq.end()));
}

TEST(NodeID, UnmarshalLeavesZeroOnFailure) {
  // Starts from a nonzero ID, so that IsZero afterwards proves the failed call cleared the old
  // value rather than left it alone.
  NodeID id(Seq<32>(1));
  Error err = id.Unmarshal({});
  EXPECT_EQ(err.Message(), "node ID error: not enough bytes to make a node id; have 0, need 32");
  EXPECT_TRUE(id.IsZero());

  // A buffer shorter than the ID receives only the leading bytes, and the return value is the
  // count copied, here 10 of 32.
  std::array<uint8_t, 10> buf{};
  EXPECT_EQ(NodeID(Seq<32>(1)).MarshalTo(buf), 10u);
  EXPECT_EQ(buf, Seq<10>(1));
}

// The expected values count zero bits from the end of the ID, with byte 31 counting as 8 whatever
// it holds. Byte 30 = 0x04 gives 8 + 2 = 10; byte 28 = 0x80 gives 3 * 8 + 7 = 31, and the bit set
// in byte 0 has no influence; byte 0 = 0x80 alone gives 31 * 8 + 7 = 255. If bytes 0 to 30 are all
// zero there is no set bit to stop at, and an error is expected.
TEST(NodeID, Difficulty) {
  struct Case {
    std::string name;
    NodeID id;
    int want;  // -1: error
  } cases[] = {
      {"byte 30 odd", IDWith({{30, 0x01}}), 8},
      {"byte 30 odd, byte 31 set", IDWith({{30, 0x03}, {31, 0xff}}), 8},
      {"byte 30 = 0x04", IDWith({{30, 0x04}}), 10},
      {"byte 28 = 0x80", IDWith({{28, 0x80}, {0, 1}}), 31},
      {"only byte 0 = 0x80", IDWith({{0, 0x80}}), 255},
      {"zero hash part", IDWith({{31, 5}}), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = c.id.Difficulty();
    if (c.want < 0) {
      ASSERT_FALSE(d);
      // The message prints the whole ID as hex bytes separated by spaces: 31 zero bytes, then byte
      // 31 with no space after it.
      std::string hex;
      for (int i = 0; i < 31; ++i) hex += "00 ";
      EXPECT_EQ(d.error().Message(), "node ID error: difficulty matches id hash length: 32; hash (hex): " + hex + "05");
    } else {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ(*d, c.want);
    }
  }
}

TEST(NodeID, OrderHashAndVersion) {
  // The second byte of low is larger than that of high, so the order holds only if byte 0 decides.
  // The 0xff also has to compare as unsigned; as a signed value it would sort below 0x01.
  NodeID low = IDWith({{0, 0x01}, {1, 0xff}});
  NodeID high = IDWith({{0, 0xff}});
  EXPECT_TRUE(low.Less(high));
  EXPECT_FALSE(high.Less(low));
  EXPECT_FALSE(low.Less(low));
  NodeIDList list = {high, low, IDWith({})};
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (NodeIDList{IDWith({}), low, high}));
  EXPECT_EQ(NodeIDListBytes(list)[1], low.Bytes());

  // low is inserted twice and must collapse into one element, which needs hash and equality to
  // agree.
  std::unordered_set<NodeID> set = {low, high, low};
  EXPECT_EQ(set.size(), 2u);

  EXPECT_EQ(IDWith({{31, 0}}).Version().number, kV0);
  // 200 is not a registered version number, so the ID falls back to version 0.
  EXPECT_EQ(IDWith({{31, 200}}).Version().number, kV0);
  EXPECT_EQ(NewVersionedID(IDWith({{31, 200}}), *GetIDVersion(kV0)).VersionByte(), 0);
}

TEST(NodeID, JSON) {
  NodeID id(Seq<32>(1));
  // Seq leaves 32 in byte 31, which the text form would not preserve. Clearing it first makes the
  // round trip comparable.
  id = id.Unversioned();
  NodeID back;
  EXPECT_FALSE(back.UnmarshalJSON(id.MarshalJSON()));
  EXPECT_EQ(back, id);
  // Empty, a lone quote that is first and last character at once, unquoted text, and a quoted text
  // too short to decode. Each must fail and also reset the nonzero ID.
  for (std::string_view bad : {"", "\"", "x", "\"1111\""}) {
    NodeID v(Seq<32>(3));
    EXPECT_TRUE(v.UnmarshalJSON(bad)) << bad;
    EXPECT_TRUE(v.IsZero());
  }
}

TEST(PieceAndSerial, Base32Texts) {
  PieceID pid(Seq<32>(0));
  SerialNumber sn(Seq<16>(0));
  // Expected texts from python3 base64.b32encode with the padding removed.
  EXPECT_EQ(pid.String(), "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ");
  EXPECT_EQ(sn.String(), "AAAQEAYEAUDAOCAJBIFQYDIOB4");
  EXPECT_EQ(*PieceIDFromString(pid.String()), pid);
  EXPECT_EQ(*SerialNumberFromString(sn.String()), sn);

  std::string json = pid.MarshalJSON();
  // 32 bytes are 256 bits, which take 52 base32 characters; the two quotes make 54.
  EXPECT_EQ(json.size(), 54u);
  PieceID back;
  EXPECT_FALSE(back.UnmarshalJSON(json));
  EXPECT_EQ(back, pid);
}

// Offsets in the messages count from 0: after 26 valid characters the first "=" is at 26, while 25
// characters leave a final group of one that starts at 24. The row with piece set and an empty
// error is a valid piece ID; the same text is rejected as a serial number after the loop, because
// it decodes to 32 bytes instead of 16.
TEST(PieceAndSerial, ParseErrors) {
  struct Case {
    std::string name;
    std::string text;
    bool piece;
    std::string error;
  } cases[] = {
      {"serial not base32", "not base32!", false, "serial number error: illegal base32 data at input byte 0"},
      {"serial padding", "AAAQEAYEAUDAOCAJBIFQYDIOB4======", false,
       "serial number error: illegal base32 data at input byte 26"},
      {"serial lower case", "aaaqeayeaudaocajbifqydiob4", false,
       "serial number error: illegal base32 data at input byte 0"},
      {"serial bad final group", "AAAQEAYEAUDAOCAJBIFQYDIOB", false,
       "serial number error: illegal base32 data at input byte 24"},
      {"serial wrong length", "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ", true, ""},
      {"piece short", "AAAQEAYEAUDAOCAJBIFQYDIOB4", true,
       "piece ID error: not enough bytes to make a piece ID; have 16, need 32"},
      {"piece long", "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPSA", true,
       "piece ID error: not enough bytes to make a piece ID; have 33, need 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.piece ? PieceIDFromString(c.text).err() : SerialNumberFromString(c.text).err();
    EXPECT_EQ(err.Message(), c.error);
  }
  auto r = SerialNumberFromString("AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "serial number error: not enough bytes to make a serial number; have 32, need 16");
  EXPECT_TRUE(ErrSerialNumber.Has(r.error()));
}

TEST(Base32, RoundTripsEveryTailLength) {
  // Lengths 0 to 12 pass through each remainder modulo 5 at least twice, so the encoded text ends
  // in groups of 0, 2, 4, 5 and 7 characters.
  for (size_t n = 0; n <= 12; ++n) {
    auto seq = Seq<12>(250);
    io::Bytes in(seq.begin(), seq.begin() + n);
    auto back = Base32Decode(Base32Encode(in));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, in);
  }
}

TEST(PieceID, Derive) {
  PieceID pid(Seq<32>(0));
  NodeID node(Seq<32>(100));
  // python3: hmac.new(bytes(range(32)), bytes(range(100,132)), sha512).digest()[:32]
  std::string hex;
  PieceID derived = pid.Derive(node);
  for (uint8_t b : derived.Raw()) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "329dc9243b4259c5e62e810194783d62e353b7f7ab826b73fcc4b5337021804a");
  auto other = Seq<32>(100);
  // Flips only the lowest bit of the last byte, showing that byte 31 of the node ID takes part in
  // the derivation.
  other[31] ^= 1;
  EXPECT_NE(pid.Derive(node), pid.Derive(NodeID(other)));
}

}  // namespace
}  // namespace kuvra
