// The dialer: opens gRPC connections over mutually authenticated TLS, either
// to a storage node that must prove the node ID the caller expects, or to an
// address (the satellite), with a 20-second dial deadline and a time-out on
// every request and on every stream operation.
//
// A dial blocks until the connection is ready, and fails at once when it
// cannot become ready:
//   - a peer that fails the TLS options' checks: the check's error;
//   - a refused or reset connection, or one attempt (TCP connect and TLS
//     handshake) that overran the connect time-out: "connection failed"
//     (the runtime would otherwise retry with back-off until the deadline);
//   - the dial deadline or the caller's context ending first: its error.
//
// Storage-node channels are pooled (pool.h): one verified channel per node ID
// and address, shared by every transfer to that node. The satellite's
// channel reconnects quickly once the satellite is back: the reconnect
// back-off is short and a call that ends UNAVAILABLE resets it. Every channel
// of a dialer draws its buffers from one resource quota, which bounds the
// flow-control windows the runtime grants.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/client_interceptor.h>

#include "pkg/identity/identity.h"
#include "pkg/kuvra/node_id.h"
#include "pkg/pb/node.pb.h"
#include "pkg/peertls/tlsopts/options.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"

namespace kuvra::pkg::transport {

// "transport error"
inline const ErrorClass kTransportError{"transport error"};

// The deadline of every dial.
inline constexpr std::chrono::seconds kDefaultDialTimeout{20};
// The request time-out of NewClient.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{20};
// How long one connection attempt (TCP connect and TLS handshake) may take.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{5};
// The runtime's reconnect back-off: the first retry after this, growing to at
// most kMaxReconnectBackoff.
inline constexpr std::chrono::milliseconds kInitialReconnectBackoff{100};
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{1000};
// Keepalive pings on the satellite's channel while a call is under way: a
// satellite that stops answering (a hung peer, a dropped link) ends the
// calls UNAVAILABLE after about kSatelliteKeepalive + kSatelliteKeepaliveTimeout
// instead of leaving them waiting for ever.
inline constexpr std::chrono::seconds kSatelliteKeepalive{5};
inline constexpr std::chrono::seconds kSatelliteKeepaliveTimeout{5};
// The memory (in bytes) all channels of one dialer may use for transport
// buffers; the runtime shrinks flow-control windows as they near it.
inline constexpr size_t kConnectionMemoryQuota = size_t{64} << 20;
// The flow-control window of every stream: at most this many bytes of one
// transfer are in flight towards the gateway, whatever the link's
// bandwidth-delay product (a read runs dozens of piece streams at once).
inline constexpr int kStreamWindow = 128 << 10;
// The most one read of a connection's socket takes in at once. The runtime
// grows its read buffer up to 4 MiB per connection while data keeps coming,
// which on a download's few dozen busy node connections is far more than
// their stream windows can fill.
inline constexpr int kMaxReadChunk = 64 << 10;

// A connection to one peer. The caller owns it; dropping the last reference
// closes it.
using Connection = std::shared_ptr<grpc::Channel>;

using InterceptorFactory = grpc::experimental::ClientInterceptorFactoryInterface;

// What the options of one dial set up. The connection's interceptors run in
// list order: the dialer's request and stream time-outs first, then the
// caller's.
struct DialSettings {
  std::vector<std::shared_ptr<InterceptorFactory>> interceptors;
};
using DialOption = std::function<void(DialSettings&)>;

// Adds a client interceptor to the connection (unary or stream: a factory
// answers no interceptor for the calls it does not handle).
DialOption WithInterceptor(std::shared_ptr<InterceptorFactory> factory);

// Told of each node dial's outcome, in the dialing thread. Implementations
// must be safe for concurrent use.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void ConnFailure(const Context& ctx, const ::node::Node& node, const kuvra::Error& err) = 0;
  virtual void ConnSuccess(const Context& ctx, const ::node::Node& node) = 0;
};

// The time limits of a dialer. request must be positive.
struct Timeouts {
  std::chrono::nanoseconds dial = kDefaultDialTimeout;
  std::chrono::nanoseconds request = kDefaultRequestTimeout;
  std::chrono::nanoseconds connect = kDefaultConnectTimeout;
};

// The dialer's interface. Implementations are immutable and safe for
// concurrent use by multiple threads.
class Client {
 public:
  virtual ~Client() = default;

  // Dials address ("host:port") with the TLS options' checks but no node-ID
  // check, or, for "<node-id>@<host>:<port>", with the node-ID check of that
  // ID as well (a pinned satellite). A cancelled ctx gives its error
  // unchanged; any other failure comes wrapped in Error.
  virtual Result<Connection> DialAddress(const Context& ctx, const std::string& address,
                                         std::vector<DialOption> opts = {}) = 0;

  // Dials node's address; the peer must prove node's ID. Without options
  // (and with revocation handling off) the connection is the pooled channel
  // of that node (shared; dropping it does not close it while the pool keeps
  // it). Fails with Error
  // "no address" (nothing dialed, no observer told) when the node has no
  // address; with the TLS options' error for a zero ID; with ctx's error
  // unchanged when ctx is cancelled (no observer told); otherwise failures
  // come wrapped in Error after each observer's ConnFailure.
  virtual Result<Connection> DialNode(const Context& ctx, const ::node::Node& node,
                                      std::vector<DialOption> opts = {}) = 0;

  // Whether DialNode(ctx, node) without options would answer at once: the
  // node's pooled channel is connected. A hint for how many threads to give
  // dials (it may change at any moment); false when unknown.
  virtual bool Connected(const ::node::Node& node) const {
    (void)node;
    return false;
  }

  // The identity the TLS options present.
  virtual const identity::FullIdentity& Identity() const = 0;

  // A dialer like this one whose observers are this one's followed by
  // observers; this one is unchanged.
  virtual std::shared_ptr<Client> WithObservers(
      std::vector<std::shared_ptr<Observer>> observers) const = 0;
};

// NewClientWithTimeout with kDefaultRequestTimeout.
std::shared_ptr<Client> NewClient(std::shared_ptr<const peertls::tlsopts::Options> tls,
                                  std::vector<std::shared_ptr<Observer>> observers = {});

// A dialer with the given request time-out; a time-out that is not positive
// is replaced by kDefaultRequestTimeout.
std::shared_ptr<Client> NewClientWithTimeout(std::shared_ptr<const peertls::tlsopts::Options> tls,
                                             std::chrono::nanoseconds request_timeout,
                                             std::vector<std::shared_ptr<Observer>> observers = {});

// A dialer with both limits chosen (tests use short ones); limits that are
// not positive are replaced by the defaults.
std::shared_ptr<Client> NewClientWithTimeouts(std::shared_ptr<const peertls::tlsopts::Options> tls,
                                              Timeouts timeouts,
                                              std::vector<std::shared_ptr<Observer>> observers = {});

// An address that may pin the peer's identity: "<node-id>@<host>:<port>".
struct PinnedAddress {
  std::optional<NodeID> id;  // absent for a plain "<host>:<port>"
  std::string address;       // "<host>:<port>"
};

// Splits address at its first "@". Fails with Error "invalid node ID in
// address" when the text before "@" is not a node ID, and Error "missing
// address" when nothing follows it.
Result<PinnedAddress> ParsePinnedAddress(const std::string& address);

}  // namespace kuvra::pkg::transport
