// An in-memory key-value store for tests: the reference the real stores are
// checked against. Safe for concurrent use.
#pragma once

#include <map>
#include <mutex>

#include "storage/storage.h"

namespace kuvra::storage::teststore {

class Store final : public KeyValueStore {
 public:
  Error Close() override { return {}; }
  Error Delete(const Key& key) override;
  Result<Value> Get(const Key& key) override;
  Result<Values> GetAll(const Keys& keys) override;
  Error Iterate(const IterateOptions& opts, const IterateFunc& fn) override;
  Result<Keys> List(const Key& first, int limit) override { return ListKeys(*this, first, limit); }
  Error Put(const Key& key, const Value& value) override;
  // Compares and writes under the store's lock.
  Result<bool> CompareAndSwap(const Key& key, const std::optional<Value>& expected,
                              const Value& value) override;

 private:
  std::mutex mu_;
  std::map<Key, Value> data_;
};

}  // namespace kuvra::storage::teststore
