/*
 * Runs a satellite and its storage nodes in one process, optionally puts a proxy before each,
 * describes them as JSON and stops them again. Start prepares the directory, then the satellite,
 * then the nodes, because each node is given the satellite's identity and is registered with it by
 * address. Addresses handed to clients come from SatelliteAddress and NodeAddress, which prefer a
 * proxy when there is one. Close ends the proxies first and the directory last, and the destructor
 * runs it if nobody did.
 */
#include "testnet/testnet.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "pkg/pb/ids.h"
#include "platform/log/log.h"

namespace kuvra::testnet {

namespace {

// mkdtemp overwrites the six X characters in pattern's own buffer, so the string returned is the
// path of the directory just created. An unset or empty TMPDIR falls back to /tmp.
Result<std::string> MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kuvra-testnet-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return kTestnetError.Wrap(errs::FromErrno("mkdtemp", errno));
  return pattern;
}

}  // namespace

Result<std::unique_ptr<Network>> Network::Start(const NetworkConfig& config) {
  if (config.storage_nodes < 1 || config.storage_nodes > kMaxStorageNodes)
    return kTestnetError.Newf("storage node count {} outside 1..{}", config.storage_nodes, kMaxStorageNodes);
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Network> net(new Network());
  net->config_ = config;
  if (config.dir.empty()) {
    KUVRA_ASSIGN_OR_RETURN(net->dir_, MakeTempDir());
    // Set only once the directory exists, and only on this branch, so Close never deletes a
    // directory the caller named.
    net->temp_dir_ = true;
  } else {
    net->dir_ = config.dir;
    std::error_code ec;
    std::filesystem::create_directories(net->dir_, ec);
    if (ec) return kTestnetError.Newf("cannot create {}: {}", net->dir_, ec.message());
    ::chmod(net->dir_.c_str(), 0700);
  }
  const bool keep = !net->temp_dir_;
  const std::filesystem::path root(net->dir_);

  SatelliteConfig sat;
  sat.address = config.satellite_address;
  sat.api_key = config.api_key;
  if (keep) {
    sat.identity_dir = (root / "satellite").string();
    sat.pointer_db_path = (root / "satellite" / "pointers.db").string();
  }
  if (keep) {
    std::error_code ec;
    std::filesystem::create_directories(sat.identity_dir, ec);
  }
  // On failure the partly started network is closed by its destructor.
  KUVRA_ASSIGN_OR_RETURN(net->satellite_, Satellite::Start(sat));
  if (config.fault_proxies) {
    KUVRA_ASSIGN_OR_RETURN(net->satellite_proxy_, FaultProxy::Start(net->satellite_->Address()));
  }

  for (int i = 0; i < config.storage_nodes; ++i) {
    StorageNodeConfig node;
    node.dir = (root / ("storagenode" + std::to_string(i))).string();
    node.keep_identity = keep;
    node.satellite = net->satellite_->Identity().PeerIdentity();
    node.sync_pieces = config.sync_pieces;
    KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<StorageNode> started, StorageNode::Start(node));
    std::string address = started->Address();
    if (config.fault_proxies) {
      KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<FaultProxy> proxy, FaultProxy::Start(address));
      address = proxy->Address();
      // node_proxies_ and nodes_ grow in step, so one index names a node and its proxy.
      net->node_proxies_.push_back(std::move(proxy));
    }
    // The satellite learns the proxy's address when there is one, so clients that get node
    // addresses from it also pass through the proxy. This must come before the move below, which
    // leaves started null.
    net->satellite_->AddNode(NodeInfo{started->ID(), address, started->Identity().PeerIdentity()});
    net->nodes_.push_back(std::move(started));
  }
  return net;
}

Network::~Network() {
  // A destructor cannot return the error, so it is logged. After an explicit Close this call
  // returns no error and logs nothing.
  if (kuvra::Error err = Close()) log::L().Named("testnet").Warn("closed with an error", log::Err(err));
}

// The pointer stays owned by the network. Close stops the nodes but keeps the objects, so it is
// valid until the network is destroyed.
StorageNode* Network::Node(const NodeID& id) const {
  for (const auto& node : nodes_) {
    if (node->ID() == id) return node.get();
  }
  return nullptr;
}

std::string Network::SatelliteAddress() const {
  return satellite_proxy_ ? satellite_proxy_->Address() : satellite_->Address();
}

std::string Network::NodeAddress(size_t index) const {
  if (FaultProxy* proxy = NodeProxy(index)) return proxy->Address();
  // There is no bounds check here: index must be below the number of started nodes.
  return nodes_[index]->Address();
}

std::vector<PeerInfo> Network::Peers() const {
  std::vector<PeerInfo> out;
  if (satellite_) out.push_back({"satellite", satellite_->ID(), SatelliteAddress()});
  for (size_t i = 0; i < nodes_.size(); ++i) out.push_back({"storagenode", nodes_[i]->ID(), NodeAddress(i)});
  return out;
}

std::string Network::DescribeJSON() const {
  nlohmann::json doc;
  if (satellite_) {
    doc["satellite"] = {
        {"id", satellite_->ID().String()},
        {"address", SatelliteAddress()},
        {"pinned_address", satellite_->ID().String() + "@" + SatelliteAddress()},
        {"api_key", config_.api_key},
    };
  }
  // Made an array explicitly, since a default json value would print as null instead of [] when
  // there are no nodes.
  nlohmann::json nodes = nlohmann::json::array();
  for (size_t i = 0; i < nodes_.size(); ++i) {
    nodes.push_back({{"id", nodes_[i]->ID().String()}, {"address", NodeAddress(i)}});
  }
  doc["storage_nodes"] = std::move(nodes);
  if (!control_address_.empty()) doc["control_address"] = control_address_;
  return doc.dump(2) + "\n";
}

// The text goes to a sibling file that is then renamed over path, so a reader polling for path
// finds the former content or the whole new one, not a half-written file. The inner block closes
// the stream before the rename.
kuvra::Error Network::WriteInfo(const std::string& path) const {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return kTestnetError.Newf("cannot write {}", tmp);
    ::chmod(tmp.c_str(), 0600);
    out << DescribeJSON();
    // Flushing here brings out a late write error, such as a full disk, which the stream's
    // destructor would swallow.
    if (!out.flush()) return kTestnetError.Newf("cannot write {}", tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return kTestnetError.Newf("cannot rename {}: {}", tmp, ec.message());
  return {};
}

kuvra::Error Network::Close() {
  if (closed_) return {};
  // Set before the work, so a second call returns success even if the first one reported an error.
  closed_ = true;
  kuvra::Error err;
  for (auto& proxy : node_proxies_) proxy->Close();
  if (satellite_proxy_) satellite_proxy_->Close();
  // An error does not end the shutdown: the remaining peers are still closed and the errors are
  // combined.
  for (auto& node : nodes_) err = errs::Combine(err, node->Close());
  if (satellite_) err = errs::Combine(err, satellite_->Close());
  // Removal waits until the peers are closed, because they keep their data under dir_.
  if (temp_dir_ && !dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec) err = errs::Combine(err, kTestnetError.Newf("cannot remove {}: {}", dir_, ec.message()));
  }
  return err;
}

}  // namespace kuvra::testnet
