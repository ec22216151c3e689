// Fault control of a running test network from outside its process: a
// line protocol on a loopback TCP port. Each request is one line; each
// answer is one line, "ok" or "error: <text>".
//
//   node <which> <fault>     which: "all", or a comma-separated list of node
//                            indices (start order, as in the info file) or
//                            node IDs
//   satellite <fault>
//   reset                    every peer back to "up"
//   ping
//
// Faults (kUp etc. in faultproxy.h; "corrupt" is served by the node itself):
//   up                       no fault (also ends "corrupt")
//   dead | down              listener closed: connections refused, open ones reset
//   silent | hang            connections accepted, no byte passes
//   stall <bytes>            each connection passes <bytes> more bytes to the
//                            client, then nothing
//   slow <ms>                every chunk waits <ms> first
//   latency <ms>             every chunk arrives <ms> after it was sent, either
//                            way, without pacing (a link <ms> long)
//   corrupt                  (storage nodes) downloads serve the piece's bytes
//                            altered, over valid TLS and gRPC; adds to the
//                            other faults, which leave it on until "up"
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/errs/result.h"

namespace kuvra::testnet {

class Network;

// Applies one request line to net; the answer's text without "ok"/"error: ",
// or the error. Fails with Error for an unknown request, node or fault, and
// when the network was started without fault proxies.
Result<std::string> ApplyFault(Network& net, const std::string& line);

// The control endpoint: serves the line protocol for net, one connection at
// a time, until Close or destruction.
class FaultControl {
 public:
  // Listens on address ("127.0.0.1:0" picks a free port). Fails with Error
  // when it cannot be bound.
  static Result<std::unique_ptr<FaultControl>> Start(Network& net, const std::string& address);
  ~FaultControl();
  FaultControl(const FaultControl&) = delete;
  FaultControl& operator=(const FaultControl&) = delete;

  const std::string& Address() const { return address_; }
  void Close();

 private:
  FaultControl() = default;
  void Serve();

  Network* net_ = nullptr;
  int fd_ = -1;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> closed_{false};
};

// Sends one request line to the control endpoint at address and answers
// the reply line. Fails with Error when the endpoint cannot be reached or
// answers "error: ...".
Result<std::string> SendFault(const std::string& address, const std::string& line);

}  // namespace kuvra::testnet
