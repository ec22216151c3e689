/*
 * Turns an identity and the TLS configuration into verification steps and gRPC credentials.
 * NewOptions runs configure once, which loads the whitelist, opens the revocation store, builds
 * the extension step and encodes the chain to present. After that, each request for credentials
 * joins the chain check, an optional node-ID check and the stored steps of its side into one
 * function. CheckOf then fits that function to the credentials layer, which calls it during
 * handshakes.
 */
#include "pkg/peertls/tlsopts/options.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "pkg/identity/revocation_db.h"
#include "pkg/kuvra/version_ext.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::peertls::tlsopts {
namespace {

metrics::Scope& mon = metrics::Package("pkg/peertls/tlsopts");

// The longest whitelist file that is read.
constexpr size_t kMaxWhitelistSize = 1 << 20;

// Reads the whole file in blocks of 8192 bytes. The limit is tested after each block, so a file of
// exactly 1048576 bytes still passes. The file is closed on every return path.
Result<std::string> ReadWhitelistFile(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return errs::FromErrno("open " + path, errno);
  std::string text;
  char buf[8192];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    text.append(buf, n);
    if (text.size() > kMaxWhitelistSize) return Error::New("read " + path + ": file too large");
    // A short block means either the end of the file or a read error, and only ferror tells them
    // apart.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return errs::FromErrno("read " + path, errno);
      return text;
    }
  }
}

// The node-ID step for one requested ID.
PeerCertVerificationFunc VerifyIdentity(const NodeID& id) {
  // The ID is captured by value because the step outlives the call. MakeTLSConfig puts it after
  // the chain check, so the ID is derived from a chain whose signatures have been checked.
  return [id](const std::vector<io::Bytes>&, const std::vector<pkcrypto::CertificateChain>& chains) -> kuvra::Error {
    // The verification callback receives no context, so the trace starts from a new one.
    return mon.Trace("verifyIdentity", Context(), [&](const Context&) -> kuvra::Error {
      if (chains.empty()) return identity::kIdentityError.New("invalid certificate chain");
      KUVRA_ASSIGN_OR_RETURN(auto peer, identity::PeerIdentityFromChain(chains.front()));
      if (peer.id.String() != id.String()) return kTlsOptsError.New("peer ID did not match requested ID");
      return {};
    });
  };
}

}  // namespace

void VerificationFuncs::Add(std::vector<PeerCertVerificationFunc> steps) {
  // The client list takes a copy first; moving the steps before that would leave it nothing to
  // copy.
  ClientAdd(steps);
  ServerAdd(std::move(steps));
}

void VerificationFuncs::ClientAdd(std::vector<PeerCertVerificationFunc> steps) {
  for (auto& s : steps) {
    // Empty functions are dropped, so the stored lists hold only steps that can be called.
    if (s) client_.push_back(std::move(s));
  }
}

void VerificationFuncs::ServerAdd(std::vector<PeerCertVerificationFunc> steps) {
  for (auto& s : steps) {
    if (s) server_.push_back(std::move(s));
  }
}

ExtensionMap NewExtensionsMap(const pkcrypto::CertificateChain& chain) {
  ExtensionMap out;
  for (const auto& cert : chain) {
    // Overwriting is what lets a CA's entry replace the leaf's, as a plain insert would keep the
    // first one.
    for (const auto& ext : cert.Extensions()) out.insert_or_assign(ext.id, ext);
  }
  return out;
}

// Extensions are visited in the text order of their OIDs, not in certificate order, so "1.10"
// comes before "1.2". When several would fail, this order decides which error is reported.
kuvra::Error HandleExtensions(const ExtensionMap& exts, const extensions::HandlerFuncMap& handlers,
                              const std::vector<pkcrypto::CertificateChain>& chains) {
  for (const auto& [oid, ext] : exts) {
    auto it = handlers.find(oid);
    if (it == handlers.end()) continue;
    for (const auto& handle : it->second) {
      if (auto err = handle(ext, chains)) return kTlsOptsError.Wrap(err);
    }
  }
  return {};
}

Result<std::shared_ptr<Options>> Options::NewOptions(const identity::FullIdentity& ident, const Config& config) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Options> opts(new Options());
  opts->config_ = config;
  opts->ident_ = ident;
  // Reads config_ and ident_, so both must be set first. On failure the half-built record is
  // discarded and only the error is returned.
  KUVRA_RETURN_IF_ERROR(opts->configure());
  return opts;
}

