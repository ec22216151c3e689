#include "platform/s3/listing.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kuvra::platform::s3 {

// The state of a listing between two pages: the sorted levels on the path
// from the listed directory down to the entry the next page starts with.
// Owned by one listing at a time (the cache hands a state out once).
class ListingWalk {
 public:
  struct Frame {
    std::vector<LevelEntry> entries;  // sorted by name
    size_t next = 0;                  // the first entry not yet walked
  };
  std::vector<Frame> frames;          // the listed directory first
  std::optional<LevelEntry> pending;  // looked at to learn that the page was truncated

  // Drops the walked entries and answers an estimate of the memory held.
  size_t Compact() {
    size_t bytes = sizeof(ListingWalk);
    for (auto& f : frames) {
      f.entries.erase(f.entries.begin(), f.entries.begin() + static_cast<std::ptrdiff_t>(f.next));
      f.entries.shrink_to_fit();
      f.next = 0;
      bytes += sizeof(Frame);
      for (const auto& e : f.entries) bytes += EntryBytes(e);
    }
    if (pending) bytes += EntryBytes(*pending);
    return bytes;
  }

 private:
  static size_t EntryBytes(const LevelEntry& e) {
    size_t n = sizeof(LevelEntry) + e.name.size() + e.info.name.size() + e.info.bucket.size() +
               e.info.etag.size() + e.info.content_type.size() + e.info.content_encoding.size() +
               e.info.storage_class.size();
    for (const auto& [k, v] : e.info.user_defined) n += k.size() + v.size() + 64;  // 64: a map node
    return n;
  }
};

namespace {

// The directory a string prefix lists: up to and including its last "/".
std::string DirOf(const std::string& prefix) {
  size_t slash = prefix.rfind('/');
  return slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
}

std::string CacheKey(const std::string& scope, const KeyOrderRequest& req, const std::string& after) {
  std::string key;
  for (const std::string* s : {&scope, &req.prefix, &after}) {
    key += std::to_string(s->size());
    key += ':';
    key += *s;
  }
  key += req.delimited ? 'd' : 'r';
  return key;
}

class Walker {
 public:
  Walker(const Context& ctx, LevelReader& reader, const KeyOrderRequest& req, ListingWalk& walk)
      : ctx_(ctx), reader_(reader), req_(req), walk_(walk) {}

  // Reads dir's level into a new frame that starts at the first entry the
  // listing may still give: the first one after req.after or, in a listing
  // without delimiter, the directory req.after lies in.
  Error Push(const std::string& dir) {
    KUVRA_ASSIGN_OR_RETURN(std::vector<LevelEntry> entries, reader_.ReadLevel(ctx_, dir));
    std::vector<LevelEntry> kept;
    kept.reserve(entries.size());
    for (auto& e : entries) {
      if (!e.name.starts_with(dir)) {
        return Error::New("the level of \"" + dir + "\" lists the entry \"" + e.name + "\" outside it");
      }
      std::string_view rest = std::string_view(e.name).substr(dir.size());
      size_t slash = rest.find('/');
      bool well_formed = e.is_dir ? !rest.empty() && slash == rest.size() - 1 : slash == std::string_view::npos;
      if (!well_formed) {
        return Error::New("the level of \"" + dir + "\" lists the malformed entry \"" + e.name + "\"");
      }
      if (!e.name.starts_with(req_.prefix)) continue;
      if (!e.is_dir) e.info.name = e.name;
      kept.push_back(std::move(e));
    }
    std::sort(kept.begin(), kept.end(), [](const LevelEntry& a, const LevelEntry& b) { return a.name < b.name; });
    kept.erase(std::unique(kept.begin(), kept.end(),
                           [](const LevelEntry& a, const LevelEntry& b) { return a.name == b.name; }),
               kept.end());
    auto from = std::upper_bound(kept.begin(), kept.end(), req_.after,
                                 [](const std::string& key, const LevelEntry& e) { return key < e.name; });
    if (!req_.delimited && from != kept.begin()) {
      auto prev = std::prev(from);
      if (prev->is_dir && req_.after.starts_with(prev->name)) from = prev;
    }
    kept.erase(kept.begin(), from);
    walk_.frames.push_back({std::move(kept), 0});
    return {};
  }

