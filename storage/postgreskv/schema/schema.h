// The relational key-value store's two migration files, carried in the
// program as gzip-compressed assets, with a table that finds an asset's
// loader by its file name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "platform/errs/result.h"

namespace kuvra::storage::postgreskv::schema {

// File information of an asset.
class BindataFileInfo {
 public:
  BindataFileInfo(std::string name, int64_t size, uint32_t mode, std::chrono::system_clock::time_point mod_time)
      : name_(std::move(name)), size_(size), mode_(mode), mod_time_(mod_time) {}
  const std::string& Name() const { return name_; }
  int64_t Size() const { return size_; }
  uint32_t Mode() const { return mode_; }
  std::chrono::system_clock::time_point ModTime() const { return mod_time_; }
  bool IsDir() const { return false; }
  const void* Sys() const { return nullptr; }

 private:
  std::string name_;
  int64_t size_;
  uint32_t mode_;
  std::chrono::system_clock::time_point mod_time_;
};

struct Asset {
  std::string bytes;  // the uncompressed content
  BindataFileInfo info;
};

using AssetLoader = std::function<Result<Asset>()>;

// Decompresses one gzip stream; failures read "Read \"<name>\": <cause>".
Result<std::string> BindataRead(std::span<const uint8_t> data, const std::string& name);

// The loaders by file name.
const std::map<std::string, AssetLoader>& Bindata();

// A directory tree of assets; the root has no loader.
struct Bintree {
  AssetLoader func;
  std::map<std::string, Bintree> children;
};
const Bintree& AssetTree();

Result<Asset> _2018092201_initialTablesUpSql();
Result<Asset> _2018092201_initialTablesDownSql();

}  // namespace kuvra::storage::postgreskv::schema
