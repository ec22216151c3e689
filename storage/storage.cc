/*
 * Holds the store-independent half of the contract: the shared limit error, the refusing default
 * for the optional swap, key listing on top of Iterate, and the steps that shape a listing.
 * ListKeys hands Iterate a callback that pulls entries until the limit or the end is reached. A
 * prepared list goes through SortAndCollapse, then ReverseItems if wanted, and is served by
 * StaticIterator.
 */
#include "storage/storage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kuvra::storage {

const Error ErrLimitExceeded = Error::Sentinel("limit exceeded");

Result<bool> KeyValueStore::CompareAndSwap(const Key& key, const std::optional<Value>&, const Value&) {
  if (key.empty()) return EmptyKeyError();
  return ErrUnsupported.New("compare and swap");
}

bool StaticIterator::Next(ListItem* item) {
  if (index_ >= items_.size()) return false;
  *item = items_[index_++];
  return true;
}

Result<Keys> ListKeys(KeyValueStore& store, const Key& first, int limit) {
  if (limit <= 0 || limit > kLookupLimit) limit = kLookupLimit;
  Keys keys;
  keys.reserve(static_cast<size_t>(limit));
  IterateOptions opts;
  opts.first = first;
  opts.recurse = true;
  Error err = store.Iterate(opts, [&](Iterator& it) -> Error {
    ListItem item;
    while (limit > 0 && it.Next(&item)) {
      if (item.key.empty()) {
        std::fputs("nil key\n", stderr);
        std::abort();
      }
      keys.push_back(item.key);
      --limit;
    }
    return {};
  });
  if (err) return err;
  return keys;
}

Items SortAndCollapse(Items items, const std::string& prefix) {
  std::sort(items.begin(), items.end(),
            [](const ListItem& a, const ListItem& b) { return a.key < b.key; });
  Items out;
  out.reserve(items.size());
  std::optional<std::string> collapsed;
  for (auto& item : items) {
    // Sorting puts the keys under one collapsed prefix side by side, so remembering the last
    // prefix is enough: with prefix "a/", "a/b/1" emits "a/b/" and "a/b/2" is skipped here.
    if (collapsed && item.key.compare(0, collapsed->size(), *collapsed) == 0) continue;
    size_t p = DelimiterAfter(item.key, prefix.size());
    if (p != std::string::npos) {
      collapsed = item.key.substr(0, p + 1);
      out.push_back(ListItem{*collapsed, {}, true});
    } else {
      collapsed.reset();
      out.push_back(std::move(item));
    }
  }
  return out;
}

Items& ReverseItems(Items& items) {
  std::reverse(items.begin(), items.end());
  return items;
}

Key AfterPrefix(const Key& key) {
  Key out = key;
  if (!out.empty()) out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
  return out;
}

}  // namespace kuvra::storage
