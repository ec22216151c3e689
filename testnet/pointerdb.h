// The satellite's pointer records: one Pointer per (bucket, path, segment
// index), kept in a key-value store (in memory, or in a single-file database
// so that a test network keeps its objects across restarts), with the
// listings that the satellite's ListSegments answers from.
//
// Store keys: bucket records (path empty, index -1) under "B/" + hex(bucket);
// last segments under "L/" + hex(bucket) + "/" + path, so that a bucket's
// objects list in byte order of their paths; other segments under
// "S/" + hex(bucket) + "/" + hex(path) + "/" + index. Hex keeps the byte
// order of bucket names.
//
// Safe for concurrent use (the store serialises its writes; a Put racing a
// Delete of the same segment ends with one of them winning).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/pb/pointerdb.pb.h"
#include "platform/errs/result.h"
#include "storage/storage.h"

namespace kuvra::testnet {

struct SegmentKey {
  std::string bucket;
  std::string path;
  int64_t index = -1;
};

// What a listing asks for; bucket empty lists the bucket records.
struct ListRequest {
  std::string bucket;
  std::string prefix;  // without a trailing "/"; empty: the whole bucket
  std::string start_after;
  std::string end_before;
  bool recursive = false;
  int32_t limit = 0;  // 0 or less, or above kMaxListLimit: kMaxListLimit
};

struct ListEntry {
  std::string path;  // relative to the prefix; "first/" for a prefix entry
  bool is_prefix = false;
  ::pointerdb::Pointer pointer;  // absent for a prefix entry
};

struct ListResult {
  std::vector<ListEntry> items;
  bool more = false;
};

class PointerDB {
 public:
  // Takes over the store; it is closed with the PointerDB.
  explicit PointerDB(std::unique_ptr<storage::KeyValueStore> store);
  ~PointerDB();
  PointerDB(const PointerDB&) = delete;
  PointerDB& operator=(const PointerDB&) = delete;

  // The stored pointer; an error of storage::ErrKeyNotFound when absent, the
  // decoding error for a record that does not decode.
  Result<::pointerdb::Pointer> Get(const SegmentKey& key);
  // Stores pointer, replacing any earlier one.
  kuvra::Error Put(const SegmentKey& key, const ::pointerdb::Pointer& pointer);
  // Removes the pointer; ErrKeyNotFound when there is none.
  kuvra::Error Delete(const SegmentKey& key);

  // Bucket records (request bucket empty) or the last segments of a
  // bucket's objects below the prefix, in byte order of the listed paths.
  // Non-recursive listings collapse at the first "/" after the prefix into
  // one prefix entry; start_after and end_before bound the listed paths
  // (prefix entries included). Stops at the limit or once the items reach
  // kMaxListBytes, setting more when entries remain.
  Result<ListResult> List(const ListRequest& req);

  kuvra::Error Close();

 private:
  std::unique_ptr<storage::KeyValueStore> store_;
};

// The store key of a segment (see above).
std::string PointerKey(const SegmentKey& key);

}  // namespace kuvra::testnet
