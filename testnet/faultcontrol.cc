/*
 * Turns one-line text requests into fault switches on a running test network, and carries those
 * lines over TCP. ApplyFault splits a line into words, resolves nodes and fault, and only then
 * touches the network, so a request that does not parse changes nothing. FaultControl runs one
 * thread that takes a client, feeds each complete line to ApplyFault and sends one answer line
 * back; SendFault is the client side of a single exchange. The endpoint keeps a plain pointer to
 * the network, which must outlive it.
 */
#include "testnet/faultcontrol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "testnet/testnet.h"

namespace kuvra::testnet {

namespace {

// The most bytes of one request line.
constexpr size_t kMaxLine = 64 * 1024;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Keeps empty items: "0,,2" gives "0", "" and "2", and a trailing comma gives an empty last item,
// which Nodes rejects. For the last item at is npos, and substr clips the oversized count to the
// end of s.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

Result<int64_t> Number(const std::vector<std::string>& words, size_t i, const std::string& what) {
  if (i >= words.size()) return kTestnetError.Newf("{} needs a number", what);
  char* end = nullptr;
  // strtoll reports overflow only through errno and does not clear it on success, so an old value
  // would make a good number fail.
  errno = 0;
  long long v = std::strtoll(words[i].c_str(), &end, 10);
  if (errno != 0 || end == words[i].c_str() || *end != '\0' || v < 0) {
    return kTestnetError.Newf("{}: not a count: {}", what, words[i]);
  }
  return static_cast<int64_t>(v);
}

// A peer's fault: the proxy's part and whether downloads are corrupted.
struct Fault {
  ProxyFault proxy;
  bool corrupt = false;
};

// Parses the fault words starting at words[i].
Result<Fault> ParseFault(const std::vector<std::string>& words, size_t i) {
  if (i >= words.size()) return kTestnetError.New("missing fault");
  const std::string& f = words[i];
  Fault out;
  // The word count the whole request must have. For "node 0 slow 40", i is 2, so want starts at 3
  // and slow raises it to 4; a fifth word fails the check at the end.
  size_t want = i + 1;
  if (f == "up") {
  } else if (f == "dead" || f == "down") {
    out.proxy.mode = ProxyMode::kDead;
  } else if (f == "silent" || f == "hang") {
    out.proxy.mode = ProxyMode::kSilent;
  } else if (f == "stall") {
    out.proxy.mode = ProxyMode::kStall;
    KUVRA_ASSIGN_OR_RETURN(out.proxy.stall_bytes, Number(words, i + 1, "stall"));
    want = i + 2;
  } else if (f == "slow") {
    out.proxy.mode = ProxyMode::kSlow;
    KUVRA_ASSIGN_OR_RETURN(out.proxy.delay_ms, Number(words, i + 1, "slow"));
    want = i + 2;
  } else if (f == "latency") {
    out.proxy.mode = ProxyMode::kLatency;
    KUVRA_ASSIGN_OR_RETURN(out.proxy.delay_ms, Number(words, i + 1, "latency"));
    want = i + 2;
  } else if (f == "corrupt") {
    out.corrupt = true;
  } else {
    return kTestnetError.Newf("unknown fault {}", f);
  }
  if (words.size() != want) return kTestnetError.Newf("unexpected words after {}", f);
  return out;
}

// The indices of the nodes named by which.
Result<std::vector<size_t>> Nodes(Network& net, const std::string& which) {
  const auto& nodes = net.StorageNodes();
  std::vector<size_t> out;
  if (which == "all") {
    for (size_t i = 0; i < nodes.size(); ++i) out.push_back(i);
    return out;
  }
  for (const std::string& item : Split(which, ',')) {
    if (item.empty()) return kTestnetError.New("empty node in list");
    char* end = nullptr;
    unsigned long idx = std::strtoul(item.c_str(), &end, 10);
    // A number to its end is an index; anything else, even if it begins with digits, is tried as
    // an ID. An index too large for strtoul comes back as its maximum and fails the range check.
    if (*end == '\0' && end != item.c_str()) {
      if (idx >= nodes.size()) return kTestnetError.Newf("no node {} (there are {})", item, nodes.size());
      out.push_back(idx);
      continue;
    }
    auto id = NodeIDFromString(item);
    if (!id) return kTestnetError.Newf("not a node index or ID: {}", item);
    bool found = false;
    for (size_t i = 0; i < nodes.size() && !found; ++i) {
      if (nodes[i]->ID() == *id) {
        out.push_back(i);
        found = true;
      }
    }
    if (!found) return kTestnetError.Newf("no node {}", item);
  }
  return out;
}

kuvra::Error ApplyToNode(Network& net, size_t i, const Fault& f) {
  FaultProxy* proxy = net.NodeProxy(i);
  if (!proxy) return kTestnetError.New("the network runs without fault proxies");
  // Corruption adds to the proxy's fault; "up" ends both.
  if (f.corrupt) {
    net.StorageNodes()[i]->Fault().corrupt_downloads.store(true);
    return {};
  }
  if (f.proxy.mode == ProxyMode::kUp) net.StorageNodes()[i]->Fault().corrupt_downloads.store(false);
  return proxy->Set(f.proxy);
}

}  // namespace

Result<std::string> ApplyFault(Network& net, const std::string& line) {
  std::vector<std::string> words = Words(line);
  if (words.empty()) return kTestnetError.New("empty request");
  const std::string& cmd = words[0];
  if (cmd == "ping") return std::string();
  if (cmd == "reset") {
    // A default Fault is kUp without corruption, so ApplyToNode also ends corrupted downloads. The
    // loop stops at the first node that fails, with the ones before it already reset.
    Fault up;
    for (size_t i = 0; i < net.StorageNodes().size(); ++i) KUVRA_RETURN_IF_ERROR(ApplyToNode(net, i, up));
    if (FaultProxy* sat = net.SatelliteProxy()) KUVRA_RETURN_IF_ERROR(sat->Set(up.proxy));
    return std::string();
  }
  if (cmd == "satellite") {
    KUVRA_ASSIGN_OR_RETURN(Fault f, ParseFault(words, 1));
    if (f.corrupt) return kTestnetError.New("the satellite serves no pieces to corrupt");
    FaultProxy* sat = net.SatelliteProxy();
    if (!sat) return kTestnetError.New("the network runs without fault proxies");
    KUVRA_RETURN_IF_ERROR(sat->Set(f.proxy));
    return std::string();
  }
  if (cmd == "node") {
    if (words.size() < 2) return kTestnetError.New("node needs a node list");
    KUVRA_ASSIGN_OR_RETURN(std::vector<size_t> nodes, Nodes(net, words[1]));
    KUVRA_ASSIGN_OR_RETURN(Fault f, ParseFault(words, 2));
    // An error here leaves the nodes earlier in the list switched. A node named twice is switched
    // twice and counted twice.
    for (size_t i : nodes) KUVRA_RETURN_IF_ERROR(ApplyToNode(net, i, f));
    return std::to_string(nodes.size()) + " node(s)";
  }
  return kTestnetError.Newf("unknown request {}", cmd);
}

Result<std::unique_ptr<FaultControl>> FaultControl::Start(Network& net, const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return kTestnetError.Newf("bad control address {}", address);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return kTestnetError.Newf("bad control address {}", address);
  }
  // From here the object owns the socket: an early return destroys it, and its destructor closes
  // fd_ if it was opened.
  std::unique_ptr<FaultControl> c(new FaultControl());
  c->net_ = &net;
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return kTestnetError.Wrap(errs::FromErrno("socket", errno));
  if (::bind(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(c->fd_, 16) != 0) {
    return kTestnetError.Wrap(errs::FromErrno("listen on " + address, errno));
  }
  // Port 0 lets the kernel choose, so the bound port is read back for address_, which clients need
  // to connect.
  socklen_t len = sizeof addr;
  ::getsockname(c->fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  c->address_ = address.substr(0, colon) + ":" + std::to_string(ntohs(addr.sin_port));
  // Started last, because Serve reads net_ and fd_ without a lock. The raw pointer stays valid
  // when the unique_ptr is moved to the caller.
  c->thread_ = std::thread([p = c.get()] { p->Serve(); });
  return c;
}

FaultControl::~FaultControl() {
  Close();
  // Closed only after Close has joined the thread, else the descriptor number could be reused
  // while accept4 still works on it.
  if (fd_ >= 0) ::close(fd_);
}

void FaultControl::Close() {
  if (closed_.exchange(true)) return;
  // Makes a blocked accept4 fail with an error that Serve does not retry, which ends its loop.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

void FaultControl::Serve() {
  while (!closed_.load()) {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::string buf;
    char chunk[4096];
    bool open = true;
    while (open && !closed_.load()) {
      size_t nl;
      // Requests may arrive in pieces or several at once. After "ping\nreset\nno" two lines are
      // answered and "no" waits in buf for its rest.
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto r = ApplyFault(*net_, line);
        std::string answer = r ? (r->empty() ? "ok\n" : "ok " + *r + "\n") : "error: " + r.error().Message() + "\n";
        if (::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
          open = false;
          break;
        }
      }
      if (!open) break;
      // No newline is left in buf here, so it holds one unfinished line; past the limit the client
      // is dropped without an answer.
      if (buf.size() > kMaxLine) break;
      ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    ::close(conn);
  }
}

Result<std::string> SendFault(const std::string& address, const std::string& line) {
  auto colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return kTestnetError.Newf("bad control address {}", address);
  }
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kTestnetError.Wrap(errs::FromErrno("socket", errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return kTestnetError.Wrap(errs::FromErrno("connect to " + address, e));
  }
  std::string req = line + "\n";
  std::string answer;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    // Reads up to the newline, not to the end of the stream: Serve keeps the connection open for
    // more requests, so waiting for its end would hang.
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
  }
  ::close(fd);
  // "ok" alone gives an empty string; "ok 3 node(s)" gives the text from index 3, "3 node(s)".
  if (answer.rfind("ok", 0) == 0) return answer.size() > 3 ? answer.substr(3) : std::string();
  // The text already carries the server's error prefix, as in "testnet: no node 3", so it is not
  // put under kTestnetError again.
  if (answer.rfind("error: ", 0) == 0) return errs::Error::New(answer.substr(7));
  return kTestnetError.Newf("no answer from {}", address);
}

}  // namespace kuvra::testnet
