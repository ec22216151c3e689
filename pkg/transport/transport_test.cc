// Dials over real TLS on loopback against the test server: which chains are
// accepted or refused (at once, with the verification error), the satellite
// pinning, the API key, observers, and the request and stream time-outs.
#include "pkg/transport/transport.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "pkg/auth/grpcauth/apikey.h"
#include "pkg/identity/identity.h"
#include "pkg/kuvra/version_ext.h"
#include "pkg/pb/ids.h"
#include "pkg/pb/metainfo_client.h"
#include "pkg/pb/piecestore_client.h"
#include "pkg/pb/rpc.h"
#include <gmock/gmock.h>
#include "testing/errmatch/errmatch.h"
#include "pkg/transport/pool.h"
#include "pkg/peertls/extensions/extensions.h"
#include "platform/log/log.h"
#include "platform/log/memory_sink.h"
#include "testing/tlsfixture/chains.h"
#include "testing/tlsfixture/server.h"

namespace kuvra::pkg::transport {
namespace {

namespace fs = std::filesystem;
namespace tlsopts = peertls::tlsopts;
using namespace std::chrono_literals;
using identity::FullIdentity;
using tlsfixture::TestServer;

template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r.has_value()) std::abort();
  return std::move(*r);
}

::node::Node NodeAt(const std::string& address, const NodeID& id) {
  ::node::Node n;
  n.set_id(pb::IDBytes(id));
  n.mutable_address()->set_address(address);
  return n;
}

tlsopts::Config GatewayConfig() {
  tlsopts::Config c;
  c.extensions.revocation = false;
  c.peer_id_versions = "0";
  return c;
}

std::shared_ptr<const tlsopts::Options> OptionsFor(const FullIdentity& ident, const tlsopts::Config& c) {
  return Must(tlsopts::Options::NewOptions(ident, c));
}

// The time a dial that is refused at once may take at most; the dial
// deadline in these tests is far longer.
constexpr auto kAtOnce = 3s;
constexpr auto kLongDial = 15s;

struct Dialed {
  Result<Connection> conn;
  std::chrono::steady_clock::duration took;
};

Dialed DialNodeTimed(Client& client, const std::string& address, const NodeID& id) {
  auto start = std::chrono::steady_clock::now();
  auto conn = client.DialNode(Context(), NodeAt(address, id));
  return {std::move(conn), std::chrono::steady_clock::now() - start};
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = Must(tlsfixture::NewIdentity());
    client_ = NewClientWithTimeouts(OptionsFor(local_, GatewayConfig()), Timeouts{kLongDial, 20s});
  }
  FullIdentity local_;
  std::shared_ptr<Client> client_;
};

// ---- which chains pass --------------------------------------------------------

