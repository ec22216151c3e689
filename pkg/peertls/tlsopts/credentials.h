// gRPC transport credentials over TLS in which the peer is judged only by the
// system's own checks: the runtime's chain, date and host-name verification
// are off, one certificate chain with its key is presented, a server
// requires a client certificate without checking it, and the peer's chain
// (DER, leaf first, in the order sent) is handed to a check function that may
// reject the handshake.
//
// The runtime is given a root certificate that it never uses (its own checks
// are off), so nothing depends on a roots file on the host.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include "pkg/pkcrypto/key.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::peertls::tlsopts {

// Judges a peer by its raw DER certificates, leaf first. Answers an error to
// reject it. Runs in the runtime's handshake threads, possibly many at once.
using RawChainCheck = std::function<Error(const std::vector<io::Bytes>& raw_certs)>;

// The outcome of the peer checks of one set of credentials: the first
// rejection, kept so that a dialer can fail at once instead of letting the
// runtime retry a handshake that will never pass. Safe for concurrent use.
class Verdict {
 public:
  void Reject(Error err);
  bool Rejected() const { return rejected_.load(std::memory_order_acquire); }
  // The first rejection, or no error.
  Error Rejection() const;

 private:
  mutable std::mutex mu_;
  Error first_;
  std::atomic<bool> rejected_{false};
};

// Client credentials together with the verdict of their peer checks. The
// verdict is shared by every handshake made with these credentials, so a
// dialer builds fresh credentials per dial.
struct ClientCredentials {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  std::shared_ptr<Verdict> verdict;
};

// The material a side presents: the PEM of its chain (leaf first) and the
// PEM of the leaf's private key.
struct PresentedChain {
  std::string chain_pem;
  std::string key_pem;
};

// Builds the presented material from DER certificates (leaf first) and the
// leaf's private key. Fails when the list is empty or the key cannot be
// written.
Result<PresentedChain> NewPresentedChain(const std::vector<io::Bytes>& raw_chain,
                                         const pkcrypto::PrivateKey& key);

// Credentials for dialing, presenting chain and judging the server with check.
ClientCredentials NewClientCredentials(const PresentedChain& chain, RawChainCheck check);

// Credentials for a server, presenting chain, requiring any client
// certificate and judging it with check.
std::shared_ptr<grpc::ServerCredentials> NewServerCredentials(const PresentedChain& chain,
                                                             RawChainCheck check);

}  // namespace kuvra::pkg::peertls::tlsopts
