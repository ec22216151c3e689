/*
 * Adapts the free functions of the auth namespace to the RequestAuthenticator interface, so that
 * callers handle only abstract types. Authenticate comes first and yields an opaque state;
 * NewBodyReader and BodyAuthenticated take that state back, along with the request. The
 * credentials are the authenticator's only member, and no method here changes them after
 * construction.
 */
#include "platform/s3/request_auth.h"

#include "platform/s3/auth/request.h"

namespace kuvra::platform::s3 {
namespace {

auth::RequestView View(const HttpRequest& req) {
  // Path-style addressing only: no bucket in the Host header.
  return auth::RequestView{req.method, req.raw_path, req.raw_query, req.headers, {}};
}

class State final : public AuthState {
 public:
  explicit State(auth::AuthResult r) : result(std::move(r)) {}
  auth::AuthResult result;
};

class Body final : public HashReader {
 public:
  explicit Body(std::unique_ptr<auth::BodyReader> r) : r_(std::move(r)) {}
  io::ReadResult Read(io::ByteSpan buf) override { return r_->Read(buf); }
  int64_t Size() const override { return r_->Size(); }
  std::string MD5Hex() const override { return r_->MD5Hex(); }
  std::string SHA256Hex() const override { return r_->SHA256Hex(); }
  int64_t BytesRead() const override { return r_->BytesRead(); }

 private:
  std::unique_ptr<auth::BodyReader> r_;
};

class Authenticator final : public RequestAuthenticator {
 public:
  explicit Authenticator(Credentials creds) : creds_{creds.access_key, creds.secret_key} {}

  // The clock is read here for each request and passed down as an argument. On an error the macro
  // returns before a State is made, so a caller holds a state only for a request that passed.
  Result<std::unique_ptr<AuthState>> Authenticate(const HttpRequest& req) override {
    KUVRA_ASSIGN_OR_RETURN(auto r,
                           auth::Authenticate(View(req), creds_, std::chrono::system_clock::now()));
    return std::unique_ptr<AuthState>(std::make_unique<State>(std::move(r)));
  }

  Result<std::unique_ptr<HashReader>> NewBodyReader(io::Reader& raw, const AuthState& state,
                                                    const HttpRequest& req,
                                                    int64_t content_length) override {
    // The downcast is unchecked: state must come from this class's Authenticate, and another
    // AuthState subclass would be undefined behaviour.
    const auto& result = static_cast<const State&>(state).result;
    KUVRA_ASSIGN_OR_RETURN(auto body, auth::NewBodyReader(raw, result, View(req), content_length));
    return std::unique_ptr<HashReader>(std::make_unique<Body>(std::move(body)));
  }

  bool BodyAuthenticated(const AuthState& state, const HttpRequest& req) override {
    return auth::BodyAuthenticated(static_cast<const State&>(state).result, View(req));
  }

 private:
  auth::Credentials creds_;
};

}  // namespace

std::unique_ptr<RequestAuthenticator> NewRequestAuthenticator(Credentials creds) {
  return std::make_unique<Authenticator>(std::move(creds));
}

}  // namespace kuvra::platform::s3
