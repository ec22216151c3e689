#include "pkg/kuvra/version_ext.h"

namespace kuvra {
namespace {

Error EmptyVersion() { return ErrVersion.New("empty identity version extension"); }

extensions::HandlerFunc VersionHandler(std::shared_ptr<const extensions::Options> opts) {
  return [opts](const pkcrypto::Extension& ext, const std::vector<pkcrypto::CertificateChain>&) -> Error {
    if (ext.Value.empty()) return EmptyVersion();
    return IDVersionInVersions(ext.Value[0], opts->PeerIDVersions);
  };
}

}  // namespace

Result<IDVersion> IDVersionFromCert(const pkcrypto::Certificate& cert) {
  for (const auto& ext : cert.Extensions()) {
    if (ext.Id != extensions::IdentityVersionExtID) continue;
    if (ext.Value.empty()) return EmptyVersion();
    return GetIDVersion(ext.Value[0]);
  }
  return GetIDVersion(V0);
}

pkcrypto::Extension NewVersionExt(const IDVersion& version) {
  return {std::string(extensions::IdentityVersionExtID), false, {version.Number}};
}

extensions::HandlerFactory IDVersionHandler() {
  return extensions::NewHandlerFactory(extensions::IdentityVersionExtID, VersionHandler);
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
