#include "pkg/identity/identity.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pkg/kuvra/version_ext.h"
#include "pkg/peertls/extensions/extensions.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/task/task.h"

namespace kuvra::pkg::identity {

namespace extensions = peertls::extensions;

namespace {

metrics::Scope& mon = metrics::Package("pkg/identity");

std::vector<io::Bytes> RawOf(const CertificateChain& chain) {
  std::vector<io::Bytes> out;
  out.reserve(chain.size());
  for (const auto& c : chain) out.push_back(c.Raw());
  return out;
}

// Writes a progress message; a failed write is logged and otherwise ignored.
void Progress(io::Writer* w, const std::string& text) {
  if (w == nullptr) return;
  auto r = w->Write(io::AsBytes(text));
  if (r.err) log::L().Warn("unable to write key search progress", log::Err(Error::New(r.err.Message())));
}

}  // namespace

// ---- node IDs ---------------------------------------------------------------

Result<NodeID> NodeIDFromKey(const PublicKey& key, const IDVersion& version) {
  auto hash = peertls::DoubleSHA256PublicKey(key);
  if (!hash) return ErrNodeID.Wrap(hash.error());
  return NewVersionedID(NodeID(*hash), version);
}

Result<NodeID> NodeIDFromCert(const Certificate& cert) {
  KUVRA_ASSIGN_OR_RETURN(IDVersion version, IDVersionFromCert(cert));
  return NodeIDFromKey(cert.PublicKey(), version);
}

// ---- key search -------------------------------------------------------------

Result<GeneratedKey> GenerateKey(const Context& ctx, uint16_t minDifficulty, const IDVersion& version) {
  for (;;) {
    if (auto err = ctx.Err()) return ErrNodeID.Wrap(err);
    auto key = version.NewPrivateKey ? version.NewPrivateKey()
                                     : Result<PrivateKey>(Error::New("no key maker for this version"));
    if (!key) return ErrNodeID.Wrap(key.error());
    auto pub = pkcrypto::PublicKeyFromPrivate(*key);
    if (!pub) return ErrNodeID.Wrap(pub.error());
    auto id = NodeIDFromKey(*pub, version);
    if (!id) return ErrNodeID.Wrap(id.error());
    auto difficulty = id->Difficulty();
    if (!difficulty) return ErrNodeID.Wrap(difficulty.error());
    if (*difficulty >= minDifficulty) return GeneratedKey{std::move(*key), *id};
  }
}

kuvra::Error GenerateKeys(const Context& ctx, uint16_t minDifficulty, int concurrency,
                          const IDVersion& version, const GenerateCallback& callback) {
  if (concurrency < 1) concurrency = 1;
  auto [search_ctx, cancel] = context::WithCancel(ctx);
  // Room for every thread's report, so none blocks once the first is taken.
  task::Queue<kuvra::Error> results(static_cast<size_t>(concurrency));
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(concurrency));
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&, c = search_ctx] {
      for (;;) {
        auto found = GenerateKey(c, minDifficulty, version);
        if (!found) {
          results.TrySend(found.error());
          return;
        }
        auto done = callback(found->Key, found->ID);
        if (!done) {
          results.TrySend(done.error());
          return;
        }
        if (*done) {
          results.TrySend(kuvra::Error());
          return;
        }
      }
    });
  }
  auto first = results.Recv();
  cancel();
  threads.clear();  // joins: every thread stops at its next context check
  return first.value_or(kuvra::Error());
}

Result<FullCertificateAuthority> NewCA(const Context& ctx, const NewCAOptions& opts) {
  return mon.Trace("NewCA", ctx, [&](const Context& ctx) -> Result<FullCertificateAuthority> {
    unsigned concurrency = opts.Concurrency == 0 ? 1 : opts.Concurrency;
    Progress(opts.Logger, fmt::format("Generating key with a minimum a difficulty of {}...\n", opts.Difficulty));

    auto version = GetIDVersion(opts.VersionNumber);
    if (!version) return version.error();
    if (opts.ParentKey && !opts.ParentCert) {
      return Error.New("parent key given without a parent certificate");
    }

    // Search state shared by the search threads.
    std::atomic<uint32_t> keys{0};
    std::atomic<uint32_t> highscore{0};
    std::mutex mu;
    std::optional<GeneratedKey> selected;
    auto status = [&] {
      Progress(opts.Logger,
               fmt::format("\rGenerated {} keys; best difficulty so far: {}", keys.load(), highscore.load()));
    };

    auto err = GenerateKeys(
        ctx, minimumLoggableDifficulty, static_cast<int>(concurrency), *version,
        [&](const PrivateKey& key, const NodeID& id) -> Result<bool> {
          if (opts.Logger != nullptr) {
            uint32_t count = keys.fetch_add(1) + 1;
            if (count % 100 == 0) status();
          }
          KUVRA_ASSIGN_OR_RETURN(uint16_t difficulty, id.Difficulty());
          if (difficulty < opts.Difficulty) {
            uint32_t best = highscore.load();
            bool raised = false;
            while (best < difficulty) {
              if (highscore.compare_exchange_weak(best, difficulty)) {
                raised = true;
                break;
              }
            }
            if (raised) status();
            return false;
          }
          {
            std::lock_guard g(mu);
            if (!selected) {
              status();
              selected = GeneratedKey{key, id};
            }
          }
          if (opts.Logger != nullptr) {
            highscore.store(difficulty);
            status();
            Progress(opts.Logger, fmt::format("\nFound a key with difficulty {}!\n", difficulty));
          }
          return true;
        });
    if (err) return err;
    if (!selected) {
      return ErrNodeID.New("key search ended without a key");
    }

    auto tmpl = peertls::CATemplate();
    if (!tmpl) return tmpl.error();
    if (auto e = extensions::AddExtraExtension(*tmpl, {NewVersionExt(*version)})) {
      return e;
    }

    Result<Certificate> cert = Error::New("unset");
    if (opts.ParentKey) {
      auto pub = pkcrypto::PublicKeyFromPrivate(selected->Key);
      if (!pub) return pub.error();
      cert = peertls::CreateCertificate(*pub, *opts.ParentKey, *tmpl, *opts.ParentCert);
    } else {
      cert = peertls::CreateSelfSignedCertificate(selected->Key, *tmpl);
    }
    if (!cert) return cert.error();

    FullCertificateAuthority ca;
    ca.Cert = std::move(*cert);
    ca.Key = selected->Key;
    ca.ID = selected->ID;
    if (opts.ParentCert) ca.RestChain.push_back(*opts.ParentCert);
    return ca;
  });
}

