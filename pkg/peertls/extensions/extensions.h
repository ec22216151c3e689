// Certificate extensions of node certificates: their identifiers, the
// registry that maps an extension to the handlers that check it during peer
// verification, adding extensions to templates, and the signed-leaf and
// revocation handlers.
//
// Handler factories and the maps built from them are read-only once built;
// handlers may run in any number of handshake threads at once and share one
// immutable Options record. The revocation store does its own locking.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/peertls/extensions/revocation.h"
#include "pkg/peertls/peertls.h"
#include "pkg/pkcrypto/certificate.h"
#include "platform/errs/result.h"

namespace kuvra::pkg::peertls::extensions {

// A signature by a whitelisted CA over the leaf's to-be-signed bytes.
inline constexpr std::string_view kSignedCertExtId = "2.999.1.1";
// A serialised Revocation.
inline constexpr std::string_view kRevocationExtId = "2.999.1.2";
// One byte, the identity version of the CA.
inline constexpr std::string_view kIdentityVersionExtId = "2.999.2.1";

// "leaf not signed by any CA in the whitelist", of class kExtensionError.
extern const kuvra::Error ErrVerifyCASignedLeaf;
// "extensions are not unique", of class kExtensionError.
extern const kuvra::Error ErrUniqueExtensions;

// The store of the last revocation per CA (implemented by the revocation
// database). Implementations are safe for concurrent use.
class RevocationDB {
 public:
  virtual ~RevocationDB() = default;
  virtual kuvra::Error Close() = 0;
  // The last revocation stored for the chain's CA, or none.
  virtual Result<std::optional<Revocation>> Get(const pkcrypto::CertificateChain& chain) = 0;
  virtual Result<std::vector<Revocation>> List() = 0;
  // Verifies the revocation carried in ext against the chain's CA and stores it.
  virtual kuvra::Error Put(const pkcrypto::CertificateChain& chain, const pkcrypto::Extension& ext) = 0;
};

// What every handler is made with. Not changed once handlers are built.
struct Options {
  // CA certificates, or none when no whitelist is in use (a present list may be empty).
  std::optional<pkcrypto::CertificateChain> peer_ca_whitelist;
  // The revocation store; null when revocation handling is off.
  std::shared_ptr<RevocationDB> rev_db;
  // The identity versions allowed for peers.
  std::string peer_id_versions;
};

// The `tls.extensions` configuration.
struct Config {
  bool revocation = true;
  bool whitelist_signed_leaf = false;  // accepted and stored; nothing reads it

  static constexpr std::string_view kRevocationHelp =
      "if true, client leaves may contain the most recent certificate revocation for the current certificate";
  static constexpr std::string_view kWhitelistSignedLeafHelp =
      "if true, client leaves must contain a valid \"signed certificate extension\" (NB: verified against certs in "
      "the peer ca whitelist; i.e. if true, a whitelist must be provided)";
};

// Checks one extension found in a peer chain: no error passes.
using HandlerFunc =
    std::function<kuvra::Error(const pkcrypto::Extension& ext, const std::vector<pkcrypto::CertificateChain>& chains)>;
using HandlerFactoryFunc = std::function<HandlerFunc(std::shared_ptr<const Options> opts)>;

class HandlerFactory {
 public:
  HandlerFactory(std::string id, HandlerFactoryFunc factory) : id_(std::move(id)), factory_(std::move(factory)) {}
  const std::string& ID() const { return id_; }
  HandlerFunc NewHandlerFunc(std::shared_ptr<const Options> opts) const { return factory_(std::move(opts)); }

 private:
  std::string id_;
  HandlerFactoryFunc factory_;
};

inline HandlerFactory NewHandlerFactory(std::string_view id, HandlerFactoryFunc factory) {
  return HandlerFactory(std::string(id), std::move(factory));
}

// For each OID, the handlers of every factory registered for it, in order.
using HandlerFuncMap = std::map<std::string, std::vector<HandlerFunc>, std::less<>>;

class HandlerFactories {
 public:
  // Appends factories in the order given.
  void Register(std::initializer_list<HandlerFactory> factories) {
    list_.insert(list_.end(), factories.begin(), factories.end());
  }
  // Applies every factory once to opts, in list order.
  HandlerFuncMap WithOptions(const Options& opts) const;
  const std::vector<HandlerFactory>& Factories() const { return list_; }

 private:
  std::vector<HandlerFactory> list_;
};

// This package's factories, in registry order: the signed-leaf handler, the
// revocation check, the revocation update. The system's whole registry,
// which then appends the identity-version handler, is kuvra::AllHandlers().
HandlerFactories DefaultHandlers();

// 2.999.1.1: fails with Error "no whitelist provided" when there is no
// whitelist; passes when a listed CA's key verifies ext's value as a
// signature over the leaf's to-be-signed bytes; otherwise
// ErrVerifyCASignedLeaf.
HandlerFactory CAWhitelistSignedLeafHandler();
// 2.999.1.2: with no store, passes. Otherwise refuses a chain without a CA
// certificate (Error "invalid certificate chain"), and fails with
// ErrRevokedCert when the stored last revocation names the CA's or the
// leaf's key.
HandlerFactory RevocationCheckHandler();
// 2.999.1.2: with no store, passes. Otherwise hands the chain and ext to
// the store's Put and returns its error (a chain without a CA certificate is
// refused first).
HandlerFactory RevocationUpdateHandler();

// Appends copies of exts (critical flag cleared) to tmpl.extra_extensions.
// Fails with ErrUniqueExtensions, leaving tmpl unchanged, when the OIDs of
// the present extras and exts are not all different.
kuvra::Error AddExtraExtension(CertificateTemplate& tmpl, const std::vector<pkcrypto::Extension>& exts);

// A signed revocation of revoked as a 2.999.1.2 extension.
Result<pkcrypto::Extension> NewRevocationExt(const pkcrypto::PrivateKey& ca_key, const pkcrypto::Certificate& revoked);

}  // namespace kuvra::pkg::peertls::extensions
