// Full TLS handshakes per second against the loopback TLS test server:
// through DialNode (a new connection each time, with every peer check), and
// with a plain OpenSSL client loop presenting the same P-256 chain and key.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

#include "bench/ratio.h"
#include "pkg/pb/ids.h"
#include "pkg/peertls/tlsopts/options.h"
#include "pkg/transport/transport.h"
#include "testing/tlsfixture/chains.h"
#include "testing/tlsfixture/server.h"

namespace {

using namespace kuvra;
namespace tlsopts = pkg::peertls::tlsopts;

// For set-up steps only: a failure ends the whole program with status 2, so callers can use the
// value without a check.
template <typename T>
T Must(Result<T> r) {
  if (!r.has_value()) {
    std::fprintf(stderr, "setup failed: %s\n", r.error().Message().c_str());
    std::exit(2);
  }
  return std::move(*r);
}

// Default member initializers run in the order of declaration, and later ones use earlier ones:
// server needs node, client needs local, and target needs both node and server. Keep that order
// when adding or moving members.
struct Setup {
  pkg::identity::FullIdentity local = Must(tlsfixture::NewIdentity());
  pkg::identity::FullIdentity node = Must(tlsfixture::NewIdentity());
  std::unique_ptr<tlsfixture::TestServer> server = Must(tlsfixture::TestServer::Start(Must(tlsfixture::Present(node))));
  std::shared_ptr<pkg::transport::Client> client = [this] {
    tlsopts::Config c;
    c.extensions.revocation = false;
    c.peer_id_versions = "0";
    return pkg::transport::NewClient(Must(tlsopts::Options::NewOptions(local, c)));
  }();
  ::node::Node target = [this] {
    ::node::Node n;
    n.set_id(pkg::pb::IDBytes(node.id));
    n.mutable_address()->set_address(server->Address());
    return n;
  }();
};

// Built on the first call and never deleted, so both benchmarks share one server and one pair of
// identities. Each calls it ahead of its timed loop, which keeps the set-up out of the figures.
Setup& S() {
  static Setup* s = new Setup();
  return *s;
}

void BM_DialNode(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    // conn goes out of scope at the end of each pass, so dropping the connection is part of the
    // measured time.
    auto conn = s.client->DialNode(Context(), s.target);
    if (!conn) {
      state.SkipWithError(conn.error().Message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The same handshake with OpenSSL alone: our chain and key, ALPN "h2", no
// certificate checks, then a clean close.
void BM_RawOpenSSLHandshake(benchmark::State& state) {
  Setup& s = S();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // ALPN's wire form puts a length byte before each protocol name, here 2 for "h2".
  static const unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  std::string chain = pkg::identity::ChainPEM(s.local);
  std::string key = Must(pkg::identity::KeyPEM(s.local));
  {
    // The memory BIO reads the string in place without copying it, so chain must outlive b. The
    // same holds for key and kb.
    BIO* b = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
    X509* leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, leaf);
    // SSL_CTX_use_certificate takes its own reference, so ours is released here.
    // SSL_CTX_add_extra_chain_cert below takes over the caller's reference instead, so the extra
    // certificates must not be freed.
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(ctx, extra);
    // The loop above ends when no further PEM block is found, which leaves an error in OpenSSL's
    // queue. It is cleared so that later calls do not seem to have failed.
    ERR_clear_error();
    BIO_free(b);
    BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    EVP_PKEY* pk = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_PrivateKey(ctx, pk);
    EVP_PKEY_free(pk);
    BIO_free(kb);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  std::string address = s.server->Address();
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      state.SkipWithError("connect failed");
      // Leaving by break rather than return lets SSL_CTX_free below still run.
      break;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      state.SkipWithError("handshake failed");
      break;
    }
    // One call sends our close_notify and does not wait for the server's. SSL_set_fd leaves the
    // descriptor with the caller, so it is closed separately after SSL_free.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DialNode)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawOpenSSLHandshake)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv, {{"BM_DialNode", "BM_RawOpenSSLHandshake", 0.5}});
}
