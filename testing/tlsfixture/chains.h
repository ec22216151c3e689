// Certificate-chain fixtures for peer-verification tests: throwaway
// identities and the bad variants a peer may present (another node ID, a
// broken signature, a single certificate, chains under a whitelisted root,
// extension variants), as the material a test server presents.
//
// Every fixture is made fresh with real keys and certificates; nothing is
// stored on disk.
#pragma once

#include <string>
#include <vector>

#include "pkg/identity/identity.h"
#include "pkg/peertls/tlsopts/credentials.h"
#include "pkg/pkcrypto/certificate.h"
#include "platform/errs/result.h"

namespace kuvra::tlsfixture {

using pkg::identity::FullCertificateAuthority;
using pkg::identity::FullIdentity;
using pkg::peertls::tlsopts::PresentedChain;

// A new self-signed version-0 certificate authority (difficulty 0).
Result<FullCertificateAuthority> NewCA();
// A version-0 authority signed by parent (its rest chain holds parent's cert).
Result<FullCertificateAuthority> NewChildCA(const FullCertificateAuthority& parent);
// A throwaway identity as the gateway makes one.
Result<FullIdentity> NewIdentity();

// What a server presents for ident: its whole chain (leaf, CA, rest) and key.
Result<PresentedChain> Present(const FullIdentity& ident);
// ident's leaf alone.
Result<PresentedChain> PresentLeafOnly(const FullIdentity& ident);
// ident's chain whose leaf was re-signed by a stranger key, so that it does
// not verify under the CA's key (the node ID stays ident's).
Result<PresentedChain> PresentBrokenSignature(const FullIdentity& ident);

// The PEM text of a certificate list (for whitelist files).
std::string CertsPEM(const std::vector<pkcrypto::Certificate>& certs);

}  // namespace kuvra::tlsfixture
