/*
 * Reads, writes and checks the one-byte identity version carried in a certificate extension. The
 * reader and the peer handler both take the first byte of the value and share one error for an
 * empty value. The registry adds the version handler to the default ones.
 */
#include "pkg/kuvra/version_ext.h"

namespace kuvra {
namespace {

Error EmptyVersion() { return ErrVersion.New("empty identity version extension"); }

// The returned handler captures the shared pointer, which keeps the options alive for as long as
// the handler exists.
extensions::HandlerFunc VersionHandler(std::shared_ptr<const extensions::Options> opts) {
  return [opts](const pkcrypto::Extension& ext, const std::vector<pkcrypto::CertificateChain>&) -> Error {
    if (ext.value.empty()) return EmptyVersion();
    return IDVersionInVersions(ext.value[0], opts->peer_id_versions);
  };
}

}  // namespace

Result<IDVersion> IDVersionFromCert(const pkcrypto::Certificate& cert) {
  for (const auto& ext : cert.Extensions()) {
    if (ext.id != extensions::kIdentityVersionExtId) continue;
    // This must come before the read of value[0], which needs at least one byte.
    if (ext.value.empty()) return EmptyVersion();
    return GetIDVersion(ext.value[0]);
  }
  return GetIDVersion(kV0);
}

pkcrypto::Extension NewVersionExt(const IDVersion& version) {
  return {std::string(extensions::kIdentityVersionExtId), false, {version.number}};
}

extensions::HandlerFactory IDVersionHandler() {
  return extensions::NewHandlerFactory(extensions::kIdentityVersionExtId, VersionHandler);
}

const extensions::HandlerFactories& AllHandlers() {
  static const extensions::HandlerFactories all = [] {
    extensions::HandlerFactories h = extensions::DefaultHandlers();
    h.Register({IDVersionHandler()});
    return h;
  }();
  return all;
}

}  // namespace kuvra
