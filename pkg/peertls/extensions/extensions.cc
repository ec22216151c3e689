/*
 * Builds the handlers that check certificate extensions during peer verification, and creates the
 * extensions themselves. A factory list is applied to one Options record, giving a map from OID to
 * handlers; each handler keeps that record alive through a shared pointer and reports a failure as
 * an error. The two revocation handlers share the store in the options, and the check has to come
 * before the update. On the issuing side, NewRevocationExt makes a signed revocation and
 * AddExtraExtension puts extensions into a template.
 */
#include "pkg/peertls/extensions/extensions.h"

#include <chrono>
#include <set>

#include "pkg/pkcrypto/sign.h"

namespace kuvra::pkg::peertls::extensions {

const kuvra::Error ErrVerifyCASignedLeaf = kExtensionError.New("leaf not signed by any CA in the whitelist");
const kuvra::Error ErrUniqueExtensions = kExtensionError.New("extensions are not unique");

namespace {

// The chain's leaf and CA, or an error for a chain without a CA certificate.
Result<const pkcrypto::CertificateChain*> ChainWithCA(const std::vector<pkcrypto::CertificateChain>& chains) {
  // Only the first chain is looked at, and it must be long enough for kCaIndex to be a valid
  // index; the handlers index it without a further test.
  if (chains.empty() || chains.front().size() <= kCaIndex) return kExtensionError.New("invalid certificate chain");
  return &chains.front();
}

HandlerFunc SignedLeafHandler(std::shared_ptr<const Options> opts) {
  return [opts](const pkcrypto::Extension& ext, const std::vector<pkcrypto::CertificateChain>& chains) -> kuvra::Error {
    if (!opts->peer_ca_whitelist) return kExtensionError.New("no whitelist provided");
    if (chains.empty() || chains.front().empty()) return kExtensionError.New("invalid certificate chain");
    const auto& leaf = chains.front()[kLeafIndex];
    for (const auto& ca : *opts->peer_ca_whitelist)
      if (!pkcrypto::HashAndVerifySignature(ca.PublicKey(), leaf.RawTBSCertificate(), ext.value)) return {};
    return ErrVerifyCASignedLeaf;
  };
}

HandlerFunc RevocationChecker(std::shared_ptr<const Options> opts) {
  return [opts](const pkcrypto::Extension&, const std::vector<pkcrypto::CertificateChain>& chains) -> kuvra::Error {
    if (!opts->rev_db) return {};  // revocation handling is off
    KUVRA_ASSIGN_OR_RETURN(const pkcrypto::CertificateChain* chain, ChainWithCA(chains));
    auto last = opts->rev_db->Get(*chain);
    if (!last) return kExtensionError.Wrap(last.error());
    // The result has two layers: a failed lookup was returned above, while a lookup that found
    // nothing means there is no revocation to hold against this chain.
    if (!last->has_value()) return {};
    KUVRA_ASSIGN_OR_RETURN(auto ca_hash, DoubleSHA256PublicKey((*chain)[kCaIndex].PublicKey()));
    KUVRA_ASSIGN_OR_RETURN(auto leaf_hash, DoubleSHA256PublicKey((*chain)[kLeafIndex].PublicKey()));
    const io::Bytes& revoked = (*last)->key_hash;
    // The comparison includes the length, so a stored hash that is not 32 bytes long matches
    // neither key.
    auto equal = [&](const std::array<uint8_t, 32>& h) { return io::Bytes(h.begin(), h.end()) == revoked; };
    if (equal(ca_hash) || equal(leaf_hash)) return ErrRevokedCert;
    return {};
  };
}

HandlerFunc RevocationUpdater(std::shared_ptr<const Options> opts) {
  return [opts](const pkcrypto::Extension& ext, const std::vector<pkcrypto::CertificateChain>& chains) -> kuvra::Error {
    if (!opts->rev_db) return {};  // revocation handling is off
    KUVRA_ASSIGN_OR_RETURN(const pkcrypto::CertificateChain* chain, ChainWithCA(chains));
    return opts->rev_db->Put(*chain, ext);
  };
}

}  // namespace

HandlerFuncMap HandlerFactories::WithOptions(const Options& opts) const {
  // One copy serves all handlers, so later changes to the caller's opts do not reach them.
  auto shared = std::make_shared<const Options>(opts);
  HandlerFuncMap map;
  for (const auto& f : list_) map[f.ID()].push_back(f.NewHandlerFunc(shared));
  return map;
}

HandlerFactory CAWhitelistSignedLeafHandler() { return NewHandlerFactory(kSignedCertExtId, SignedLeafHandler); }
HandlerFactory RevocationCheckHandler() { return NewHandlerFactory(kRevocationExtId, RevocationChecker); }
HandlerFactory RevocationUpdateHandler() { return NewHandlerFactory(kRevocationExtId, RevocationUpdater); }

HandlerFactories DefaultHandlers() {
  HandlerFactories h;
  // Handlers under one OID run in list order. With the check ahead of the update, a chain is
  // judged by the revocation already stored, and a refused chain does not get to write to the
  // store.
  h.Register({CAWhitelistSignedLeafHandler(), RevocationCheckHandler(), RevocationUpdateHandler()});
  return h;
}

kuvra::Error AddExtraExtension(CertificateTemplate& tmpl, const std::vector<pkcrypto::Extension>& exts) {
  if (exts.empty()) return {};
  std::set<std::string_view> seen;
  for (const auto& e : tmpl.extra_extensions)
    if (!seen.insert(e.id).second) return ErrUniqueExtensions;
  // Both loops finish before anything is appended, which is what leaves tmpl unchanged on failure.
  // The set holds views of the ids, so it must not be used once push_back may have moved the
  // template's strings.
  for (const auto& e : exts)
    if (!seen.insert(e.id).second) return ErrUniqueExtensions;
  for (const auto& e : exts) tmpl.extra_extensions.push_back({e.id, false, e.value});
  return {};
}

Result<pkcrypto::Extension> NewRevocationExt(const pkcrypto::PrivateKey& ca_key, const pkcrypto::Certificate& revoked) {
  KUVRA_ASSIGN_OR_RETURN(auto hash, DoubleSHA256PublicKey(revoked.PublicKey()));
  Revocation rev;
  rev.key_hash.assign(hash.begin(), hash.end());
  rev.timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Signing comes after the hash and timestamp are set, since it covers both, and before Marshal,
  // which writes the signature out.
  KUVRA_RETURN_IF_ERROR(rev.Sign(ca_key));
  KUVRA_ASSIGN_OR_RETURN(io::Bytes value, rev.Marshal());
  return pkcrypto::Extension{std::string(kRevocationExtId), false, std::move(value)};
}

}  // namespace kuvra::pkg::peertls::extensions
