// Certificate templates of a node's certificate authority and leaf,
// certificate creation, public-key hashes for node IDs, and the steps that
// verify a TLS peer's certificate chain (chain signatures, CA whitelist) with
// the callback that runs them for the TLS layer.
//
// Chains are ordered leaf first (LeafIndex), then the CA that signed it
// (CAIndex), then the CA's parents. Nothing here keeps state; every function
// is safe to call from any number of threads. OpenSSL's own chain
// verification is never used: the certificates carry zero validity times.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/pkcrypto/certificate.h"
#include "pkg/pkcrypto/key.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::peertls {

// "tls template error"
inline const ErrorClass ErrTLSTemplate{"tls template error"};
// "not signed by any CA in the whitelist"
inline const ErrorClass ErrVerifyCAWhitelist{"not signed by any CA in the whitelist"};
// "certificate chain signature verification failed"
inline const ErrorClass ErrVerifyCertificateChain{"certificate chain signature verification failed"};
// "tls peer certificate verification error"
inline const ErrorClass ErrVerifyPeerCert{"tls peer certificate verification error"};

inline constexpr size_t kLeafIndex = 0;
inline constexpr size_t kCaIndex = 1;

// Unix seconds of 0001-01-01 00:00:00 UTC, the validity of every template.
inline constexpr int64_t kZeroTimeUnixSeconds = -62135596800;

// Key usage bits, numbered as in the X.509 KeyUsage bit string.
enum KeyUsage : int {
  KeyUsageDigitalSignature = 1 << 0,
  KeyUsageContentCommitment = 1 << 1,
  KeyUsageKeyEncipherment = 1 << 2,
  KeyUsageDataEncipherment = 1 << 3,
  KeyUsageKeyAgreement = 1 << 4,
  KeyUsageCertSign = 1 << 5,
  KeyUsageCRLSign = 1 << 6,
  KeyUsageEncipherOnly = 1 << 7,
  KeyUsageDecipherOnly = 1 << 8,
};

enum class ExtKeyUsage { ServerAuth, ClientAuth };

// The fields of a certificate to create. Written out, the extensions are, in
// order: key usage (critical, when KeyUsage != 0), extended key usage (not
// critical, when listed), basic constraints (critical, when
// BasicConstraintsValid; CA with no path length limit, or an empty sequence),
// then ExtraExtensions as given. A standard extension whose OID is already
// among ExtraExtensions is not written.
struct CertificateTemplate {
  io::Bytes serial_number;  // unsigned big-endian
  int key_usage = 0;
  std::vector<peertls::ExtKeyUsage> ext_key_usage;
  bool basic_constraints_valid = false;
  bool is_ca = false;
  std::vector<std::string> subject_organization;
  int64_t not_before = kZeroTimeUnixSeconds;  // Unix seconds
  int64_t not_after = kZeroTimeUnixSeconds;
  // Extensions a parsed certificate already carries (when one serves as the
  // template); CreateCertificate appends them to ExtraExtensions.
  std::vector<pkcrypto::Extension> extensions;
  std::vector<pkcrypto::Extension> extra_extensions;
};

// The certificate authority template: fresh random serial in [0, 2^128),
// certificate signing only, server authentication, CA, organisation "Kuvra",
// zero validity. A random-source failure gives ErrTLSTemplate wrapping
// "failed to generateServerTls serial number: ...".
Result<CertificateTemplate> CATemplate();
// The leaf template: as the CA's but digital signature and key encipherment,
// server then client authentication, not a CA.
Result<CertificateTemplate> LeafTemplate();

// A template re-creating a parsed certificate: its serial number, subject
// organisation and validity, and all its extensions in Extensions (so that
// the standard ones are written as they were).
CertificateTemplate TemplateFromCertificate(const pkcrypto::Certificate& cert);

// Creates, signs (SHA-256) and re-parses a certificate for signee's key,
// issued by issuer (its subject becomes the issuer name). Appends
// tmpl.extensions to tmpl.extra_extensions first, changing tmpl. A signer that
// is not an ECDSA or RSA private key fails with "can't sign certificate with
// signer key of type ...".
Result<pkcrypto::Certificate> CreateCertificate(const pkcrypto::PublicKey& signee, const pkcrypto::PrivateKey& signer,
                                                CertificateTemplate& tmpl, const pkcrypto::Certificate& issuer);
// The same with tmpl as its own issuer, signed by key over its own public key.
Result<pkcrypto::Certificate> CreateSelfSignedCertificate(const pkcrypto::PrivateKey& key, CertificateTemplate& tmpl);

// SHA-256 of SHA-256 of the key's PKIX encoding; the encoder's error is
// passed on.
Result<std::array<uint8_t, 32>> DoubleSHA256PublicKey(const pkcrypto::PublicKey& key);

// One step of peer verification: the peer's DER certificates as received and
// the parsed chains (one chain, leaf first). No error lets the peer pass.
using PeerCertVerificationFunc =
    std::function<Error(const std::vector<io::Bytes>& raw, const std::vector<pkcrypto::CertificateChain>& chains)>;

// The chain-signature step on the first chain: each certificate must verify
// (SHA-256 over its received to-be-signed bytes) under the next one's key,
// the last under its own. Failures: ErrVerifyCertificateChain wrapping the
// signature error. An empty chain passes (the callback refuses peers with no
// certificate).
Error VerifyPeerCertChains(const std::vector<io::Bytes>& raw, const std::vector<pkcrypto::CertificateChain>& chains);

// No step (an empty function) for an absent list; otherwise the step that
// passes when a listed CA's key verifies the chain's certificate at CAIndex,
// and fails with ErrVerifyCAWhitelist "CA cert" (also for an empty list) or,
// for a chain without a CA certificate, "peer chain has no CA certificate".
PeerCertVerificationFunc VerifyCAWhitelist(const std::optional<pkcrypto::CertificateChain>& cas);

// Marks a verification failure as permanent, so that a dialer stops at once.
class NonTemporaryError {
 public:
  explicit NonTemporaryError(Error err) : err_(std::move(err)) {}
  // The held error.
  const Error& Err() const { return err_; }
  bool Temporary() const { return false; }
  std::string Message() const { return err_.Message(); }

 private:
  Error err_;
};

// An error with err's text that carries a NonTemporaryError holding err
// (recovered with err.Find<NonTemporaryError>() through class wrappers).
Error NewNonTemporaryError(Error err);
// Whether err carries a NonTemporaryError.
bool IsNonTemporary(const Error& err);

// The peer-certificate callback: parses the raw certificates (the chains
// argument is ignored), runs the present steps in order on that one chain and
// stops at the first failure. Failures, and a peer that sent no certificate,
// come as NewNonTemporaryError(ErrVerifyPeerCert wrapping the cause).
PeerCertVerificationFunc VerifyPeerFunc(std::vector<PeerCertVerificationFunc> steps);

// The TLS layer's certificate record.
struct TLSCertificate {
  std::vector<io::Bytes> certificate;  // the DER chain, unchanged
  pkcrypto::PrivateKey private_key;
  pkcrypto::Certificate leaf;
};

// The chain with its key and leaf; with no leaf given it is parsed from the
// first entry (its parse error passed on; an empty chain fails).
Result<TLSCertificate> TLSCert(std::vector<io::Bytes> chain, const pkcrypto::Certificate* leaf,
                               pkcrypto::PrivateKey key);

}  // namespace kuvra::pkg::peertls
