/*
 * Keeps all entries in one ordered map behind one mutex, which is held whenever the map is
 * touched. Iterate copies the selected entries, then collapses, reverses and serves that snapshot;
 * List reaches the data the same way through ListKeys. The map's string order is by unsigned byte,
 * so an unreversed recursive listing needs no sorting.
 */
#include "storage/teststore/teststore.h"

namespace kuvra::storage::teststore {

Error Store::Delete(const Key& key) {
  if (key.empty()) return EmptyKeyError();
  std::lock_guard g(mu_);
  data_.erase(key);
  return {};
}

Result<Value> Store::Get(const Key& key) {
  if (key.empty()) return EmptyKeyError();
  std::lock_guard g(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return KeyNotFoundError(key);
  return it->second;
}

Result<Values> Store::GetAll(const Keys& keys) {
  if (keys.size() > kLookupLimit) return ErrLimitExceeded;
  std::lock_guard g(mu_);
  Values out;
  for (const auto& k : keys) {
    auto it = data_.find(k);
    out.push_back(it == data_.end() ? std::nullopt : std::optional<Value>(it->second));
  }
  return out;
}

Error Store::Iterate(const IterateOptions& opts, const IterateFunc& fn) {
  Items items;
  {
    // Held only for the copy: fn runs unlocked and may call the store again, which would deadlock
    // on this non-recursive mutex.
    std::lock_guard g(mu_);
    for (const auto& [k, v] : data_) {
      if (k.compare(0, opts.prefix.size(), opts.prefix) != 0) continue;
      if (!opts.first.empty() && (opts.reverse ? k > opts.first : k < opts.first)) continue;
      items.push_back({k, v, false});
    }
  }
  if (!opts.recurse) items = SortAndCollapse(std::move(items), opts.prefix);
  if (opts.reverse) ReverseItems(items);
  StaticIterator it(std::move(items));
  return fn(it);
}

Error Store::Put(const Key& key, const Value& value) {
  if (key.empty()) return EmptyKeyError();
  std::lock_guard g(mu_);
  data_[key] = value;
  return {};
}

Result<bool> Store::CompareAndSwap(const Key& key, const std::optional<Value>& expected,
                                   const Value& value) {
  if (key.empty()) return EmptyKeyError();
  std::lock_guard g(mu_);
  auto it = data_.find(key);
  const bool present = it != data_.end();
  // Presence is compared before the value, so an expected empty value doesn't match a missing key.
  if (present != expected.has_value() || (present && it->second != *expected)) return false;
  data_[key] = value;
  return true;
}

}  // namespace kuvra::storage::teststore
