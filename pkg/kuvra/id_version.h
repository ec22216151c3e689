// Identity versions: the table of known versions, the version read from a
// certificate, the allowed-versions text of peer verification and the
// identity-version certificate extension with its handler.
//
// The table is built once, before main, and only read afterwards; every
// function here is safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "pkg/pkcrypto/key.h"
#include "platform/errs/result.h"

namespace kuvra {

namespace pkcrypto = pkg::pkcrypto;

// "node ID version error"
inline const ErrorClass ErrVersion{"node ID version error"};

using IDVersionNumber = uint8_t;

// Version 0: ECDSA P-256 keys.
inline constexpr IDVersionNumber kV0 = 0;

// A version number with the key maker of that version.
struct IDVersion {
  IDVersionNumber number = 0;
  std::function<Result<pkcrypto::PrivateKey>()> new_private_key;
};

// Whether the table holds number.
bool IsRegisteredIDVersion(IDVersionNumber number);

// The table entry; a number the table lacks gives ErrVersion "unknown version".
Result<IDVersion> GetIDVersion(IDVersionNumber number);

// The entry whose number is the table's entry count less one (V0).
IDVersion LatestIDVersion();

// Checks number against an allowed-versions text: "*", "latest", or a
// comma-separated list of numbers and "a-b" ranges (items are not trimmed;
// numbers compare by their low 8 bits). Returns no error when allowed;
// otherwise ErrVersion with "no allowed peer identity versions specified",
// "malformed PeerIDVersions string: <text>", a wrapped integer parse error,
// or "version <n> not in versions <text>".
Error IDVersionInVersions(IDVersionNumber number, std::string_view allowed);

}  // namespace kuvra