TEST_F(TransportTest, NodeChainsAcceptedOrRefusedAtOnce) {
  FullIdentity node = Must(tlsfixture::NewIdentity());
  FullIdentity other = Must(tlsfixture::NewIdentity());
  auto ca = Must(tlsfixture::NewCA());
  // A chain of one self-signed certificate: signatures pass, the node-ID
  // step needs a CA certificate.
  auto lone = Must(tlsopts::NewPresentedChain({ca.cert.Raw()}, ca.key));
  // The identity-version extension on the leaf (an unknown version) is
  // overridden by the CA's: the chain passes.
  FullIdentity leaf_v7 = Must(ca.NewIdentity({pkcrypto::Extension{
      std::string(peertls::extensions::kIdentityVersionExtId), false, io::Bytes{7}}}));

  struct Case {
    std::string name;
    tlsopts::PresentedChain presented;
    NodeID expect;
    std::string error;  // empty: accepted
  };
  const std::string verify = "transport error: tls peer certificate verification error: ";
  std::vector<Case> cases = {
      {"good chain", Must(tlsfixture::Present(node)), node.id, ""},
      {"another node ID", Must(tlsfixture::Present(other)), node.id,
       verify + "tlsopts error: peer ID did not match requested ID"},
      {"broken leaf signature", Must(tlsfixture::PresentBrokenSignature(node)), node.id,
       verify + "certificate chain signature verification failed: signature verification error: "
                "signature is not valid"},
      {"leaf alone", Must(tlsfixture::PresentLeafOnly(node)), node.id,
       verify + "certificate chain signature verification failed: signature verification error: "
                "signature is not valid"},
      {"single self-signed certificate", lone, ca.id, verify + "pkg/identity error: invalid certificate chain"},
      {"leaf carrying another version than its CA", Must(tlsfixture::Present(leaf_v7)), ca.id, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Must(TestServer::Start(c.presented));
    auto d = DialNodeTimed(*client_, server->Address(), c.expect);
    if (c.error.empty()) {
      ASSERT_TRUE(d.conn.has_value()) << d.conn.error().Message();
      // The connection carries calls, and the node saw our chain.
      auto ps = pb::NewPiecestoreClient(*d.conn);
      EXPECT_TRUE(ps->Delete(Context(), {}).has_value());
      ASSERT_FALSE(server->ClientChains().empty());
      auto peer = identity::PeerIdentityFromChain(Must(pkcrypto::CertsFromDER(server->ClientChains().back())));
      ASSERT_TRUE(peer.has_value());
      EXPECT_EQ(peer->id, local_.id);
    } else {
      ASSERT_FALSE(d.conn.has_value());
      EXPECT_EQ(d.conn.error().Message(), c.error);
      EXPECT_TRUE(kTransportError.Has(d.conn.error()));
      EXPECT_LT(d.took, kAtOnce);
      EXPECT_EQ(server->Calls(), 0);
    }
  }
}

TEST_F(TransportTest, WhitelistAndVersionChecks) {
  auto root = Must(tlsfixture::NewCA());
  auto child = Must(tlsfixture::NewChildCA(root));
  FullIdentity under_root = Must(child.NewIdentity());
  FullIdentity stranger = Must(tlsfixture::NewIdentity());

  fs::path dir = fs::temp_directory_path() / ("transport-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "whitelist.pem") << tlsfixture::CertsPEM({root.cert});

  tlsopts::Config with_whitelist = GatewayConfig();
  with_whitelist.use_peer_ca_whitelist = true;
  with_whitelist.peer_ca_whitelist_path = (dir / "whitelist.pem").string();
  tlsopts::Config other_versions = GatewayConfig();
  other_versions.peer_id_versions = "1";

  struct Case {
    std::string name;
    tlsopts::Config config;
    FullIdentity server;
    bool pinned_dial;  // DialNode with the server's ID, else DialAddress
    std::string error;
  };
  const std::string verify = "transport error: tls peer certificate verification error: ";
  std::vector<Case> cases = {
      {"node under the whitelisted root", with_whitelist, under_root, true, ""},
      {"satellite under the whitelisted root", with_whitelist, under_root, false, ""},
      {"node outside the whitelist", with_whitelist, stranger, true,
       verify + "not signed by any CA in the whitelist: CA cert"},
      {"satellite outside the whitelist", with_whitelist, stranger, false,
       verify + "not signed by any CA in the whitelist: CA cert"},
      {"version not allowed", other_versions, stranger, true,
       verify + "tlsopts error: node ID version error: version 0 not in versions 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClientWithTimeouts(OptionsFor(local_, c.config), Timeouts{kLongDial, 20s});
    auto server = Must(TestServer::Start(Must(tlsfixture::Present(c.server))));
    auto start = std::chrono::steady_clock::now();
    auto conn = c.pinned_dial ? client->DialNode(Context(), NodeAt(server->Address(), c.server.id))
                              : client->DialAddress(Context(), server->Address());
    if (c.error.empty()) {
      EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().Message(), c.error);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
    }
  }
  fs::remove_all(dir);
}

// With revocation handling on, a revocation shown by one peer is stored and
// refuses a later peer whose chain holds the revoked leaf (revocations are
// looked at in chains that carry one); with it off, the same chains pass.
TEST_F(TransportTest, RevocationsShownByPeersAreEnforced) {
  auto ca = Must(tlsfixture::NewCA());
  FullIdentity first = Must(ca.NewIdentity());
  FullIdentity second = Must(ca.NewIdentity({Must(peertls::extensions::NewRevocationExt(ca.key, first.leaf))}));
  FullIdentity third = Must(ca.NewIdentity({Must(peertls::extensions::NewRevocationExt(ca.key, second.leaf))}));

  fs::path dir = fs::temp_directory_path() / ("transport-rev-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  tlsopts::Config on = GatewayConfig();
  on.extensions.revocation = true;
  on.revocation_db_url = "kesto://" + (dir / "revocations.db").string();
  auto opts_on = OptionsFor(local_, on);
  auto with_revocations = NewClientWithTimeouts(opts_on, Timeouts{kLongDial, 20s});

  auto second_server = Must(TestServer::Start(Must(tlsfixture::Present(second))));
  auto third_server = Must(TestServer::Start(Must(tlsfixture::Present(third))));

  // Without revocation handling both pass, in any order.
  EXPECT_TRUE(DialNodeTimed(*client_, third_server->Address(), ca.id).conn.has_value());
  EXPECT_TRUE(DialNodeTimed(*client_, second_server->Address(), ca.id).conn.has_value());

  // The second leaf passes before its revocation was seen, and its own
  // revocation (of the first leaf) is stored.
  EXPECT_TRUE(DialNodeTimed(*with_revocations, second_server->Address(), ca.id).conn.has_value());
  EXPECT_TRUE(DialNodeTimed(*with_revocations, third_server->Address(), ca.id).conn.has_value());
  auto stored = opts_on->RevDB()->Get(third.Chain());
  ASSERT_TRUE(stored.has_value() && stored->has_value());

  auto d = DialNodeTimed(*with_revocations, second_server->Address(), ca.id);
  ASSERT_FALSE(d.conn.has_value());
  EXPECT_EQ(d.conn.error().Message(),
            "transport error: tls peer certificate verification error: tlsopts error: "
            "revocation processing error: a certificate in the chain is revoked");
  EXPECT_LT(d.took, kAtOnce);
  // The chain carrying the newest revocation still passes.
  EXPECT_TRUE(DialNodeTimed(*with_revocations, third_server->Address(), ca.id).conn.has_value());
  EXPECT_FALSE(opts_on->RevDB()->Close());
  fs::remove_all(dir);
}

// ---- satellite pinning and the API key --------------------------------------

TEST_F(TransportTest, SatelliteGetsTheAPIKeyOnlyWhenItsIdentityPasses) {
  const std::string key = "secret-api-key-123";
  FullIdentity satellite = Must(tlsfixture::NewIdentity());
  FullIdentity impostor = Must(tlsfixture::NewIdentity());
  auto good = Must(TestServer::Start(Must(tlsfixture::Present(satellite))));
  auto bad = Must(TestServer::Start(Must(tlsfixture::Present(impostor))));
  auto injector = Must(auth::grpcauth::NewAPIKeyInjector(key));

  struct Case {
    std::string name;
    std::string address;
    TestServer* server;
    std::string error;
  };
  std::vector<Case> cases = {
      {"pinned to the satellite's ID", satellite.id.String() + "@" + good->Address(), good.get(), ""},
      {"not pinned", good->Address(), good.get(), ""},
      {"pinned, another peer answers", satellite.id.String() + "@" + bad->Address(), bad.get(),
       "transport error: tls peer certificate verification error: tlsopts error: peer ID did not match requested ID"},
      {"malformed ID", "not-an-id@" + good->Address(), good.get(), "transport error: invalid node ID in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls_before = c.server->Calls();
    auto start = std::chrono::steady_clock::now();
    auto conn = client_->DialAddress(Context(), c.address, {WithInterceptor(injector)});
    if (!c.error.empty()) {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().Message(), c.error);
      EXPECT_EQ(conn.error().Message().find(key), std::string::npos);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
      EXPECT_EQ(c.server->Calls(), calls_before);
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    auto metainfo = pb::NewMetainfoClient(*conn);
    ASSERT_TRUE(metainfo->ListSegments(Context(), {}).has_value());
    auto keys = c.server->APIKeys();
    ASSERT_EQ(keys.size(), static_cast<size_t>(calls_before + 1));
    EXPECT_EQ(keys.back(), std::vector<std::string>{key});
  }
  for (const auto& keys : bad->APIKeys()) EXPECT_TRUE(keys.empty());
  EXPECT_EQ(bad->Calls(), 0);
}

// The process logger's records while it lives; the previous logger is put
// back at the end.
class CapturedProcessLog {
 public:
  CapturedProcessLog() {
    auto logger = log::NewWithSink(log::Config{}, sink_);
    EXPECT_TRUE(logger.has_value()) << logger.error().Message();
    if (logger) prev_ = log::SetProcess(*logger);
  }
  ~CapturedProcessLog() { log::SetProcess(prev_); }

  // The records whose text holds part.
  std::vector<std::string> With(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& r : sink_->Records())
      if (r.find(part) != std::string::npos) out.push_back(r);
    return out;
  }

 private:
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger prev_ = log::L();
};

// A satellite address without a node ID is accepted with a warning, once for
// each dialer (one per project opening) and the dialers made from it; pinned
// addresses and node dials never warn.
TEST_F(TransportTest, UnpinnedSatelliteWarnsOncePerDialer) {
  FullIdentity satellite = Must(tlsfixture::NewIdentity());
  auto server = Must(TestServer::Start(Must(tlsfixture::Present(satellite))));
  const std::string pinned = satellite.id.String() + "@" + server->Address();
  const std::string warning = "the satellite's identity is not pinned";
  CapturedProcessLog captured;
  auto open_dialer = [&] { return NewClientWithTimeouts(OptionsFor(local_, GatewayConfig()), Timeouts{kLongDial, 20s}); };

  auto first = open_dialer();
  EXPECT_TRUE(first->DialAddress(Context(), pinned).has_value());
  EXPECT_TRUE(first->DialNode(Context(), NodeAt(server->Address(), satellite.id)).has_value());
  EXPECT_FALSE(first->DialAddress(Context(), "not-an-id@" + server->Address()).has_value());
  EXPECT_TRUE(captured.With(warning).empty()) << "pinned, node and malformed dials do not warn";

  ASSERT_TRUE(first->DialAddress(Context(), server->Address()).has_value());
  auto warned = captured.With(warning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("\tWARN\ttransport\t"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("give the address as <node-id>@<host>:<port>"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("\t{\"address\": \"" + server->Address() + "\"}\n"), std::string::npos) << warned[0];

  // Later dials of this dialer, and of one made from it, say nothing more.
  EXPECT_TRUE(first->DialAddress(Context(), server->Address()).has_value());
  EXPECT_TRUE(first->WithObservers({})->DialAddress(Context(), server->Address()).has_value());
  EXPECT_TRUE(first->DialAddress(Context(), pinned).has_value());
  EXPECT_EQ(captured.With(warning).size(), 1u);

  // The next opening has a dialer of its own, which warns once again.
  auto second = open_dialer();
  EXPECT_TRUE(second->DialAddress(Context(), pinned).has_value());
  EXPECT_EQ(captured.With(warning).size(), 1u);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(second->DialAddress(Context(), server->Address()).has_value());
  EXPECT_EQ(captured.With(warning).size(), 2u);
}

TEST(APIKeyInjector, RefusesKeysThatCannotTravelAsMetadata) {
  for (std::string k : {std::string("line\nbreak"), std::string("nul\0byte", 8), std::string("caf\xc3\xa9")}) {
    auto r = auth::grpcauth::NewAPIKeyInjector(k);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "grpcauth error: API key contains characters that cannot be sent as metadata");
  }
  EXPECT_TRUE(auth::grpcauth::NewAPIKeyInjector("").has_value());
}

// ---- dial failures and observers --------------------------------------------

struct RecordingObserver final : Observer {
  explicit RecordingObserver(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void ConnFailure(const Context&, const ::node::Node&, const kuvra::Error& err) override {
    std::lock_guard g(mu_);
    log_->push_back(name_ + " failure: " + err.Message());
  }
  void ConnSuccess(const Context&, const ::node::Node&) override {
    std::lock_guard g(mu_);
    log_->push_back(name_ + " success");
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  static inline std::mutex mu_;
};

// A TCP listener that never speaks TLS: dials to it hang until the deadline.
struct Blackhole {
  Blackhole() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Blackhole() { ::close(fd); }
  int fd;
  std::string address;
};

TEST_F(TransportTest, DialFailuresAndObservers) {
  std::vector<std::string> log;
  auto a = std::make_shared<RecordingObserver>("A", &log);
  auto b = std::make_shared<RecordingObserver>("B", &log);
  auto short_dial = NewClientWithTimeouts(OptionsFor(local_, GatewayConfig()), Timeouts{300ms, 20s}, {a});
  auto both = short_dial->WithObservers({b});
  FullIdentity node = Must(tlsfixture::NewIdentity());
  Blackhole hole;

  // No address: nothing dialed, nobody told.
  auto r = both->DialNode(Context(), NodeAt("", node.id));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "transport error: no address");
  // A zero ID: the TLS options refuse it.
  r = both->DialNode(Context(), NodeAt(hole.address, NodeID()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "tlsopts error: no ID specified for DialOption");
  EXPECT_TRUE(log.empty());

  // A peer that never answers: the dial deadline, and each observer once, in order.
  auto start = std::chrono::steady_clock::now();
  r = both->DialNode(Context(), NodeAt(hole.address, node.id));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "transport error: context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(log, (std::vector<std::string>{"A failure: context deadline exceeded",
                                           "B failure: context deadline exceeded"}));

  // The dialer it was made from still tells only A.
  log.clear();
  auto server = Must(TestServer::Start(Must(tlsfixture::Present(node))));
  EXPECT_TRUE(short_dial->DialNode(Context(), NodeAt(server->Address(), node.id)).has_value());
  EXPECT_EQ(log, std::vector<std::string>{"A success"});
  log.clear();
  EXPECT_TRUE(both->DialNode(Context(), NodeAt(server->Address(), node.id)).has_value());
  EXPECT_EQ(log, (std::vector<std::string>{"A success", "B success"}));

  // Cancelling the caller's context: its error unchanged, nobody told.
  log.clear();
  auto slow = NewClientWithTimeouts(OptionsFor(local_, GatewayConfig()), Timeouts{kLongDial, 20s}, {a});
  auto [ctx, cancel] = context::WithCancel(Context());
  Blackhole quiet;  // no other dial knocks on it
  std::jthread canceller([c = cancel, fd = quiet.fd] {
    pollfd knock{fd, POLLIN, 0};
    ::poll(&knock, 1, 10000);  // the dial has connected and waits for the handshake
    c();
  });
  start = std::chrono::steady_clock::now();
  r = slow->DialNode(ctx, NodeAt(quiet.address, node.id));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(context::kCanceled));
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
  r = slow->DialAddress(ctx, hole.address);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_TRUE(log.empty());
}

// A closed port: no listener at all.
std::string RefusingAddress() {
  Blackhole hole;
  return hole.address;  // closed when hole goes
}

TEST_F(TransportTest, FailedConnectionsEndTheDialAtOnce) {
  FullIdentity node = Must(tlsfixture::NewIdentity());
  // The dial deadline is far away; the connect time-out is short.
  auto client = NewClientWithTimeouts(OptionsFor(local_, GatewayConfig()), Timeouts{kLongDial, 20s, 500ms});
  const std::string refused = RefusingAddress();
  Blackhole hole;  // accepts, never answers a handshake

  struct Case {
    std::string name;
    std::function<Result<Connection>()> dial;
    std::chrono::milliseconds at_most;
  };
  std::vector<Case> cases = {
      {"node refusing", [&] { return client->DialNode(Context(), NodeAt(refused, node.id)); }, 1000ms},
      {"satellite refusing", [&] { return client->DialAddress(Context(), refused); }, 1000ms},
      {"node never answering the handshake",
       [&] { return client->DialNode(Context(), NodeAt(hole.address, node.id)); }, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = c.dial();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r, errmatch::HasClass(kTransportError));
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("connection failed"));
    EXPECT_LT(took, c.at_most);
  }
}

TEST_F(TransportTest, NodeDialsShareOneVerifiedChannel) {
  FullIdentity node = Must(tlsfixture::NewIdentity());
  FullIdentity other = Must(tlsfixture::NewIdentity());
  auto server = Must(TestServer::Start(Must(tlsfixture::Present(node))));

  // Not dialled yet: a dial would have to connect.
  EXPECT_FALSE(client_->Connected(NodeAt(server->Address(), node.id)));
  Connection first = Must(client_->DialNode(Context(), NodeAt(server->Address(), node.id)));
  EXPECT_TRUE(client_->Connected(NodeAt(server->Address(), node.id)));
  EXPECT_FALSE(client_->Connected(NodeAt(server->Address(), other.id)));
  // Concurrent dials to the node get the same channel: one handshake.
  std::vector<Connection> got(8);
  {
    std::vector<std::jthread> dialers;
    for (auto& g : got) {
      dialers.emplace_back([&] { g = Must(client_->DialNode(Context(), NodeAt(server->Address(), node.id))); });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g.get(), first.get());
  // A dialer derived with observers shares the pool.
  EXPECT_EQ(Must(client_->WithObservers({})->DialNode(Context(), NodeAt(server->Address(), node.id))).get(),
            first.get());
  EXPECT_TRUE(pb::NewPiecestoreClient(first)->Delete(Context(), {}).has_value());
  EXPECT_EQ(server->ClientChains().size(), 1u);

  // Expecting another ID at the same address is its own dial, refused at
  // once; the good channel stays.
  auto wrong = client_->DialNode(Context(), NodeAt(server->Address(), other.id));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "transport error: tls peer certificate verification error: tlsopts error: peer ID did not match "
            "requested ID");
  EXPECT_EQ(Must(client_->DialNode(Context(), NodeAt(server->Address(), node.id))).get(), first.get());

  // Once the node is gone, the dial fails at once and drops the channel; a
  // node back at the address gets a fresh one.
  const std::string address = server->Address();
  server.reset();
  auto start = std::chrono::steady_clock::now();
  auto gone = client_->DialNode(Context(), NodeAt(address, node.id));
  ASSERT_FALSE(gone.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
  EXPECT_FALSE(client_->Connected(NodeAt(address, node.id)));
}

TEST(ConnectionPool, EvictsFailedIdleAndLeastRecentlyUsedChannels) {
  auto make = [] {
    return ConnectionPool::Entry{grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()),
                                 std::make_shared<peertls::tlsopts::Verdict>()};
  };
  ConnectionPool pool(2, 200ms);
  auto a = pool.Acquire("a", make);
  EXPECT_EQ(pool.Acquire("a", make).channel, a.channel);
  auto b = pool.Acquire("b", make);
  EXPECT_EQ(pool.Size(), 2u);

  // Full: the least recently used goes ("a" was used before "b").
  auto c = pool.Acquire("c", make);
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_NE(pool.Acquire("a", make).channel, a.channel);  // made anew, "b" goes

  // A rejected peer's channel is not handed out again.
  auto fresh_a = pool.Acquire("a", make);
  fresh_a.verdict->Reject(kTransportError.New("bad peer"));
  EXPECT_NE(pool.Acquire("a", make).channel, fresh_a.channel);

  // Evict drops only the channel named.
  auto cur = pool.Acquire("c", make);
  pool.Evict("c", a.channel);
  EXPECT_EQ(pool.Acquire("c", make).channel, cur.channel);
  pool.Evict("c", cur.channel);
  EXPECT_NE(pool.Acquire("c", make).channel, cur.channel);

  // Idle channels go once nobody holds them; a held one stays.
  env::FakeClock clock;
  ConnectionPool idle(8, 100ms, clock);
  auto held = idle.Acquire("held", make);
  idle.Acquire("dropped", make);
  clock.Advance(150ms);
  idle.Acquire("new", make);
  EXPECT_EQ(idle.Size(), 2u);
  EXPECT_EQ(idle.Acquire("held", make).channel, held.channel);
}

TEST(PinnedAddress, Parsing) {
  NodeID id = Must(tlsfixture::NewIdentity()).id;
  auto plain = Must(ParsePinnedAddress("sat.example:7777"));
  EXPECT_FALSE(plain.id.has_value());
  EXPECT_EQ(plain.address, "sat.example:7777");
  auto pinned = Must(ParsePinnedAddress(id.String() + "@[::1]:7777"));
  ASSERT_TRUE(pinned.id.has_value());
  EXPECT_EQ(*pinned.id, id);
  EXPECT_EQ(pinned.address, "[::1]:7777");
  auto no_address = ParsePinnedAddress(id.String() + "@");
  EXPECT_THAT(no_address, errmatch::HasClass(kTransportError));
  EXPECT_THAT(no_address.error().Message(), ::testing::HasSubstr("missing address"));
  auto no_id = ParsePinnedAddress("@host:1");
  EXPECT_THAT(no_id, errmatch::HasClass(kTransportError));
  EXPECT_THAT(no_id.error().Message(), ::testing::HasSubstr("invalid node ID"));
}

// ---- time-outs -----------------------------------------------------------------

class TimeoutTest : public TransportTest {
 protected:
  static constexpr auto kRequest = 400ms;
  void SetUp() override {
    TransportTest::SetUp();
    node_ = Must(tlsfixture::NewIdentity());
    server_ = Must(TestServer::Start(Must(tlsfixture::Present(node_))));
    client_ = NewClientWithTimeouts(OptionsFor(local_, GatewayConfig()), Timeouts{kLongDial, kRequest});
  }
  FullIdentity node_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(TimeoutTest, UnaryCallsEndAtTheRequestTimeout) {
  auto conn = Must(client_->DialNode(Context(), NodeAt(server_->Address(), node_.id)));
  auto injector = Must(auth::grpcauth::NewAPIKeyInjector("k"));
  auto sat = Must(client_->DialAddress(Context(), server_->Address(), {WithInterceptor(injector)}));
  server_->SetStall(3s);

  auto start = std::chrono::steady_clock::now();
  auto del = pb::NewPiecestoreClient(conn)->Delete(Context(), {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(pb::StatusCodeOf(del.error()), grpc::StatusCode::DEADLINE_EXCEEDED) << del.error().Message();
  EXPECT_GE(took, kRequest);
  EXPECT_LT(took, 2s);

  // Satellite calls carry the API key and are bounded too.
  start = std::chrono::steady_clock::now();
  auto list = pb::NewMetainfoClient(sat)->ListSegments(Context(), {});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(pb::StatusCodeOf(list.error()), grpc::StatusCode::DEADLINE_EXCEEDED) << list.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A call that ends in time is untouched.
  server_->SetStall(0ms);
  EXPECT_TRUE(pb::NewPiecestoreClient(conn)->Delete(Context(), {}).has_value());
}

TEST_F(TimeoutTest, AStalledStreamOperationCancelsTheStream) {
  auto conn = Must(client_->DialNode(Context(), NodeAt(server_->Address(), node_.id)));
  auto ps = pb::NewPiecestoreClient(conn);

  // Two answers that each take most of the time-out: the stream lives on.
  server_->SetStall(kRequest * 6 / 10);
  {
    auto stream = Must(ps->Download(Context()));
    for (int64_t i = 0; i < 2; ++i) {
      ::piecestore::PieceDownloadRequest req;
      req.mutable_chunk()->set_offset(i);
      ASSERT_FALSE(stream->Send(req));
      auto resp = stream->Recv();
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->chunk().offset(), i);
    }
    // The peer's identity is readable from the open stream.
    auto peer = identity::PeerIdentityFromPeer(stream->AuthContext().get());
    ASSERT_TRUE(peer.has_value()) << peer.error().Message();
    EXPECT_EQ(peer->id, node_.id);
    ASSERT_FALSE(stream->CloseSend());
  }

  // An answer that does not come in time: the receive is cut, and so is
  // every later operation.
  server_->SetStall(5s);
  auto stream = Must(ps->Download(Context()));
  ASSERT_FALSE(stream->Send({}));
  auto start = std::chrono::steady_clock::now();
  auto resp = stream->Recv();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(pb::StatusCodeOf(resp.error()), grpc::StatusCode::CANCELLED) << resp.error().Message();
  EXPECT_GE(took, kRequest);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(stream->Recv().has_value());
}

// Calls to two nodes, each twice: every call's peer identity is that of
// its own node, also once the identities are known from earlier calls.
TEST_F(TransportTest, EveryCallsPeerIdentityIsItsOwnNodes) {
  std::vector<FullIdentity> nodes;
  std::vector<std::unique_ptr<TestServer>> servers;
  for (int i = 0; i < 2; i++) {
    nodes.push_back(Must(tlsfixture::NewIdentity()));
    servers.push_back(Must(TestServer::Start(Must(tlsfixture::Present(nodes.back())))));
  }
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < nodes.size(); i++) {
      auto conn = Must(client_->DialNode(Context(), NodeAt(servers[i]->Address(), nodes[i].id)));
      auto stream = Must(pb::NewPiecestoreClient(conn)->Download(Context()));
      ASSERT_FALSE(stream->Send({}));
      ASSERT_TRUE(stream->Recv().has_value());
      auto peer = identity::PeerIdentityFromPeer(stream->AuthContext().get());
      ASSERT_TRUE(peer.has_value()) << peer.error().Message();
      EXPECT_EQ(peer->id, nodes[i].id) << "round " << round << ", node " << i;
      EXPECT_EQ(peer->leaf, nodes[i].leaf);
      ASSERT_FALSE(stream->CloseSend());
    }
  }
}

TEST(PeerIdentityFromContext, BeforeTheCallStarted) {
  grpc::ClientContext cc;
  auto r = identity::PeerIdentityFromContext(cc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "pkg/identity error: unable to get grpc peer from contex");
  EXPECT_EQ(identity::PeerIdentityFromPeer(nullptr).error().Message(), "pkg/identity error: peer AuthInfo is nil");
}

}  // namespace
}  // namespace kuvra::pkg::transport
