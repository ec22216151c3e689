// The client configuration record of a storage-network client: satellite
// address and API key, segment and inline sizes, the Reed-Solomon
// thresholds, the encryption passphrase and ciphers, and the TLS settings.
// Each field is described with its configuration key, default and help text
// for the configuration binder (pkg/cfgstruct); the gateway's record embeds
// this one.
//
// GetMetainfo builds a whole object-store stack from the record alone.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "internal/memory/size.h"
#include "pkg/cfgstruct/bind.h"
#include "pkg/identity/identity.h"
#include "pkg/kuvra/encryption.h"
#include "pkg/kuvra/metainfo.h"
#include "pkg/kuvra/redundancy.h"
#include "pkg/peertls/tlsopts/options.h"
#include "pkg/storage/streams/store.h"

namespace kuvra::uplink {

// "Uplink configuration error"
inline const ErrorClass Error{"Uplink configuration error"};

struct ClientConfig {
  std::string APIKey;
  std::string SatelliteAddr;
  internal::memory::Size MaxInlineSize;
  internal::memory::Size SegmentSize;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds DeleteTimeout{0};

  static auto Fields() {
    namespace cfg = pkg::cfgstruct;
    using internal::memory::KiB, internal::memory::MiB;
    return std::tuple{
        cfg::Field(&ClientConfig::APIKey, "api-key", "the api key to use for the satellite", "", cfg::kNoPrefix),
        cfg::Field(&ClientConfig::SatelliteAddr, "satellite-addr", "the address to use for the satellite",
                   cfg::DevRelease{"127.0.0.1:10000", "127.0.0.1:7777"}, cfg::kNoPrefix),
        cfg::Field(&ClientConfig::MaxInlineSize, "max-inline-size", "max inline segment size in bytes", 4 * KiB),
        cfg::Field(&ClientConfig::SegmentSize, "segment-size", "the size of a segment in bytes", 64 * MiB),
        cfg::Field(&ClientConfig::Timeout, "timeout", "timeout for request", std::chrono::seconds(20)),
        cfg::Field(&ClientConfig::DeleteTimeout, "delete-timeout",
                   "deadline for removing the segments of a failed upload, and for deleting each removed segment's "
                   "pieces in the background",
                   std::chrono::minutes(1)),
    };
  }
};

struct RSConfig {
  internal::memory::Size MaxBufferMem;
  internal::memory::Size ErasureShareSize;
  int MinThreshold = 0;
  int RepairThreshold = 0;
  int SuccessThreshold = 0;
  int MaxThreshold = 0;
  int MaxTransferThreads = 0;
  std::chrono::nanoseconds AdmissionTimeout{0};

  static auto Fields() {
    namespace cfg = pkg::cfgstruct;
    using internal::memory::KiB, internal::memory::MiB;
    return std::tuple{
        cfg::Field(&RSConfig::MaxBufferMem, "max-buffer-mem",
                   "maximum buffer memory (in bytes) to be allocated for read buffers", 4 * MiB),
        cfg::Field(&RSConfig::ErasureShareSize, "erasure-share-size", "the size of each new erasure sure in bytes",
                   1 * KiB),
        cfg::Field(&RSConfig::MinThreshold, "min-threshold", "the minimum pieces required to recover a segment. k.",
                   cfg::DevRelease{4, 29}),
        cfg::Field(&RSConfig::RepairThreshold, "repair-threshold",
                   "the minimum safe pieces before a repair is triggered. m.", cfg::DevRelease{6, 35}),
        cfg::Field(&RSConfig::SuccessThreshold, "success-threshold", "the desired total pieces for a segment. o.",
                   cfg::DevRelease{8, 80}),
        cfg::Field(&RSConfig::MaxThreshold, "max-threshold", "the largest amount of pieces to encode to. n.",
                   cfg::DevRelease{10, 130}),
        cfg::Field(&RSConfig::MaxTransferThreads, "max-transfer-threads",
                   "threads for piece transfers at most, shared by all requests (0: 64 per core, 256 to 1024)", 0),
        cfg::Field(&RSConfig::AdmissionTimeout, "admission-timeout",
                   "how long a request waits for transfer threads before it fails with SlowDown",
                   std::chrono::seconds(30)),
    };
  }
};

struct EncryptionConfig {
  std::string Key;  // the passphrase; the root key is its first 32 bytes
  internal::memory::Size BlockSize;
  int DataType = 0;
  int PathType = 0;

