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
// Long keys: the single-file store takes keys of at most kMaxStoreKey bytes,
// and paths (and bucket names) may be longer. A segment key that would not
// fit names the path by its SHA-256 instead: "S/" + hex(bucket) + "/#" +
// hex(sha256(path)) + "/" + index, or, when even that does not fit,
// "S/#" + hex(sha256(bucket)) + "/#" + hex(sha256(path)) + "/" + index ('#'
// is no hex digit, so these never meet the plain form). Listed keys ("B/",
// "L/") must keep their order, so one that does not fit goes into an overflow
// record stored under its first kOverflowHead bytes + "\xff", which holds
// the sorted (rest of the key -> pointer) entries of every such key sharing
// that head; the record sorts where its entries do (a key that fits either
// is a prefix of the head or differs from it within the head). A key of
// exactly kOverflowHead + 1 bytes ending in "\xff" would be the record's own
// key, so it lives in the record too (an earlier plain pointer found there
// reads as that entry). Keys that fit keep the plain form above.
//
// Safe for concurrent use (the store serialises its writes; a Put racing a
// Delete of the same segment ends with one of them winning; overflow records
// are read, changed and written under the PointerDB's lock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
  // Reads and writes the overflow record holding a key that does not fit.
  Result<::pointerdb::Pointer> GetOverflowed(const std::string& key);
  kuvra::Error PutOverflowed(const std::string& key, const std::string& value);
  kuvra::Error DeleteOverflowed(const std::string& key);

  std::unique_ptr<storage::KeyValueStore> store_;
  std::mutex overflow_mu_;  // serialises changes of overflow records
};

// The longest key the single-file store takes (LMDB's compiled-in limit).
inline constexpr size_t kMaxStoreKey = 511;
// The length of the head under which an overflow record is kept.
inline constexpr size_t kOverflowHead = 480;

// The key of a segment (see above): the store key for a segment, a bucket
// or a last segment that fits; for a listed key that does not fit, the key
// of its entry in an overflow record.
std::string PointerKey(const SegmentKey& key);

}  // namespace kuvra::testnet
