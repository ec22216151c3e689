// A sink that keeps every record in memory, for tests that look at what was
// logged:
//
//   auto sink = std::make_shared<log::MemorySink>();
//   auto logger = log::NewWithSink(log::Config{}, sink);
//   ...
//   EXPECT_EQ(sink->Records().size(), 1u);
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace kuvra::platform::log {

class MemorySink final : public Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  // A copy of the records written so far, in order.
  std::vector<std::string> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

}  // namespace kuvra::platform::log
