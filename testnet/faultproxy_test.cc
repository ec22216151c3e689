// The fault proxy over real loopback sockets in front of an echo server, and
// the control endpoint's requests on a small network.
#include "testnet/faultproxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testnet/faultcontrol.h"
#include "testnet/testnet.h"

namespace kuvra::testnet {
namespace {

using namespace std::chrono_literals;

// Echoes every byte back, one thread per connection.
class EchoServer {
 public:
  // Binds port 0 and reads the kernel's choice back into address, so parallel runs do not collide.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Started last, when fd_ is listening. Only this thread touches conns_ until the destructor
    // has joined it.
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.emplace_back([c] {
          char buf[4096];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          ::close(c);
        });
      }
    });
  }
  // The shutdown makes the blocked accept fail, so the acceptor returns. The connection threads
  // end only when their clients close, so whatever is connected must be gone before the last
  // joins.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (auto& t : conns_) t.join();
  }
  std::string address;

 private:
  int fd_;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// A client connection; -1 when refused.
int Connect(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What arrives on fd within wait (at most max bytes); "EOF" appended when
// the peer closed or reset the connection.
std::string ReadFor(int fd, std::chrono::milliseconds wait, size_t max = 1 << 20) {
  // An empty result means that nothing came and the connection is still open. A caller that knows
  // the length passes max to return as soon as it has arrived; without it, a quiet connection
  // takes the whole wait.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (out.size() < max) {
    // The time left is computed anew each round, so data trickling in does not extend the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - out.size()), 0);
    // End of stream and a receive error give the same result, so a test cannot tell a close from a
    // reset by it.
    if (n <= 0) return out + "EOF";
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// ASSERT_EQ needs a void function, and a failure here returns from this helper only, not from the
// calling test.
void Send(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

TEST(FaultProxy, ModesAtTheTCPLevel) {
  EchoServer echo;
  auto proxy = FaultProxy::Start(echo.address);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Message();
  FaultProxy& p = **proxy;

  int a = Connect(p.Address());
  ASSERT_GE(a, 0);
  Send(a, "hello");
  EXPECT_EQ(ReadFor(a, 2s, 5), "hello");

  // Silent: nothing passes, on the open connection nor on a new one; held
  // bytes arrive once the fault is lifted.
  ASSERT_FALSE(p.Set({ProxyMode::kSilent}));
  int b = Connect(p.Address());
  ASSERT_GE(b, 0);
  Send(a, "held");
  Send(b, "also");
  EXPECT_EQ(ReadFor(a, 300ms), "");
  EXPECT_EQ(ReadFor(b, 100ms), "");
  ASSERT_FALSE(p.Set({ProxyMode::kUp}));
  EXPECT_EQ(ReadFor(a, 2s, 4), "held");
  EXPECT_EQ(ReadFor(b, 2s, 4), "also");

  // Stall: 3 more bytes to the client, then nothing.
  ASSERT_FALSE(p.Set({ProxyMode::kStall, 3}));
  Send(a, "abcdef");
  EXPECT_EQ(ReadFor(a, 500ms), "abc");
  ASSERT_FALSE(p.Set({ProxyMode::kUp}));
  EXPECT_EQ(ReadFor(a, 2s, 3), "def");

  // Slow: each chunk waits.
  ASSERT_FALSE(p.Set({ProxyMode::kSlow, 0, 300}));
  auto start = std::chrono::steady_clock::now();
  Send(a, "x");
  EXPECT_EQ(ReadFor(a, 3s, 1), "x");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);  // there and back

  // Latency: every chunk arrives the delay after it was sent, there and
  // back, but chunks sent meanwhile are not held behind it (slow would
  // take 20 x 2 x 200 ms for these).
  ASSERT_FALSE(p.Set({ProxyMode::kLatency, 0, 200}));
  start = std::chrono::steady_clock::now();
  std::string sent;
  for (int i = 0; i < 20; i++) {
    sent += static_cast<char>('a' + i);
    Send(a, sent.substr(sent.size() - 1));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ReadFor(a, 5s, sent.size()), sent);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 400ms + 190ms);
  EXPECT_LT(took, 2s);
  // Back up: bytes still delayed arrive before the ones sent after them.
  Send(a, "1");
  ASSERT_FALSE(p.Set({ProxyMode::kUp}));
  Send(a, "2");
  EXPECT_EQ(ReadFor(a, 3s, 2), "12");

  // Dead: open connections reset, new ones refused; back up on the same port.
  ASSERT_FALSE(p.Set({ProxyMode::kDead}));
  EXPECT_EQ(ReadFor(a, 2s), "EOF");
  EXPECT_EQ(Connect(p.Address()), -1);
  {
    // The port stays the proxy's while dead: nothing else can take it.
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(std::stoi(p.Address().substr(p.Address().rfind(':') + 1))));
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ::close(other);
  }
  ASSERT_FALSE(p.Set({ProxyMode::kUp}));
  int c = Connect(p.Address());
  ASSERT_GE(c, 0);
  Send(c, "again");
  EXPECT_EQ(ReadFor(c, 2s, 5), "again");
  for (int fd : {a, b, c}) ::close(fd);
}

