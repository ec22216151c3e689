// Package uplink: the client configuration record of a storage-network
// client: satellite address and API key, segment and inline sizes, the
// Reed-Solomon thresholds, the encryption passphrase and ciphers, and the TLS
// settings. Each field declares its configuration key, default and help
// text for the configuration binder (pkg/cfgstruct); the gateway's record
// embeds this one.
//
// GetMetainfo builds a whole object-store stack from the record alone.
#pragma once

#include <chrono>
#include <memory>
#include <string>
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

  template <class V>
  void Visit(V& v) {
    KUVRA_FIELD(v, APIKey, R"tag(help:"the api key to use for the satellite" default:"" noprefix:"true")tag");
    KUVRA_FIELD(v, SatelliteAddr, R"tag(help:"the address to use for the satellite" devDefault:"127.0.0.1:10000" releaseDefault:"127.0.0.1:7777" noprefix:"true")tag");
    KUVRA_FIELD(v, MaxInlineSize, R"tag(help:"max inline segment size in bytes" default:"4KiB")tag");
    KUVRA_FIELD(v, SegmentSize, R"tag(help:"the size of a segment in bytes" default:"64MiB")tag");
    KUVRA_FIELD(v, Timeout, R"tag(help:"timeout for request" default:"0h0m20s")tag");
    KUVRA_FIELD(v, DeleteTimeout, R"tag(help:"deadline for removing the segments of a failed upload, and for deleting each removed segment's pieces in the background" default:"0h1m0s")tag");
  }
};

struct RSConfig {
  internal::memory::Size MaxBufferMem;
  internal::memory::Size ErasureShareSize;
  int MinThreshold = 0;
  int RepairThreshold = 0;
  int SuccessThreshold = 0;
  int MaxThreshold = 0;

  template <class V>
  void Visit(V& v) {
    KUVRA_FIELD(v, MaxBufferMem, R"tag(help:"maximum buffer memory (in bytes) to be allocated for read buffers" default:"4MiB")tag");
    KUVRA_FIELD(v, ErasureShareSize, R"tag(help:"the size of each new erasure sure in bytes" default:"1KiB")tag");
    KUVRA_FIELD(v, MinThreshold, R"tag(help:"the minimum pieces required to recover a segment. k." releaseDefault:"29" devDefault:"4")tag");
    KUVRA_FIELD(v, RepairThreshold, R"tag(help:"the minimum safe pieces before a repair is triggered. m." releaseDefault:"35" devDefault:"6")tag");
    KUVRA_FIELD(v, SuccessThreshold, R"tag(help:"the desired total pieces for a segment. o." releaseDefault:"80" devDefault:"8")tag");
    KUVRA_FIELD(v, MaxThreshold, R"tag(help:"the largest amount of pieces to encode to. n." releaseDefault:"130" devDefault:"10")tag");
  }
};

struct EncryptionConfig {
  std::string Key;  // the passphrase; the root key is its first 32 bytes
  internal::memory::Size BlockSize;
  int DataType = 0;
  int PathType = 0;

  template <class V>
  void Visit(V& v) {
    KUVRA_FIELD(v, Key, R"tag(help:"root key for encrypting the data")tag");
    KUVRA_FIELD(v, BlockSize, R"tag(help:"size (in bytes) of encrypted blocks" default:"1KiB")tag");
    KUVRA_FIELD(v, DataType, R"tag(help:"Type of encryption to use for content and metadata (1=AES-GCM, 2=SecretBox)" default:"1")tag");
    KUVRA_FIELD(v, PathType, R"tag(help:"Type of encryption to use for paths (0=Unencrypted, 1=AES-GCM, 2=SecretBox)" default:"1")tag");
  }
};

namespace detail {

// Binds the extensions record of the TLS settings in place.
struct ExtensionsFields {
  pkg::peertls::extensions::Config& c;
  template <class V>
  void Visit(V& v) {
    v.Field("Revocation", c.Revocation,
            pkg::cfgstruct::Tags{R"tag(help:"if true, client leaves may contain the most recent certificate revocation for the current certificate" default:"true")tag"});
    v.Field("WhitelistSignedLeaf", c.WhitelistSignedLeaf,
            pkg::cfgstruct::Tags{R"tag(help:"if true, client leaves must contain a valid \"signed certificate extension\" (NB: verified against certs in the peer ca whitelist; i.e. if true, a whitelist must be provided)" default:"false")tag"});
  }
};

// Binds the TLS settings record in place.
struct TLSFields {
  pkg::peertls::tlsopts::Config& c;
  template <class V>
  void Visit(V& v) {
    v.Field("RevocationDBURL", c.RevocationDBURL,
            pkg::cfgstruct::Tags{R"tag(help:"url for revocation database (e.g. kesto://some.db OR redis://127.0.0.1:6378?db=2&password=qum570)" default:"kesto://$CONFDIR/revocations.db")tag"});
    v.Field("PeerCAWhitelistPath", c.PeerCAWhitelistPath,
            pkg::cfgstruct::Tags{R"tag(help:"path to the CA cert whitelist (peer identities must be signed by one these to be verified). this will override the default peer whitelist")tag"});
    v.Field("UsePeerCAWhitelist", c.UsePeerCAWhitelist,
            pkg::cfgstruct::Tags{R"tag(help:"if true, uses peer ca whitelist checking" default:"false")tag"});
    v.Field("PeerIDVersions", c.PeerIDVersions,
            pkg::cfgstruct::Tags{R"tag(help:"identity version(s) the server will be allowed to talk to" default:"latest")tag"});
    ExtensionsFields ext{c.Extensions};
    v.Field("Extensions", ext, pkg::cfgstruct::Tags{""});
  }
};

}  // namespace detail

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

  template <class V>
  void Visit(V& v) {
    KUVRA_FIELD(v, Client, "");
    KUVRA_FIELD(v, RS, "");
    KUVRA_FIELD(v, Enc, "");
    detail::TLSFields tls{TLS};
    v.Field("TLS", tls, pkg::cfgstruct::Tags{""});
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
