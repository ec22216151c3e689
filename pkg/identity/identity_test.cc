#include "pkg/identity/identity.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/kuvra/version_ext.h"
#include "pkg/peertls/extensions/extensions.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::identity {
namespace {

template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r.has_value()) std::abort();
  return std::move(*r);
}

const pkcrypto::Extension* FindExt(const Certificate& c, std::string_view id) {
  for (const auto& e : c.Extensions()) {
    if (e.Id == id) return &e;
  }
  return nullptr;
}

TEST(Identity, ThrowawayIdentity) {
  FullIdentity ident = Must(NewFullIdentity(Context(), NewCAOptions{}));
  EXPECT_EQ(ident.ID.VersionByte(), 0);
  EXPECT_EQ(Must(NodeIDFromCert(ident.CA)), ident.ID);
  const auto* v = FindExt(ident.CA, peertls::extensions::IdentityVersionExtID);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->Critical);
  EXPECT_EQ(v->Value, io::Bytes{0});
  EXPECT_TRUE(ident.RawRestChain().empty());
  ASSERT_EQ(ident.RawChain().size(), 2u);
  EXPECT_EQ(ident.RawChain()[0], ident.Leaf.Raw());
  // The leaf verifies under the CA key and the identity reads back from its chain.
  EXPECT_FALSE(peertls::VerifyPeerCertChains({}, {ident.Chain()}));
  PeerIdentity peer = Must(PeerIdentityFromChain(ident.Chain()));
  EXPECT_EQ(peer.ID, ident.ID);
  EXPECT_TRUE(peer.RestChain.empty());
  EXPECT_EQ(Must(ident.Version()).Number, 0);
  // The key is the leaf's.
  EXPECT_TRUE(Must(pkcrypto::PublicKeyFromPrivate(ident.Key)).Equal(ident.Leaf.PublicKey()));
  // Every opening makes a new node.
  EXPECT_NE(Must(NewFullIdentity(Context(), NewCAOptions{})).ID, ident.ID);
}

TEST(Identity, ProgressMessages) {
  io::BytesWriter out;
  NewCAOptions opts;
  opts.Difficulty = 8;  // met by every key: the version byte counts as 8 zero bits
  opts.Logger = &out;
  auto ca = Must(NewCA(Context(), opts));
  uint16_t d = Must(ca.ID.Difficulty());
  std::string want = "Generating key with a minimum a difficulty of 8...\n"
                     "\rGenerated 1 keys; best difficulty so far: 0"
                     "\rGenerated 1 keys; best difficulty so far: " + std::to_string(d) +
                     "\nFound a key with difficulty " + std::to_string(d) + "!\n";
  EXPECT_EQ(out.str(), want);
}

TEST(Identity, SearchFailures) {
  io::BytesWriter out;
  NewCAOptions unknown;
  unknown.VersionNumber = 7;
  unknown.Logger = &out;
  auto r = NewCA(Context(), unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "node ID version error: unknown version");
  EXPECT_EQ(out.str(), "Generating key with a minimum a difficulty of 0...\n");

  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  NewCAOptions hard;
  hard.Difficulty = 200;
  hard.Concurrency = 3;
  r = NewCA(ctx, hard);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "node ID error: context canceled");

  auto parent = Must(NewCA(Context(), NewCAOptions{}));
  NewCAOptions key_only;
  key_only.ParentKey = parent.Key;
  EXPECT_EQ(NewCA(Context(), key_only).error().Message(),
            "pkg/identity error: parent key given without a parent certificate");
}

// NewCA is a traced task: an early failure counts as an error, not as a
// success.
TEST(Identity, NewCARecordsItsOutcome) {
  metrics::Func& f = metrics::Package("pkg/identity").Function("NewCA");
  const int64_t errors = f.Errors(), successes = f.Successes();
  NewCAOptions unknown;
  unknown.VersionNumber = 7;
  ASSERT_FALSE(NewCA(Context(), unknown).has_value());
  EXPECT_EQ(f.Errors() - errors, 1);
  EXPECT_EQ(f.Successes() - successes, 0);
  ASSERT_TRUE(NewCA(Context(), NewCAOptions{}).has_value());
  EXPECT_EQ(f.Errors() - errors, 1);
  EXPECT_EQ(f.Successes() - successes, 1);
}

