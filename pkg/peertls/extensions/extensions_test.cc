/*
 * Tests the extension handlers and template helpers with freshly generated keys and certificates.
 * NewIdentity supplies a CA and a leaf issued by it, MemoryRevocationDB stands in for the
 * revocation store, and RunHandlers plays the part of peer verification by calling the handlers
 * filed under an extension's OID. The tests compare exact error messages, so a change of wording
 * in the handlers shows up here.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "pkg/peertls/extensions/extensions.h"
#include "pkg/pkcrypto/sign.h"

namespace kuvra::pkg::peertls::extensions {
namespace {

using pkcrypto::Certificate;
using pkcrypto::CertificateChain;
using pkcrypto::Extension;
using pkcrypto::PrivateKey;

struct Identity {
  PrivateKey ca_key, leaf_key;
  Certificate ca, leaf;
  // Leaf first, then its CA, the order in which the handlers index a chain.
  CertificateChain Chain() const { return {leaf, ca}; }
};

Identity NewIdentity() {
  Identity id;
  id.ca_key = *pkcrypto::GeneratePrivateKey();
  id.leaf_key = *pkcrypto::GeneratePrivateKey();
  auto ca_tmpl = *CATemplate();
  id.ca = *CreateSelfSignedCertificate(id.ca_key, ca_tmpl);
  auto leaf_tmpl = *LeafTemplate();
  // The leaf's public key is signed with the CA's key, with the CA certificate as parent. Failed
  // results are dereferenced without a test, as the fixture has no way to report them.
  id.leaf = *CreateCertificate(*pkcrypto::PublicKeyFromPrivate(id.leaf_key), id.ca_key, leaf_tmpl, id.ca);
  return id;
}

// A revocation store over memory with the store's contract: Put verifies the
// record against the chain's CA and keeps the newest per CA.
class MemoryRevocationDB : public RevocationDB {
 public:
  kuvra::Error Close() override { return {}; }
  Result<std::optional<Revocation>> Get(const CertificateChain& chain) override {
    std::lock_guard lock(mu_);
    ++gets_;
    // Records are keyed by the raw bytes of the CA certificate, so two leaves of one CA share a
    // record.
    auto it = by_ca_.find(chain.at(kCaIndex).Raw());
    if (it == by_ca_.end()) return std::optional<Revocation>();
    return std::optional<Revocation>(it->second);
  }
  Result<std::vector<Revocation>> List() override {
    std::lock_guard lock(mu_);
    std::vector<Revocation> out;
    for (auto& [k, v] : by_ca_) out.push_back(v);
    return out;
  }
  kuvra::Error Put(const CertificateChain& chain, const Extension& ext) override {
    Revocation rev;
    KUVRA_RETURN_IF_ERROR(rev.Unmarshal(ext.value));
    // The record is parsed and verified before the lock is taken, so a bad one never touches the
    // map.
    KUVRA_RETURN_IF_ERROR(rev.Verify(chain.at(kCaIndex)));
    std::lock_guard lock(mu_);
    auto& slot = by_ca_[chain.at(kCaIndex).Raw()];
    // Only a strictly older record is refused; one with an equal timestamp replaces the stored
    // one.
    if (rev.timestamp < slot.timestamp) return ErrRevocationTimestamp;
    slot = rev;
    return {};
  }
  int gets() {
    std::lock_guard lock(mu_);
    return gets_;
  }

 private:
  std::mutex mu_;
  std::map<io::Bytes, Revocation> by_ca_;
  int gets_ = 0;
};

// Runs every handler filed under ext's OID, in order, stopping at the first failure.
kuvra::Error RunHandlers(const HandlerFuncMap& map, const Extension& ext, const CertificateChain& chain) {
  auto it = map.find(ext.id);
  // An OID without handlers passes, so a test that expects success also relies on its OID being
  // registered.
  if (it == map.end()) return {};
  for (const auto& h : it->second) KUVRA_RETURN_IF_ERROR(h(ext, {chain}));
  return {};
}

TEST(AddExtraExtension, UniqueOIDsAndCopies) {
  auto tmpl = *LeafTemplate();
  EXPECT_FALSE(AddExtraExtension(tmpl, {}));
  // The extension goes in marked critical and is expected back with the flag cleared.
  EXPECT_FALSE(AddExtraExtension(tmpl, {{"2.999.1.1", true, {1, 2}}}));
  ASSERT_EQ(tmpl.extra_extensions.size(), 1u);
  EXPECT_EQ(tmpl.extra_extensions[0], (Extension{"2.999.1.1", false, {1, 2}}));

  // The two ways to clash: with an extra the template already holds, and between two entries of
  // the same call. The size stays 1 after each, which shows that nothing is appended before the
  // whole list has been checked.
  struct Case {
    std::string name;
    std::vector<Extension> exts;
  } dups[] = {
      {"already present", {{"2.999.1.1", false, {}}}},
      {"twice in one call", {{"2.999.2.1", false, {}}, {"2.999.2.1", false, {}}}},
  };
  for (const auto& c : dups) {
    SCOPED_TRACE(c.name);
    kuvra::Error err = AddExtraExtension(tmpl, c.exts);
    EXPECT_EQ(err.Message(), "extension error: extensions are not unique");
    EXPECT_TRUE(kExtensionError.Has(err));
    EXPECT_EQ(tmpl.extra_extensions.size(), 1u);
  }

  // Extras come after the standard extensions, in the order added.
  ASSERT_FALSE(AddExtraExtension(tmpl, {{"2.999.2.1", false, {0}}, {"2.999.1.2", false, {9}}}));
  auto key = *pkcrypto::GeneratePrivateKey();
  auto cert = *CreateSelfSignedCertificate(key, tmpl);
  std::vector<std::string> ids;
  for (const auto& e : cert.Extensions()) ids.push_back(e.id);
  // The first three are the template's standard extensions; the extra from the start of the test
  // comes next, then the two just added.
  EXPECT_EQ(ids, (std::vector<std::string>{"2.5.29.15", "2.5.29.37", "2.5.29.19", "2.999.1.1", "2.999.2.1",
                                           "2.999.1.2"}));
}

TEST(Handlers, RegistryOrder) {
  auto map = DefaultHandlers().WithOptions({});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(std::string(kSignedCertExtId)).size(), 1u);
  // Three factories fall under two OIDs, because the revocation check and the revocation update
  // share one.
  EXPECT_EQ(map.at(std::string(kRevocationExtId)).size(), 2u);
  std::vector<std::string> ids;
  auto factories = DefaultHandlers();
  for (const auto& f : factories.Factories()) ids.push_back(f.ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"2.999.1.1", "2.999.1.2", "2.999.1.2"}));
}

TEST(Handlers, SignedLeaf) {
  auto peer = NewIdentity();
  auto whitelisted = NewIdentity();
  // The signature comes from the CA of a second identity, not from the one that issued the leaf.
  // Listing only peer.ca therefore fails below although it is the real issuer, and the last case
  // passes at the second entry, after peer.ca has failed to verify.
  auto sig = *pkcrypto::HashAndSign(whitelisted.ca_key, peer.leaf.RawTBSCertificate());
  Extension ext{std::string(kSignedCertExtId), false, sig};

  struct Case {
    std::string name;
    std::optional<CertificateChain> whitelist;
    std::string error;
  } cases[] = {
      {"no whitelist", std::nullopt, "extension error: no whitelist provided"},
      {"empty whitelist", CertificateChain{}, "extension error: leaf not signed by any CA in the whitelist"},
      {"other ca", CertificateChain{peer.ca}, "extension error: leaf not signed by any CA in the whitelist"},
      {"signing ca listed", CertificateChain{peer.ca, whitelisted.ca}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.peer_ca_whitelist = c.whitelist;
    auto map = DefaultHandlers().WithOptions(opts);
    EXPECT_EQ(RunHandlers(map, ext, peer.Chain()).Message(), c.error);
  }
  // A peer that shows no certificate has no leaf to check.
  Options opts;
  opts.peer_ca_whitelist = CertificateChain{whitelisted.ca};
  auto map = DefaultHandlers().WithOptions(opts);
  // RunHandlers wraps the chain in a list, so the handler gets a list holding one empty chain and
  // stops before it indexes the leaf.
  EXPECT_EQ(RunHandlers(map, ext, CertificateChain{}).Message(), "extension error: invalid certificate chain");
}

TEST(Handlers, RevocationCheckThenUpdate) {
  auto peer = NewIdentity();
  auto db = std::make_shared<MemoryRevocationDB>();
  Options opts;
  opts.rev_db = db;
  auto map = DefaultHandlers().WithOptions(opts);

  // A newer revocation of some other key passes the check and is stored.
  auto other = NewIdentity();
  auto other_leaf_tmpl = *LeafTemplate();
  // This certificate holds the other identity's leaf key but is issued by the peer's CA. Its
  // revocation is thus signed by the right CA while naming a key that is not in the peer's chain.
  auto unrelated = *CreateCertificate(other.leaf.PublicKey(), peer.ca_key, other_leaf_tmpl, peer.ca);
  auto ext_other = *NewRevocationExt(peer.ca_key, unrelated);
  // The store is still empty, so the check finds nothing and the update stores the record.
  EXPECT_FALSE(RunHandlers(map, ext_other, peer.Chain()));
  auto stored = db->List();
  ASSERT_EQ(stored->size(), 1u);

  // Once the peer's own leaf is revoked, its chain is refused by the check,
  // before the update runs.
  Revocation rev;
  auto leaf_hash = *DoubleSHA256PublicKey(peer.leaf.PublicKey());
  rev.key_hash.assign(leaf_hash.begin(), leaf_hash.end());
  // Lies decades ahead of the present time in seconds, so this record counts as newer than
  // ext_other, which was stamped with the current time.
  rev.timestamp = 4'000'000'000;
  ASSERT_FALSE(rev.Sign(peer.ca_key));
  Extension ext_leaf{std::string(kRevocationExtId), false, *rev.Marshal()};
  // Put is called directly to set up the stored state without running the check handler first.
  ASSERT_FALSE(db->Put(peer.Chain(), ext_leaf));
  // The extension shown is the earlier, unrelated one; the refusal comes from the stored record,
  // which names the peer's leaf.
  kuvra::Error err = RunHandlers(map, ext_other, peer.Chain());
  EXPECT_EQ(err.Message(), "revocation processing error: a certificate in the chain is revoked");
  EXPECT_TRUE(err.Is(ErrRevokedCert));
  EXPECT_EQ((*db->Get(peer.Chain()))->timestamp, 4'000'000'000);  // not replaced by the older one

  // A chain without its CA certificate is refused, not read past its end.
  EXPECT_EQ(RunHandlers(map, ext_other, {peer.leaf}).Message(), "extension error: invalid certificate chain");
}

// With no store, both revocation handlers return before they look at their input. So a revocation
// of the peer's own leaf, a chain without a CA and a value that is no record at all are each
// accepted.
TEST(Handlers, RevocationWithoutStoreAcceptsChains) {
  auto peer = NewIdentity();
  auto map = DefaultHandlers().WithOptions({});
  auto ext = *NewRevocationExt(peer.ca_key, peer.leaf);
  EXPECT_FALSE(RunHandlers(map, ext, peer.Chain()));
  EXPECT_FALSE(RunHandlers(map, ext, {peer.leaf}));
  EXPECT_FALSE(RunHandlers(map, Extension{std::string(kRevocationExtId), false, {0xff}}, peer.Chain()));
}

}  // namespace
}  // namespace kuvra::pkg::peertls::extensions
