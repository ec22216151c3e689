/*
 * Tests the signed bytes, the signing and the checking of orders and piece hashes. The SignedBytes
 * tests pin exact encodings, since one differing byte would make signatures fail between peers.
 * The others sign with fresh ECDSA or RSA keys or generated identities, then check the result,
 * altered copies and the error classes. A kuvra::Error tests true when it holds a failure, so
 * EXPECT_FALSE around a verification means that the signature was accepted.
 */
#include "pkg/auth/signing/signing.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "pkg/pb/codec.h"
#include "pkg/pkcrypto/hash.h"

namespace kuvra::pkg::auth::signing {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Gives n consecutive byte values, so a misplaced or swapped byte shows up: Seq(16, 1) is 0x01 to
// 0x10.
std::string Seq(int n, int first) {
  std::string s;
  for (int i = 0; i < n; i++) s.push_back(static_cast<char>(first + i));
  return s;
}

::orders::Order2 Order(std::string serial, int64_t amount, std::string sig = {}) {
  ::orders::Order2 o;
  o.set_serial_number(std::move(serial));
  o.set_amount(amount);
  o.set_uplink_signature(std::move(sig));
  return o;
}

::orders::PieceHash Hash(std::string id, std::string hash, std::string sig = {}) {
  ::orders::PieceHash h;
  h.set_piece_id(std::move(id));
  h.set_hash(std::move(hash));
  h.set_signature(std::move(sig));
  return h;
}

PrivateKey ECDSASigner() {
  auto key = pkcrypto::GeneratePrivateKey();
  EXPECT_TRUE(key.has_value());
  // The zero NodeID is enough here, as checking a signature uses the key and not the ID.
  return PrivateKey(NodeID(), *key);
}

PrivateKey RSASigner() {
  EVP_PKEY* p = EVP_RSA_gen(2048);
  EXPECT_NE(p, nullptr);
  return PrivateKey(NodeID(), pkcrypto::PrivateKey(pkcrypto::internal::AdoptPkey(p)));
}

// In the expected bytes 0x0A is field 1 with a length, here 0x10 for 16 bytes, and 0x10 after the
// serial is field 2 as a varint. An empty serial is encoded as 16 zero bytes, and a zero amount is
// left out. 65536 is 4 << 14, hence two groups of zero bits (0x80 0x80) and then 0x04. A negative
// amount is extended to 64 bits, which takes ten groups of 7 bits.
TEST(SignedBytes, OrderEncoding) {
  const std::string zero16(16, '\0');
  const std::string serial = Seq(16, 1);
  struct Case {
    const char* name;
    ::orders::Order2 order;
    std::string want;
  } cases[] = {
      {"zero amount, zero serial", Order("", 0), Bytes({0x0A, 0x10}) + zero16},
      {"amount 65536", Order(serial, 65536), Bytes({0x0A, 0x10}) + serial + Bytes({0x10, 0x80, 0x80, 0x04})},
      {"negative amount takes 10 bytes", Order(serial, -1),
       Bytes({0x0A, 0x10}) + serial + Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"signature left out", Order(serial, 1, "old signature"), Bytes({0x0A, 0x10}) + serial + Bytes({0x10, 0x01})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared again after encoding, to show that leaving the signature out does not clear it in
    // the caller's message.
    const std::string before = c.order.SerializeAsString();
    auto got = EncodeOrder(c.order);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(c.order.SerializeAsString(), before);
  }
}

// The piece ID is field 1 with length 0x20 (32 bytes), and an empty one becomes 32 zero bytes. The
// hash is field 2 (0x12) and is left out when empty.
TEST(SignedBytes, PieceHashEncoding) {
  const std::string id = Seq(32, 0x40);
  const std::string digest = Seq(32, 0x80);
  struct Case {
    const char* name;
    ::orders::PieceHash hash;
    std::string want;
  } cases[] = {
      {"empty hash, zero id", Hash("", ""), Bytes({0x0A, 0x20}) + std::string(32, '\0')},
      {"sha-256 digest", Hash(id, digest), Bytes({0x0A, 0x20}) + id + Bytes({0x12, 0x20}) + digest},
      {"signature left out", Hash(id, "h", "sig"), Bytes({0x0A, 0x20}) + id + Bytes({0x12, 0x01, 'h'})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodePieceHash(c.hash);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SignedBytes, UnknownFieldsFollowKnownOnes) {
  // An order as a peer might send it: field 15 (varint 1) that this build
  // does not know, placed before the amount.
  const std::string serial = Seq(16, 1);
  // After the serial come 0x78 0x01 (field 15, value 1), 0x10 0x05 (amount 5) and 0x1A 0x01 'x' (a
  // one-byte signature in field 3).
  const std::string wire = Bytes({0x0A, 0x10}) + serial + Bytes({0x78, 0x01, 0x10, 0x05, 0x1A, 0x01, 'x'});
  ::orders::Order2 order;
  ASSERT_FALSE(pb::Decode(wire, &order));

  auto got = EncodeOrder(order);
  ASSERT_TRUE(got.has_value());
  // The signature is gone and field 15 has moved behind the amount. Both sides must use this
  // order, whatever order the fields arrived in.
  EXPECT_EQ(*got, Bytes({0x0A, 0x10}) + serial + Bytes({0x10, 0x05, 0x78, 0x01}));

  PrivateKey signer = ECDSASigner();
  auto signed_order = SignOrder(signer, order);
  ASSERT_TRUE(signed_order.has_value());
  EXPECT_EQ(*EncodeOrder(*signed_order), *got);  // the copy kept the unknown field
  EXPECT_FALSE(signer.HashAndVerifySignature(io::AsBytes(*got), io::AsBytes(signed_order->uplink_signature())));
}

TEST(Sign, OrderAndPieceHashRoundTrip) {
  // Both key types run through the same steps, as the signing code does not depend on the
  // algorithm.
  struct Case {
    const char* name;
    PrivateKey signer;
  } cases[] = {{"ecdsa", ECDSASigner()}, {"rsa", RSASigner()}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing a message that already carries a signature gives the same
    // signed bytes as the unsigned message, and leaves the input alone.
    ::orders::Order2 order = Order(Seq(16, 9), 1234, "stale");
    auto so = SignOrder(c.signer, order);
    ASSERT_TRUE(so.has_value()) << so.error().Message();
    EXPECT_EQ(order.uplink_signature(), "stale");
    EXPECT_EQ(so->serial_number(), order.serial_number());
    EXPECT_EQ(so->amount(), 1234);
    // The expected bytes come from a fresh order that never had a signature, which proves that
    // "stale" was not signed.
    EXPECT_FALSE(c.signer.HashAndVerifySignature(io::AsBytes(*EncodeOrder(Order(Seq(16, 9), 1234))),
                                                 io::AsBytes(so->uplink_signature())));

    ::orders::PieceHash hash = Hash(Seq(32, 3), Seq(32, 7), "stale");
    auto sh = SignPieceHash(c.signer, hash);
    ASSERT_TRUE(sh.has_value()) << sh.error().Message();
    EXPECT_EQ(hash.signature(), "stale");
    auto pub = pkcrypto::PublicKeyFromPrivate(c.signer.key);
    ASSERT_TRUE(pub.has_value());
    // Checks once with the public key alone, as a receiver would, and then with the signer itself,
    // which derives its public half.
    EXPECT_FALSE(VerifyPieceHashSignature(PublicKey(NodeID(), *pub), *sh));
    EXPECT_FALSE(VerifyPieceHashSignature(c.signer, *sh));
  }
}

TEST(Sign, IdentityAdapters) {
  auto ident = identity::NewFullIdentity(Context(), identity::NewCAOptions{});
  ASSERT_TRUE(ident.has_value()) << ident.error().Message();
  auto signer = SignerFromFullIdentity(*ident);
  // Built from the peer side of the same identity, so signer and signee must agree on both the ID
  // and the key.
  auto signee = SigneeFromPeerIdentity(ident->PeerIdentity());
  EXPECT_EQ(signer->ID(), ident->id);
  EXPECT_EQ(signee->ID(), ident->id);

  auto sh = SignPieceHash(*signer, Hash(Seq(32, 1), Seq(32, 2)));
  ASSERT_TRUE(sh.has_value());
  EXPECT_FALSE(VerifyPieceHashSignature(*signee, *sh));

  // Another identity's signee does not accept it.
  auto other = identity::NewFullIdentity(Context(), identity::NewCAOptions{});
  ASSERT_TRUE(other.has_value());
  kuvra::Error err = VerifyPieceHashSignature(*SigneeFromPeerIdentity(other->PeerIdentity()), *sh);
  // The message encodes well, so the failure has to come from the key check and carry its class.
  EXPECT_TRUE(pkcrypto::ErrVerifySignature.Has(err)) << err.Message();
}

TEST(Verify, TamperedPieceHashes) {
  PrivateKey signer = ECDSASigner();
  auto good = SignPieceHash(signer, Hash(Seq(32, 1), Seq(32, 2)));
  ASSERT_TRUE(good.has_value());

  // Each case starts from its own copy of the good hash, so one change does not carry over to the
  // next.
  auto with = [&](auto change) {
    ::orders::PieceHash h = *good;
    change(h);
    return h;
  };
  // The first two cases keep a well-formed signature over other bytes, so the check itself fails.
  // The last two fail earlier, when the signature is parsed as DER, and only the start of their
  // message is compared because the rest is the parser's detail.
  struct Case {
    const char* name;
    ::orders::PieceHash hash;
    std::string want_prefix;
  } cases[] = {
      {"hash changed", with([](auto& h) { h.set_hash(Seq(32, 3)); }),
       "signature verification error: signature is not valid"},
      {"piece id changed", with([](auto& h) { h.set_piece_id(Seq(32, 9)); }),
       "signature verification error: signature is not valid"},
      {"signature not DER", with([](auto& h) { h.set_signature("garbage"); }),
       "signature verification error: unable to unmarshal ecdsa signature: "},
      {"no signature", with([](auto& h) { h.clear_signature(); }),
       "signature verification error: unable to unmarshal ecdsa signature: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sig_before = c.hash.signature();
    kuvra::Error err = VerifyPieceHashSignature(signer, c.hash);
    ASSERT_TRUE(err);
    EXPECT_FALSE(kSigningError.Has(err)) << "verification failures come unwrapped";
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with the prefix.
    EXPECT_EQ(err.Message().rfind(c.want_prefix, 0), 0u) << err.Message();
    EXPECT_EQ(c.hash.signature(), sig_before);
  }
}

TEST(Sign, FailuresComeInSigningClass) {
  PrivateKey signer = ECDSASigner();
  // A default-constructed key, so encoding succeeds and signing is the step that fails.
  PrivateKey no_key{NodeID(), pkcrypto::PrivateKey()};

  ::orders::Order2 short_serial = Order("abc", 1, "kept");
  // The serial has 3 bytes where 16 are needed, so encoding fails before the key is used. An empty
  // serial would pass as zeros.
  auto so = SignOrder(signer, short_serial);
  ASSERT_FALSE(so.has_value());
  EXPECT_TRUE(kSigningError.Has(so.error()));
  EXPECT_EQ(so.error().Message().rfind("signing: ", 0), 0u) << so.error().Message();
  EXPECT_EQ(short_serial.uplink_signature(), "kept");

  auto sh = SignPieceHash(no_key, Hash(Seq(32, 1), "h", "kept"));
  ASSERT_FALSE(sh.has_value());
  EXPECT_TRUE(kSigningError.Has(sh.error()));
  // Wrapping keeps the inner class, so the cause can still be recognised under kSigningError.
  EXPECT_TRUE(pkcrypto::ErrUnsupportedKey.Has(sh.error())) << sh.error().Message();

  ::orders::PieceHash short_id = Hash("xyz", "h", "kept");
  kuvra::Error err = VerifyPieceHashSignature(signer, short_id);
  // Unlike a bad signature, an ID of the wrong length fails in encoding and so comes wrapped.
  EXPECT_TRUE(kSigningError.Has(err)) << err.Message();
  EXPECT_EQ(short_id.signature(), "kept");
}

}  // namespace
}  // namespace kuvra::pkg::auth::signing