// The order matters: the whitelist and the revocation store must be in place before the handlers
// are built, because ExtensionOptions copies them at that moment.
kuvra::Error Options::configure() {
  if (config_.use_peer_ca_whitelist) {
    std::string text;
    if (!config_.peer_ca_whitelist_path.empty()) {
      auto file = ReadWhitelistFile(config_.peer_ca_whitelist_path);
      if (!file) {
        return kTlsOptsError.Newf("unable to find whitelist file {}: {}", config_.peer_ca_whitelist_path, file.error().Message());
      }
      text = std::move(*file);
    } else {
      text = std::string(BuiltinPeerCAWhitelist());
      if (text.empty()) {
        return kTlsOptsError.New("no built-in peer CA whitelist in this build; set tls.peer-ca-whitelist-path");
      }
    }
    auto cas = pkcrypto::CertsFromPEM(text);
    if (!cas) return kTlsOptsError.Wrap(cas.error());
    whitelist_ = std::move(*cas);
    // Added before the extension step below, so a dialed peer outside the whitelist is rejected
    // before extension handlers run.
    funcs_.ClientAdd({VerifyCAWhitelist(whitelist_)});
  }

  if (config_.extensions.revocation) {
    KUVRA_ASSIGN_OR_RETURN(rev_db_, identity::NewRevocationDB(config_.revocation_db_url));
  }

  const extensions::HandlerFactories& registry = kuvra::AllHandlers();
  if (!registry.Factories().empty()) {
    // The map is built once and held by a shared pointer, so copies of the step share it and don't
    // refer back to this object.
    auto handlers = std::make_shared<const extensions::HandlerFuncMap>(registry.WithOptions(ExtensionOptions()));
    funcs_.Add({[handlers](const std::vector<io::Bytes>&, const std::vector<pkcrypto::CertificateChain>& chains) {
      // Guards the call to front() below, which needs at least one chain.
      if (chains.empty()) return kuvra::Error();
      return HandleExtensions(NewExtensionsMap(chains.front()), *handlers, chains);
    }});
  }

  KUVRA_ASSIGN_OR_RETURN(cert_, TLSCert(ident_.RawChain(), &ident_.leaf, ident_.key));
  // Encoded once here and then copied into each TLSConfig, so later dials can't fail on encoding.
  KUVRA_ASSIGN_OR_RETURN(presented_, NewPresentedChain(cert_.certificate, cert_.private_key));
  return {};
}

extensions::Options Options::ExtensionOptions() const {
  extensions::Options out;
  out.peer_ca_whitelist = whitelist_;
  out.rev_db = rev_db_;
  out.peer_id_versions = config_.peer_id_versions;
  return out;
}

// Puts the signature check first, because the later steps rely on what the certificates claim. The
// side's list is copied rather than moved, as it is used again for the next connection.
TLSConfig Options::MakeTLSConfig(std::vector<PeerCertVerificationFunc> extra,
                                 const std::vector<PeerCertVerificationFunc>& side) const {
  std::vector<PeerCertVerificationFunc> steps{VerifyPeerCertChains};
  for (auto& s : extra) steps.push_back(std::move(s));
  steps.insert(steps.end(), side.begin(), side.end());
  return TLSConfig{presented_, VerifyPeerFunc(std::move(steps))};
}

TLSConfig Options::ServerTLSConfig() const { return MakeTLSConfig({}, funcs_.Server()); }

TLSConfig Options::ClientTLSConfig(const NodeID& id) const {
  return MakeTLSConfig({VerifyIdentity(id)}, funcs_.Client());
}

namespace {

// The credentials layer supplies only raw certificates, so the list of parsed chains is passed
// empty.
RawChainCheck CheckOf(PeerCertVerificationFunc verify) {
  return [verify = std::move(verify)](const std::vector<io::Bytes>& raw) { return verify(raw, {}); };
}

}  // namespace

Result<ClientCredentials> Options::DialOption(const NodeID& id) const {
  // Refused before anything is built; a caller that has no ID to expect uses
  // DialUnverifiedIDOption instead.
  if (id.IsZero()) return kTlsOptsError.New("no ID specified for DialOption");
  TLSConfig tls = ClientTLSConfig(id);
  // Moving verify_peer leaves tls.presented intact, so the order in which the arguments are
  // evaluated doesn't matter.
  return NewClientCredentials(tls.presented, CheckOf(std::move(tls.verify_peer)));
}

ClientCredentials Options::DialUnverifiedIDOption() const {
  // Runs the same client steps as DialOption except VerifyIdentity, so whitelist and extension
  // checks still apply.
  TLSConfig tls = MakeTLSConfig({}, funcs_.Client());
  return NewClientCredentials(tls.presented, CheckOf(std::move(tls.verify_peer)));
}

std::shared_ptr<grpc::ServerCredentials> Options::ServerOption() const {
  TLSConfig tls = ServerTLSConfig();
  return NewServerCredentials(tls.presented, CheckOf(std::move(tls.verify_peer)));
}

}  // namespace kuvra::pkg::peertls::tlsopts
