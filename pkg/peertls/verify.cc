/*
 * Builds the check that runs on a peer's certificates during a TLS handshake. VerifyPeerFunc
 * parses the raw DER into a single chain and passes it through a list of steps, stopping at the
 * first error and marking it non-temporary. VerifyPeerCertChains and the function made by
 * VerifyCAWhitelist have the step signature, and both rest on the same signature check over the
 * received bytes.
 */
#include "pkg/pkcrypto/sign.h"
#include "pkg/peertls/peertls.h"

namespace kuvra::pkg::peertls {
namespace {

Error VerifyCertSignature(const pkcrypto::Certificate& cert, const pkcrypto::PublicKey& key) {
  return pkcrypto::HashAndVerifySignature(key, cert.RawTBSCertificate(), cert.Signature());
}

}  // namespace

Error VerifyPeerCertChains(const std::vector<io::Bytes>&, const std::vector<pkcrypto::CertificateChain>& chains) {
  if (chains.empty()) return {};
  const auto& chain = chains.front();
  for (size_t i = 0; i < chain.size(); ++i) {
    // Each certificate is checked with the key of the next one, and the last with its own key. For
    // [leaf, CA], i = 0 uses the CA's key and i = 1 the CA's key again, so the chain must end in a
    // self-signed certificate.
    const auto& key = i + 1 < chain.size() ? chain[i + 1].PublicKey() : chain[i].PublicKey();
    if (Error err = VerifyCertSignature(chain[i], key)) return ErrVerifyCertificateChain.Wrap(err);
  }
  return {};
}

// No list gives an empty function, which VerifyPeerFunc skips. A present but empty list gives a
// step that refuses every peer, as no entry can match.
PeerCertVerificationFunc VerifyCAWhitelist(const std::optional<pkcrypto::CertificateChain>& cas) {
  if (!cas) return {};
  return [cas = *cas](const std::vector<io::Bytes>&, const std::vector<pkcrypto::CertificateChain>& chains) -> Error {
    if (chains.empty() || chains.front().size() <= kCaIndex)
      return ErrVerifyCAWhitelist.New("peer chain has no CA certificate");
    const auto& peer_ca = chains.front()[kCaIndex];
    // One entry whose key verifies the peer CA's signature is enough; the order of the list does
    // not affect the outcome.
    for (const auto& ca : cas)
      if (!VerifyCertSignature(peer_ca, ca.PublicKey())) return {};
    return ErrVerifyCAWhitelist.New("CA cert");
  };
}

Error NewNonTemporaryError(Error err) {
  // The text must be copied out before err is moved into the payload.
  std::string text = err.Message();
  return Error::WithPayload(std::move(text), NonTemporaryError(std::move(err)));
}

bool IsNonTemporary(const Error& err) { return err.Find<NonTemporaryError>() != nullptr; }

PeerCertVerificationFunc VerifyPeerFunc(std::vector<PeerCertVerificationFunc> steps) {
  // The chains handed in by the caller are ignored; the steps see only what is parsed here from
  // raw.
  return [steps = std::move(steps)](const std::vector<io::Bytes>& raw,
                                    const std::vector<pkcrypto::CertificateChain>&) -> Error {
    if (raw.empty()) return NewNonTemporaryError(ErrVerifyPeerCert.New("peer presented no certificate"));
    auto certs = pkcrypto::CertsFromDER(raw);
    if (!certs) return NewNonTemporaryError(ErrVerifyPeerCert.Wrap(certs.error()));
    const std::vector<pkcrypto::CertificateChain> chains = {std::move(*certs)};
    for (const auto& step : steps) {
      if (!step) continue;
      if (Error err = step(raw, chains)) return NewNonTemporaryError(ErrVerifyPeerCert.Wrap(err));
    }
    return {};
  };
}

Result<TLSCertificate> TLSCert(std::vector<io::Bytes> chain, const pkcrypto::Certificate* leaf,
                               pkcrypto::PrivateKey key) {
  TLSCertificate out;
  if (leaf != nullptr) {
    out.leaf = *leaf;
  } else {
    if (chain.empty()) return Error::New("tls certificate: empty chain and no leaf");
    // Parsing has to come before chain is moved into the result below.
    KUVRA_ASSIGN_OR_RETURN(out.leaf, pkcrypto::Certificate::Parse(chain.front()));
  }
  out.certificate = std::move(chain);
  out.private_key = std::move(key);
  return out;
}

}  // namespace kuvra::pkg::peertls
