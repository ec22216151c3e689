// Test suites that share one test network among their tests.
#pragma once

#include <gtest/gtest.h>

#include "testnet/testnet.h"

namespace kuvra::testnet {

// The API key of the shared networks.
inline constexpr char kNetworkKey[] = "shared-network-key";

// A suite whose tests share one network of Nodes storage nodes, started
// before the first test and stopped after the last.
template <int Nodes>
class SharedNetworkTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    NetworkConfig config;
    config.storage_nodes = Nodes;
    config.api_key = kNetworkKey;
    auto net = Network::Start(config);
    ASSERT_TRUE(net) << net.error().Message();
    net_ = net->release();
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }

 protected:
  static inline Network* net_ = nullptr;
};

}  // namespace kuvra::testnet
