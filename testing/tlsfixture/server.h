// A TLS gRPC test server on a loopback port presenting a chosen certificate
// chain, for tests of peer verification, dialing and time-outs.
//
// It serves the satellite's segment service (every call answers an empty
// response) and the storage nodes' piece service (Download answers one
// message per request; Upload answers once the client half-closes; Delete
// answers an empty response). Every call records the "apikey" metadata it
// carried. A stall, when set, delays each answer (or each Download message)
// until it passes or the call is cancelled.
//
// Safe for concurrent use; the destructor shuts the server down.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/server.h>

#include "pkg/peertls/tlsopts/credentials.h"
#include "platform/errs/result.h"

namespace kuvra::tlsfixture {

class TestServer {
 public:
  // Starts a server presenting chain; the client's chain is accepted as long
  // as it sends one, and recorded (see ClientChains).
  static Result<std::unique_ptr<TestServer>> Start(const pkg::peertls::tlsopts::PresentedChain& chain);
  // Starts a server with the given credentials (for example the server side
  // of TLS options).
  static Result<std::unique_ptr<TestServer>> Start(std::shared_ptr<grpc::ServerCredentials> creds);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "127.0.0.1:<port>".
  const std::string& Address() const { return address_; }

  // Each answer waits this long (or until the call is cancelled) first.
  void SetStall(std::chrono::milliseconds d) { stall_ms_.store(d.count()); }

  // Calls that reached a handler.
  int Calls() const { return calls_.load(); }
  // For each call that reached a handler, the values of its "apikey" metadata.
  std::vector<std::vector<std::string>> APIKeys() const;
  // Calls whose handler saw the client cancel (or time out) the call.
  int Cancelled() const { return cancelled_.load(); }
  // The DER chains (leaf first) of the clients that completed a handshake
  // with a server started from a chain.
  std::vector<std::vector<io::Bytes>> ClientChains() const;

  struct Services;

 private:
  TestServer() = default;
  Result<int> Run(std::shared_ptr<grpc::ServerCredentials> creds);
  // Waits the stall; false when the call was cancelled meanwhile.
  bool Stall(grpc::ServerContext* ctx);
  void Record(grpc::ServerContext* ctx);

  std::string address_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<int64_t> stall_ms_{0};
  std::atomic<int> calls_{0};
  std::atomic<int> cancelled_{0};
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> api_keys_;
  std::shared_ptr<std::vector<std::vector<io::Bytes>>> client_chains_ =
      std::make_shared<std::vector<std::vector<io::Bytes>>>();
  std::shared_ptr<std::mutex> chains_mu_ = std::make_shared<std::mutex>();
};

}  // namespace kuvra::tlsfixture
