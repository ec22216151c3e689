// The bucket store: one record per bucket, kept on the satellite as an empty
// object at the bucket's name (path never encrypted) whose user-defined
// metadata holds the bucket's defaults as ten decimal texts, and the object
// store of one bucket. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/kuvra/encryption.h"
#include "pkg/kuvra/redundancy.h"
#include "pkg/kuvra/timestamp.h"
#include "pkg/storage/objects/store.h"
#include "pkg/storage/streams/store.h"

namespace kuvra::pkg::storage::buckets {

struct Meta {
  Time created;
  Cipher path_encryption_type = Cipher::Unencrypted;
  int64_t segments_size = 0;
  kuvra::RedundancyScheme redundancy_scheme;
  kuvra::EncryptionScheme encryption_scheme;
  friend bool operator==(const Meta&, const Meta&) = default;
};

struct ListItem {
  std::string bucket;
  buckets::Meta meta;
};

struct ListResult {
  std::vector<ListItem> items;
  bool more = false;
};

class Store {
 public:
  virtual ~Store() = default;
  // ErrNoBucket for an empty name; ErrBucketNotFound around a missing record.
  virtual kuvra::Error Delete(const Context& ctx, const std::string& bucket) = 0;
  // Also fails as CheckRecordCiphers does.
  virtual Result<buckets::Meta> Get(const Context& ctx, const std::string& bucket) = 0;
  // Reads the record on every call and answers the bucket's object store.
  virtual Result<std::shared_ptr<objects::Store>> GetObjectStore(const Context& ctx, const std::string& bucket) = 0;
  virtual Result<ListResult> List(const Context& ctx, const std::string& start_after, const std::string& end_before,
                                  int64_t limit) = 0;
  // Stores (or replaces) the record; answers meta with Created set to the
  // stored record's time. A path cipher above 2 fails with
  // encryption::ErrInvalidConfig "encryption type %d is not supported".
  virtual Result<buckets::Meta> Put(const Context& ctx, const std::string& bucket, const buckets::Meta& meta) = 0;
};

// The ciphers of the program that reads the records. A record is read
// back from the satellite: one that names no encryption for the bucket's
// paths (or data) is refused unless the matching cipher here is
// Unencrypted too, so that a record never turns encryption off; a record's
// data cipher is otherwise never used for uploads (those take the
// program's own).
struct Configured {
  Cipher path = Cipher::AESGCM;
  Cipher data = Cipher::AESGCM;
};

// Fails with encryption::ErrInvalidConfig when the record m of bucket would
// turn encryption off under configured, or names a path cipher that is not
// supported.
kuvra::Error CheckRecordCiphers(const std::string& bucket, const buckets::Meta& m, const Configured& configured);

class BucketStore final : public Store {
 public:
  explicit BucketStore(std::shared_ptr<streams::Store> stream, Configured configured = {});
  kuvra::Error Delete(const Context& ctx, const std::string& bucket) override;
  Result<buckets::Meta> Get(const Context& ctx, const std::string& bucket) override;
  Result<std::shared_ptr<objects::Store>> GetObjectStore(const Context& ctx, const std::string& bucket) override;
  Result<ListResult> List(const Context& ctx, const std::string& start_after, const std::string& end_before,
                          int64_t limit) override;
  Result<buckets::Meta> Put(const Context& ctx, const std::string& bucket, const buckets::Meta& meta) override;

 private:
  std::shared_ptr<objects::Store> store_;
  std::shared_ptr<streams::Store> stream_;
  Configured configured_;
};

std::shared_ptr<BucketStore> NewStore(std::shared_ptr<streams::Store> stream, Configured configured = {});

// The record's fields as the ten metadata entries.
std::map<std::string, std::string> EncodeMeta(const buckets::Meta& meta);
// The record decoded from an object's information; fails (plain error) with
// "invalid metadata field for <key>: <cause>" at the first value that does
// not parse.
Result<buckets::Meta> ConvertMeta(const objects::Meta& m);

}  // namespace kuvra::pkg::storage::buckets
