// S3 listings in key order over a store that lists one directory level at a
// time in an order of its own (a store of encrypted names can only order the
// encrypted bytes).
//
// A level is every entry directly below a directory: the objects whose key
// is the directory followed by a name without "/", and the sub-directories,
// named by their key prefix ending in "/". In byte order all keys below a
// directory "a/" are adjacent and sort where "a/" sorts, so a page of the
// whole listing is found by sorting one level, and for a listing without a
// delimiter by walking the sorted levels depth first: memory grows with the
// levels on the current path, not with the bucket.
//
// The walk state of a page can be kept for the next page (ListingCache), so
// that a full listing reads each level once instead of once per page.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/context/context.h"
#include "platform/env/clock.h"
#include "platform/errs/result.h"
#include "platform/s3/object_layer.h"

namespace kuvra::platform::s3 {

// One entry of a directory level.
struct LevelEntry {
  // The full key of an object, or the full key prefix of a directory
  // (ending in "/").
  std::string name;
  bool is_dir = false;
  ObjectInfo info;  // objects only; the lister sets info.name to name
};

// What a store offers the lister. Implementations state their thread
// safety; the lister calls one reader from one task.
class LevelReader {
 public:
  virtual ~LevelReader() = default;
  // Every entry directly below dir ("" for the bucket's top, otherwise a key
  // prefix ending in "/"), in any order. Entry names start with dir.
  virtual Result<std::vector<LevelEntry>> ReadLevel(const Context& ctx, const std::string& dir) = 0;
};

// One listing request. The delimiter is "/" or none.
struct KeyOrderRequest {
  std::string prefix;      // a string prefix: "photos" lists "photos.jpg" and "photos/x"
  bool delimited = false;  // delimiter "/": keys below a directory roll up into its common prefix
  std::string after;       // the page starts strictly after this key (marker, start-after, token)
  int max_keys = 1000;     // at least 1
};

// One page: the next max_keys entries (keys and common prefixes together) in
// byte order of their names.
struct KeyOrderPage {
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
  bool truncated = false;
  std::string last;  // the page's last entry: a key or a common prefix
};

class ListingWalk;

// Keeps the walk states of pages handed out, keyed by where the next page
// starts, so the next page goes on without reading its levels again. Bounded
// in bytes (an estimate of the memory the kept levels take); past the bound
// the oldest states are dropped, and a state larger than the bound is not
// kept: listings stay correct, they only read their levels again. A state is
// handed out once and expires after max_age, so a paused listing does not go
// on over levels older than that. Safe for concurrent use.
class ListingCache {
 public:
  static constexpr std::chrono::seconds kDefaultMaxAge{60};

  // clock: the time source; it must outlive the cache.
  explicit ListingCache(size_t max_bytes, std::chrono::steady_clock::duration max_age = kDefaultMaxAge,
                        const env::Clock& clock = env::RealClock());
  ~ListingCache();
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

  // Changes the bound; drops the oldest states until the kept ones fit.
  void SetLimit(size_t max_bytes);
  size_t Limit() const;
  // The bytes and the number of states kept now.
  size_t Bytes() const;
  size_t Size() const;

  // Removes and returns the state kept under key; null when none is kept or
  // it expired.
  std::shared_ptr<ListingWalk> Take(const std::string& key);
  // Keeps state under key (replacing one kept there), unless it alone is
  // larger than the bound.
  void Put(const std::string& key, std::shared_ptr<ListingWalk> state);

 private:
  struct Kept {
    std::string key;
    std::shared_ptr<ListingWalk> state;
    size_t bytes = 0;
    std::chrono::steady_clock::time_point at;
  };
  void EvictLocked(size_t max_bytes);

  mutable std::mutex mu_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  const std::chrono::steady_clock::duration max_age_;
  const env::Clock& clock_;
  std::list<Kept> order_;  // oldest first
  std::unordered_map<std::string, std::list<Kept>::iterator> index_;
};

// The next page of the request's listing. scope names the listed container
// (the bucket) in the cache; cache may be null. Fails with the reader's
// error, or when a level holds an entry outside its directory.
Result<KeyOrderPage> ListKeyOrder(const Context& ctx, LevelReader& reader, const KeyOrderRequest& req,
                                  ListingCache* cache, const std::string& scope);

// A continuation token (opaque bytes; the framework encodes them for the
// client) that resumes a listing after key, and its inverse: nullopt for
// bytes this encoding did not make.
std::string EncodeListToken(const std::string& key);
std::optional<std::string> DecodeListToken(const std::string& token);

}  // namespace kuvra::platform::s3
