// Node identities: a certificate authority (CA) whose public key determines
// the node ID, a CA certificate carrying the identity version, and a leaf
// certificate signed by the CA key whose private key serves TLS and signing.
//
// FullIdentity is the local node's identity (with the leaf's private key),
// PeerIdentity a remote node's. FullCertificateAuthority holds a CA with its
// private key; NewCA finds a CA key whose node ID reaches a minimum
// difficulty by a proof-of-work search over one or more threads.
//
// Chains are ordered leaf first, then the CA, then the CA's parents (the
// rest chain). Identities and authorities are plain values over immutable
// certificate and key handles: copies share the certificates, and every
// operation is safe to call from any number of threads, except AddExtension
// and Revoke, which replace the authority's certificate in place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kuvra/id_version.h"
#include "pkg/kuvra/node_id.h"
#include "pkg/peertls/peertls.h"
#include "pkg/pkcrypto/certificate.h"
#include "pkg/pkcrypto/key.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace grpc {
class AuthContext;
class ClientContext;
}  // namespace grpc

namespace kuvra::pkg::identity {

// "pkg/identity error"
inline const ErrorClass kIdentityError{"pkg/identity error"};

using pkcrypto::Certificate;
using pkcrypto::CertificateChain;
using pkcrypto::PrivateKey;
using pkcrypto::PublicKey;

// The difficulty that NewCA asks of every searched key; the version byte
// alone counts as 8 zero bits, so every key reaches it.
inline constexpr uint16_t kMinimumLoggableDifficulty = 8;

struct PeerIdentity {
  CertificateChain rest_chain;  // the CA's parents, nearest first
  Certificate ca;
  Certificate leaf;
  NodeID id;  // the node ID of CA's public key
};

struct FullIdentity {
  CertificateChain rest_chain;
  Certificate ca;
  Certificate leaf;
  NodeID id;
  PrivateKey key;  // the LEAF's private key

  // Leaf, CA, then the rest chain.
  CertificateChain Chain() const;
  // The DER encodings of Chain(), in order.
  std::vector<io::Bytes> RawChain() const;
  // The DER encodings of the rest chain only.
  std::vector<io::Bytes> RawRestChain() const;
  pkg::identity::PeerIdentity PeerIdentity() const;
  // The version read from the CA certificate; ErrVersion "unknown version"
  // for an unregistered one.
  Result<IDVersion> Version() const;
};

struct PeerCertificateAuthority {
  CertificateChain rest_chain;
  Certificate cert;
  NodeID id;
};

struct FullCertificateAuthority {
  CertificateChain rest_chain;  // the parent's certificate, or empty when self-signed
  Certificate cert;
  NodeID id;
  PrivateKey key;  // the CA's private key