Result<FullIdentity> NewFullIdentity(const Context& ctx, const NewCAOptions& opts) {
  KUVRA_ASSIGN_OR_RETURN(FullCertificateAuthority ca, NewCA(ctx, opts));
  return ca.NewIdentity();
}

// ---- authorities ------------------------------------------------------------

Result<FullIdentity> FullCertificateAuthority::NewIdentity(std::vector<pkcrypto::Extension> exts) const {
  KUVRA_ASSIGN_OR_RETURN(peertls::CertificateTemplate tmpl, peertls::LeafTemplate());
  KUVRA_ASSIGN_OR_RETURN(IDVersion version, IDVersionFromCert(Cert));
  if (!version.NewPrivateKey) return ErrVersion.New("no key maker for this version");
  KUVRA_ASSIGN_OR_RETURN(PrivateKey leaf_key, version.NewPrivateKey());
  KUVRA_RETURN_IF_ERROR(extensions::AddExtraExtension(tmpl, std::move(exts)));
  KUVRA_ASSIGN_OR_RETURN(PublicKey leaf_pub, pkcrypto::PublicKeyFromPrivate(leaf_key));
  KUVRA_ASSIGN_OR_RETURN(Certificate leaf, peertls::CreateCertificate(leaf_pub, Key, tmpl, Cert));
  FullIdentity ident;
  ident.RestChain = RestChain;
  ident.CA = Cert;
  ident.Leaf = std::move(leaf);
  ident.Key = std::move(leaf_key);
  ident.ID = ID;
  return ident;
}

CertificateChain FullCertificateAuthority::Chain() const {
  CertificateChain out{Cert};
  out.insert(out.end(), RestChain.begin(), RestChain.end());
  return out;
}

std::vector<io::Bytes> FullCertificateAuthority::RawChain() const { return RawOf(Chain()); }
std::vector<io::Bytes> FullCertificateAuthority::RawRestChain() const { return RawOf(RestChain); }

PeerCertificateAuthority FullCertificateAuthority::PeerCA() const { return {RestChain, Cert, ID}; }

Result<Certificate> FullCertificateAuthority::Sign(const Certificate& to_sign) const {
  peertls::CertificateTemplate tmpl = peertls::TemplateFromCertificate(to_sign);
  auto signed_cert = peertls::CreateCertificate(to_sign.PublicKey(), Key, tmpl, Cert);
  if (!signed_cert) return Error::New(signed_cert.error().Message());
  return signed_cert;
}

Result<IDVersion> FullCertificateAuthority::Version() const { return IDVersionFromCert(Cert); }

kuvra::Error FullCertificateAuthority::AddExtension(std::vector<pkcrypto::Extension> exts) {
  if (!RestChain.empty()) return Error::New("adding extensions requires parent certificate's private key");
  peertls::CertificateTemplate tmpl = peertls::TemplateFromCertificate(Cert);
  KUVRA_RETURN_IF_ERROR(extensions::AddExtraExtension(tmpl, std::move(exts)));
  KUVRA_ASSIGN_OR_RETURN(Certificate remade, peertls::CreateSelfSignedCertificate(Key, tmpl));
  Cert = std::move(remade);
  return {};
}

kuvra::Error FullCertificateAuthority::Revoke() {
  KUVRA_ASSIGN_OR_RETURN(pkcrypto::Extension ext, extensions::NewRevocationExt(Key, Cert));
  return AddExtension({std::move(ext)});
}

// ---- identities -------------------------------------------------------------

CertificateChain FullIdentity::Chain() const {
  CertificateChain out{Leaf, CA};
  out.insert(out.end(), RestChain.begin(), RestChain.end());
  return out;
}

std::vector<io::Bytes> FullIdentity::RawChain() const { return RawOf(Chain()); }
std::vector<io::Bytes> FullIdentity::RawRestChain() const { return RawOf(RestChain); }

PeerIdentity FullIdentity::PeerIdentity() const { return {RestChain, CA, Leaf, ID}; }

Result<IDVersion> FullIdentity::Version() const { return IDVersionFromCert(CA); }

Result<PeerIdentity> PeerIdentityFromChain(const CertificateChain& chain) {
  if (chain.size() < 2) return Error.New("invalid certificate chain");
  KUVRA_ASSIGN_OR_RETURN(NodeID id, NodeIDFromCert(chain[peertls::CAIndex]));
  PeerIdentity peer;
  peer.Leaf = chain[peertls::LeafIndex];
  peer.CA = chain[peertls::CAIndex];
  peer.RestChain.assign(chain.begin() + 2, chain.end());
  peer.ID = id;
  return peer;
}

}  // namespace kuvra::pkg::identity
