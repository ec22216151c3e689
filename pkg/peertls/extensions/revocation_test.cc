/*
 * Pins the serialised revocation record to exact bytes, then checks that parsing and signatures
 * agree with them. Expected messages are built by hand: kDefinition is the fixed type definition,
 * Definition builds variants of it, and Seq, Cat and Text assemble the pieces. Marshal output is
 * compared with these bytes and fed back through Unmarshal, while altered messages must either
 * parse by field name or fail without touching the record. The last test goes through
 * NewRevocationExt with freshly created CA and leaf certificates. An Error converts to true on
 * failure, so EXPECT_FALSE means success.
 */
#include <gtest/gtest.h>

#include "pkg/peertls/extensions/extensions.h"
#include "pkg/pkcrypto/hash.h"

namespace kuvra::pkg::peertls::extensions {
namespace {

io::Bytes Seq(size_t n, uint8_t first = 0) {
  io::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

io::Bytes Cat(std::initializer_list<io::Bytes> parts) {
  io::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

io::Bytes Text(std::string_view s) { return io::Bytes(s.begin(), s.end()); }

// The 65-byte type definition, spelled out field by field.
const io::Bytes kDefinition = Cat({
    {0x40, 0xff, 0x81, 0x03, 0x01},
    {0x01, 0x0a}, Text("Revocation"),
    {0x01, 0xff, 0x82, 0x00},
    {0x01, 0x03},
    {0x01, 0x09}, Text("Timestamp"), {0x01, 0x04, 0x00},
    {0x01, 0x07}, Text("KeyHash"), {0x01, 0x0a, 0x00},
    {0x01, 0x09}, Text("Signature"), {0x01, 0x0a, 0x00},
    {0x00, 0x00},
});

// Zig-zag maps 1 to 2, -1 to 1 and 64 to 128, which is the first value here to need two varint
// bytes (0x80 0x01). INT64_MIN maps to 2^64-1 and fills all ten bytes of the buffer, the longest
// case.
TEST(Revocation, TBSBytes) {
  struct Case {
    int64_t ts;
    io::Bytes varint;
  } cases[] = {
      {0, {}}, {1, {0x02}}, {-1, {0x01}}, {2, {0x04}}, {64, {0x80, 0x01}},
      {INT64_MIN, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    Revocation r;
    r.timestamp = c.ts;
    r.key_hash = Seq(32);
    io::Bytes input = r.key_hash;
    io::Bytes ten = c.varint;
    // Zero padding keeps the hashed input at 32 + 10 bytes whatever the varint's length. The empty
    // varint for timestamp 0 works because its real encoding is a single 0x00.
    ten.resize(10, 0);
    input.insert(input.end(), ten.begin(), ten.end());
    ASSERT_EQ(input.size(), 42u);
    EXPECT_EQ(r.TBSBytes(), pkcrypto::SHA256Hash(input)) << c.ts;
  }
}

// A value message is a length, the type id (0xff 0x82 is 65), then fields, each led by its
// distance from the last field written, and a closing 0x00. Zero or empty fields are left out, so
// with timestamp 0 the first step is 0x02, straight to KeyHash. Integers from 128 up get a prefix
// holding the negated byte count: 1,700,000,000 doubles to 0xcaa7e200, written after 0xfc for four
// bytes.
TEST(Revocation, MarshalBytes) {
  struct Case {
    std::string name;
    Revocation rev;
    io::Bytes value;  // message 2
  } cases[] = {
      {"all fields", {100, Seq(32), {0xaa, 0xbb, 0xcc}},
       Cat({{0x2d, 0xff, 0x82, 0x01, 0xff, 0xc8, 0x01, 0x20}, Seq(32), {0x01, 0x03, 0xaa, 0xbb, 0xcc, 0x00}})},
      {"zero timestamp", {0, Seq(32), {0xaa}},
       Cat({{0x28, 0xff, 0x82, 0x02, 0x20}, Seq(32), {0x01, 0x01, 0xaa, 0x00}})},
      {"negative timestamp, no key hash", {-3, {}, {0x01}}, {0x08, 0xff, 0x82, 0x01, 0x05, 0x02, 0x01, 0x01, 0x00}},
      {"empty", {}, {0x03, 0xff, 0x82, 0x00}},
      {"present-day timestamp", {1'700'000'000, {}, {}}, {0x09, 0xff, 0x82, 0x01, 0xfc, 0xca, 0xa7, 0xe2, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.rev.Marshal();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, Cat({kDefinition, c.value}));
    Revocation back;
    ASSERT_FALSE(back.Unmarshal(*m));
    EXPECT_EQ(back, c.rev);
  }
  // A 130-byte signature needs a two-byte length.
  Revocation big{5, Seq(32), Seq(130)};
  Revocation back;
  ASSERT_FALSE(back.Unmarshal(*big.Marshal()));
  EXPECT_EQ(back, big);
}

// A definition of type id with the given fields ({name, type id}).
io::Bytes Definition(int64_t id, std::vector<std::pair<std::string, uint8_t>> fields) {
  // Zig-zag integer: id 66 gives 132 (0xff 0x84) and -66 gives 131 (0xff 0x83). The long branch
  // writes a single byte after 0xff, so ids must stay within -128 to 127.
  auto put_int = [](io::Bytes& b, int64_t v) {
    uint64_t u = v < 0 ? (static_cast<uint64_t>(~v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
    if (u < 128) {
      b.push_back(static_cast<uint8_t>(u));
    } else {
      b.push_back(0xff);
      b.push_back(static_cast<uint8_t>(u));
    }
  };
  io::Bytes body;
  put_int(body, -id);
  body.insert(body.end(), {0x03, 0x01, 0x01, 0x0a});
  auto name = Text("Revocation");
  body.insert(body.end(), name.begin(), name.end());
  body.push_back(0x01);
  put_int(body, id);
  body.insert(body.end(), {0x00, 0x01, static_cast<uint8_t>(fields.size())});
  for (const auto& [n, t] : fields) {
    body.insert(body.end(), {0x01, static_cast<uint8_t>(n.size())});
    body.insert(body.end(), n.begin(), n.end());
    body.insert(body.end(), {0x01, t, 0x00});
  }
  body.insert(body.end(), {0x00, 0x00});
  // The size is taken before the insertion, so the length byte does not count itself. It is
  // written as one plain byte, which holds only for bodies under 128 bytes; longer field lists
  // would need the prefixed form.
  body.insert(body.begin(), static_cast<uint8_t>(body.size()));
  return body;
}

// Fields are matched by declared name, not position: Timestamp comes third here, and its 0x0e
// decodes to 7. KeyHash is not declared at all and so stays empty.
TEST(Revocation, UnmarshalOtherDefinitions) {
  // Type 66, fields in another order, with an extra text field that is skipped.
  io::Bytes data = Cat({Definition(66, {{"Note", 0x0c}, {"Signature", 0x0a}, {"Timestamp", 0x04}}),
                        {0x0c, 0xff, 0x84, 0x01, 0x02, 'h', 'i', 0x01, 0x01, 0x07, 0x01, 0x0e, 0x00}});
  Revocation r;
  // The streamed message is evaluated only when the assertion fails, so the second Unmarshal does
  // not run on success.
  ASSERT_FALSE(r.Unmarshal(data)) << r.Unmarshal(data).Message();
  EXPECT_EQ(r.timestamp, 7);
  EXPECT_EQ(r.signature, io::Bytes{0x07});
  EXPECT_TRUE(r.key_hash.empty());
  // The same definition with the value of an undeclared type id.
  io::Bytes wrong_id = Cat({Definition(66, {{"Timestamp", 0x04}}), {0x05, 0xff, 0x82, 0x01, 0x02, 0x00}});
  // The value carries 0xff 0x82, id 65, while the definition before it declares 66.
  EXPECT_EQ(r.Unmarshal(wrong_id).Message(), "decoding revocation: value of an undefined type");
}

TEST(Revocation, UnmarshalRejectsMalformedInput) {
  Revocation good{100, Seq(32), {0xaa, 0xbb, 0xcc}};
  // The first 65 bytes are kDefinition, so the slice from offset 65 is a value message alone. In
  // the last case the field count, 0xf8 and eight bytes, reads as 2^63-1, which must be refused
  // rather than used to size anything.
  io::Bytes full = *good.Marshal();
  struct Case {
    std::string name;
    io::Bytes data;
  } cases[] = {
      {"empty", {}},
      {"definition only", kDefinition},
      {"value without definition", io::Bytes(full.begin() + 65, full.end())},
      {"integer longer than 8 bytes", Cat({kDefinition, {0x0c, 0xff, 0x82, 0x01, 0xf7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}})},
      {"length beyond the data", Cat({kDefinition, {0x06, 0xff, 0x82, 0x02, 0x7f, 0x00, 0x00}})},
      {"message length beyond the data", Cat({kDefinition, {0x7f, 0xff, 0x82}})},
      {"field number past the last field", Cat({kDefinition, {0x04, 0xff, 0x82, 0x04, 0x00}})},
      {"Timestamp not an integer", Cat({Definition(65, {{"Timestamp", 0x0a}}), {0x05, 0xff, 0x82, 0x01, 0x00, 0x00}})},
      {"field of a defined type", Cat({Definition(65, {{"Other", 0x50}}), {0x05, 0xff, 0x82, 0x01, 0x00, 0x00}})},
      {"huge field count", Cat({{0x15, 0xff, 0x81, 0x03, 0x01, 0x01, 0x01, 'R', 0x01, 0xff, 0x82, 0x00, 0x01, 0xf8, 0x7f,
                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Revocation r = good;
    EXPECT_TRUE(r.Unmarshal(c.data));
    EXPECT_EQ(r, good);  // unchanged
  }
  // Every truncation of a valid record fails cleanly.
  for (size_t n = 0; n < full.size(); ++n) {
    // A cut at n = 65 falls exactly between the two messages and must fail too, as must n = 0.
    Revocation r;
    EXPECT_TRUE(r.Unmarshal(io::ConstByteSpan(full).first(n))) << n;
  }
}

TEST(Revocation, SignVerifyAndExtension) {
  auto ca_key = *pkcrypto::GeneratePrivateKey();
  auto ca_tmpl = *CATemplate();
  auto ca = *CreateSelfSignedCertificate(ca_key, ca_tmpl);
  auto leaf_key = *pkcrypto::GeneratePrivateKey();
  auto leaf_tmpl = *LeafTemplate();
  auto leaf = *CreateCertificate(*pkcrypto::PublicKeyFromPrivate(leaf_key), ca_key, leaf_tmpl, ca);

  auto ext = NewRevocationExt(ca_key, leaf);
  ASSERT_TRUE(ext) << ext.error().Message();
  EXPECT_EQ(ext->id, "2.999.1.2");
  EXPECT_FALSE(ext->critical);
  // With a timestamp that takes five bytes, everything but the signature comes to 111 bytes, so
  // the bounds admit signatures of 67 to 73 bytes. A DER-encoded ECDSA signature varies in length
  // from one signing to the next.
  EXPECT_GE(ext->value.size(), 178u);
  EXPECT_LE(ext->value.size(), 184u);
  Revocation rev;
  ASSERT_FALSE(rev.Unmarshal(ext->value));
  auto hash = *DoubleSHA256PublicKey(leaf.PublicKey());
  EXPECT_EQ(rev.key_hash, io::Bytes(hash.begin(), hash.end()));
  EXPECT_FALSE(rev.Verify(ca));
  // The record names the leaf's key but is signed by the CA, so the leaf's own key must not verify
  // it.
  EXPECT_EQ(rev.Verify(leaf).Message(), "signature verification error: signature is not valid");

  Revocation other = rev;
  // The timestamp is part of the signed bytes, so moving it by one second invalidates the
  // signature.
  other.timestamp += 1;
  EXPECT_EQ(other.Verify(ca).Message(), "signature verification error: signature is not valid");
  EXPECT_TRUE(pkcrypto::ErrUnsupportedKey.Has(rev.Verify(pkcrypto::Certificate())));

  Revocation unsigned_rev;
  EXPECT_TRUE(unsigned_rev.Sign(pkcrypto::PrivateKey()));
  EXPECT_TRUE(unsigned_rev.signature.empty());
}

}  // namespace
}  // namespace kuvra::pkg::peertls::extensions
