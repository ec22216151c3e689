/*
 * Makes authorities and identities with freshly searched keys and checks what comes out against
 * the chain rules, the node ID rule and the exact error texts. A test usually builds an authority
 * or identity through NewCA or NewFullIdentity, then reads it back by another path, such as its
 * chain, its PEM text or its certificate's ID, and compares the two. Keys differ on each run, so
 * expected values are taken from the objects made or are facts true of any key. An Error tests
 * true when it holds a failure, hence EXPECT_FALSE around calls that should succeed.
 */
#include "pkg/identity/identity.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/kuvra/version_ext.h"
#include "pkg/peertls/extensions/extensions.h"
#include "platform/metrics/metrics.h"
#include <gmock/gmock.h>
#include "testing/errmatch/errmatch.h"

namespace kuvra::pkg::identity {
namespace {

// Unwraps a result that the test cannot go on without. A failure is reported with its message
// first and then aborts the whole test program, since there is no T to return; use it only for
// steps expected to succeed.
template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r.has_value()) std::abort();
  return std::move(*r);
}

// Gives the first extension with this id, or nullptr when there is none, so callers must check
// before they dereference.
const pkcrypto::Extension* FindExt(const Certificate& c, std::string_view id) {
  for (const auto& e : c.Extensions()) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

TEST(Identity, ThrowawayIdentity) {
  FullIdentity ident = Must(NewFullIdentity(Context(), NewCAOptions{}));
  EXPECT_EQ(ident.id.VersionByte(), 0);
  EXPECT_EQ(Must(NodeIDFromCert(ident.ca)), ident.id);
  const auto* v = FindExt(ident.ca, peertls::extensions::kIdentityVersionExtId);
  // Stops the test here on a missing extension, because the next checks dereference v.
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->critical);
  EXPECT_EQ(v->value, io::Bytes{0});
  EXPECT_TRUE(ident.RawRestChain().empty());
  ASSERT_EQ(ident.RawChain().size(), 2u);
  EXPECT_EQ(ident.RawChain()[0], ident.leaf.Raw());
  // The leaf verifies under the CA key and the identity reads back from its chain.
  EXPECT_FALSE(peertls::VerifyPeerCertChains({}, {ident.Chain()}));
  PeerIdentity peer = Must(PeerIdentityFromChain(ident.Chain()));
  EXPECT_EQ(peer.id, ident.id);
  EXPECT_TRUE(peer.rest_chain.empty());
  EXPECT_EQ(Must(ident.Version()).number, 0);
  // The key is the leaf's.
  EXPECT_TRUE(Must(pkcrypto::PublicKeyFromPrivate(ident.key)).Equal(ident.leaf.PublicKey()));
  // Every opening makes a new node.
  EXPECT_NE(Must(NewFullIdentity(Context(), NewCAOptions{})).id, ident.id);
}

TEST(Identity, ProgressMessages) {
  io::BytesWriter out;
  NewCAOptions opts;
  opts.difficulty = 8;  // met by every key: the version byte counts as 8 zero bits
  opts.logger = &out;
  auto ca = Must(NewCA(Context(), opts));
  // The search accepts any key of difficulty 8 or more, so the value reached varies by run and the
  // expected text is built from it.
  uint16_t d = Must(ca.id.Difficulty());
  // The text is predictable because concurrency 0 means one thread and the first key already
  // suffices: one progress line with best 0, one with the key's difficulty, then the closing line.
  std::string want = "Generating key with a minimum a difficulty of 8...\n"
                     "\rGenerated 1 keys; best difficulty so far: 0"
                     "\rGenerated 1 keys; best difficulty so far: " + std::to_string(d) +
                     "\nFound a key with difficulty " + std::to_string(d) + "!\n";
  EXPECT_EQ(out.str(), want);
}

TEST(Identity, SearchFailures) {
  io::BytesWriter out;
  NewCAOptions unknown;
  unknown.version_number = 7;
  unknown.logger = &out;
  auto r = NewCA(Context(), unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "node ID version error: unknown version");
  // The opening message is written before the version is looked up, and the lack of a progress
  // line after it shows that no key was made.
  EXPECT_EQ(out.str(), "Generating key with a minimum a difficulty of 0...\n");

  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  NewCAOptions hard;
  // 200 is out of practical reach, so only the already cancelled context can end the three
  // threads.
  hard.difficulty = 200;
  hard.concurrency = 3;
  r = NewCA(ctx, hard);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "node ID error: context canceled");

  auto parent = Must(NewCA(Context(), NewCAOptions{}));
  NewCAOptions key_only;
  key_only.parent_key = parent.key;
  auto key_without_cert = NewCA(Context(), key_only);
  EXPECT_THAT(key_without_cert, errmatch::HasClass(kIdentityError));
  EXPECT_THAT(key_without_cert.error().Message(), ::testing::HasSubstr("without a parent certificate"));
}

// NewCA is a traced task: an early failure counts as an error, not as a
// success.
TEST(Identity, NewCARecordsItsOutcome) {
  metrics::Func& f = metrics::Package("pkg/identity").Function("NewCA");
  // The counters are shared by the whole process and other tests call NewCA too, so only
  // differences from these starting values mean anything.
  const int64_t errors = f.Errors(), successes = f.Successes();
  NewCAOptions unknown;
  unknown.version_number = 7;
  ASSERT_FALSE(NewCA(Context(), unknown).has_value());
  EXPECT_EQ(f.Errors() - errors, 1);
  EXPECT_EQ(f.Successes() - successes, 0);
  ASSERT_TRUE(NewCA(Context(), NewCAOptions{}).has_value());
  EXPECT_EQ(f.Errors() - errors, 1);
  EXPECT_EQ(f.Successes() - successes, 1);
}

