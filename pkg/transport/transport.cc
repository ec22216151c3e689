#include "pkg/transport/transport.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/support/channel_arguments.h>

#include "pkg/pb/ids.h"
#include "pkg/transport/pool.h"
#include "pkg/transport/timeout.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::transport {
namespace {

metrics::Scope& mon = metrics::Package("pkg/transport");

using peertls::tlsopts::ClientCredentials;

// Lets the runtime own a factory that is shared with other connections.
class SharedFactory final : public InterceptorFactory {
 public:
  explicit SharedFactory(std::shared_ptr<InterceptorFactory> f) : f_(std::move(f)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    return f_->CreateClientInterceptor(info);
  }

 private:
  std::shared_ptr<InterceptorFactory> f_;
};

// How long one wait for a channel state change may last, so that a cancelled
// context is noticed soon.
constexpr auto kStatePoll = std::chrono::milliseconds(20);

int Millis(std::chrono::nanoseconds d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// After a call that ended UNAVAILABLE, the channel's next connection attempt
// starts at once instead of after the back-off, so a peer that is back is
// reached by the next call.
class BackoffReset final : public grpc::experimental::Interceptor {
 public:
  explicit BackoffReset(grpc::experimental::ClientRpcInfo* info) : info_(info) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::POST_RECV_STATUS)) {
      const grpc::Status* status = m->GetRecvStatus();
      if (status != nullptr && status->error_code() == grpc::StatusCode::UNAVAILABLE) {
        if (auto* channel = dynamic_cast<grpc::Channel*>(info_->channel())) {
          grpc::experimental::ChannelResetConnectionBackoff(channel);
        }
      }
    }
    m->Proceed();
  }

 private:
  grpc::experimental::ClientRpcInfo* info_;
};

class BackoffResetFactory final : public InterceptorFactory {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    return new BackoffReset(info);
  }
};

// How often the satellite channel's keeper looks at the channel.
constexpr auto kKeeperPoll = std::chrono::milliseconds(250);

// Keeps a satellite channel connected for as long as anyone holds it: asks
// for a connection whenever the channel is idle or failed, and waits on its
// state meanwhile. The wait also serves the channel's connection events
// while no call is under way, which the runtime would otherwise leave to its
// backup poller (every 5 s): without it a satellite that is back is found
// only seconds later, and calls fail fast until then.
void KeepConnected(const std::shared_ptr<grpc::Channel>& channel) {
  std::thread([weak = std::weak_ptr<grpc::Channel>(channel)] {
    for (;;) {
      std::shared_ptr<grpc::Channel> ch = weak.lock();
      if (!ch) return;
      grpc_connectivity_state state = ch->GetState(/*try_to_connect=*/true);
      if (state == GRPC_CHANNEL_SHUTDOWN) return;
      ch->WaitForStateChange(state, std::chrono::system_clock::now() + kKeeperPoll);
    }
  }).detach();
}

// What the dialers derived from one another share.
struct Shared {
  std::atomic<bool> warned_unpinned{false};
  ConnectionPool pool;
  grpc::ResourceQuota quota{"kuvra-transport"};
  Shared() { quota.Resize(kConnectionMemoryQuota); }
};

// The kind of peer a channel goes to.
enum class Peer { kNode, kSatellite };

class Transport final : public Client, public std::enable_shared_from_this<Transport> {
 public:
  Transport(std::shared_ptr<const peertls::tlsopts::Options> tls, Timeouts timeouts,
            std::vector<std::shared_ptr<Observer>> observers, std::shared_ptr<Shared> shared)
      : tls_(std::move(tls)),
        timeouts_(timeouts),
        observers_(std::move(observers)),
        shared_(std::move(shared)),
        unary_timeout_(std::make_shared<InvokeTimeout>(timeouts_.request)),
        stream_timeout_(std::make_shared<InvokeStreamTimeout>(timeouts_.request)),
        backoff_reset_(std::make_shared<BackoffResetFactory>()) {}

  Result<Connection> DialAddress(const Context& ctx, const std::string& address,
                                 std::vector<DialOption> opts) override {
    return mon.Trace("DialAddress", ctx, [&](const Context& ctx) -> Result<Connection> {
      KUVRA_ASSIGN_OR_RETURN(PinnedAddress pinned, ParsePinnedAddress(address));
      std::optional<ClientCredentials> creds;
      if (pinned.id) {
        KUVRA_ASSIGN_OR_RETURN(creds, tls_->DialOption(*pinned.id));
      } else {
        if (!shared_->warned_unpinned.exchange(true)) {
          log::L().Named("transport").Warn(
              "the satellite's identity is not pinned: any peer at its address with a valid "
              "certificate chain is accepted; give the address as <node-id>@<host>:<port>",
              log::String("address", pinned.address));
        }
        creds = tls_->DialUnverifiedIDOption();
      }
      auto [dial_ctx, cancel] = context::WithTimeout(ctx, timeouts_.dial);
      auto result = Dial(dial_ctx, pinned.address, std::move(*creds), opts, Peer::kSatellite);
      cancel();
      if (result) KeepConnected(*result);
      if (!result && !result.error().Is(context::kCanceled)) return kTransportError.Wrap(result.error());
      return result;
    });
  }