TEST(FaultControl, Requests) {
  NetworkConfig config;
  config.storage_nodes = 3;
  config.api_key = "key";
  config.fault_proxies = true;
  auto net = Network::Start(config);
  ASSERT_TRUE(net.has_value()) << net.error().Message();
  auto control = FaultControl::Start(**net, "127.0.0.1:0");
  ASSERT_TRUE(control.has_value()) << control.error().Message();
  const std::string addr = (*control)->Address();
  Network& n = **net;

  // The addresses given out are the proxies'.
  EXPECT_EQ(n.Peers()[1].address, n.NodeProxy(0)->Address());
  EXPECT_NE(n.NodeProxy(0)->Address(), n.StorageNodes()[0]->Address());

  struct Case {
    std::string request;
    std::string error;  // empty: ok
  };
  std::vector<Case> cases = {
      {"ping", ""},
      {"node 0,2 dead", ""},
      {"node " + n.StorageNodes()[1]->ID().String() + " corrupt", ""},
      {"node 1 stall 100", ""},
      {"satellite hang", ""},
      {"node 3 dead", "testnet: no node 3 (there are 3)"},
      {"node 0 slow", "testnet: slow needs a number"},
      {"node 0 slow -1", "testnet: slow: not a count: -1"},
      {"node 2 latency 40", ""},
      {"node 0 latency", "testnet: latency needs a number"},
      {"node 0 dead now", "testnet: unexpected words after dead"},
      {"node all wobbly", "testnet: unknown fault wobbly"},
      {"satellite corrupt", "testnet: the satellite serves no pieces to corrupt"},
      {"explode", "testnet: unknown request explode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = SendFault(addr, c.request);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  EXPECT_EQ(n.NodeProxy(0)->Get().mode, ProxyMode::kDead);
  EXPECT_EQ(n.NodeProxy(1)->Get().mode, ProxyMode::kStall);
  EXPECT_EQ(n.NodeProxy(1)->Get().stall_bytes, 100);
  EXPECT_EQ(n.NodeProxy(2)->Get().mode, ProxyMode::kLatency);
  EXPECT_EQ(n.NodeProxy(2)->Get().delay_ms, 40);
  EXPECT_TRUE(n.StorageNodes()[1]->Fault().corrupt_downloads.load());
  EXPECT_EQ(n.SatelliteProxy()->Get().mode, ProxyMode::kSilent);

  ASSERT_TRUE(SendFault(addr, "reset").has_value());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(n.NodeProxy(i)->Get().mode, ProxyMode::kUp);
  EXPECT_FALSE(n.StorageNodes()[1]->Fault().corrupt_downloads.load());
  EXPECT_EQ(n.SatelliteProxy()->Get().mode, ProxyMode::kUp);
  (*control)->Close();
}

}  // namespace
}  // namespace kuvra::testnet
