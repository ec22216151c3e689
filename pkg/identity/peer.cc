// Peer identities from the gRPC runtime's authentication data.
#include <grpc/grpc_security_constants.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/auth_context.h>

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

}  // namespace

Result<PeerIdentity> PeerIdentityFromPeer(const grpc::AuthContext* auth) {
  if (auth == nullptr) return kIdentityError.New("peer AuthInfo is nil");
  std::string_view type = Property(*auth, GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME);
  if (type.empty()) return kIdentityError.New("peer AuthInfo is nil");
  if (type != GRPC_TLS_TRANSPORT_SECURITY_TYPE && type != GRPC_SSL_TRANSPORT_SECURITY_TYPE) return kIdentityError.New("peer AuthInfo is not credentials.TLSInfo");

  auto chain = pkcrypto::CertsFromPEM(Property(*auth, GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME));
  if (!chain) return kIdentityError.Wrap(chain.error());
  // A server's view of the chain lacks the client's leaf; the leaf is the
  // peer certificate.
  std::string_view leaf_pem = Property(*auth, GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (!leaf_pem.empty()) {
    auto leaf = pkcrypto::CertsFromPEM(leaf_pem);
    if (!leaf) return kIdentityError.Wrap(leaf.error());
    // With chain [CA] and a separate leaf the result is [leaf, CA]; with [leaf, CA] the first
    // entries match and nothing is added, so the leaf is not doubled. The empty test must come
    // first, since front() needs an element.
    if (!leaf->empty() && (chain->empty() || !(chain->front() == leaf->front()))) {
      chain->insert(chain->begin(), leaf->front());
    }
  }
  if (chain->size() < 2) return kIdentityError.New("invalid certificate chain");
  return PeerIdentityFromChain(*chain);
}

Result<PeerIdentity> PeerIdentityFromContext(const grpc::ClientContext& ctx) {
  // Holding the shared pointer here keeps the context alive while PeerIdentityFromPeer reads views
  // into it.
  std::shared_ptr<const grpc::AuthContext> auth = ctx.auth_context();
  if (auth == nullptr) return kIdentityError.New("unable to get grpc peer from contex");
  return PeerIdentityFromPeer(auth.get());
}

}  // namespace kuvra::pkg::identity
