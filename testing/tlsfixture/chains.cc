/*
 * Makes authorities and identities through the identity package and turns an identity into the
 * chain and key that a server shows. The variants change only the certificate list; the key handed
 * over is the identity's own each time.
 */
#include "testing/tlsfixture/chains.h"

#include "pkg/peertls/peertls.h"

namespace kuvra::tlsfixture {

namespace identity = pkg::identity;
namespace peertls = pkg::peertls;

Result<FullCertificateAuthority> NewCA() { return identity::NewCA(Context(), identity::NewCAOptions{}); }

Result<FullCertificateAuthority> NewChildCA(const FullCertificateAuthority& parent) {
  identity::NewCAOptions opts;
  opts.parent_cert = parent.cert;
  opts.parent_key = parent.key;
  return identity::NewCA(Context(), opts);
}

Result<FullIdentity> NewIdentity() { return identity::NewFullIdentity(Context(), identity::NewCAOptions{}); }

Result<PresentedChain> Present(const FullIdentity& ident) {
  return pkg::peertls::tlsopts::NewPresentedChain(ident.RawChain(), ident.key);
}

Result<PresentedChain> PresentLeafOnly(const FullIdentity& ident) {
  return pkg::peertls::tlsopts::NewPresentedChain({ident.leaf.Raw()}, ident.key);
}

Result<PresentedChain> PresentBrokenSignature(const FullIdentity& ident) {
  KUVRA_ASSIGN_OR_RETURN(pkcrypto::PrivateKey stranger, pkcrypto::GeneratePrivateKey());
  KUVRA_ASSIGN_OR_RETURN(peertls::CertificateTemplate tmpl, peertls::LeafTemplate());
  // The new leaf keeps ident's public key, so ident.key still matches it and only the CA's
  // signature is wrong.
  KUVRA_ASSIGN_OR_RETURN(pkcrypto::Certificate leaf,
                         peertls::CreateCertificate(ident.leaf.PublicKey(), stranger, tmpl, ident.ca));
  // Works on a copy, leaving the caller's ident intact for further use.
  FullIdentity broken = ident;
  broken.leaf = leaf;
  return pkg::peertls::tlsopts::NewPresentedChain(broken.RawChain(), ident.key);
}

std::string CertsPEM(const std::vector<pkcrypto::Certificate>& certs) {
  std::vector<io::Bytes> raw;
  // Keeps the order of certs in the PEM text.
  for (const auto& c : certs) raw.push_back(c.Raw());
  return identity::ChainToPEM(raw);
}

}  // namespace kuvra::tlsfixture
