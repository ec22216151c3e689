/*
 * Forwards connections between a loopback port and one upstream peer, applying the current fault
 * to the bytes in between. AcceptLoop dials the upstream for each client and starts two Pump
 * threads, one per direction, which consult fault_ under mu_ as chunks arrive and so follow a
 * switch on open connections. Set and Close exclude each other through set_mu_, taken before mu_.
 * They must not hold mu_ while they join threads, because those threads take it too.
 */
#include "testnet/faultproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "testnet/peer.h"

namespace kuvra::testnet {

namespace {

constexpr size_t kChunk = 64 * 1024;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Whether the peer of fd closed or reset its end.
bool HungUp(int fd) {
  // The zero timeout matters, as Pump calls this with mu_ held.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Closes fd with a reset, so that no socket of this side lingers in
// TIME_WAIT: on loopback a client's next connection may reuse the port pair
// and would be refused by it.
void CloseHard(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// One client with its upstream socket, shared by conns_ and both pumps. Pumps only shut the
// sockets down; they are closed after both threads are joined, so no pump can work on a reused
// descriptor.
struct FaultProxy::Conn {
  int client_fd = -1;
  int server_fd = -1;
  std::thread to_server;
  std::thread to_client;
  std::atomic<int> running{2};
  // Guarded by the proxy's mutex.
  bool closing = false;
  int64_t stall_left = 0;
};

Result<std::unique_ptr<FaultProxy>> FaultProxy::Start(const std::string& upstream) {
  auto colon = upstream.rfind(':');
  if (colon == std::string::npos) return kTestnetError.Newf("bad upstream address {}", upstream);
  std::unique_ptr<FaultProxy> p(new FaultProxy());
  p->upstream_host_ = upstream.substr(0, colon);
  p->upstream_port_ = std::atoi(upstream.c_str() + colon + 1);
  if (p->upstream_host_ != "127.0.0.1" || p->upstream_port_ <= 0) {
    return kTestnetError.Newf("upstream {} is not a loopback address", upstream);
  }
  KUVRA_RETURN_IF_ERROR(p->Listen());
  p->address_ = "127.0.0.1:" + std::to_string(p->port_);
  return p;
}

FaultProxy::~FaultProxy() { Close(); }

kuvra::Error FaultProxy::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kTestnetError.Wrap(errs::FromErrno("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // port_ is 0 on the first call, so the kernel picks a port; later calls bind that same one,
  // which keeps address_ true.
  sockaddr_in addr = Loopback(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    return kTestnetError.Wrap(errs::FromErrno("listen on 127.0.0.1:" + std::to_string(port_), e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::lock_guard lock(mu_);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  // Released only now that the new listener has the port, so it is not free in between.
  // SO_REUSEADDR on both sockets lets the bind above succeed beside a held socket that does not
  // listen.
  if (hold_fd_ >= 0) ::close(std::exchange(hold_fd_, -1));
  acceptor_ = std::thread([this, fd] { AcceptLoop(fd); });
  return {};
}

void FaultProxy::HoldPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  std::lock_guard lock(mu_);
  hold_fd_ = fd;
}

void FaultProxy::StopListening() {
  int fd;
  std::thread acceptor;
  {
    std::lock_guard lock(mu_);
    fd = listen_fd_;
    listen_fd_ = -1;
    // Taken out under the lock but joined without it, since AcceptLoop needs mu_ to add a
    // connection.
    acceptor = std::move(acceptor_);
  }
  if (fd < 0) return;
  // Wakes the blocked accept.
  ::shutdown(fd, SHUT_RDWR);
  if (acceptor.joinable()) acceptor.join();
  ::close(fd);
}

void FaultProxy::AcceptLoop(int listen_fd) {
  for (;;) {
    int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in up = Loopback(upstream_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    NoDelay(client);
    NoDelay(server);
    auto conn = std::make_shared<Conn>();
    conn->client_fd = client;
    conn->server_fd = server;
    // Held to the end of the round: the connection takes its allowance from the fault in force and
    // is in conns_ before Set can change that fault.
    std::lock_guard lock(mu_);
    ReapFinished();
    conn->stall_left = fault_.stall_bytes;
    conn->to_server = std::thread([this, conn] { Pump(conn, false); });
    conn->to_client = std::thread([this, conn] { Pump(conn, true); });
    conns_.push_back(std::move(conn));
  }
}

void FaultProxy::Pump(const std::shared_ptr<Conn>& conn, bool to_client) {
  using Clock = std::chrono::steady_clock;
  const int src = to_client ? conn->server_fd : conn->client_fd;
  const int dst = to_client ? conn->client_fd : conn->server_fd;
  std::vector<char> buf(kChunk);
  auto holds = [&] {
    return fault_.mode == ProxyMode::kSilent ||
           (fault_.mode == ProxyMode::kStall && to_client && conn->stall_left <= 0);
  };
  // Chunks read under kLatency, each with the time it is due; while any
  // wait, whatever is read after them queues behind them, so that no byte
  // overtakes another when the fault changes.
  struct Delayed {
    Clock::time_point due;
    std::string bytes;
  };
  std::deque<Delayed> delayed;
  size_t delayed_bytes = 0;
  bool stop = false;
  while (!stop) {
    if (!delayed.empty()) {
      const auto now = Clock::now();
      while (!delayed.empty() && delayed.front().due <= now) {
        if (!WriteAll(dst, delayed.front().bytes.data(), delayed.front().bytes.size())) {
          stop = true;
          break;
        }
        delayed_bytes -= delayed.front().bytes.size();
        delayed.pop_front();
      }
      if (stop) break;
      if (!delayed.empty()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(delayed.front().due - now);
        // At the limit no more input is asked for, so unread bytes fill the socket and slow the
        // sender, while chunks that fall due still go out. The limit is checked before a read, so
        // one chunk may go past it.
        pollfd p{src, static_cast<short>(delayed_bytes < kMaxDelayedBytes ? POLLIN : 0), 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, wait.count())));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0 || p.revents == 0) continue;
      }
    }
    ssize_t n = ::recv(src, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      if (conn->closing) break;
      if (fault_.mode == ProxyMode::kLatency || !delayed.empty()) {
        // After kLatency ends, a new chunk is due at once but still joins the back of the queue:
        // with "1" due in 200 ms, a "2" read now goes out right after it.
        const int64_t ms = fault_.mode == ProxyMode::kLatency ? fault_.delay_ms : 0;
        delayed.push_back({Clock::now() + std::chrono::milliseconds(ms), std::string(buf.data(), static_cast<size_t>(n))});
        delayed_bytes += static_cast<size_t>(n);
        continue;
      }
    }
    // One read may leave in parts. With stall_left 3 and "abcdef" read, the first pass sends
    // "abc"; the second waits in holds() until the fault is lifted, then sends "def".
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      size_t chunk = static_cast<size_t>(n) - off;
      int64_t delay = 0;
      {
        std::unique_lock lock(mu_);
        // A held connection whose client went away is closed: a socket kept
        // for it would refuse the client's next connection from the same port.
        while (!conn->closing && holds()) {
          // Set wakes this through cv_, but a client that hangs up does not, so that is checked
          // every 50 ms.
          cv_.wait_for(lock, std::chrono::milliseconds(50));
          if (!conn->closing && HungUp(conn->client_fd)) {
            conn->closing = true;
            ::shutdown(conn->client_fd, SHUT_RDWR);
            ::shutdown(conn->server_fd, SHUT_RDWR);
          }
        }
        if (conn->closing) {
          stop = true;
          break;
        }
        if (fault_.mode == ProxyMode::kStall && to_client) {
          // Never 0, as holds() has kept back a connection without allowance, so each pass moves
          // off forward.
          chunk = std::min<size_t>(chunk, static_cast<size_t>(conn->stall_left));
          conn->stall_left -= static_cast<int64_t>(chunk);
        }
        if (fault_.mode == ProxyMode::kSlow) delay = fault_.delay_ms;
        // Only closing ends the delay early; a switch of fault leaves a running delay alone. The
        // wait frees mu_ for the other pumps.
        if (delay > 0 && cv_.wait_for(lock, std::chrono::milliseconds(delay), [&] { return conn->closing; })) {
          stop = true;
          break;
        }
      }
      // Written without mu_, because a slow receiver can block send and would then stop the other
      // pumps and Set.
      if (!WriteAll(dst, buf.data() + off, chunk)) {
        stop = true;
        break;
      }
      off += chunk;
    }
  }
  // Passes the end of this direction on.
  ::shutdown(dst, SHUT_WR);
  // Must follow the last use of mu_: ReapFinished joins under that lock once the count is 0, and a
  // pump that still needed it would deadlock.
  conn->running.fetch_sub(1);
}

// Call with mu_ held. Ended connections keep their sockets until the next client is accepted or
// all are dropped.
void FaultProxy::ReapFinished() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn& c = **it;
    if (c.running.load() != 0) {
      ++it;
      continue;
    }
    // Both pumps are past their last use of the lock.
    c.to_server.join();
    c.to_client.join();
    CloseHard(c.client_fd);
    ::close(c.server_fd);
    it = conns_.erase(it);
  }
}

void FaultProxy::DropConnections() {
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
    for (auto& c : conns) {
      c->closing = true;
      ::shutdown(c->client_fd, SHUT_RDWR);
      ::shutdown(c->server_fd, SHUT_RDWR);
    }
    // The shutdowns wake pumps blocked on a socket; this wakes those held or delayed on cv_.
    cv_.notify_all();
  }
  for (auto& c : conns) {
    c->to_server.join();
    c->to_client.join();
    // The client sees a reset, as from a peer that went away.
    CloseHard(c->client_fd);
    ::close(c->server_fd);
  }
}

kuvra::Error FaultProxy::Set(const ProxyFault& fault) {
  std::lock_guard serial(set_mu_);
  ProxyMode old;
  {
    std::lock_guard lock(mu_);
    if (closed_) return kTestnetError.New("proxy closed");
    old = fault_.mode;
    fault_ = fault;
    // Each Set renews the allowance: a second kStall of 3 lets 3 more bytes through.
    for (auto& c : conns_) c->stall_left = fault.stall_bytes;
    cv_.notify_all();
  }
  if (fault.mode == ProxyMode::kDead && old != ProxyMode::kDead) {
    // The order matters: the port can be held only after its listener is closed, and with the
    // acceptor ended no connection can be added after the list is emptied.
    StopListening();
    HoldPort();
    DropConnections();
  } else if (fault.mode != ProxyMode::kDead && old == ProxyMode::kDead) {
    return Listen();
  }
  return {};
}

ProxyFault FaultProxy::Get() const {
  std::lock_guard lock(mu_);
  return fault_;
}

void FaultProxy::Close() {
  std::lock_guard serial(set_mu_);
  {
    std::lock_guard lock(mu_);
    // A second caller has waited on set_mu_, so the first Close is complete when it returns here.
    if (closed_) return;
    closed_ = true;
  }
  StopListening();
  DropConnections();
  std::lock_guard lock(mu_);
  if (hold_fd_ >= 0) ::close(std::exchange(hold_fd_, -1));
}

}  // namespace kuvra::testnet
