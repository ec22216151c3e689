/*
 * Derives node IDs from the double hash of a CA key, makes new keys until an ID is difficult
 * enough, and issues the certificates built on the result. GenerateKeys runs GenerateKey on
 * several threads and hands each find to a callback; NewCA supplies that callback, keeps the first
 * key of the wanted difficulty and wraps it in a CA certificate, under which NewIdentity signs
 * leaves. Later steps read the version from the CA certificate to pick a key maker or compute the
 * ID again, so NewCA adds it before signing.
 */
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
  // The version goes into the ID after hashing, so one key under two versions gives IDs that
  // differ in the version byte alone.
  auto hash = peertls::DoubleSHA256PublicKey(key);
  if (!hash) return ErrNodeID.Wrap(hash.error());
  return NewVersionedID(NodeID(*hash), version);
}

Result<NodeID> NodeIDFromCert(const Certificate& cert) {
  KUVRA_ASSIGN_OR_RETURN(IDVersion version, IDVersionFromCert(cert));
  return NodeIDFromKey(cert.PublicKey(), version);
}

// ---- key search -------------------------------------------------------------

Result<GeneratedKey> GenerateKey(const Context& ctx, uint16_t min_difficulty, const IDVersion& version) {
  for (;;) {
    // The context is looked at once per key, so a cancelled search still finishes the key in hand.
    if (auto err = ctx.Err()) return ErrNodeID.Wrap(err);
    auto key = version.new_private_key ? version.new_private_key()
                                     : Result<PrivateKey>(Error::New("no key maker for this version"));
    if (!key) return ErrNodeID.Wrap(key.error());
    auto pub = pkcrypto::PublicKeyFromPrivate(*key);
    if (!pub) return ErrNodeID.Wrap(pub.error());
    auto id = NodeIDFromKey(*pub, version);
    if (!id) return ErrNodeID.Wrap(id.error());
    auto difficulty = id->Difficulty();
    if (!difficulty) return ErrNodeID.Wrap(difficulty.error());
    // Each further zero bit doubles the expected work. The version byte gives 8 bits, so
    // difficulty 20 leaves 12 to the hash, about 4096 keys on average.
    if (*difficulty >= min_difficulty) return GeneratedKey{std::move(*key), *id};
  }
}