  // The next entry of the listing (a key, or a common prefix when
  // delimited); nullopt at the end.
  Result<std::optional<LevelEntry>> Next() {
    if (walk_.pending) {
      std::optional<LevelEntry> e = std::move(walk_.pending);
      walk_.pending.reset();
      return e;
    }
    while (!walk_.frames.empty()) {
      auto& f = walk_.frames.back();
      if (f.next == f.entries.size()) {
        walk_.frames.pop_back();
        continue;
      }
      LevelEntry e = std::move(f.entries[f.next++]);
      if (!e.is_dir || req_.delimited) return std::optional<LevelEntry>(std::move(e));
      KUVRA_RETURN_IF_ERROR(Push(e.name));
    }
    return std::optional<LevelEntry>();
  }

 private:
  const Context& ctx_;
  LevelReader& reader_;
  const KeyOrderRequest& req_;
  ListingWalk& walk_;
};

}  // namespace

ListingCache::ListingCache(size_t max_bytes, std::chrono::steady_clock::duration max_age, const env::Clock& clock)
    : max_bytes_(max_bytes), max_age_(max_age), clock_(clock) {}

ListingCache::~ListingCache() = default;

void ListingCache::SetLimit(size_t max_bytes) {
  std::lock_guard lock(mu_);
  max_bytes_ = max_bytes;
  EvictLocked(max_bytes_);
}

size_t ListingCache::Limit() const {
  std::lock_guard lock(mu_);
  return max_bytes_;
}

size_t ListingCache::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t ListingCache::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

void ListingCache::EvictLocked(size_t max_bytes) {
  auto now = clock_.Now();
  while (!order_.empty() && (bytes_ > max_bytes || now - order_.front().at > max_age_)) {
    bytes_ -= order_.front().bytes;
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

std::shared_ptr<ListingWalk> ListingCache::Take(const std::string& key) {
  std::lock_guard lock(mu_);
  EvictLocked(max_bytes_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  auto kept = it->second;
  std::shared_ptr<ListingWalk> state = std::move(kept->state);
  bytes_ -= kept->bytes;
  order_.erase(kept);
  index_.erase(it);
  return state;
}

void ListingCache::Put(const std::string& key, std::shared_ptr<ListingWalk> state) {
  size_t bytes = state->Compact() + key.size();
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->bytes;
    order_.erase(it->second);
    index_.erase(it);
  }
  if (bytes > max_bytes_) return;
  EvictLocked(max_bytes_ - bytes);
  order_.push_back({key, std::move(state), bytes, clock_.Now()});
  index_[key] = std::prev(order_.end());
  bytes_ += bytes;
}

Result<KeyOrderPage> ListKeyOrder(const Context& ctx, LevelReader& reader, const KeyOrderRequest& req,
                                  ListingCache* cache, const std::string& scope) {
  std::shared_ptr<ListingWalk> walk;
  if (cache && !req.after.empty()) walk = cache->Take(CacheKey(scope, req, req.after));
  if (!walk) walk = std::make_shared<ListingWalk>();
  Walker walker(ctx, reader, req, *walk);
  if (walk->frames.empty() && !walk->pending) KUVRA_RETURN_IF_ERROR(walker.Push(DirOf(req.prefix)));

  KeyOrderPage page;
  for (int n = 0; n < std::max(req.max_keys, 1); ++n) {
    KUVRA_ASSIGN_OR_RETURN(std::optional<LevelEntry> e, walker.Next());
    if (!e) return page;
    page.last = e->name;
    if (e->is_dir) {
      page.prefixes.push_back(std::move(e->name));
    } else {
      page.objects.push_back(std::move(e->info));
    }
  }
  KUVRA_ASSIGN_OR_RETURN(walk->pending, walker.Next());
  page.truncated = walk->pending.has_value();
  if (page.truncated && cache) cache->Put(CacheKey(scope, req, page.last), std::move(walk));
  return page;
}

namespace {
constexpr char kTokenVersion = '\x01';
}  // namespace

std::string EncodeListToken(const std::string& key) { return kTokenVersion + key; }

std::optional<std::string> DecodeListToken(const std::string& token) {
  if (token.empty() || token[0] != kTokenVersion) return std::nullopt;
  return token.substr(1);
}

}  // namespace kuvra::platform::s3
