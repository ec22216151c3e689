// The key-value store contract: an ordered store of byte-string keys and
// values, the records that pass through it, and the listing helpers the
// stores share (prefix listings that collapse at the path delimiter).
//
// Keys and values are byte strings held in std::string; std::string orders
// as unsigned bytes, which is the order of every listing ("a" < "a/" < "a0",
// and 0xFF after every other byte).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/errs/result.h"

namespace kuvra::storage {

using Key = std::string;
using Value = std::string;
using Keys = std::vector<Key>;
// One entry per requested key; nullopt marks a missing key (only GetAll tells
// an absent value from a present empty one).
using Values = std::vector<std::optional<Value>>;

// The path separator at which listings collapse.
inline constexpr char kDelimiter = '/';
// The most keys that List answers and GetAll accepts.
inline constexpr int kLookupLimit = 1000;

// "key not found"; stores make it with the key's text as message.
inline const ErrorClass ErrKeyNotFound{"key not found"};
// "empty key"; made with no message, so it reads "empty key".
inline const ErrorClass ErrEmptyKey{"empty key"};
// The one "limit exceeded" value; compare with Is.
extern const Error ErrLimitExceeded;
// "operation not supported": answered by a store for an optional operation
// that it does not provide.
inline const ErrorClass ErrUnsupported{"operation not supported"};

inline Error EmptyKeyError() { return ErrEmptyKey.New(); }
inline Error KeyNotFoundError(const Key& key) { return ErrKeyNotFound.New(key); }

struct ListItem {
  Key key;
  Value value;     // empty for a prefix entry
  bool is_prefix = false;
  bool operator==(const ListItem&) const = default;
};
using Items = std::vector<ListItem>;

struct IterateOptions {
  Key prefix;            // only keys beginning with these bytes
  Key first;             // inclusive start in the direction of travel; empty: none
  bool recurse = false;  // list every key instead of collapsing at the delimiter
  bool reverse = false;  // descending order
};

// Yields listing entries. What Next puts into the item may share buffers
// with the iterator and is valid until the next call.
class Iterator {
 public:
  virtual ~Iterator() = default;
  // Fills *item with the next entry and answers true, or answers false at the end.
  virtual bool Next(ListItem* item) = 0;
};

// An iterator over a prepared list.
class StaticIterator final : public Iterator {
 public:
  explicit StaticIterator(Items items) : items_(std::move(items)) {}
  bool Next(ListItem* item) override;

 private:
  Items items_;
  size_t index_ = 0;
};

using IterateFunc = std::function<Error(Iterator&)>;

// The store contract. Implementations state their own thread safety; both
// stores of this system are safe for concurrent use.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // Releases the store and what it holds open.
  virtual Error Close() = 0;
  // Removes key; removing a missing key is no error. Empty key: "empty key".
  virtual Error Delete(const Key& key) = 0;
  // The value stored under key; missing: an ErrKeyNotFound error.
  virtual Result<Value> Get(const Key& key) = 0;
  // One value per key, in order, nullopt for missing keys; more than
  // LookupLimit keys fail with ErrLimitExceeded before anything is read.
  virtual Result<Values> GetAll(const Keys& keys) = 0;
  // Calls fn once with an iterator over the selected entries and answers
  // fn's error (possibly wrapped in the store's class). When the store fails
  // before the listing starts, fn is not called.
  virtual Error Iterate(const IterateOptions& opts, const IterateFunc& fn) = 0;
  // The first keys in ascending order from first on (ListKeys).
  virtual Result<Keys> List(const Key& first, int limit) = 0;
  // Stores value under key, replacing any earlier value. Empty key: "empty key".
  virtual Error Put(const Key& key, const Value& value) = 0;

  // Optional. Stores value under key only if what is stored there is still
  // expected (nullopt: nothing is stored under key), and answers whether it
  // wrote; a mismatch is no error and writes nothing. The comparison and the
  // write are one atomic step for every user of the store, including other
  // processes sharing it: of several writers that expect the same value, at
  // most one swaps. What is stored is meant as GetAll sees it, so a present
  // empty value is not "nothing stored". Empty key: "empty key". A store
  // that cannot do this atomically answers an ErrUnsupported error, as this
  // default does.
  virtual Result<bool> CompareAndSwap(const Key& key, const std::optional<Value>& expected,
                                      const Value& value);
};

// The first keys of store in ascending order, from first on; a limit of 0 or
// less or above LookupLimit means LookupLimit.
Result<Keys> ListKeys(KeyValueStore& store, const Key& first, int limit);

// Sorts items and collapses them at the first delimiter after prefix (every
// key begins with prefix). Answers the collapsed list.
Items SortAndCollapse(Items items, const std::string& prefix);

// Reverses items in place and answers them.
Items& ReverseItems(Items& items);

// The first byte string after every key that begins with key (its last byte
// increased by one). key must not be empty.
Key AfterPrefix(const Key& key);

// The position of the first delimiter at or after offset `from`, or npos.
inline size_t DelimiterAfter(const Key& key, size_t from) {
  return from > key.size() ? std::string::npos : key.find(kDelimiter, from);
}

}  // namespace kuvra::storage