  Result<Connection> DialNode(const Context& ctx, const ::node::Node& node,
                              std::vector<DialOption> opts) override {
    return mon.Trace("DialNode", ctx, [&](const Context& ctx) -> Result<Connection> {
      if (!node.has_address() || node.address().address().empty()) return kTransportError.New("no address");
      auto id = pb::ParseID<NodeID>(node.id());
      if (!id) return kTransportError.Wrap(id.error());
      const std::string& address = node.address().address();

      // A dial with options of its own gets a channel of its own, and so does
      // every dial while revocations are enforced: a revocation learned from
      // one peer must reach the next handshake with another.
      const bool pooled =
          tls_->RevDB() == nullptr &&
          std::none_of(opts.begin(), opts.end(), [](const DialOption& o) { return static_cast<bool>(o); });
      std::optional<ClientCredentials> own;
      if (!pooled) {
        KUVRA_ASSIGN_OR_RETURN(own, tls_->DialOption(*id));
      }

      auto [dial_ctx, cancel] = context::WithTimeout(ctx, timeouts_.dial);
      kuvra::Error creds_err;
      Result<Connection> result = pooled ? DialPooled(dial_ctx, *id, address, &creds_err)
                                         : Dial(dial_ctx, address, std::move(*own), opts, Peer::kNode);
      cancel();
      if (creds_err) return creds_err;
      if (result) {
        for (const auto& o : observers_) o->ConnSuccess(dial_ctx, node);
        return result;
      }
      if (result.error().Is(context::kCanceled)) return result;
      for (const auto& o : observers_) o->ConnFailure(dial_ctx, node, result.error());
      return kTransportError.Wrap(result.error());
    });
  }

  bool Connected(const ::node::Node& node) const override {
    if (tls_->RevDB() != nullptr || !node.has_address()) return false;
    auto id = pb::ParseID<NodeID>(node.id());
    if (!id) return false;
    return shared_->pool.Ready(PoolKey(*id, node.address().address()));
  }

  const identity::FullIdentity& Identity() const override { return tls_->Ident(); }

  std::shared_ptr<Client> WithObservers(
      std::vector<std::shared_ptr<Observer>> observers) const override {
    std::vector<std::shared_ptr<Observer>> all = observers_;
    for (auto& o : observers) {
      if (o) all.push_back(std::move(o));
    }
    return std::make_shared<Transport>(tls_, timeouts_, std::move(all), shared_);
  }

 private:
  static std::string PoolKey(const NodeID& id, const std::string& address) { return id.String() + "@" + address; }

  // The pooled channel of the node (made when there is none or it failed),
  // once it is ready. When the TLS options refuse to make credentials, sets
  // *creds_err and dials nothing.
  Result<Connection> DialPooled(const Context& ctx, const NodeID& id, const std::string& address,
                                kuvra::Error* creds_err) {
    const std::string key = PoolKey(id, address);
    ConnectionPool::Entry entry = shared_->pool.Acquire(key, [&]() -> ConnectionPool::Entry {
      auto creds = tls_->DialOption(id);
      if (!creds) {
        *creds_err = creds.error();
        return {};
      }
      return {NewChannel(address, creds->creds, {}, Peer::kNode), creds->verdict};
    });
    if (*creds_err) return *creds_err;
    if (auto err = WaitReady(ctx, *entry.channel, *entry.verdict)) {
      // A cancelled caller says nothing about the channel.
      if (!err.Is(context::kCanceled)) shared_->pool.Evict(key, entry.channel);
      return err;
    }
    return entry.channel;
  }

  // Dials target on a channel of its own and waits until the connection is
  // ready, the peer checks reject the peer, an attempt fails, or ctx (which
  // carries the dial deadline) ends.
  Result<Connection> Dial(const Context& ctx, const std::string& target, ClientCredentials creds,
                          const std::vector<DialOption>& opts, Peer peer) {
    auto channel = NewChannel(target, creds.creds, opts, peer);
    auto err = WaitReady(ctx, *channel, *creds.verdict);
    if (err) return err;
    return channel;
  }

