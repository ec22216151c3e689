// A TCP proxy in front of one peer's listener, whose faults tests switch at
// run time: the peer looks dead, silent, stalled or slow to its clients at
// the TCP level, while the peer itself runs on.
//
//   kUp      bytes pass both ways unchanged.
//   kDead    the listener is closed (new connections are refused) and open
//            connections are reset.
//   kSilent  connections are accepted, but no byte passes either way (a TLS
//            handshake never completes, a stream never answers).
//   kStall   each connection passes `stall_bytes` more bytes from the peer
//            to its client, then holds everything the peer sends (a stream
//            that stops in the middle); bytes to the peer pass.
//   kSlow    every chunk read, either way, waits `delay_ms` first.
//   kLatency every chunk read, either way, is delivered `delay_ms` after it
//            was read, without pacing: chunks read meanwhile are delayed
//            beside it, as on a long link (at most kMaxDelayedBytes wait
//            per direction; beyond that the proxy stops reading).
// Held bytes are delivered once the fault is lifted, so a connection that
// was silent or stalled goes on where it stopped.
//
// Each connection costs two threads; the proxy is for tests only. Safe for
// concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/errs/result.h"

namespace kuvra::testnet {

enum class ProxyMode { kUp, kDead, kSilent, kStall, kSlow, kLatency };

// The most bytes a connection holds per direction under kLatency.
inline constexpr size_t kMaxDelayedBytes = size_t{16} << 20;

struct ProxyFault {
  ProxyMode mode = ProxyMode::kUp;
  int64_t stall_bytes = 0;  // kStall
  int64_t delay_ms = 0;     // kSlow, kLatency
};

class FaultProxy {
 public:
  // Listens on a free loopback port and forwards to upstream
  // ("127.0.0.1:<port>"). Fails with Error when no port can be bound.
  static Result<std::unique_ptr<FaultProxy>> Start(const std::string& upstream);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // "127.0.0.1:<port>", the same in every mode.
  const std::string& Address() const { return address_; }
  // Switches the fault; applies to open connections at once. Fails with
  // Error when the port cannot be bound again on leaving kDead.
  kuvra::Error Set(const ProxyFault& fault);
  ProxyFault Get() const;
  // Stops listening and closes every connection. Idempotent.
  void Close();

 private:
  struct Conn;
  FaultProxy() = default;
  kuvra::Error Listen();
  void StopListening();
  void HoldPort();  // binds hold_fd_ to the port (best effort)
  void AcceptLoop(int listen_fd);
  void Pump(const std::shared_ptr<Conn>& conn, bool to_client);
  // Resets every open connection and waits for its threads.
  void DropConnections();
  void ReapFinished();

  std::string upstream_host_;
  int upstream_port_ = 0;
  int port_ = 0;
  std::string address_;

  std::mutex set_mu_;  // one Set or Close at a time
  mutable std::mutex mu_;
  std::condition_variable cv_;  // fault changes and closes
  ProxyFault fault_;
  int listen_fd_ = -1;
  // While dead: a socket bound to the port without listening, so that
  // connections are refused and no other socket of the machine takes the
  // port meanwhile (coming up again would then fail).
  int hold_fd_ = -1;
  std::thread acceptor_;
  std::list<std::shared_ptr<Conn>> conns_;
  bool closed_ = false;
};

}  // namespace kuvra::testnet
