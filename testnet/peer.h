// Pieces shared by the test network's satellite and storage nodes: their
// identities (made fresh or kept in a directory), the TLS server that each
// runs on a loopback port, the signing of order limits and piece hashes, the
// identity of the caller of a call, and the limits of sizes and counts that
// every request is checked against.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "pkg/auth/signing/signing.h"
#include "pkg/identity/identity.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/peertls/tlsopts/options.h"
#include "platform/errs/result.h"

namespace kuvra::testnet {

// "testnet"
inline const ErrorClass kTestnetError{"testnet"};

// The identity kept in dir ("identity.cert" and "identity.key", PEM), made
// and written there when absent; with an empty dir a fresh identity that is
// not kept. Fails with the identity package's errors or a file error.
Result<pkg::identity::FullIdentity> LoadOrCreateIdentity(const std::string& dir);

// TLS options of a test peer: its identity presented, clients judged by
// their chain signatures and extensions, no revocation store, no whitelist.
Result<std::shared_ptr<pkg::peertls::tlsopts::Options>> ServerOptions(const pkg::identity::FullIdentity& ident);

// A started gRPC server and the address it listens on.
struct Listener {
  std::unique_ptr<grpc::Server> server;
  std::string address;  // "127.0.0.1:<port>"
};

// Starts a server on address ("127.0.0.1:0" picks a free port) with the
// given credentials and service. The port is not shared with another
// process (no SO_REUSEPORT). Fails with Error when the port cannot be bound.
Result<Listener> StartServer(const std::string& address, std::shared_ptr<grpc::ServerCredentials> creds,
                             grpc::Service* service);

// Stops a server, letting running calls end within the grace period and
// cancelling them afterwards.
void StopServer(Listener& l);

// The identity of the peer of a server call, read from its TLS chain.
Result<pkg::identity::PeerIdentity> CallerIdentity(const grpc::ServerContext* ctx);

// Sets the limit's satellite_signature to the satellite's signature (leaf
// key, SHA-256, ECDSA DER) over the limit's encoding without that field.
kuvra::Error SignLimit(const pkg::identity::FullIdentity& satellite, ::orders::OrderLimit2* limit);
// Checks a limit's satellite_signature under the satellite's leaf key; the
// verification error, or the identifier error of a limit that cannot be
// encoded.
kuvra::Error VerifyLimit(const pkg::identity::PeerIdentity& satellite, const ::orders::OrderLimit2& limit);
// Checks an order's uplink_signature under the signee's key.
kuvra::Error VerifyOrder(const pkg::auth::signing::Signee& uplink, const ::orders::Order2& order);

// n bytes from the secure random source.
std::string RandomBytes(size_t n);

// Whether a and b are equal, in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The status of a refused request.
grpc::Status Status(grpc::StatusCode code, std::string message);

// Bounds of the inputs the peers accept.
inline constexpr size_t kMaxBucketLength = 1024;
inline constexpr size_t kMaxPathLength = 16 * 1024;
inline constexpr int32_t kMaxShares = 256;
inline constexpr int32_t kMaxShareSize = 4 * 1024 * 1024;
inline constexpr int64_t kMaxSegmentSize = int64_t{1} << 32;
inline constexpr int32_t kMaxListLimit = 1000;
// The most bytes of items one listing answer carries (the gRPC runtime
// refuses answers above 4 MiB by default).
inline constexpr size_t kMaxListBytes = 3 * 1024 * 1024;

// The largest piece that a segment of segment_size encrypted bytes gives
// under k shares of share_size bytes (padding included): one stripe more
// than the data fills. Arguments must be positive and within the bounds.
int64_t MaxPieceSize(int64_t segment_size, int32_t k, int32_t share_size);

}  // namespace kuvra::testnet
