/*
 * Creates real CA and leaf certificates and runs the peer-verification steps on them, first one by
 * one and then through the callback that chains them. NewChain supplies a leaf and its self-signed
 * CA to nearly all the tests, and Resign produces signature variants that CreateCertificate does
 * not make. Expected failures are compared by full message text, which also pins the order in
 * which error classes wrap one another. All the CAs made here share one subject name, so only
 * their keys tell two chains apart.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "pkg/pkcrypto/hash.h"
#include "pkg/pkcrypto/sign.h"
#include "pkg/peertls/peertls.h"

namespace kuvra::pkg::peertls {
namespace {

using pkcrypto::Certificate;
using pkcrypto::CertificateChain;
using pkcrypto::PrivateKey;

PrivateKey RSAKey() {
  // The key size travels through a variadic argument that OpenSSL reads as size_t; a plain int
  // there would be undefined behaviour.
  return PrivateKey(pkcrypto::internal::AdoptPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})));
}

// Re-signs a certificate straight with OpenSSL: md, and PSS padding for RSA
// keys when pss is set.
Certificate Resign(const Certificate& cert, const PrivateKey& key, const EVP_MD* md, bool pss) {
  // d2i_X509 advances the pointer it is given, so it gets a local copy.
  const unsigned char* p = cert.Raw().data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.Raw().size()));
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  // Filled in by EVP_DigestSignInit and owned by mctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(EVP_DigestSignInit(mctx, &pctx, md, nullptr, key.get()), 1);
  if (pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
  }
  // Signing through the context also rewrites the certificate's algorithm identifiers, so they
  // match the chosen digest and padding. The return value is the signature length, hence the check
  // for more than 0.
  EXPECT_GT(X509_sign_ctx(x, mctx), 0);
  // A null pointer makes i2d_X509 allocate the buffer, which is copied into der before
  // OPENSSL_free releases it.
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  io::Bytes der(out, out + n);
  OPENSSL_free(out);
  EVP_MD_CTX_free(mctx);
  X509_free(x);
  return *Certificate::Parse(der);
}

// Raw gives the order that the verification code expects: the leaf at kLeafIndex, its CA at
// kCaIndex.
struct Chain {
  PrivateKey ca_key, leaf_key;
  Certificate ca, leaf;
  std::vector<io::Bytes> Raw() const { return {leaf.Raw(), ca.Raw()}; }
};

// The default argument is evaluated on each call, so two calls without a key give unrelated CAs.
// That is what makes the "other" chains in the tests below foreign.
Chain NewChain(PrivateKey ca_key = *pkcrypto::GeneratePrivateKey()) {
  Chain c;
  c.ca_key = ca_key;
  c.leaf_key = *pkcrypto::GeneratePrivateKey();
  // Templates are kept in named variables because creating a certificate takes them by non-const
  // reference and may change them.
  auto ca_tmpl = *CATemplate();
  c.ca = *CreateSelfSignedCertificate(c.ca_key, ca_tmpl);
  auto leaf_tmpl = *LeafTemplate();
  c.leaf = *CreateCertificate(*pkcrypto::PublicKeyFromPrivate(c.leaf_key), c.ca_key, leaf_tmpl, c.ca);
  return c;
}

std::string Hex(io::ConstByteSpan b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

// Finds the first occurrence of needle in hay (as hex text).
bool Contains(const io::Bytes& hay, std::string_view needle_hex) { return Hex(hay).find(needle_hex) != std::string::npos; }

// Key usage is a bit string whose first content byte counts the unused low bits. Certificate
// signing is bit 5, so 0x80 >> 5 = 0x04 with 2 unused; the leaf's bits 0 and 2 give 0x80 | 0x20 =
// 0xa0 with 5 unused. The leaf's basic constraints are an empty sequence, since "not a CA" is the
// default and is left out.
TEST(Templates, ExtensionsAndFieldsAsWritten) {
  auto chain = NewChain();
  struct Case {
    std::string name;
    Certificate cert;
    std::vector<pkcrypto::Extension> exts;
  } cases[] = {
      {"ca", chain.ca,
       {{"2.5.29.15", true, {0x03, 0x02, 0x02, 0x04}},
        {"2.5.29.37", false, {0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}},
        {"2.5.29.19", true, {0x30, 0x03, 0x01, 0x01, 0xff}}}},
      {"leaf", chain.leaf,
       {{"2.5.29.15", true, {0x03, 0x02, 0x05, 0xa0}},
        {"2.5.29.37", false,
         {0x30, 0x14, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05,
          0x05, 0x07, 0x03, 0x02}},
        {"2.5.29.19", true, {0x30, 0x00}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cert.Extensions(), c.exts);
    const auto& raw = c.cert.Raw();
    EXPECT_TRUE(Contains(raw, "a003020102"));  // version 3
    // Validity: both GeneralizedTime 0001-01-01 00:00:00 UTC.
    EXPECT_TRUE(Contains(raw, "3022180f30303031303130313030303030305a180f30303031303130313030303030305a"));
    // Issuer and subject: O=Kuvra as a PrintableString, nothing else.
    std::string name = "3010310e300c060355040a13054b75767261";
    // Issuer and subject are the same in both certificates, as the CA and leaf templates share one
    // organisation. The second search starts past the first hit so that it must find a separate
    // copy.
    auto first = Hex(raw).find(name);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(Hex(raw).find(name, first + name.size()), std::string::npos);
    EXPECT_TRUE(Contains(raw, "300a06082a8648ce3d040302"));  // ecdsa-with-SHA256
    EXPECT_EQ(X509_get_ext_by_NID(c.cert.get(), NID_subject_key_identifier, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(c.cert.get(), NID_authority_key_identifier, -1), -1);
  }
  EXPECT_NE(CATemplate()->serial_number, CATemplate()->serial_number);
  // The serial fills 16 bytes whatever value is drawn, so leading zero bytes have to be kept.
  EXPECT_EQ(LeafTemplate()->serial_number.size(), 16u);
}

TEST(Templates, ExistingExtensionsAreAppendedOnEveryCreate) {
  auto key = *pkcrypto::GeneratePrivateKey();
  auto tmpl = *CATemplate();
  tmpl.extensions = {{"2.999.9.9", false, {0x05, 0x00}}};
  auto first = CreateSelfSignedCertificate(key, tmpl);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(tmpl.extra_extensions.size(), 1u);
  EXPECT_EQ(first->Extensions().back().id, "2.999.9.9");
  // Each creation appends tmpl.extensions to extra_extensions again, so a template used twice
  // holds the extension twice. Use a fresh template where that matters.
  ASSERT_TRUE(CreateSelfSignedCertificate(key, tmpl));
  EXPECT_EQ(tmpl.extra_extensions.size(), 2u);

  // Re-signing a parsed certificate keeps its extensions as they were.
  auto again = TemplateFromCertificate(*first);
  auto resigned = CreateSelfSignedCertificate(key, again);
  ASSERT_TRUE(resigned);
  // Equality covers order as well as content: the standard extensions come back from the parsed
  // certificate and are not generated a second time.
  EXPECT_EQ(resigned->Extensions(), first->Extensions());
}

TEST(Templates, SignerMustBeAbleToSign) {
  auto ed = PrivateKey(pkcrypto::internal::AdoptPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")));
  auto tmpl = *LeafTemplate();
  auto r = CreateCertificate(*pkcrypto::PublicKeyFromPrivate(*pkcrypto::GeneratePrivateKey()), ed, tmpl,
                             NewChain().ca);
  ASSERT_FALSE(r);
  // Only the start of the message is compared, which leaves the wording of the key type open.
  EXPECT_TRUE(r.error().Message().starts_with("can't sign certificate with signer key of type ")) << r.error().Message();
}

TEST(DoubleSHA256PublicKey, HashesThePKIXEncodingTwice) {
  auto chain = NewChain();
  auto h = DoubleSHA256PublicKey(chain.ca.PublicKey());
  ASSERT_TRUE(h);
  auto once = pkcrypto::SHA256Hash(chain.ca.RawSubjectPublicKeyInfo());
  // The second hash runs over the 32 raw digest bytes, not over a hex form.
  EXPECT_EQ(*h, pkcrypto::SHA256Hash(once));
  EXPECT_FALSE(DoubleSHA256PublicKey(pkcrypto::PublicKey()));
}

TEST(ChainStep, Signatures) {
  auto chain = NewChain();
  auto other = NewChain();
  auto rsa_key = RSAKey();
  auto rsa = NewChain(rsa_key);
  // The chain created with an RSA signer carries PKCS #1 v1.5 signatures;
  // re-signed with PSS it verifies.
  Chain rsa_pss = rsa;
  // Both certificates are signed with rsa_key, and both must be redone because the step checks
  // each link, including the CA under its own key. rsa itself keeps its original signatures for
  // the PKCS #1 case.
  rsa_pss.leaf = Resign(rsa.leaf, rsa_key, EVP_sha256(), true);
  rsa_pss.ca = Resign(rsa.ca, rsa_key, EVP_sha256(), true);

  auto broken_sig = chain.leaf.Raw();
  // The signature is the last field of a certificate, so flipping a bit five bytes from the end
  // damages only the signature. The lengths and the signed part stay intact, which lets
  // Certificate::Parse accept the result in the table below.
  broken_sig[broken_sig.size() - 5] ^= 0x01;

  const std::string not_valid =
      "certificate chain signature verification failed: signature verification error: signature is not valid";
  struct Case {
    std::string name;
    CertificateChain certs;
    std::string error;
  } cases[] = {
      {"leaf and ca", {chain.leaf, chain.ca}, ""},
      {"one self-signed certificate", {chain.ca}, ""},
      {"empty", {}, ""},
      {"leaf signed by another ca", {chain.leaf, other.ca}, not_valid},
      {"leaf alone (not self-signed)", {chain.leaf}, not_valid},
      {"broken leaf signature", {*Certificate::Parse(broken_sig), chain.ca}, ""},  // error checked below
      {"ecdsa with sha-384", {Resign(chain.ca, chain.ca_key, EVP_sha384(), false)}, not_valid},
      {"rsa pkcs1 v1.5", {rsa.leaf, rsa.ca}, not_valid},
      {"rsa-pss", {rsa_pss.leaf, rsa_pss.ca}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw list is left empty because this step works from the parsed chain. A lone leaf fails
    // since the last certificate is checked under its own key, and the SHA-384 one fails since the
    // step hashes with SHA-256 whatever the certificate says.
    Error err = VerifyPeerCertChains({}, {c.certs});
    if (c.name == "broken leaf signature") {
      // A corrupted signature either fails to decode or fails to verify.
      ASSERT_TRUE(err);
      EXPECT_TRUE(ErrVerifyCertificateChain.Has(err));
      continue;
    }
    EXPECT_EQ(err.Message(), c.error);
    if (err) {
      EXPECT_TRUE(ErrVerifyCertificateChain.Has(err));
    }
  }
}

TEST(WhitelistStep, Cases) {
  auto chain = NewChain();
  auto other = NewChain();
  // An absent list gives an empty function, meaning no check, whereas an empty list gives a step
  // that refuses the peer. Mixing up the two would turn "allow none" into "allow all".
  EXPECT_FALSE(VerifyCAWhitelist(std::nullopt));

  struct Case {
    std::string name;
    CertificateChain whitelist;
    CertificateChain peer;
    std::string error;
  } cases[] = {
      {"listed", {other.ca, chain.ca}, {chain.leaf, chain.ca}, ""},
      {"not listed", {other.ca}, {chain.leaf, chain.ca}, "not signed by any CA in the whitelist: CA cert"},
      {"empty list", {}, {chain.leaf, chain.ca}, "not signed by any CA in the whitelist: CA cert"},
      {"one-certificate chain", {chain.ca}, {chain.ca},
       "not signed by any CA in the whitelist: peer chain has no CA certificate"},
  };
  // In the "listed" case the matching CA comes second, so the search must go on after a key that
  // does not verify. A listed CA presented alone still fails, because nothing stands at kCaIndex.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = VerifyCAWhitelist(c.whitelist);
    ASSERT_TRUE(step);
    EXPECT_EQ(step({}, {c.peer}).Message(), c.error);
  }
}

TEST(PeerCallback, RunsStepsAndMarksFailuresPermanent) {
  auto chain = NewChain();
  auto other = NewChain();
  int later_calls = 0;
  // Placed last in the callback, this step counts how often the earlier ones let a peer through.
  // It also checks that the chain it receives has one parsed certificate per raw entry.
  PeerCertVerificationFunc later = [&](const std::vector<io::Bytes>& raw,
                                       const std::vector<CertificateChain>& chains) -> Error {
    ++later_calls;
    EXPECT_EQ(raw.size(), chains.at(0).size());
    return {};
  };

  // The nullptr stands for an absent step, as VerifyCAWhitelist returns for no list; calling an
  // empty std::function would throw, so it has to be skipped.
  auto cb = VerifyPeerFunc({VerifyPeerCertChains, nullptr, VerifyCAWhitelist(CertificateChain{chain.ca}), later});
  EXPECT_FALSE(cb(chain.Raw(), {}));
  EXPECT_EQ(later_calls, 1);

  struct Case {
    std::string name;
    std::vector<io::Bytes> raw;
    std::string error;
  } cases[] = {
      {"wrong issuer", {chain.leaf.Raw(), other.ca.Raw()},
       "tls peer certificate verification error: certificate chain signature verification failed: signature "
       "verification error: signature is not valid"},
      {"unparseable second", {chain.leaf.Raw(), io::Bytes{0x30, 0x01}},
       "tls peer certificate verification error: unable to parse: unable to parse certificate at index 1"},
      {"no certificate", {}, "tls peer certificate verification error: peer presented no certificate"},
      {"one certificate, whitelist needs the ca", {chain.ca.Raw()},
       "tls peer certificate verification error: not signed by any CA in the whitelist: peer chain has no CA "
       "certificate"},
  };
  // The cases stop at different stages: parsing, the chain signatures, the missing certificate and
  // the whitelist. The lone CA passes the signature step, being self-signed, and is refused only
  // by the whitelist.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = cb(c.raw, {});
    EXPECT_EQ(err.Message(), c.error);
    ASSERT_TRUE(IsNonTemporary(err));
    // Find cannot give null here, because the assertion above has already established that the
    // error carries a NonTemporaryError.
    const auto* nt = err.Find<NonTemporaryError>();
    EXPECT_FALSE(nt->Temporary());
    EXPECT_TRUE(ErrVerifyPeerCert.Has(nt->Err()));
  }
  // Still 1 from the successful call, so no failing case reached the last step.
  EXPECT_EQ(later_calls, 1);
}

TEST(TLSCert, LeafFromChain) {
  auto chain = NewChain();
  auto with_leaf = TLSCert(chain.Raw(), &chain.leaf, chain.leaf_key);
  ASSERT_TRUE(with_leaf);
  EXPECT_EQ(with_leaf->certificate, chain.Raw());
  // With a null leaf the first entry is parsed instead, so the result must equal the leaf passed
  // explicitly above. That makes an empty chain, or a first entry that is not a certificate, an
  // error.
  auto parsed = TLSCert(chain.Raw(), nullptr, chain.leaf_key);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->leaf, chain.leaf);
  EXPECT_FALSE(TLSCert({}, nullptr, chain.leaf_key));
  EXPECT_FALSE(TLSCert({io::Bytes{1, 2}}, nullptr, chain.leaf_key));
}

}  // namespace
}  // namespace kuvra::pkg::peertls
