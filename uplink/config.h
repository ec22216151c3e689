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
inline const ErrorClass kUplinkConfigError{"Uplink configuration error"};

struct ClientConfig {
  std::string api_key;
  std::string satellite_addr;
  internal::memory::Size max_inline_size;
  internal::memory::Size segment_size;
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds delete_timeout{0};

  static auto Fields() {
    namespace cfg = pkg::cfgstruct;
    using internal::memory::kKiB, internal::memory::kMiB;
    return std::tuple{
        cfg::Field(&ClientConfig::api_key, "api-key", "the api key to use for the satellite", "", cfg::kNoPrefix),
        cfg::Field(&ClientConfig::satellite_addr, "satellite-addr", "the address to use for the satellite",
                   cfg::DevRelease{"127.0.0.1:10000", "127.0.0.1:7777"}, cfg::kNoPrefix),
        cfg::Field(&ClientConfig::max_inline_size, "max-inline-size", "max inline segment size in bytes", 4 * kKiB),
        cfg::Field(&ClientConfig::segment_size, "segment-size", "the size of a segment in bytes", 64 * kMiB),
        cfg::Field(&ClientConfig::timeout, "timeout", "timeout for request", std::chrono::seconds(20)),
        cfg::Field(&ClientConfig::delete_timeout, "delete-timeout",
                   "deadline for removing the segments of a failed upload, and for deleting each removed segment's "
                   "pieces in the background",
                   std::chrono::minutes(1)),
    };
  }
};

struct RSConfig {
  internal::memory::Size max_buffer_mem;
  internal::memory::Size erasure_share_size;
  int min_threshold = 0;
  int repair_threshold = 0;
  int success_threshold = 0;
  int max_threshold = 0;
  int max_transfer_threads = 0;
  std::chrono::nanoseconds admission_timeout{0};

  static auto Fields() {
    namespace cfg = pkg::cfgstruct;
    using internal::memory::kKiB, internal::memory::kMiB;
    return std::tuple{
        cfg::Field(&RSConfig::max_buffer_mem, "max-buffer-mem",
                   "maximum buffer memory (in bytes) to be allocated for read buffers", 4 * kMiB),
        cfg::Field(&RSConfig::erasure_share_size, "erasure-share-size", "the size of each new erasure sure in bytes",
                   1 * kKiB),
        cfg::Field(&RSConfig::min_threshold, "min-threshold", "the minimum pieces required to recover a segment. k.",
                   cfg::DevRelease{4, 29}),
        cfg::Field(&RSConfig::repair_threshold, "repair-threshold",
                   "the minimum safe pieces before a repair is triggered. m.", cfg::DevRelease{6, 35}),
        cfg::Field(&RSConfig::success_threshold, "success-threshold", "the desired total pieces for a segment. o.",
                   cfg::DevRelease{8, 80}),
        cfg::Field(&RSConfig::max_threshold, "max-threshold", "the largest amount of pieces to encode to. n.",
                   cfg::DevRelease{10, 130}),
        cfg::Field(&RSConfig::max_transfer_threads, "max-transfer-threads",
                   "threads for piece transfers at most, shared by all requests (0: 64 per core, 256 to 1024)", 0),
        cfg::Field(&RSConfig::admission_timeout, "admission-timeout",
                   "how long a request waits for transfer threads while none are admitted before it fails with SlowDown",
                   std::chrono::seconds(30)),
    };
  }
};

struct EncryptionConfig {
  std::string key;  // the passphrase; the root key is its first 32 bytes
  internal::memory::Size block_size;
  int data_type = 0;
  int path_type = 0;

  static auto Fields() {
    namespace cfg = pkg::cfgstruct;
    return std::tuple{
        cfg::Field(&EncryptionConfig::key, "key", "root key for encrypting the data"),
        cfg::Field(&EncryptionConfig::block_size, "block-size", "size (in bytes) of encrypted blocks",
                   1 * internal::memory::kKiB),
        cfg::Field(&EncryptionConfig::data_type, "data-type",
                   "Type of encryption to use for content and metadata (1=AES-GCM, 2=SecretBox)", 1),
        cfg::Field(&EncryptionConfig::path_type, "path-type",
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
        Field(&C::revocation, "revocation",
              "if true, client leaves may contain the most recent certificate revocation for the current certificate",
              true),
        Field(&C::whitelist_signed_leaf, "whitelist-signed-leaf",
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
        Field(&C::revocation_db_url, "revocation-dburl",
              "url for revocation database (e.g. kesto://some.db OR redis://127.0.0.1:6378?db=2&password=qum570)",
              "kesto://$CONFDIR/revocations.db"),
        Field(&C::peer_ca_whitelist_path, "peer-ca-whitelist-path",
              "path to the CA cert whitelist (peer identities must be signed by one these to be verified). this will "
              "override the default peer whitelist"),
        Field(&C::use_peer_ca_whitelist, "use-peer-ca-whitelist", "if true, uses peer ca whitelist checking", false),
        Field(&C::peer_id_versions, "peer-id-versions", "identity version(s) the server will be allowed to talk to",
              "latest"),
        Nested(&C::extensions, "extensions"),
    };
  }
};

namespace kuvra::uplink {

// What GetMetainfo builds.
struct MetainfoStack {
  std::shared_ptr<kuvra::Metainfo> metainfo;
  std::shared_ptr<pkg::storage::streams::Store> streams;
};

struct Config {
  ClientConfig client;
  RSConfig rs;
  EncryptionConfig enc;
  pkg::peertls::tlsopts::Config tls;

  static auto Fields() {
    namespace cfg = pkg::cfgstruct;
    return std::tuple{
        cfg::Nested(&Config::client, "client"),
        cfg::Nested(&Config::rs, "rs"),
        cfg::Nested(&Config::enc, "enc"),
        cfg::Nested(&Config::tls, "tls"),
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
