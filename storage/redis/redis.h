// A key-value store on one database of a Redis server.
//
// Single-key operations are one command each; CompareAndSwap is one Lua
// script, which the server runs without interleaving any other client's
// command. Listings scan every key that begins with the prefix, read their
// values, and hand the caller a sorted, collapsed list. Safe for concurrent
// use: commands run on a small pool of connections. Passwords never appear
// in error texts.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "storage/storage.h"

namespace kuvra::storage::redis {

inline const ErrorClass kRedisError{"redis error"};

class Client final : public KeyValueStore {
 public:
  // Connects to address ("host:port"), authenticating with password when it
  // is not empty and selecting database db; fails with
  // "redis error: ping failed: ..." when the server cannot be used.
  static Result<std::unique_ptr<Client>> NewClient(const std::string& address,
                                                   const std::string& password, int db);
  // Parses "redis://host:port?db=N&password=P" and connects.
  static Result<std::unique_ptr<Client>> NewClientFrom(const std::string& url);
  ~Client() override;

  kuvra::Error Close() override;
  kuvra::Error Delete(const Key& key) override;
  Result<Value> Get(const Key& key) override;
  Result<Values> GetAll(const Keys& keys) override;
  kuvra::Error Iterate(const IterateOptions& opts, const IterateFunc& fn) override;
  Result<Keys> List(const Key& first, int limit) override { return ListKeys(*this, first, limit); }
  kuvra::Error Put(const Key& key, const Value& value) override;
  Result<bool> CompareAndSwap(const Key& key, const std::optional<Value>& expected,
                              const Value& value) override;
  // Removes every key of the selected database.
  kuvra::Error FlushDB();

  // Expiry set on written keys; zero: keys never expire.
  std::chrono::seconds ttl{0};

  struct Pool;

 private:
  explicit Client(std::unique_ptr<Pool> pool);
  Result<Items> AllPrefixedItems(const Key& prefix, const Key& first, const Key& last);
  std::unique_ptr<Pool> pool_;
};

// The byte string with '*', '?', '[', '\' and ']' escaped for a MATCH pattern.
std::string EscapeMatch(const std::string& s);

// The URL with any password parameter's value replaced by "xxxxx".
std::string RedactURL(const std::string& url);

}  // namespace kuvra::storage::redis
