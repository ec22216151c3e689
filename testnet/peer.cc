/*
 * Gives the test peers what they need around their own request handling. On the way up, a peer
 * loads or makes its identity, turns it into TLS options, and starts a gRPC server whose Listener
 * it later passes to StopServer. While serving, it reads the caller's identity from the call and
 * signs or verifies order limits and orders over their encoded bytes. The functions share no
 * variables; what lasts between runs is the pair of PEM files in an identity directory.
 */
#include "testnet/peer.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <grpcpp/server_builder.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "pkg/pb/signed_bytes.h"
#include "pkg/pkcrypto/sign.h"

namespace kuvra::testnet {

namespace identity = pkg::identity;
namespace tlsopts = pkg::peertls::tlsopts;

namespace {

// Opens in binary mode so the bytes arrive unchanged. An empty file gives an empty string, not an
// error.
Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kTestnetError.Newf("cannot read {}", path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes a file readable by its owner only.
kuvra::Error WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  // The data goes to a sibling file first and is renamed over the target at the end, so a reader
  // finds the old content or the whole new one. Being in the same directory keeps the rename
  // within one file system.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return kTestnetError.Newf("cannot write {}", tmp.string());
    ::chmod(tmp.c_str(), 0600);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing brings out write errors, such as a full disk, before the rename; the destructor
    // would swallow them. The block then closes the file before it is renamed.
    if (!out.flush()) return kTestnetError.Newf("cannot write {}", tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return kTestnetError.Newf("cannot rename {}: {}", tmp.string(), ec.message());
  return {};
}

}  // namespace

Result<identity::FullIdentity> LoadOrCreateIdentity(const std::string& dir) {
  if (dir.empty()) return identity::NewFullIdentity(Context(), identity::NewCAOptions{});
  std::filesystem::path cert_path = std::filesystem::path(dir) / "identity.cert";
  std::filesystem::path key_path = std::filesystem::path(dir) / "identity.key";
  std::error_code ec;
  // Both files must be there. With only one of them, or when the lookup fails, a new pair is made
  // and replaces what is left.
  if (std::filesystem::exists(cert_path, ec) && std::filesystem::exists(key_path, ec)) {
    KUVRA_ASSIGN_OR_RETURN(std::string chain, ReadFile(cert_path));
    KUVRA_ASSIGN_OR_RETURN(std::string key, ReadFile(key_path));
    // Files that do not parse give an error instead of a fresh identity, so a kept peer does not
    // silently change who it is.
    return identity::FullIdentityFromPEM(chain, key);
  }
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return kTestnetError.Newf("cannot create {}: {}", dir, ec.message());
  KUVRA_ASSIGN_OR_RETURN(identity::FullIdentity ident, identity::NewFullIdentity(Context(), identity::NewCAOptions{}));
  KUVRA_ASSIGN_OR_RETURN(std::string key_pem, identity::KeyPEM(ident));
  // If a run stops between the two writes in a fresh directory, only the key is there; the next
  // run finds no certificate and makes a new pair.
  KUVRA_RETURN_IF_ERROR(WritePrivateFile(key_path, key_pem));
  KUVRA_RETURN_IF_ERROR(WritePrivateFile(cert_path, identity::ChainPEM(ident)));
  return ident;
}

Result<std::shared_ptr<tlsopts::Options>> ServerOptions(const identity::FullIdentity& ident) {
  tlsopts::Config config;
  config.revocation_db_url.clear();
  config.extensions.revocation = false;
  return tlsopts::Options::NewOptions(ident, config);
}

Result<Listener> StartServer(const std::string& address, std::shared_ptr<grpc::ServerCredentials> creds,
                             grpc::Service* service) {
  Listener l;
  int port = 0;
  grpc::ServerBuilder builder;
  // With port reuse on, a second server could bind the same port on Linux and take part of the
  // connections. Turned off, the second start fails instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Many servers share one process: keep each one's idle threads few.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  // Bounds the threads that wait for work, not the calls that run at once.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);
  // The port is filled in by BuildAndStart and stays 0 if binding fails, which the check below
  // relies on.
  builder.AddListeningPort(address, std::move(creds), &port);
  builder.RegisterService(service);
  l.server = builder.BuildAndStart();
  if (!l.server || port == 0) return kTestnetError.Newf("cannot listen on {}", address);
  std::string host = address.substr(0, address.rfind(':'));
  l.address = host + ":" + std::to_string(port);
  return l;
}

// Calling it again, or on a Listener that never started, does nothing, since the server pointer is
// empty then. The service given to StartServer is not owned by the server and must live until this
// returns.
void StopServer(Listener& l) {
  if (!l.server) return;
  // Blocks until the running calls have ended, for two seconds at most before the rest are
  // cancelled.
  l.server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  l.server->Wait();
  l.server.reset();
}

Result<identity::PeerIdentity> CallerIdentity(const grpc::ServerContext* ctx) {
  std::shared_ptr<const grpc::AuthContext> auth = ctx->auth_context();
  return identity::PeerIdentityFromPeer(auth.get());
}

// Call it once the other fields are final: a later change to a signed field makes VerifyLimit
// fail. On an error the limit is left as it was.
kuvra::Error SignLimit(const identity::FullIdentity& satellite, ::orders::OrderLimit2* limit) {
  KUVRA_ASSIGN_OR_RETURN(std::string bytes, pkg::pb::SignedBytes(*limit));
  KUVRA_ASSIGN_OR_RETURN(io::Bytes sig, pkcrypto::HashAndSign(satellite.key, io::AsBytes(bytes)));
  limit->set_satellite_signature(std::string(reinterpret_cast<const char*>(sig.data()), sig.size()));
  return {};
}

kuvra::Error VerifyLimit(const identity::PeerIdentity& satellite, const ::orders::OrderLimit2& limit) {
  // Must build the bytes just as SignLimit does, or no signature would match.
  KUVRA_ASSIGN_OR_RETURN(std::string bytes, pkg::pb::SignedBytes(limit));
  return pkcrypto::HashAndVerifySignature(satellite.leaf.PublicKey(), io::AsBytes(bytes),
                                          io::AsBytes(limit.satellite_signature()));
}

kuvra::Error VerifyOrder(const pkg::auth::signing::Signee& uplink, const ::orders::Order2& order) {
  KUVRA_ASSIGN_OR_RETURN(std::string bytes, pkg::auth::signing::EncodeOrder(order));
  return uplink.HashAndVerifySignature(io::AsBytes(bytes), io::AsBytes(order.uplink_signature()));
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int, so n has to fit in one. Zero skips the call and gives an empty
  // string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The secure random source failing leaves nothing safe to hand out.
    std::abort();
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

grpc::Status Status(grpc::StatusCode code, std::string message) { return grpc::Status(code, std::move(message)); }

// For 10000 bytes with k = 4 and shares of 256, a stripe is 1024 bytes; 10000 / 1024 gives 9, plus
// 2 is 11 stripes, so 2816 bytes. One of the two covers the rounding down, the other the padding.
// A zero k or share_size would divide by zero.
int64_t MaxPieceSize(int64_t segment_size, int32_t k, int32_t share_size) {
  int64_t stripe = int64_t{k} * share_size;
  int64_t stripes = segment_size / stripe + 2;
  return stripes * share_size;
}

}  // namespace kuvra::testnet
