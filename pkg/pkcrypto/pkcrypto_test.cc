#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "pkg/pkcrypto/certificate.h"
#include "pkg/pkcrypto/hash.h"
#include "pkg/pkcrypto/key.h"
#include "pkg/pkcrypto/sign.h"

namespace kuvra::pkg::pkcrypto {
namespace {

PrivateKey Keygen(const char* type, const char* param = nullptr) {
  EVP_PKEY* p = param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                      : (std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                                         : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
  EXPECT_NE(p, nullptr);
  return PrivateKey(internal::AdoptPkey(p));
}

// A self-signed certificate made straight with OpenSSL.
io::Bytes SelfSigned(const PrivateKey& key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key.get());
  X509_sign(x, key.get(), EVP_sha256());
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  io::Bytes der(out, out + n);
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

TEST(Signatures, SignAndVerifyByKeyKind) {
  io::Bytes data = {1, 2, 3, 4};
  io::Bytes other = {1, 2, 3, 5};
  struct Case {
    std::string name;
    PrivateKey key;
  } cases[] = {
      {"ecdsa p-256", *GeneratePrivateKey()},
      {"rsa-pss", Keygen("RSA")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = PublicKeyFromPrivate(c.key);
    ASSERT_TRUE(pub) << pub.error().Message();
    auto sig = HashAndSign(c.key, data);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_FALSE(HashAndVerifySignature(*pub, data, *sig));
    Error err = HashAndVerifySignature(*pub, other, *sig);
    EXPECT_EQ(err.Message(), "signature verification error: signature is not valid");
    EXPECT_TRUE(ErrVerifySignature.Has(err));
  }
}

// One thread signing with one key after another, and back: each signature
// is made with the key asked for, also when a key of another kind, or a
// key freed meanwhile, came in between.
TEST(Signatures, EachSignatureIsByTheKeyAskedForWhenOneThreadSwitchesKeys) {
  io::Bytes data = {9, 8, 7};
  std::vector<PrivateKey> keys = {*GeneratePrivateKey(), *GeneratePrivateKey(), Keygen("RSA")};
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < keys.size(); i++) {
      auto sig = HashAndSign(keys[i], data);
      ASSERT_TRUE(sig) << sig.error().Message();
      for (size_t j = 0; j < keys.size(); j++) {
        EXPECT_EQ(!HashAndVerifySignature(*PublicKeyFromPrivate(keys[j]), data, *sig), i == j)
            << "round " << round << ": signed with key " << i << ", verified with key " << j;
      }
    }
  }
  {
    PrivateKey gone = *GeneratePrivateKey();
    auto pub = *PublicKeyFromPrivate(gone);
    ASSERT_TRUE(HashAndSign(gone, data));
    gone = *GeneratePrivateKey();  // the first key is dropped here
    auto sig = HashAndSign(gone, data);
    ASSERT_TRUE(sig);
    EXPECT_FALSE(HashAndVerifySignature(*PublicKeyFromPrivate(gone), data, *sig));
    EXPECT_TRUE(HashAndVerifySignature(pub, data, *sig));
  }
}

TEST(Signatures, ECDSATrailingBytesAndMalformedDER) {
  auto key = *GeneratePrivateKey();
  auto pub = *PublicKeyFromPrivate(key);
  io::Bytes data = {9, 9};
  auto sig = *HashAndSign(key, data);
  auto trailing = sig;
  trailing.insert(trailing.end(), {0xde, 0xad, 0xbe, 0xef});
  EXPECT_FALSE(HashAndVerifySignature(pub, data, trailing));

  auto flipped = sig;
  flipped[flipped.size() - 1] ^= 1;
  EXPECT_EQ(HashAndVerifySignature(pub, data, flipped).Message(),
            "signature verification error: signature is not valid");

  struct Case {
    std::string name;
    io::Bytes sig;
  } malformed[] = {
      {"empty", {}},
      {"truncated", io::Bytes(sig.begin(), sig.begin() + 10)},
      {"not a sequence", {0x04, 0x02, 0x01, 0x01}},
      {"one integer", {0x30, 0x03, 0x02, 0x01, 0x01}},
      {"non-minimal integer", {0x30, 0x08, 0x02, 0x02, 0x00, 0x01, 0x02, 0x02, 0x00, 0x01}},
  };
  for (const auto& c : malformed) {
    Error err = HashAndVerifySignature(pub, data, c.sig);
    EXPECT_TRUE(err.Message().starts_with("signature verification error: unable to unmarshal ecdsa signature: "))
        << c.name << ": " << err.Message();
  }
  // Well-formed but out of range: plainly invalid.
  EXPECT_EQ(HashAndVerifySignature(pub, data, io::Bytes{0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01}).Message(),
            "signature verification error: signature is not valid");
  EXPECT_EQ(HashAndVerifySignature(pub, data, io::Bytes{0x30, 0x06, 0x02, 0x01, 0xff, 0x02, 0x01, 0x01}).Message(),
            "signature verification error: signature is not valid");
}

TEST(Signatures, RSAVerifiesAnyPSSSaltButNotPKCS1) {
  auto key = Keygen("RSA");
  auto pub = *PublicKeyFromPrivate(key);
  io::Bytes data = {5};
  auto digest = SHA256Hash(data);
  auto sign = [&](int padding, int saltlen) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltlen);
    size_t len = 512;
    io::Bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()), 1);
    sig.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return sig;
  };
  EXPECT_FALSE(HashAndVerifySignature(pub, data, sign(RSA_PKCS1_PSS_PADDING, 32)));
  EXPECT_FALSE(HashAndVerifySignature(pub, data, sign(RSA_PKCS1_PSS_PADDING, 0)));
  EXPECT_EQ(HashAndVerifySignature(pub, data, sign(RSA_PKCS1_PADDING, 0)).Message(),
            "signature verification error: signature is not valid");
}