TEST(Identity, GenerateKeysStopsEveryThread) {
  // Atomic because four search threads run the callback at the same time.
  std::atomic<int> calls{0};
  auto version = Must(GetIDVersion(0));
  auto err = GenerateKeys(Context(), 0, 4, version, [&](const PrivateKey&, const NodeID&) -> Result<bool> {
    return ++calls >= 10;
  });
  EXPECT_FALSE(err);
  int after = calls.load();
  // Not an exact count: the tenth call reports done, but other threads may already be on their way
  // into an eleventh or twelfth.
  EXPECT_GE(after, 10);
  EXPECT_EQ(calls.load(), after);  // nothing runs once it returned

  const Error stop = Error::New("stop here");
  // A concurrency of 0 still runs one thread, whose first key brings the callback's error back to
  // the caller.
  err = GenerateKeys(Context(), 0, 0, version, [&stop](const PrivateKey&, const NodeID&) -> Result<bool> {
    return stop;
  });
  EXPECT_THAT(err, errmatch::IsError(stop));
}

TEST(Identity, ParentsAndChangesOfTheAuthority) {
  auto root = Must(NewCA(Context(), NewCAOptions{}));
  NewCAOptions child_opts;
  child_opts.parent_cert = root.cert;
  child_opts.parent_key = root.key;
  auto child = Must(NewCA(Context(), child_opts));
  ASSERT_EQ(child.RawRestChain().size(), 1u);
  EXPECT_EQ(child.RawRestChain()[0], root.cert.Raw());
  FullIdentity ident = Must(child.NewIdentity());
  // Leaf, child CA and root make three; the root alone is the rest chain.
  EXPECT_EQ(ident.Chain().size(), 3u);
  EXPECT_FALSE(peertls::VerifyPeerCertChains({}, {ident.Chain()}));
  EXPECT_EQ(Must(PeerIdentityFromChain(ident.Chain())).rest_chain.size(), 1u);

  // A parent certificate without its key: self-signed, the parent is the rest chain.
  NewCAOptions cert_only;
  cert_only.parent_cert = root.cert;
  auto orphan = Must(NewCA(Context(), cert_only));
  EXPECT_EQ(orphan.rest_chain.size(), 1u);
  EXPECT_FALSE(peertls::VerifyPeerCertChains({}, {{orphan.cert}}));

  // Authorities with a parent cannot be extended or revoked.
  Certificate before = child.cert;
  EXPECT_EQ(child.Revoke().Message(), "adding extensions requires parent certificate's private key");
  EXPECT_EQ(child.cert, before);

  // A self-signed one can: the certificate is re-made with the revocation.
  Certificate old = root.cert;
  // Revoke replaces root.cert in place, so this comes after the child checks that compare against
  // the earlier certificate.
  ASSERT_FALSE(root.Revoke());
  EXPECT_FALSE(root.cert == old);
  EXPECT_NE(FindExt(root.cert, peertls::extensions::kRevocationExtId), nullptr);
  // The ID depends on the CA's public key and version alone, so re-making the certificate leaves
  // it unchanged.
  EXPECT_EQ(Must(NodeIDFromCert(root.cert)), root.id);

  // Sign re-issues a certificate for its own key under the CA.
  FullIdentity other = Must(NewFullIdentity(Context(), NewCAOptions{}));
  Certificate resigned = Must(root.Sign(other.leaf));
  EXPECT_TRUE(resigned.PublicKey().Equal(other.leaf.PublicKey()));
  EXPECT_FALSE(peertls::VerifyPeerCertChains({}, {{resigned, root.cert}}));
}

TEST(Identity, PeerIdentityFromShortChains) {
  FullIdentity ident = Must(NewFullIdentity(Context(), NewCAOptions{}));
  // Zero and one certificate both fall short of the two needed, as the ID is computed from the CA
  // at index 1.
  for (const CertificateChain& chain : {CertificateChain{}, CertificateChain{ident.leaf}}) {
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
  EXPECT_EQ(back.id, ident.id);
  EXPECT_EQ(back.RawChain(), ident.RawChain());
  EXPECT_TRUE(Must(pkcrypto::PublicKeyFromPrivate(back.key)).Equal(ident.leaf.PublicKey()));
  EXPECT_EQ(Must(PeerIdentityFromPEM(chain)).id, ident.id);

  FullIdentity other = Must(NewFullIdentity(Context(), NewCAOptions{}));
  // Both texts parse here; the refusal comes from comparing the key with the leaf.
  auto foreign_key = FullIdentityFromPEM(chain, Must(KeyPEM(other)));
  EXPECT_THAT(foreign_key, errmatch::HasClass(kIdentityError));
  EXPECT_THAT(foreign_key.error().Message(), ::testing::HasSubstr("does not match"));
  // The chain text holds only certificate blocks, so the search for a private key block finds
  // none.
  auto chain_as_key = FullIdentityFromPEM(chain, chain);
  EXPECT_THAT(chain_as_key, errmatch::HasClass(kIdentityError));
  EXPECT_THAT(chain_as_key.error().Message(), ::testing::HasSubstr("private key"));
  // The key is found after blocks of other types, as in one file of both.
  EXPECT_EQ(Must(FullIdentityFromPEM(chain, chain + key)).id, ident.id);
  EXPECT_EQ(PeerIdentityFromPEM(pkcrypto::CertToPEM(ident.leaf.Raw())).error().Message(),
            "pkg/identity error: invalid certificate chain");
}

}  // namespace
}  // namespace kuvra::pkg::identity