  std::shared_ptr<grpc::Channel> NewChannel(const std::string& target,
                                            const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                            const std::vector<DialOption>& opts, Peer peer) {
    DialSettings settings;
    settings.interceptors = {unary_timeout_, stream_timeout_};
    if (peer == Peer::kSatellite) settings.interceptors.push_back(backoff_reset_);
    for (const auto& opt : opts) {
      if (opt) opt(settings);
    }
    std::vector<std::unique_ptr<InterceptorFactory>> factories;
    for (auto& f : settings.interceptors) {
      if (f) factories.push_back(std::make_unique<SharedFactory>(f));
    }
    grpc::ChannelArguments args;
    // Every channel owns its connection: no sharing of subchannels between
    // channels, whose credentials check different node IDs.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Nothing retries a call behind the caller's back.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    // One attempt may take the connect time-out (the runtime's minimum
    // connect time-out is this argument); between failed attempts the
    // back-off stays short, so a peer that is back is reached soon.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, Millis(timeouts_.connect));
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, Millis(kInitialReconnectBackoff));
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, Millis(kMaxReconnectBackoff));
    args.SetResourceQuota(shared_->quota);
    // Flow-control windows stay at a fixed size instead of growing with the
    // measured bandwidth-delay product: a read keeps dozens of piece streams
    // open at once, and each grown window is memory the node may fill.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindow);
    args.SetInt(GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE, kMaxReadChunk);
    if (peer == Peer::kSatellite) {
      args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(kSatelliteKeepalive));
      args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(kSatelliteKeepaliveTimeout));
      args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    }
    return grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, args, std::move(factories));
  }

  // Waits until channel is ready. Fails at once when the peer checks
  // rejected it or a connection attempt failed (the channel reports
  // TRANSIENT_FAILURE), and when ctx ends.
  static kuvra::Error WaitReady(const Context& ctx, grpc::Channel& channel,
                                const peertls::tlsopts::Verdict& verdict) {
    for (;;) {
      grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
      if (state == GRPC_CHANNEL_READY) return {};
      if (verdict.Rejected()) return verdict.Rejection();
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        return kTransportError.New("connection failed");
      }
      if (ctx.Done()) return ctx.Err();
      auto wait = std::chrono::system_clock::now() + kStatePoll;
      if (auto deadline = ctx.Deadline()) {
        auto left = *deadline - context::Clock::now();
        if (left < kStatePoll) {
          wait = std::chrono::system_clock::now() +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::max(left, context::Clock::duration::zero()));
        }
      }
      channel.WaitForStateChange(state, wait);
    }
  }

  std::shared_ptr<const peertls::tlsopts::Options> tls_;
  Timeouts timeouts_;
  std::vector<std::shared_ptr<Observer>> observers_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<InterceptorFactory> unary_timeout_;
  std::shared_ptr<InterceptorFactory> stream_timeout_;
  std::shared_ptr<InterceptorFactory> backoff_reset_;
};

}  // namespace

DialOption WithInterceptor(std::shared_ptr<InterceptorFactory> factory) {
  return [f = std::move(factory)](DialSettings& s) { s.interceptors.push_back(f); };
}

std::shared_ptr<Client> NewClient(std::shared_ptr<const peertls::tlsopts::Options> tls,
                                  std::vector<std::shared_ptr<Observer>> observers) {
  return NewClientWithTimeouts(std::move(tls), Timeouts{}, std::move(observers));
}

std::shared_ptr<Client> NewClientWithTimeout(std::shared_ptr<const peertls::tlsopts::Options> tls,
                                             std::chrono::nanoseconds request_timeout,
                                             std::vector<std::shared_ptr<Observer>> observers) {
  Timeouts t;
  t.request = request_timeout;
  return NewClientWithTimeouts(std::move(tls), t, std::move(observers));
}

std::shared_ptr<Client> NewClientWithTimeouts(std::shared_ptr<const peertls::tlsopts::Options> tls,
                                              Timeouts timeouts,
                                              std::vector<std::shared_ptr<Observer>> observers) {
  if (timeouts.dial <= std::chrono::nanoseconds::zero()) timeouts.dial = kDefaultDialTimeout;
  if (timeouts.request <= std::chrono::nanoseconds::zero()) timeouts.request = kDefaultRequestTimeout;
  if (timeouts.connect <= std::chrono::nanoseconds::zero()) timeouts.connect = kDefaultConnectTimeout;
  std::erase(observers, nullptr);
  return std::make_shared<Transport>(std::move(tls), timeouts, std::move(observers), std::make_shared<Shared>());
}

Result<PinnedAddress> ParsePinnedAddress(const std::string& address) {
  auto at = address.find('@');
  if (at == std::string::npos) return PinnedAddress{std::nullopt, address};
  auto id = NodeIDFromString(std::string_view(address).substr(0, at));
  if (!id) return kTransportError.New("invalid node ID in address");
  std::string rest = address.substr(at + 1);
  if (rest.empty()) return kTransportError.New("missing address");
  return PinnedAddress{*id, std::move(rest)};
}

}  // namespace kuvra::pkg::transport
