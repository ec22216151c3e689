#include "pkg/transport/transport.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "pkg/pb/ids.h"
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

class Transport final : public Client, public std::enable_shared_from_this<Transport> {
 public:
  Transport(std::shared_ptr<const peertls::tlsopts::Options> tls, Timeouts timeouts,
            std::vector<std::shared_ptr<Observer>> observers,
            std::shared_ptr<std::atomic<bool>> warned_unpinned)
      : tls_(std::move(tls)),
        timeouts_(timeouts),
        observers_(std::move(observers)),
        warned_unpinned_(std::move(warned_unpinned)),
        unary_timeout_(std::make_shared<InvokeTimeout>(timeouts_.request)),
        stream_timeout_(std::make_shared<InvokeStreamTimeout>(timeouts_.request)) {}

  Result<Connection> DialAddress(const Context& ctx, const std::string& address,
                                 std::vector<DialOption> opts) override {
    auto task = mon.Task("DialAddress", ctx);
    auto pinned = ParsePinnedAddress(address);
    if (!pinned) return task.Done(Result<Connection>(pinned.error()));
    std::optional<ClientCredentials> creds;
    if (pinned->id) {
      auto c = tls_->DialOption(*pinned->id);
      if (!c) return task.Done(Result<Connection>(c.error()));
      creds = std::move(*c);
    } else {
      if (!warned_unpinned_->exchange(true)) {
        log::L().Named("transport").Warn(
            "the satellite's identity is not pinned: any peer at its address with a valid "
            "certificate chain is accepted; give the address as <node-id>@<host>:<port>",
            log::String("address", pinned->address));
      }
      creds = tls_->DialUnverifiedIDOption();
    }
    auto [dial_ctx, cancel] = context::WithTimeout(task.ctx(), timeouts_.dial);
    auto result = Dial(dial_ctx, pinned->address, std::move(*creds), opts);
    cancel();
    if (!result && !result.error().Is(context::Canceled)) {
      return task.Done(Result<Connection>(Error.Wrap(result.error())));
    }
    return task.Done(std::move(result));
  }

  Result<Connection> DialNode(const Context& ctx, const ::node::Node& node,
                              std::vector<DialOption> opts) override {
    auto task = mon.Task("DialNode", ctx);
    if (!node.has_address() || node.address().address().empty()) {
      return task.Done(Result<Connection>(Error.New("no address")));
    }
    auto id = pb::ParseID<NodeID>(node.id());
    if (!id) return task.Done(Result<Connection>(Error.Wrap(id.error())));
    auto creds = tls_->DialOption(*id);
    if (!creds) return task.Done(Result<Connection>(creds.error()));

    auto [dial_ctx, cancel] = context::WithTimeout(task.ctx(), timeouts_.dial);
    auto result = Dial(dial_ctx, node.address().address(), std::move(*creds), opts);
    cancel();
    if (result) {
      for (const auto& o : observers_) o->ConnSuccess(dial_ctx, node);
      return task.Done(std::move(result));
    }
    if (result.error().Is(context::Canceled)) return task.Done(std::move(result));
    for (const auto& o : observers_) o->ConnFailure(dial_ctx, node, result.error());
    return task.Done(Result<Connection>(Error.Wrap(result.error())));
  }

  const identity::FullIdentity& Identity() const override { return tls_->Ident(); }

  std::shared_ptr<Client> WithObservers(
      std::vector<std::shared_ptr<Observer>> observers) const override {
    std::vector<std::shared_ptr<Observer>> all = observers_;
    for (auto& o : observers) {
      if (o) all.push_back(std::move(o));
    }
    return std::make_shared<Transport>(tls_, timeouts_, std::move(all), warned_unpinned_);
  }

 private:
  // Dials target and waits until the connection is ready, the peer checks
  // reject the peer, or ctx (which carries the dial deadline) ends.
  Result<Connection> Dial(const Context& ctx, const std::string& target,
                          ClientCredentials creds, const std::vector<DialOption>& opts) {
    DialSettings settings;
    settings.interceptors = {unary_timeout_, stream_timeout_};
    for (const auto& opt : opts) {
      if (opt) opt(settings);
    }
    std::vector<std::unique_ptr<InterceptorFactory>> factories;
    for (auto& f : settings.interceptors) {
      if (f) factories.push_back(std::make_unique<SharedFactory>(f));
    }
    grpc::ChannelArguments args;
    // Every dial owns its connection: no sharing of subchannels between
    // dials, whose credentials check different node IDs.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Nothing retries a call behind the caller's back.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
        target, creds.creds, args, std::move(factories));

    auto err = WaitReady(ctx, *channel, *creds.verdict);
    if (err) return err;
    return channel;
  }

  static kuvra::Error WaitReady(const Context& ctx, grpc::Channel& channel,
                                const peertls::tlsopts::Verdict& verdict) {
    for (;;) {
      grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
      if (state == GRPC_CHANNEL_READY) return {};
      if (verdict.Rejected()) return verdict.Rejection();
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
  std::shared_ptr<std::atomic<bool>> warned_unpinned_;
  std::shared_ptr<InterceptorFactory> unary_timeout_;
  std::shared_ptr<InterceptorFactory> stream_timeout_;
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
                                             std::chrono::nanoseconds requestTimeout,
                                             std::vector<std::shared_ptr<Observer>> observers) {
  Timeouts t;
  t.request = requestTimeout;
  return NewClientWithTimeouts(std::move(tls), t, std::move(observers));
}

std::shared_ptr<Client> NewClientWithTimeouts(std::shared_ptr<const peertls::tlsopts::Options> tls,
                                              Timeouts timeouts,
                                              std::vector<std::shared_ptr<Observer>> observers) {
  if (timeouts.dial <= std::chrono::nanoseconds::zero()) timeouts.dial = defaultDialTimeout;
  if (timeouts.request <= std::chrono::nanoseconds::zero()) timeouts.request = defaultRequestTimeout;
  std::erase(observers, nullptr);
  return std::make_shared<Transport>(std::move(tls), timeouts, std::move(observers),
                                     std::make_shared<std::atomic<bool>>(false));
}

Result<PinnedAddress> ParsePinnedAddress(const std::string& address) {
  auto at = address.find('@');
  if (at == std::string::npos) return PinnedAddress{std::nullopt, address};
  auto id = NodeIDFromString(std::string_view(address).substr(0, at));
  if (!id) return Error.New("invalid node ID in address");
  std::string rest = address.substr(at + 1);
  if (rest.empty()) return Error.New("missing address");
  return PinnedAddress{*id, std::move(rest)};
}

}  // namespace kuvra::pkg::transport