kuvra::Error GenerateKeys(const Context& ctx, uint16_t min_difficulty, int concurrency,
                          const IDVersion& version, const GenerateCallback& callback) {
  if (concurrency < 1) concurrency = 1;
  auto [search_ctx, cancel] = context::WithCancel(ctx);
  // Room for every thread's report, so none blocks once the first is taken.
  task::Queue<kuvra::Error> results(static_cast<size_t>(concurrency));
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(concurrency));
  for (int i = 0; i < concurrency; ++i) {
    // The threads use the queue, the callback and the arguments by reference, so they must be
    // joined before this function returns. The callback can run on several threads at the same
    // time.
    threads.emplace_back([&, c = search_ctx] {
      for (;;) {
        auto found = GenerateKey(c, min_difficulty, version);
        if (!found) {
          results.TrySend(found.error());
          return;
        }
        auto done = callback(found->key, found->id);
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
  // Cancelling has to come before the join, or the other threads would search on until their own
  // callback ended them. Whatever they report after the first outcome, such as the cancelled
  // context's error, stays unread in the queue.
  cancel();
  threads.clear();  // joins: every thread stops at its next context check
  return first.value_or(kuvra::Error());
}

Result<FullCertificateAuthority> NewCA(const Context& ctx, const NewCAOptions& opts) {
  return mon.Trace("NewCA", ctx, [&](const Context& ctx) -> Result<FullCertificateAuthority> {
    unsigned concurrency = opts.concurrency == 0 ? 1 : opts.concurrency;
    Progress(opts.logger, fmt::format("Generating key with a minimum a difficulty of {}...\n", opts.difficulty));

    auto version = GetIDVersion(opts.version_number);
    if (!version) return version.error();
    if (opts.parent_key && !opts.parent_cert) {
      return kIdentityError.New("parent key given without a parent certificate");
    }

    // Search state shared by the search threads.
    std::atomic<uint32_t> keys{0};
    std::atomic<uint32_t> highscore{0};
    std::mutex mu;
    std::optional<GeneratedKey> selected;
    auto status = [&] {
      Progress(opts.logger,
               fmt::format("\rGenerated {} keys; best difficulty so far: {}", keys.load(), highscore.load()));
    };

    // The search gets the lowest difficulty, not the wanted one, so that the callback sees every
    // key and can report progress. The wanted difficulty is applied inside the callback.
    auto err = GenerateKeys(
        ctx, kMinimumLoggableDifficulty, static_cast<int>(concurrency), *version,
        [&](const PrivateKey& key, const NodeID& id) -> Result<bool> {
          if (opts.logger != nullptr) {
            // The atomic add gives each key its own count, so one thread alone prints at 100, 200
            // and so on.
            uint32_t count = keys.fetch_add(1) + 1;
            if (count % 100 == 0) status();
          }
          KUVRA_ASSIGN_OR_RETURN(uint16_t difficulty, id.Difficulty());
          if (difficulty < opts.difficulty) {
            uint32_t best = highscore.load();
            bool raised = false;
            // A failed exchange reloads best. If the score is 10 and two threads bring 12 and 14,
            // and 14 is stored first, the thread with 12 sees 14, leaves the loop and prints
            // nothing.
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
            // Several threads can reach the difficulty before the search is cancelled; the first
            // to take the lock keeps its key and later ones are dropped.
            if (!selected) {
              status();
              selected = GeneratedKey{key, id};
            }
          }
          if (opts.logger != nullptr) {
            highscore.store(difficulty);
            status();
            Progress(opts.logger, fmt::format("\nFound a key with difficulty {}!\n", difficulty));
          }
          return true;
        });
    if (err) return err;
    // All search threads have been joined by now, so this read needs no lock.
    if (!selected) {
      return ErrNodeID.New("key search ended without a key");
    }

    auto tmpl = peertls::CATemplate();
    if (!tmpl) return tmpl.error();
    // A certificate without this extension counts as version 0, so for another version the ID
    // computed from it would not match the one searched for.
    if (auto e = extensions::AddExtraExtension(*tmpl, {NewVersionExt(*version)})) {
      return e;
    }

    Result<Certificate> cert = Error::New("unset");
    if (opts.parent_key) {
      auto pub = pkcrypto::PublicKeyFromPrivate(selected->key);
      if (!pub) return pub.error();
      cert = peertls::CreateCertificate(*pub, *opts.parent_key, *tmpl, *opts.parent_cert);
    } else {
      cert = peertls::CreateSelfSignedCertificate(selected->key, *tmpl);
    }
    if (!cert) return cert.error();

    FullCertificateAuthority ca;
    ca.cert = std::move(*cert);
    ca.key = selected->key;
    ca.id = selected->id;
    if (opts.parent_cert) ca.rest_chain.push_back(*opts.parent_cert);
    return ca;
  });
}

Result<FullIdentity> NewFullIdentity(const Context& ctx, const NewCAOptions& opts) {
  KUVRA_ASSIGN_OR_RETURN(FullCertificateAuthority ca, NewCA(ctx, opts));
  // Only the leaf's key is kept, so the result cannot sign another leaf under the same node ID.
  return ca.NewIdentity();
}

// ---- authorities ------------------------------------------------------------

Result<FullIdentity> FullCertificateAuthority::NewIdentity(std::vector<pkcrypto::Extension> exts) const {
  KUVRA_ASSIGN_OR_RETURN(peertls::CertificateTemplate tmpl, peertls::LeafTemplate());
  KUVRA_ASSIGN_OR_RETURN(IDVersion version, IDVersionFromCert(cert));
  if (!version.new_private_key) return ErrVersion.New("no key maker for this version");
  KUVRA_ASSIGN_OR_RETURN(PrivateKey leaf_key, version.new_private_key());
  KUVRA_RETURN_IF_ERROR(extensions::AddExtraExtension(tmpl, std::move(exts)));
  KUVRA_ASSIGN_OR_RETURN(PublicKey leaf_pub, pkcrypto::PublicKeyFromPrivate(leaf_key));
  KUVRA_ASSIGN_OR_RETURN(Certificate leaf, peertls::CreateCertificate(leaf_pub, key, tmpl, cert));
  FullIdentity ident;
  ident.rest_chain = rest_chain;
  ident.ca = cert;
  ident.leaf = std::move(leaf);
  ident.key = std::move(leaf_key);
  // The ID belongs to the CA key, not the leaf key, so leaves made by one authority share it.
  ident.id = id;
  return ident;
}

CertificateChain FullCertificateAuthority::Chain() const {
  CertificateChain out{cert};
  out.insert(out.end(), rest_chain.begin(), rest_chain.end());
  return out;
}

std::vector<io::Bytes> FullCertificateAuthority::RawChain() const { return RawOf(Chain()); }
std::vector<io::Bytes> FullCertificateAuthority::RawRestChain() const { return RawOf(rest_chain); }

PeerCertificateAuthority FullCertificateAuthority::PeerCA() const { return {rest_chain, cert, id}; }

Result<Certificate> FullCertificateAuthority::Sign(const Certificate& to_sign) const {
  peertls::CertificateTemplate tmpl = peertls::TemplateFromCertificate(to_sign);
  auto signed_cert = peertls::CreateCertificate(to_sign.PublicKey(), key, tmpl, cert);
  if (!signed_cert) return Error::New(signed_cert.error().Message());
  return signed_cert;
}

Result<IDVersion> FullCertificateAuthority::Version() const { return IDVersionFromCert(cert); }

kuvra::Error FullCertificateAuthority::AddExtension(std::vector<pkcrypto::Extension> exts) {
  // With a parent in the chain, the certificate would have to be signed again by the parent's key,
  // which is not held here.
  if (!rest_chain.empty()) return Error::New("adding extensions requires parent certificate's private key");
  peertls::CertificateTemplate tmpl = peertls::TemplateFromCertificate(cert);
  KUVRA_RETURN_IF_ERROR(extensions::AddExtraExtension(tmpl, std::move(exts)));
  KUVRA_ASSIGN_OR_RETURN(Certificate remade, peertls::CreateSelfSignedCertificate(key, tmpl));
  cert = std::move(remade);
  return {};
}

kuvra::Error FullCertificateAuthority::Revoke() {
  // The extension is made from the current certificate, before AddExtension puts a new one in its
  // place. With a rest chain AddExtension refuses, and the certificate stays as it was.
  KUVRA_ASSIGN_OR_RETURN(pkcrypto::Extension ext, extensions::NewRevocationExt(key, cert));
  return AddExtension({std::move(ext)});
}

// ---- identities -------------------------------------------------------------

CertificateChain FullIdentity::Chain() const {
  CertificateChain out{leaf, ca};
  out.insert(out.end(), rest_chain.begin(), rest_chain.end());
  return out;
}

std::vector<io::Bytes> FullIdentity::RawChain() const { return RawOf(Chain()); }
std::vector<io::Bytes> FullIdentity::RawRestChain() const { return RawOf(rest_chain); }

// The values follow the field order of the struct. The CA and the leaf have the same type, so
// swapping them would still compile.
PeerIdentity FullIdentity::PeerIdentity() const { return {rest_chain, ca, leaf, id}; }

// NewCA puts the version extension into the CA certificate, and NewIdentity adds none to the leaf,
// so the CA is the one to read.
Result<IDVersion> FullIdentity::Version() const { return IDVersionFromCert(ca); }

Result<PeerIdentity> PeerIdentityFromChain(const CertificateChain& chain) {
  // This check guards both index reads and the begin() + 2 below; a chain of exactly two
  // certificates gives an empty rest chain.
  if (chain.size() < 2) return kIdentityError.New("invalid certificate chain");
  KUVRA_ASSIGN_OR_RETURN(NodeID id, NodeIDFromCert(chain[peertls::kCaIndex]));
  PeerIdentity peer;
  peer.leaf = chain[peertls::kLeafIndex];
  peer.ca = chain[peertls::kCaIndex];
  peer.rest_chain.assign(chain.begin() + 2, chain.end());
  peer.id = id;
  return peer;
}

}  // namespace kuvra::pkg::identity