TEST(Identity, GenerateKeysStopsEveryThread) {
  std::atomic<int> calls{0};
  auto version = Must(GetIDVersion(0));
  auto err = GenerateKeys(Context(), 0, 4, version, [&](const PrivateKey&, const NodeID&) -> Result<bool> {
    return ++calls >= 10;
  });
  EXPECT_FALSE(err);
  int after = calls.load();
  EXPECT_GE(after, 10);
  EXPECT_EQ(calls.load(), after);  // nothing runs once it returned

  err = GenerateKeys(Context(), 0, 0, version, [](const PrivateKey&, const NodeID&) -> Result<bool> {
    return Error::New("stop here");
  });
  EXPECT_EQ(err.Message(), "stop here");
}

TEST(Identity, ParentsAndChangesOfTheAuthority) {
  auto root = Must(NewCA(Context(), NewCAOptions{}));
  NewCAOptions child_opts;
  child_opts.ParentCert = root.Cert;
  child_opts.ParentKey = root.Key;
  auto child = Must(NewCA(Context(), child_opts));
  ASSERT_EQ(child.RawRestChain().size(), 1u);
  EXPECT_EQ(child.RawRestChain()[0], root.Cert.Raw());
  FullIdentity ident = Must(child.NewIdentity());
  EXPECT_EQ(ident.Chain().size(), 3u);
  EXPECT_FALSE(peertls::VerifyPeerCertChains({}, {ident.Chain()}));
  EXPECT_EQ(Must(PeerIdentityFromChain(ident.Chain())).RestChain.size(), 1u);

  // A parent certificate without its key: self-signed, the parent is the rest chain.
  NewCAOptions cert_only;
  cert_only.ParentCert = root.Cert;
  auto orphan = Must(NewCA(Context(), cert_only));
  EXPECT_EQ(orphan.RestChain.size(), 1u);
  EXPECT_FALSE(peertls::VerifyPeerCertChains({}, {{orphan.Cert}}));

  // Authorities with a parent cannot be extended or revoked.
  Certificate before = child.Cert;
  EXPECT_EQ(child.Revoke().Message(), "adding extensions requires parent certificate's private key");
  EXPECT_EQ(child.Cert, before);

  // A self-signed one can: the certificate is re-made with the revocation.
  Certificate old = root.Cert;
  ASSERT_FALSE(root.Revoke());
  EXPECT_FALSE(root.Cert == old);
  EXPECT_NE(FindExt(root.Cert, peertls::extensions::RevocationExtID), nullptr);
  EXPECT_EQ(Must(NodeIDFromCert(root.Cert)), root.ID);

  // Sign re-issues a certificate for its own key under the CA.
  FullIdentity other = Must(NewFullIdentity(Context(), NewCAOptions{}));
  Certificate resigned = Must(root.Sign(other.Leaf));
  EXPECT_TRUE(resigned.PublicKey().Equal(other.Leaf.PublicKey()));
  EXPECT_FALSE(peertls::VerifyPeerCertChains({}, {{resigned, root.Cert}}));
}

TEST(Identity, PeerIdentityFromShortChains) {
  FullIdentity ident = Must(NewFullIdentity(Context(), NewCAOptions{}));
  for (const CertificateChain& chain : {CertificateChain{}, CertificateChain{ident.Leaf}}) {
    auto r = PeerIdentityFromChain(chain);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "pkg/identity error: invalid certificate chain");
  }
}

TEST(Identity, PEMForms) {
  FullIdentity ident = Must(NewFullIdentity(Context(), NewCAOptions{}));
  std::string chain = ChainPEM(ident);
  std::string key = Must(KeyPEM(ident));
  FullIdentity back = Must(FullIdentityFromPEM(chain, key));
  EXPECT_EQ(back.ID, ident.ID);
  EXPECT_EQ(back.RawChain(), ident.RawChain());
  EXPECT_TRUE(Must(pkcrypto::PublicKeyFromPrivate(back.Key)).Equal(ident.Leaf.PublicKey()));
  EXPECT_EQ(Must(PeerIdentityFromPEM(chain)).ID, ident.ID);

  FullIdentity other = Must(NewFullIdentity(Context(), NewCAOptions{}));
  EXPECT_EQ(FullIdentityFromPEM(chain, Must(KeyPEM(other))).error().Message(),
            "pkg/identity error: private key does not match the leaf certificate");
  EXPECT_EQ(FullIdentityFromPEM(chain, chain).error().Message(), "pkg/identity error: unable to parse private key");
  // The key is found after blocks of other types, as in one file of both.
  EXPECT_EQ(Must(FullIdentityFromPEM(chain, chain + key)).ID, ident.ID);
  EXPECT_EQ(PeerIdentityFromPEM(pkcrypto::CertToPEM(ident.Leaf.Raw())).error().Message(),
            "pkg/identity error: invalid certificate chain");
}

}  // namespace
}  // namespace kuvra::pkg::identity
