// A local storage network for tests and for trying the gateway out: one
// satellite (satellite.h) and a number of storage nodes (storagenode.h), each
// a real gRPC server over mutual TLS on a loopback port, all in one process.
// Never linked into the gateway.
//
//   auto net = testnet::Network::Start({.storage_nodes = 10, .api_key = "key"});
//   // dial (*net)->Satellite().Address() with the API key ...
//
// A Network owns its peers and their directory; destroying it stops them.
// Its methods are safe for concurrent use, except Close.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/errs/result.h"
#include "testnet/faultproxy.h"
#include "testnet/satellite.h"
#include "testnet/storagenode.h"

namespace kuvra::testnet {

// The share count of the gateway's release redundancy scheme.
inline constexpr int kDefaultStorageNodes = 130;
// The most storage nodes one network starts.
inline constexpr int kMaxStorageNodes = 1000;

struct NetworkConfig {
  int storage_nodes = kDefaultStorageNodes;
  // Required; see SatelliteConfig.
  std::string api_key;
  std::string satellite_address = "127.0.0.1:0";
  // Where the peers keep their data. Empty: a new temporary directory that
  // Close removes. Given: identities and the pointer database are kept there
  // too, so a network restarted on the same directory keeps its objects.
  std::string dir;
  // Puts a FaultProxy in front of the satellite and of every storage node:
  // the addresses the network gives out (Peers, the info file, the
  // satellite's node list) are then the proxies', so faults can be switched
  // on for clients. Off: clients reach the peers directly.
  bool fault_proxies = false;
  // See StorageNodeConfig::sync_pieces.
  bool sync_pieces = true;
};

// One line of the network's description.
struct PeerInfo {
  std::string kind;  // "satellite" or "storagenode"
  NodeID id;
  std::string address;
};

class Network {
 public:
  // Starts the satellite, then the storage nodes, registering each with the
  // satellite. Fails (with everything started stopped again) for a node
  // count outside 1..kMaxStorageNodes or when a peer cannot start.
  static Result<std::unique_ptr<Network>> Start(const NetworkConfig& config);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  testnet::Satellite& Satellite() { return *satellite_; }
  const std::vector<std::unique_ptr<StorageNode>>& StorageNodes() const { return nodes_; }
  // The storage node with id, or nullptr.
  StorageNode* Node(const NodeID& id) const;
  const std::string& Dir() const { return dir_; }
  const std::string& APIKey() const { return config_.api_key; }

  // The proxies in front of the satellite and of the storage node with the
  // given start index; nullptr without fault proxies.
  FaultProxy* SatelliteProxy() const { return satellite_proxy_.get(); }
  FaultProxy* NodeProxy(size_t index) const {
    return index < node_proxies_.size() ? node_proxies_[index].get() : nullptr;
  }
  // The address clients use for the satellite and for a storage node.
  std::string SatelliteAddress() const;
  std::string NodeAddress(size_t index) const;

  // The satellite first, then the storage nodes in start order.
  std::vector<PeerInfo> Peers() const;
  // The description as JSON: {"satellite": {"id", "address", "pinned_address",
  // "api_key"}, "storage_nodes": [{"id", "address"}, ...]}, and
  // "control_address" when SetControlAddress gave one.
  std::string DescribeJSON() const;
  void SetControlAddress(std::string address) { control_address_ = std::move(address); }
  // Writes DescribeJSON to path, readable by the owner only (it holds the
  // API key). Fails with Error when the file cannot be written.
  kuvra::Error WriteInfo(const std::string& path) const;

  // Stops the storage nodes and the satellite and removes a temporary
  // directory. Idempotent.
  kuvra::Error Close();

 private:
  Network() = default;

  NetworkConfig config_;
  std::string control_address_;
  std::string dir_;
  bool temp_dir_ = false;
  std::unique_ptr<testnet::Satellite> satellite_;
  std::vector<std::unique_ptr<StorageNode>> nodes_;
  std::unique_ptr<FaultProxy> satellite_proxy_;
  std::vector<std::unique_ptr<FaultProxy>> node_proxies_;
  bool closed_ = false;
};

}  // namespace kuvra::testnet