  static auto Fields() {
    namespace cfg = pkg::cfgstruct;
    return std::tuple{
        cfg::Field(&EncryptionConfig::Key, "key", "root key for encrypting the data"),
        cfg::Field(&EncryptionConfig::BlockSize, "block-size", "size (in bytes) of encrypted blocks",
                   1 * internal::memory::KiB),
        cfg::Field(&EncryptionConfig::DataType, "data-type",
                   "Type of encryption to use for content and metadata (1=AES-GCM, 2=SecretBox)", 1),
        cfg::Field(&EncryptionConfig::PathType, "path-type",
                   "Type of encryption to use for paths (0=Unencrypted, 1=AES-GCM, 2=SecretBox)", 1),
    };
  }
};

}  // namespace kuvra::uplink

// The TLS settings are records of packages below the binder, so their
// descriptors live here.
template <>
struct kuvra::pkg::cfgstruct::RecordFields<kuvra::pkg::peertls::extensions::Config> {
  static auto Get() {
    using C = peertls::extensions::Config;
    return std::tuple{
        Field(&C::Revocation, "revocation",
              "if true, client leaves may contain the most recent certificate revocation for the current certificate",
              true),
        Field(&C::WhitelistSignedLeaf, "whitelist-signed-leaf",
              "if true, client leaves must contain a valid \"signed certificate extension\" (NB: verified against "
              "certs in the peer ca whitelist; i.e. if true, a whitelist must be provided)",
              false),
    };
  }
};

template <>
struct kuvra::pkg::cfgstruct::RecordFields<kuvra::pkg::peertls::tlsopts::Config> {
  static auto Get() {
    using C = peertls::tlsopts::Config;
    return std::tuple{
        Field(&C::RevocationDBURL, "revocation-dburl",
              "url for revocation database (e.g. kesto://some.db OR redis://127.0.0.1:6378?db=2&password=qum570)",
              "kesto://$CONFDIR/revocations.db"),
        Field(&C::PeerCAWhitelistPath, "peer-ca-whitelist-path",
              "path to the CA cert whitelist (peer identities must be signed by one these to be verified). this will "
              "override the default peer whitelist"),
        Field(&C::UsePeerCAWhitelist, "use-peer-ca-whitelist", "if true, uses peer ca whitelist checking", false),
        Field(&C::PeerIDVersions, "peer-id-versions", "identity version(s) the server will be allowed to talk to",
              "latest"),
        Nested(&C::Extensions, "extensions"),
    };
  }
};

namespace kuvra::uplink {

// What GetMetainfo builds.
struct MetainfoStack {
  std::shared_ptr<kuvra::Metainfo> Metainfo;
  std::shared_ptr<pkg::storage::streams::Store> Streams;
};

struct Config {
  ClientConfig Client;
  RSConfig RS;
  EncryptionConfig Enc;
  pkg::peertls::tlsopts::Config TLS;

  static auto Fields() {
    namespace cfg = pkg::cfgstruct;
    return std::tuple{
        cfg::Nested(&Config::Client, "client"),
        cfg::Nested(&Config::RS, "rs"),
        cfg::Nested(&Config::Enc, "enc"),
        cfg::Nested(&Config::TLS, "tls"),
    };
  }

  // Checks every setting that is narrowed on its way in (a share or block
  // size to 32 bits, a threshold to 16, a cipher to 8) against the range of
  // what it becomes, so that nothing is cut to its low bits silently; also
  // sizes that must not be negative. Fails with an Error naming the key, its
  // value and the range; GetMetainfo and the gateway's start-up call it.
  kuvra::Error Validate() const;

  // Reed-Solomon with share size 0 and the four thresholds (low 16 bits).
  RedundancyScheme GetRedundancyScheme() const;
  // The data cipher (low 8 bits) and the block size (low 32 bits).
  EncryptionScheme GetEncryptionScheme() const;
  // The metadata database and stream store of a client with this record and
  // identity. Fails with "satellite address not specified" (plain), the TLS
  // options' error, or an Error naming the step that failed.
  Result<MetainfoStack> GetMetainfo(const Context& ctx, const pkg::identity::FullIdentity& identity) const;
};

// The root key of a passphrase: its first 32 bytes, zero-filled.
Key RootKeyFromPassphrase(std::string_view passphrase);

}  // namespace kuvra::uplink
