/*
 * Turns a certificate chain, its key and a check function into gRPC credentials for dialing or
 * serving. The chain and key reach the runtime through a static provider, while PeerVerifier is
 * called during each handshake, rebuilds the peer's chain as DER and passes it to the check. On
 * the client side a rejection is also recorded in a Verdict shared with the dialer; the server
 * side keeps none. Since the runtime's own verification is switched off, the answer of
 * PeerVerifier decides whether a peer is accepted.
 */
#include "pkg/peertls/tlsopts/credentials.h"

#include <exception>
#include <utility>

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "pkg/identity/identity.h"
#include "pkg/pkcrypto/certificate.h"

namespace kuvra::pkg::peertls::tlsopts {
namespace {

// The peer's DER chain, leaf first. The runtime hands the full chain on the
// client side, but without the leaf on the server side; the leaf is put in
// front when it is missing.
Result<std::vector<io::Bytes>> PeerChain(grpc::experimental::TlsCustomVerificationCheckRequest* req) {
  std::string_view leaf_pem(req->peer_cert().data(), req->peer_cert().size());
  std::string_view chain_pem(req->peer_cert_full_chain().data(), req->peer_cert_full_chain().size());
  KUVRA_ASSIGN_OR_RETURN(pkcrypto::CertificateChain chain, pkcrypto::CertsFromPEM(chain_pem));
  std::vector<io::Bytes> raw;
  if (!leaf_pem.empty()) {
    KUVRA_ASSIGN_OR_RETURN(pkcrypto::CertificateChain leaf, pkcrypto::CertsFromPEM(leaf_pem));
    // Comparing the first certificates keeps the leaf from appearing twice. A chain of leaf and CA
    // stays as it is, a chain of only the CA becomes leaf and CA, and an empty chain becomes just
    // the leaf.
    if (!leaf.empty() && (chain.empty() || !(chain.front() == leaf.front()))) {
      raw.push_back(leaf.front().Raw());
    }
  }
  for (const auto& cert : chain) raw.push_back(cert.Raw());
  return raw;
}

// Adapts a RawChainCheck to gRPC's verifier interface. Verify finishes before it returns, so the
// callback is left unused and Cancel has nothing to stop.
class PeerVerifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  PeerVerifier(RawChainCheck check, std::shared_ptr<Verdict> verdict)
      : check_(std::move(check)), verdict_(std::move(verdict)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)> /*callback*/, grpc::Status* sync_status) override {
    Error err;
    // A standard exception from parsing or from the check becomes a rejection instead of unwinding
    // into the runtime.
    try {
      auto chain = PeerChain(request);
      // A chain that can't be parsed is rejected with the parse error, and the check is not run.
      err = chain ? check_(*chain) : chain.error();
    } catch (const std::exception& e) {
      err = Error::New(e.what());
    }
    if (err) {
      // Recorded before the status is returned, so the reason is already in place when the dialer
      // sees the handshake fail.
      if (verdict_) verdict_->Reject(err);
      *sync_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, err.Message());
    } else {
      *sync_status = grpc::Status::OK;
    }
    return true;  // answered synchronously
  }

  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  RawChainCheck check_;
  // Null for server credentials, which have no dialer waiting for an outcome.
  std::shared_ptr<Verdict> verdict_;
};

std::shared_ptr<grpc::experimental::StaticDataCertificateProvider> Provider(
    const PresentedChain& chain) {
  // The root certificate is required by the runtime's option checks but never
  // consulted: its own verification is off. The presented chain serves.
  return std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      chain.chain_pem,
      std::vector<grpc::experimental::IdentityKeyCertPair>{{chain.key_pem, chain.chain_pem}});
}

}  // namespace

// Later rejections leave the first error in place. The flag is set after the error is stored, so
// whoever sees Rejected() return true finds the error in Rejection().
void Verdict::Reject(Error err) {
  std::lock_guard g(mu_);
  if (!first_) first_ = std::move(err);
  rejected_.store(true, std::memory_order_release);
}

Error Verdict::Rejection() const {
  // The error is copied out under the lock, because another handshake may be writing it.
  std::lock_guard g(mu_);
  return first_;
}

Result<PresentedChain> NewPresentedChain(const std::vector<io::Bytes>& raw_chain,
                                         const pkcrypto::PrivateKey& key) {
  if (raw_chain.empty()) return Error::New("no certificate to present");
  PresentedChain out;
  out.chain_pem = identity::ChainToPEM(raw_chain);
  KUVRA_ASSIGN_OR_RETURN(out.key_pem, identity::KeyToPEM(key));
  return out;
}

ClientCredentials NewClientCredentials(const PresentedChain& chain, RawChainCheck check) {
  // Shared by the verifier, which writes to it during handshakes, and the caller, which reads it.
  auto verdict = std::make_shared<Verdict>();
  grpc::experimental::TlsChannelCredentialsOptions opts;
  opts.set_certificate_provider(Provider(chain));
  // The watch calls make the runtime take the identity and root material from the provider.
  opts.watch_identity_key_cert_pairs();
  opts.watch_root_certs();
  // Leaves the decision to PeerVerifier; with this on, the runtime would check the server against
  // the placeholder root from Provider.
  opts.set_verify_server_certs(false);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<PeerVerifier>(std::move(check), verdict));
  return {grpc::experimental::TlsCredentials(opts), std::move(verdict)};
}

std::shared_ptr<grpc::ServerCredentials> NewServerCredentials(const PresentedChain& chain,
                                                             RawChainCheck check) {
  grpc::experimental::TlsServerCredentialsOptions opts(Provider(chain));
  opts.watch_identity_key_cert_pairs();
  opts.watch_root_certs();
  // The runtime turns away a client that sends no certificate, so one is there for PeerVerifier to
  // judge.
  opts.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<PeerVerifier>(std::move(check), nullptr));
  return grpc::experimental::TlsServerCredentials(opts);
}

}  // namespace kuvra::pkg::peertls::tlsopts
