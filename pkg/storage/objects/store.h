// The object store: objects with a content type and user-defined metadata on
// top of the stream store. The metadata travels as an encoded
// SerializableMeta in the stream's (encrypted) metadata bytes. One store
// serves one path cipher; empty paths are refused with ErrNoPath and a
// missing object is reported in ErrObjectNotFound (around the key-not-found
// error). Other failures pass unchanged. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/kuvra/encryption.h"
#include "pkg/kuvra/timestamp.h"
#include "pkg/pb/meta.pb.h"
#include "pkg/ranger/ranger.h"
#include "pkg/storage/streams/store.h"

namespace kuvra::pkg::storage::objects {

using SerializableMeta = ::objects::SerializableMeta;

struct Meta {
  SerializableMeta serializable;  // content type and user-defined metadata
  Time modified;
  Time expiration;  // zero: never
  int64_t size = 0;
  std::string checksum;  // never set by this store

  const std::string& ContentType() const { return serializable.content_type(); }
  std::map<std::string, std::string> UserDefined() const {
    return {serializable.user_defined().begin(), serializable.user_defined().end()};
  }
};

struct ListItem {
  std::string path;
  objects::Meta meta;
  bool is_prefix = false;
};

struct ListResult {
  std::vector<ListItem> items;
  bool more = false;
};

struct GetResult {
  ranger::RangerPtr ranger;
  objects::Meta meta;
};

// path: the clear path (bucket name, "/", object path).
class Store {
 public:
  virtual ~Store() = default;
  virtual kuvra::Error Delete(const Context& ctx, const std::string& path) = 0;
  virtual Result<GetResult> Get(const Context& ctx, const std::string& path) = 0;
  virtual Result<ListResult> List(const Context& ctx, const std::string& prefix, const std::string& start_after,
                                  const std::string& end_before, bool recursive, int64_t limit,
                                  uint32_t meta_flags) = 0;
  virtual Result<objects::Meta> Meta(const Context& ctx, const std::string& path) = 0;
  // Fails before anything is written when the metadata holds text that is
  // not valid UTF-8.
  virtual Result<objects::Meta> Put(const Context& ctx, const std::string& path, io::Reader& data,
                                    const SerializableMeta& metadata, Time expiration) = 0;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<streams::Store> store, Cipher path_cipher);

// The object Meta of a stream Meta; undecodable metadata is logged at warn
// level and what could be decoded is kept.
objects::Meta ConvertMeta(const streams::Meta& m);

}  // namespace kuvra::pkg::storage::objects
