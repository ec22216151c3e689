/*
 * Puts an API key on outgoing unary gRPC calls. NewAPIKeyInjector checks the key's bytes and
 * builds a factory; for a unary call the factory makes an interceptor that shares its one
 * immutable key string, and that interceptor adds the key just before the initial metadata goes
 * out.
 */
#include "pkg/auth/grpcauth/apikey.h"

#include <utility>

namespace kuvra::pkg::auth::grpcauth {
namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;

class APIKeyInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit APIKeyInterceptor(std::shared_ptr<const std::string> key) : key_(std::move(key)) {}

  void Intercept(InterceptorBatchMethods* m) override {
    // gRPC may run Intercept at several points of one call; at this one the metadata can still be
    // changed.
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      m->GetSendInitialMetadata()->emplace(kAPIKeyMetadata, *key_);
    }
    // Needed at every hook point, with or without a change: gRPC holds the batch until Proceed is
    // called.
    m->Proceed();
  }

 private:
  std::shared_ptr<const std::string> key_;
};

class APIKeyInjector final : public InterceptorFactory {
 public:
  explicit APIKeyInjector(std::string key)
      : key_(std::make_shared<const std::string>(std::move(key))) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    // A null interceptor leaves a streaming call without this step.
    if (info->type() != ClientRpcInfo::Type::UNARY) return nullptr;
    // gRPC takes ownership of the returned pointer.
    return new APIKeyInterceptor(key_);
  }

 private:
  std::shared_ptr<const std::string> key_;
};

}  // namespace

Result<std::shared_ptr<InterceptorFactory>> NewAPIKeyInjector(std::string api_key) {
  for (unsigned char c : api_key) {
    if (c < 0x20 || c > 0x7E) {
      return kGrpcAuthError.New("API key contains characters that cannot be sent as metadata");
    }
  }
  return std::shared_ptr<InterceptorFactory>(std::make_shared<APIKeyInjector>(std::move(api_key)));
}

}  // namespace kuvra::pkg::auth::grpcauth