TEST(Keys, UnsupportedKinds) {
  auto ed = Keygen("ED25519");
  auto pub = PublicKeyFromPrivate(ed);
  ASSERT_FALSE(pub);
  EXPECT_TRUE(ErrUnsupportedKey.Has(pub.error()));
  EXPECT_TRUE(ErrUnsupportedKey.Has(HashAndSign(ed, {}).error()));
  EXPECT_TRUE(ErrUnsupportedKey.Has(HashAndVerifySignature(PublicKey(), {}, {})));
  EXPECT_EQ(PublicKey().MarshalPKIX().error().Message(), "unsupported key type: <nil>");
}

TEST(Keys, PKIXEncodingIsNamedCurveUncompressed) {
  auto key = *GeneratePrivateKey();
  auto pub = *PublicKeyFromPrivate(key);
  auto der = pub.MarshalPKIX();
  ASSERT_TRUE(der);
  ASSERT_EQ(der->size(), 91u);
  EXPECT_EQ((*der)[26], 0x04);  // uncompressed point
  // A compressed form of the same key encodes identically.
  EVP_PKEY* dup = EVP_PKEY_dup(pub.get());
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(dup, "point-format", "compressed"), 1);
  PublicKey compressed(internal::AdoptPkey(dup));
  unsigned char* raw = nullptr;
  int n = i2d_PUBKEY(compressed.get(), &raw);
  OPENSSL_free(raw);
  EXPECT_EQ(n, 59);
  EXPECT_EQ(*compressed.MarshalPKIX(), *der);

  auto back = ParsePrivateKey(*MarshalPrivateKey(key));
  ASSERT_TRUE(back);
  EXPECT_TRUE(PublicKeyFromPrivate(*back)->Equal(pub));
}

TEST(Certificates, FromDERAndPEM) {
  auto k1 = *GeneratePrivateKey();
  auto k2 = *GeneratePrivateKey();
  auto c1 = SelfSigned(k1);
  auto c2 = SelfSigned(k2);

  auto none = CertsFromDER({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto two = CertsFromDER({c1, c2});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Raw(), c1);
  EXPECT_TRUE((*two)[1].PublicKey().Equal(*PublicKeyFromPrivate(k2)));
  // The to-be-signed bytes are the first element of the certificate's body.
  auto tbs = (*two)[0].RawTBSCertificate();
  EXPECT_EQ(tbs.data(), (*two)[0].Raw().data() + 4);
  EXPECT_FALSE(HashAndVerifySignature((*two)[0].PublicKey(), tbs, (*two)[0].Signature()));

  auto bad = c2;
  bad.resize(bad.size() - 1);
  auto err = CertsFromDER({c1, bad});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "unable to parse: unable to parse certificate at index 1");
  auto trailing = c1;
  trailing.push_back(0);
  EXPECT_FALSE(CertsFromDER({trailing}));

  std::string key_block =
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::string pem = "leading text\n" + CertToPEM(c1) + key_block + CertToPEM(c2) + "trailing text";
  auto parsed = CertsFromPEM(pem);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].Raw(), c1);
  EXPECT_EQ((*parsed)[1].Raw(), c2);

  // Blocks named otherwise, even other certificate spellings, are skipped.
  std::string trusted = CertToPEM(c1);
  trusted.replace(trusted.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED CERTIFICATE");
  trusted.replace(trusted.find("END CERTIFICATE"), 15, "END TRUSTED CERTIFICATE");
  auto skipped = CertsFromPEM(trusted + key_block);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
}

TEST(Hash, IncrementalMatchesOneShot) {
  io::Bytes data(1000, 7);
  Hasher h;
  h.Write(io::ConstByteSpan(data).first(300));
  h.Write(io::ConstByteSpan(data).subspan(300));
  EXPECT_EQ(h.Sum(), SHA256Hash(data));
  EXPECT_EQ(h.Sum(), SHA256Hash(data));
}

}  // namespace
}  // namespace kuvra::pkg::pkcrypto
