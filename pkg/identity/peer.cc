// Peer identities from the gRPC runtime's authentication data.
#include <grpc/grpc_security_constants.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/auth_context.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/identity/identity.h"

namespace kuvra::pkg::identity {
namespace {

// Takes the first value only; a missing property and an empty one look the same to the caller. The
// view points into the auth context's own storage, not into the local vector, so it is valid only
// while that context lives.
std::string_view Property(const grpc::AuthContext& auth, const char* name) {
  auto values = auth.FindPropertyValues(name);
  if (values.empty()) return {};
  return {values.front().data(), values.front().size()};
}

// The identities that recent peers' certificates gave, by the certificates'
// PEM text. Every call of a connection brings the same text, and parsing it
// is dear: OpenSSL's decoders take process-wide locks, which a few hundred
// piece transfers starting at once queue on for a large part of a second.
// Only the parse is saved: the text is the same bytes, so the identity is
// the same, and the transport has checked the connection's certificates
// before any call sees them.
class IdentityMemo {
 public:
  static IdentityMemo& Get() {
    static IdentityMemo* memo = new IdentityMemo();  // never destroyed
    return *memo;
  }
  std::optional<PeerIdentity> Find(const std::string& key) {
    std::lock_guard g(mu_);
    auto it = by_pem_.find(key);
    if (it == by_pem_.end()) return std::nullopt;
    return it->second;
  }
  void Put(std::string key, const PeerIdentity& id) {
    std::lock_guard g(mu_);
    if (by_pem_.size() >= kMaxEntries) by_pem_.clear();  // far more peers than a network has
    by_pem_.emplace(std::move(key), id);
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, PeerIdentity> by_pem_;
};

Result<PeerIdentity> ParsePeerIdentity(std::string_view chain_pem, std::string_view leaf_pem) {
  auto chain = pkcrypto::CertsFromPEM(chain_pem);
  if (!chain) return kIdentityError.Wrap(chain.error());
  // A server's view of the chain lacks the client's leaf; the leaf is the
  // peer certificate.
  if (!leaf_pem.empty()) {
    auto leaf = pkcrypto::CertsFromPEM(leaf_pem);
    if (!leaf) return kIdentityError.Wrap(leaf.error());
    if (!leaf->empty() && (chain->empty() || !(chain->front() == leaf->front()))) {
      chain->insert(chain->begin(), leaf->front());
    }
  }
  if (chain->size() < 2) return kIdentityError.New("invalid certificate chain");
  return PeerIdentityFromChain(*chain);
}

}  // namespace

Result<PeerIdentity> PeerIdentityFromPeer(const grpc::AuthContext* auth) {
  if (auth == nullptr) return kIdentityError.New("peer AuthInfo is nil");
  std::string_view type = Property(*auth, GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME);
  if (type.empty()) return kIdentityError.New("peer AuthInfo is nil");
  if (type != GRPC_TLS_TRANSPORT_SECURITY_TYPE && type != GRPC_SSL_TRANSPORT_SECURITY_TYPE) return kIdentityError.New("peer AuthInfo is not credentials.TLSInfo");

  const std::string_view chain_pem = Property(*auth, GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME);
  const std::string_view leaf_pem = Property(*auth, GRPC_X509_PEM_CERT_PROPERTY_NAME);
  // The chain's length first: no two pairs of texts make one key.
  std::string key = std::to_string(chain_pem.size()) + ":";
  key.append(chain_pem).append(leaf_pem);
  IdentityMemo& memo = IdentityMemo::Get();
  if (std::optional<PeerIdentity> known = memo.Find(key)) return std::move(*known);
  Result<PeerIdentity> parsed = ParsePeerIdentity(chain_pem, leaf_pem);
  if (parsed) memo.Put(std::move(key), *parsed);
  return parsed;
}

Result<PeerIdentity> PeerIdentityFromContext(const grpc::ClientContext& ctx) {
  // Holding the shared pointer here keeps the context alive while PeerIdentityFromPeer reads views
  // into it.
  std::shared_ptr<const grpc::AuthContext> auth = ctx.auth_context();
  if (auth == nullptr) return kIdentityError.New("unable to get grpc peer from contex");
  return PeerIdentityFromPeer(auth.get());
}

}  // namespace kuvra::pkg::identity
