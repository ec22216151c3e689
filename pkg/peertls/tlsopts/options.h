// TLS options: the local identity and the `tls` configuration turned into
// what every connection needs: the certificate chain to present, the
// optional CA whitelist and revocation store, the lists of peer verification
// steps of each side, and the gRPC transport credentials built from them.
//
// Peers are judged only by the system's own steps, in this order:
//   dialing a node with an expected ID: chain signatures, node ID, CA
//     whitelist (when on), extensions;
//   dialing without an expected ID:     chain signatures, CA whitelist (when
//     on), extensions;
//   accepting:                          chain signatures, extensions.
// The first failing step rejects the handshake, permanently.
//
// An Options record is complete once NewOptions returns and is only read
// afterwards, by any number of dials and handshakes at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include "pkg/identity/identity.h"
#include "pkg/kuvra/node_id.h"
#include "pkg/peertls/extensions/extensions.h"
#include "pkg/peertls/peertls.h"
#include "pkg/peertls/tlsopts/credentials.h"
#include "platform/errs/result.h"

namespace kuvra::pkg::peertls::tlsopts {

// "tlsopts error"
inline const ErrorClass kTlsOptsError{"tlsopts error"};

// The `tls` configuration.
struct Config {
  std::string revocation_db_url = "kesto://$CONFDIR/revocations.db";
  std::string peer_ca_whitelist_path;
  bool use_peer_ca_whitelist = false;
  std::string peer_id_versions = "latest";
  extensions::Config extensions;

  static constexpr std::string_view kRevocationDBURLHelp =
      "url for revocation database (e.g. kesto://some.db OR redis://127.0.0.1:6378?db=2&password=qum570)";
  static constexpr std::string_view kPeerCAWhitelistPathHelp =
      "path to the CA cert whitelist (peer identities must be signed by one these to be verified). this will "
      "override the default peer whitelist";
  static constexpr std::string_view kUsePeerCAWhitelistHelp = "if true, uses peer ca whitelist checking";
  static constexpr std::string_view kPeerIDVersionsHelp = "identity version(s) the server will be allowed to talk to";
};

// The built-in CA whitelist of this build (PEM), given to the build as a
// file; empty when the build has none.
std::string_view BuiltinPeerCAWhitelist();

// Two ordered lists of verification steps: one run when this side dials,
// one when it accepts. Filled while NewOptions runs, read-only afterwards.
class VerificationFuncs {
 public:
  // Appends the present steps to both lists.
  void Add(std::vector<PeerCertVerificationFunc> steps);
  void ClientAdd(std::vector<PeerCertVerificationFunc> steps);
  void ServerAdd(std::vector<PeerCertVerificationFunc> steps);
  const std::vector<PeerCertVerificationFunc>& Client() const { return client_; }
  const std::vector<PeerCertVerificationFunc>& Server() const { return server_; }

 private:
  std::vector<PeerCertVerificationFunc> client_;
  std::vector<PeerCertVerificationFunc> server_;
};

// The extensions found in a peer chain, by the dotted text of their OIDs.
using ExtensionMap = std::map<std::string, pkcrypto::Extension, std::less<>>;

// Files every extension of the chain (leaf first) under its OID; a later one
// replaces an earlier one, so a CA's extension wins over the leaf's.
ExtensionMap NewExtensionsMap(const pkcrypto::CertificateChain& chain);

// Runs, for each extension of exts, every handler filed under its OID in
// order; the first failure ends the call wrapped in Error. Extensions without
// handlers are ignored.
kuvra::Error HandleExtensions(const ExtensionMap& exts, const extensions::HandlerFuncMap& handlers,
                              const std::vector<pkcrypto::CertificateChain>& chains);

// A TLS configuration: what a side presents and the callback that judges the
// peer (the steps run in order by VerifyPeerFunc).
struct TLSConfig {
  PresentedChain presented;
  PeerCertVerificationFunc verify_peer;
};

class Options {
 public:
  // Builds the options: loads the CA whitelist when UsePeerCAWhitelist is on
  // (from PeerCAWhitelistPath, else the built-in one), opens the revocation
  // database when extensions.revocation is on, installs the extension step
  // from the system's handler registry and prepares the presented chain.
  // Failures: Error "unable to find whitelist file <path>: <cause>", Error
  // wrapping the whitelist's parse error, Error "no built-in peer CA
  // whitelist in this build; set tls.peer-ca-whitelist-path" when the build
  // has none to fall back on, the revocation database's opening error, or
  // the certificate's error.
  static Result<std::shared_ptr<Options>> NewOptions(const identity::FullIdentity& ident, const Config& config);

  const Config& config() const { return config_; }
  const identity::FullIdentity& Ident() const { return ident_; }
  // The revocation store; null unless revocation handling is on.
  const std::shared_ptr<extensions::RevocationDB>& RevDB() const { return rev_db_; }
  // The whitelist; absent unless whitelist checking is on.
  const std::optional<pkcrypto::CertificateChain>& PeerCAWhitelist() const { return whitelist_; }
  const tlsopts::VerificationFuncs& VerificationFuncs() const { return funcs_; }
  const TLSCertificate& Cert() const { return cert_; }

  // The handlers' options: whitelist, revocation store, allowed versions.
  extensions::Options ExtensionOptions() const;

  TLSConfig ServerTLSConfig() const;
  // Dialing a peer that must prove id.
  TLSConfig ClientTLSConfig(const NodeID& id) const;

  // Credentials for dialing a peer that must prove id; a zero id fails with
  // Error "no ID specified for DialOption".
  Result<ClientCredentials> DialOption(const NodeID& id) const;
  // Credentials for dialing without a node-ID check.
  ClientCredentials DialUnverifiedIDOption() const;
  // Credentials for a server.
  std::shared_ptr<grpc::ServerCredentials> ServerOption() const;

 private:
  Options() = default;
  kuvra::Error configure();
  TLSConfig MakeTLSConfig(std::vector<PeerCertVerificationFunc> extra,
                          const std::vector<PeerCertVerificationFunc>& side) const;

  Config config_;
  identity::FullIdentity ident_;
  std::shared_ptr<extensions::RevocationDB> rev_db_;
  std::optional<pkcrypto::CertificateChain> whitelist_;
  tlsopts::VerificationFuncs funcs_;
  TLSCertificate cert_;
  PresentedChain presented_;
};

}  // namespace kuvra::pkg::peertls::tlsopts
