// The identity version in certificates: reading it from a CA certificate,
// the 2.999.2.1 extension that carries it, its peer-verification handler,
// and the system's registry of all certificate-extension handlers.
#pragma once

#include "pkg/kuvra/id_version.h"
#include "pkg/peertls/extensions/extensions.h"
#include "pkg/pkcrypto/certificate.h"
#include "platform/errs/result.h"

namespace kuvra {

namespace extensions = pkg::peertls::extensions;

// The version named by the first 2.999.2.1 extension of cert, or V0 when it
// has none. An unknown number gives ErrVersion "unknown version"; an empty
// extension value gives ErrVersion "empty identity version extension".
Result<IDVersion> IDVersionFromCert(const pkcrypto::Certificate& cert);

// {2.999.2.1, not critical, the one byte version.number}.
pkcrypto::Extension NewVersionExt(const IDVersion& version);

// The handler factory for 2.999.2.1: checks the extension's version byte
// against the options' PeerIDVersions with IDVersionInVersions. An empty
// value fails with ErrVersion.
extensions::HandlerFactory IDVersionHandler();

// The system's registry of extension handlers, built once on first use in
// one step and read-only afterwards: the signed-leaf handler (2.999.1.1),
// the revocation check and update (2.999.1.2), then the identity-version
// handler (2.999.2.1). Safe to call from any thread.
const extensions::HandlerFactories& AllHandlers();

}  // namespace kuvra
