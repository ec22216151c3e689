// A key-value store in one named bucket of a single-file B+tree database
// (LMDB, one file without a lock file of its own).
//
// The file is created with permission bits 0600 and locked exclusively for
// the life of the store (another process waits at most one second for it).
// Safe for concurrent use by multiple threads: reads run side by side;
// concurrent Puts share commits (the first writer commits for everyone that
// joined while the previous commit ran). CompareAndSwap reads and writes in
// one write transaction, which excludes every other writer of the store; the
// file lock keeps other processes from opening the file meanwhile, so the
// swap is atomic for every user of the file.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "storage/storage.h"

namespace kuvra::storage::kestodb {

inline const ErrorClass kKestodbError{"kestodb error"};

class Client final : public KeyValueStore {
 public:
  // Opens (creating when missing) the database file at path and the bucket
  // in it. Fails with a kestodb error when the file cannot be opened or
  // locked within one second.
  static Result<std::unique_ptr<Client>> New(const std::string& path, const std::string& bucket);
  ~Client() override;

  kuvra::Error Close() override;
  kuvra::Error Delete(const Key& key) override;
  Result<Value> Get(const Key& key) override;
  Result<Values> GetAll(const Keys& keys) override;
  kuvra::Error Iterate(const IterateOptions& opts, const IterateFunc& fn) override;
  Result<Keys> List(const Key& first, int limit) override;
  kuvra::Error Put(const Key& key, const Value& value) override;
  Result<bool> CompareAndSwap(const Key& key, const std::optional<Value>& expected,
                              const Value& value) override;
  // Put in a write transaction of its own, without sharing a commit.
  kuvra::Error PutAndCommit(const Key& key, const Value& value);

  const std::string& Path() const { return path_; }
  const std::string& Bucket() const { return bucket_; }

  struct Impl;

 private:
  Client(std::string path, std::string bucket, std::unique_ptr<Impl> impl);
  std::string path_;
  std::string bucket_;
  std::unique_ptr<Impl> impl_;
  std::atomic<int32_t> reference_count_{1};
};

}  // namespace kuvra::storage::kestodb
