// The dialer's pool of storage-node connections: one long-lived, verified
// channel per (node ID, address), shared by every transfer to that node, so a
// node costs one TCP connection and one TLS handshake instead of one per
// piece transfer. gRPC multiplexes the transfers as HTTP/2 streams.
//
// A pooled channel keeps the credentials it was built with, so every
// reconnect runs the same peer checks (the node-ID check included) again.
// A channel leaves the pool when
//   - its peer checks rejected a handshake, or its state is TRANSIENT_FAILURE
//     or SHUTDOWN when it is looked up (the next dial builds a fresh one);
//   - it has not been handed out for the idle time and nobody holds it;
//   - the pool is full: the least recently used one goes.
// A channel that leaves the pool stays usable by whoever holds it; the last
// holder's release closes it.
//
// Safe for concurrent use by multiple threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/channel.h>

#include "pkg/peertls/tlsopts/credentials.h"
#include "platform/env/clock.h"

namespace kuvra::pkg::transport {

// The most storage-node channels one dialer keeps.
inline constexpr size_t kMaxPooledConnections = 1024;
// How long an unused pooled channel is kept.
inline constexpr std::chrono::minutes kPooledConnectionIdle{5};

class ConnectionPool {
 public:
  struct Entry {
    std::shared_ptr<grpc::Channel> channel;
    // The verdict of the channel's credentials: set once a handshake failed
    // the peer checks.
    std::shared_ptr<peertls::tlsopts::Verdict> verdict;
  };

  // capacity and idle must be positive; the idle time is measured on clock,
  // which must outlive the pool.
  explicit ConnectionPool(size_t capacity = kMaxPooledConnections,
                          std::chrono::nanoseconds idle = kPooledConnectionIdle,
                          const env::Clock& clock = env::RealClock());
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The healthy pooled channel under key, or the one make() builds, which is
  // pooled under key (make runs under the pool's lock: it must only build a
  // channel, never wait on one). Callers that dial at once share the channel
  // and its connection attempt.
  Entry Acquire(const std::string& key, const std::function<Entry()>& make);

  // Drops the channel under key when it is still channel (a failed dial or a
  // rejected peer); a newer channel under key stays.
  void Evict(const std::string& key, const std::shared_ptr<grpc::Channel>& channel);

  // Whether the channel pooled under key is connected now (a dial of it
  // would not wait). Changes nothing.
  bool Ready(const std::string& key) const;

  // Channels pooled now.
  size_t Size() const;

 private:
  struct Slot {
    Entry entry;
    std::chrono::steady_clock::time_point last_used;
  };
  static bool Healthy(const Entry& e);
  // Drops idle channels nobody holds; at capacity, the least recently used.
  void Trim(std::chrono::steady_clock::time_point now);

  const size_t capacity_;
  const std::chrono::nanoseconds idle_;
  const env::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Slot> slots_;
  std::chrono::steady_clock::time_point last_sweep_;
};

}  // namespace kuvra::pkg::transport