  // A new leaf signed by Key, carrying extensions; template, key and
  // certificate errors are passed on unchanged.
  Result<FullIdentity> NewIdentity(std::vector<pkcrypto::Extension> extensions = {}) const;
  // Cert, then the rest chain.
  CertificateChain Chain() const;
  std::vector<io::Bytes> RawChain() const;
  std::vector<io::Bytes> RawRestChain() const;
  PeerCertificateAuthority PeerCA() const;
  // cert re-issued by this CA for cert's own key (errors wrapped without a class).
  Result<Certificate> Sign(const Certificate& to_sign) const;
  Result<IDVersion> Version() const;
  // Adds extensions to Cert and re-signs it (self-signed CAs only: with a
  // rest chain, fails with "adding extensions requires parent certificate's
  // private key"). Cert is replaced only on success. Not thread-safe.
  kuvra::Error AddExtension(std::vector<pkcrypto::Extension> extensions);
  // Adds a revocation of Cert, signed by Key, with AddExtension.
  kuvra::Error Revoke();
};

struct NewCAOptions {
  IDVersionNumber version_number = 0;
  uint16_t difficulty = 0;
  unsigned concurrency = 0;               // 0 counts as 1
  std::optional<Certificate> parent_cert;  // becomes the rest chain
  std::optional<PrivateKey> parent_key;    // signs the CA certificate when given
  io::Writer* logger = nullptr;           // progress messages; nullptr: silent
};

// Called for every key that reaches the search's minimum difficulty; answers
// true (done) to end the search, or an error to end it with that error.
using GenerateCallback = std::function<Result<bool>(const PrivateKey& key, const NodeID& id)>;

// SHA-256 of SHA-256 of the key's PKIX encoding with byte 31 set to the
// version's number. Encoder failures come wrapped in ErrNodeID.
Result<NodeID> NodeIDFromKey(const PublicKey& key, const IDVersion& version);
// NodeIDFromKey of the certificate's key with the version the certificate
// carries (none: version 0; unregistered: ErrVersion "unknown version").
Result<NodeID> NodeIDFromCert(const Certificate& cert);

struct GeneratedKey {
  PrivateKey key;
  NodeID id;
};

// Makes keys of version until one's node ID reaches min_difficulty. An ended
// ctx or a failing step ends the search with the cause wrapped in ErrNodeID.
Result<GeneratedKey> GenerateKey(const Context& ctx, uint16_t min_difficulty, const IDVersion& version);

// Runs concurrency search threads (fewer than 1 count as 1) that hand every
// key reaching min_difficulty to callback, until one of them reports done or
// an error; answers that first outcome. All threads have ended on return.
kuvra::Error GenerateKeys(const Context& ctx, uint16_t min_difficulty, int concurrency,
                          const IDVersion& version, const GenerateCallback& callback);

// A new certificate authority whose node ID reaches opts.difficulty. Fails
// with ErrVersion "unknown version" (before any key is made) for an
// unregistered version, with "node ID error" wrapping ctx's error when ctx
// ends during the search, and with Error "parent key given without a parent
// certificate" when only ParentKey is set.
Result<FullCertificateAuthority> NewCA(const Context& ctx, const NewCAOptions& opts);

// NewCA, then its NewIdentity with no extension. The authority's private key
// is dropped.
Result<FullIdentity> NewFullIdentity(const Context& ctx, const NewCAOptions& opts);

// The identity of a chain (leaf first); fewer than two certificates give
// Error "invalid certificate chain"; the ID is NodeIDFromCert of index 1.
Result<PeerIdentity> PeerIdentityFromChain(const CertificateChain& chain);

// The identity of a gRPC peer from its authentication data. Fails with
// Error "peer AuthInfo is nil" for none, "peer AuthInfo is not
// credentials.TLSInfo" when the connection is not TLS, "invalid certificate
// chain" for fewer than two certificates; else PeerIdentityFromChain's error.
// Works on both ends of a connection (a server's data lacks the client's leaf
// in its chain; it is taken from the peer certificate).
Result<PeerIdentity> PeerIdentityFromPeer(const grpc::AuthContext* auth);

// The identity of the peer of a call or stream. Call it only once the call
// or stream is under way: the runtime fills the peer data when the call
// starts, and the context keeps the first answer it gives. Fails with Error
// "unable to get grpc peer from contex" when the context has no call yet;
// otherwise as PeerIdentityFromPeer.
Result<PeerIdentity> PeerIdentityFromContext(const grpc::ClientContext& ctx);

// ---- PEM forms --------------------------------------------------------------

// The PEM text of DER certificates: one "CERTIFICATE" block each, in order.
std::string ChainToPEM(const std::vector<io::Bytes>& raw_chain);
// The PEM text ("PRIVATE KEY", PKCS #8) of a private key; fails with Error
// when the key cannot be encoded.
Result<std::string> KeyToPEM(const PrivateKey& key);
// Reads the first "PRIVATE KEY" or "EC PRIVATE KEY" block; fails with Error
// "unable to parse private key" otherwise.
Result<PrivateKey> KeyFromPEM(std::string_view pem);

// The identity's chain (leaf, CA, rest) and leaf key as PEM texts.
std::string ChainPEM(const FullIdentity& ident);
Result<std::string> KeyPEM(const FullIdentity& ident);

// An identity read back from its PEM forms: the chain must hold at least
// the leaf and the CA, and the key must belong to the leaf. Fails with Error
// "invalid certificate chain", Error "private key does not match the leaf
// certificate", the certificate parser's error (wrapped in Error), or
// KeyFromPEM's error.
Result<FullIdentity> FullIdentityFromPEM(std::string_view chain_pem, std::string_view key_pem);
// A peer identity from a PEM chain (leaf first).
Result<PeerIdentity> PeerIdentityFromPEM(std::string_view chain_pem);

}  // namespace kuvra::pkg::identity
