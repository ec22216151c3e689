/*
 * Checks the key-order listing against a model that works directly on the sorted key set. An
 * in-memory reader answers levels in scrambled order and counts its reads; the main test pages
 * through it, carrying only the last entry's name from page to page, and compares each page with
 * the model. The read counter shows whether a kept walk was used or a level was fetched again.
 * Further tests cover eviction and expiry under a fake clock, refused level entries and the
 * token's round trip.
 */
#include "platform/s3/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <gmock/gmock.h>
#include "testing/errmatch/errmatch.h"

namespace kuvra::platform::s3 {
namespace {

// A store that answers each level in an order of its own (by a hash of the
// names, as a store of encrypted names would) and counts its level reads.
class ScrambledLevels final : public LevelReader {
 public:
  explicit ScrambledLevels(std::set<std::string> keys) : keys_(std::move(keys)) {}

  // Builds the level from the flat key set: the next "/" after dir decides the kind. For dir "a/",
  // "a/b" is an object and "a/b/c" gives the directory "a/b/"; the key "boo/" read at dir "boo/"
  // is an object named like its own directory. The map folds the keys below one sub-directory into
  // one entry.
  Result<std::vector<LevelEntry>> ReadLevel(const Context&, const std::string& dir) override {
    ++reads;
    if (fail) return failure;
    std::map<std::string, bool> level;  // name -> is_dir
    for (const auto& k : keys_) {
      if (!k.starts_with(dir)) continue;
      size_t slash = k.find('/', dir.size());
      if (slash == std::string::npos) level[k] = false;
      else level[k.substr(0, slash + 1)] = true;
    }
    std::vector<LevelEntry> out;
    for (const auto& [name, is_dir] : level) {
      LevelEntry e;
      e.name = name;
      e.is_dir = is_dir;
      if (!is_dir) e.info.size = static_cast<int64_t>(name.size());
      out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const LevelEntry& a, const LevelEntry& b) {
      return std::hash<std::string>{}(a.name) < std::hash<std::string>{}(b.name);
    });
    if (extra) out.push_back(*extra);
    return out;
  }

  int reads = 0;
  bool fail = false;
  const Error failure = Error::New("level read failed");
  std::optional<LevelEntry> extra;

 private:
  std::set<std::string> keys_;
};

// One entry of a page in the model: a key or a common prefix.
struct Entry {
  std::string name;
  bool prefix = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct ModelPage {
  std::vector<Entry> entries;
  bool truncated = false;
};

// S3's listing over the sorted keys, written straight from its rules.
ModelPage Model(const std::set<std::string>& keys, const KeyOrderRequest& req) {
  ModelPage page;
  for (const auto& k : keys) {
    if (!k.starts_with(req.prefix) || k <= req.after) continue;
    Entry e{k, false};
    if (req.delimited) {
      // The search starts after the request's prefix: "a/b/c" rolls up to "a/" under prefix "a"
      // and to "a/b/" under prefix "a/".
      size_t slash = k.find('/', req.prefix.size());
      if (slash != std::string::npos) e = {k.substr(0, slash + 1), true};
    }
    // With after "boo/x", the key "boo/y/z" is past the marker but rolls up to "boo/", which is
    // not, so it is skipped.
    if (e.prefix && e.name <= req.after) continue;  // the marker lies in it: given on an earlier page
    if (!page.entries.empty() && page.entries.back() == e) continue;
    // Tested after repeats are dropped, so further keys of the prefix that filled the page do not
    // make it truncated; only a new entry does.
    if (static_cast<int>(page.entries.size()) == req.max_keys) {
      page.truncated = true;
      break;
    }
    page.entries.push_back(e);
  }
  return page;
}

// The page's entries merged in name order.
std::vector<Entry> Merged(const KeyOrderPage& page) {
  std::vector<Entry> out;
  for (const auto& o : page.objects) out.push_back({o.name, false});
  for (const auto& p : page.prefixes) out.push_back({p, true});
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Chosen around byte order: "." and "0" are the neighbours of "/", so "a.b", "a/b" and "a0" show
// whether a directory sorts where its keys do. Others end or begin in "/", have an empty path
// segment, are both key and directory, or hold bytes above 0x7f.
const std::set<std::string> kKeys = {
    "a",          "a/b",          "a/b/c",         "a/b/d/e",     "a.b",        "a0",
    "boo/",       "boo/x",        "boo/y/z",       "boo0",        "photos.jpg", "photos/1.jpg",
    "photos/2/3.jpg", "photosx",  "sp ace",        "sp ace/k k",  "\xc3\xbc/\xc3\xa9",  // "ü/é"
    "\xc3\xa9t\xc3\xa9",  // "été"
    "dir//double", "dir/",        "dir/x",         "/lead/x",     "top",        "z/z/z/z/z/z",
};

struct Case {
  std::string prefix;
  bool delimited;
  std::string after;
};

const std::vector<Case> kCases = {
    {"", false, ""},        {"", true, ""},          {"a", false, ""},         {"a", true, ""},
    {"a/", true, ""},       {"a/b", true, ""},       {"photos", false, ""},    {"photos", true, ""},
    {"photos/", false, ""}, {"boo", true, ""},       {"", true, "boo/"},       {"", false, "boo/"},
    {"", true, "boo/x"},    {"", false, "boo/x"},    {"", true, "a/"},         {"", false, "a/b/c"},
    {"", false, "photos"},  {"sp", true, "sp ace"},  {"dir/", true, ""},       {"dir/", false, "dir/"},
    {"", false, "\xc3"},    {"nothing", false, ""},  {"", false, "zzz"},       {"z/z/", false, ""},
};

// Pages through the whole listing of a case, each page checked against the
// model, and answers the entries seen.
std::vector<Entry> ListAll(LevelReader& reader, ListingCache* cache, const Case& c, int page_size) {
  std::vector<Entry> all;
  KeyOrderRequest req{c.prefix, c.delimited, c.after, page_size};
  for (int pages = 0; pages < 1000; ++pages) {
    auto page = ListKeyOrder(Context(), reader, req, cache, "bucket");
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    if (!page) break;
    ModelPage want = Model(kKeys, req);
    auto got = Merged(*page);
    EXPECT_EQ(got, want.entries) << "prefix=" << c.prefix << " delimited=" << c.delimited << " after=" << req.after;
    EXPECT_EQ(page->truncated, want.truncated) << "after=" << req.after;
    for (auto& e : got) all.push_back(e);
    if (!page->truncated) break;
    EXPECT_FALSE(page->last.empty());
    EXPECT_EQ(page->last, got.back().name);
    req.after = page->last;
  }
  return all;
}

TEST(ListKeyOrderTest, PagesMatchTheSortedModel) {
  // Size 1 resumes after each entry, 5 can stop in the middle of a level, and 1000 fits the whole
  // set in one page.
  for (int page_size : {1, 5, 1000}) {
    for (bool cached : {false, true}) {
      ListingCache cache(1 << 20);
      for (const auto& c : kCases) {
        ScrambledLevels reader(kKeys);
        auto all = ListAll(reader, cached ? &cache : nullptr, c, page_size);
        KeyOrderRequest whole{c.prefix, c.delimited, c.after, 100000};
        EXPECT_EQ(all, Model(kKeys, whole).entries)
            << "page=" << page_size << " prefix=" << c.prefix << " delimited=" << c.delimited;
      }
    }
  }
}

// The reader leaves info.name empty, so the names seen here were set by the lister. The size, made
// from the name's length, shows that each record stayed with its key.
TEST(ListKeyOrderTest, ObjectRecordsCarryTheirFullKeys) {
  ScrambledLevels reader(kKeys);
  auto page = ListKeyOrder(Context(), reader, {"photos", false, "", 10}, nullptr, "b");
  ASSERT_TRUE(page.has_value());
  std::vector<std::string> names;
  for (const auto& o : page->objects) {
    names.push_back(o.name);
    EXPECT_EQ(o.size, static_cast<int64_t>(o.name.size()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"photos.jpg", "photos/1.jpg", "photos/2/3.jpg", "photosx"}));
}

// A listing that goes on in another process (no cache, or a cache that lost
// the state) gives the same pages as one that kept its walk.
TEST(ListKeyOrderTest, ResumesFromTheKeyAlone) {
  for (const auto& c : kCases) {
    ScrambledLevels reader(kKeys);
    // first keeps the walk of the opening page; second has never seen the listing and must rebuild
    // the position from req.after.
    ListingCache first(1 << 20), second(1 << 20);
    KeyOrderRequest req{c.prefix, c.delimited, c.after, 2};
    auto page = ListKeyOrder(Context(), reader, req, &first, "b");
    ASSERT_TRUE(page.has_value());
    if (!page->truncated) continue;
    req.after = page->last;
    auto kept = ListKeyOrder(Context(), reader, req, &first, "b");
    auto fresh = ListKeyOrder(Context(), reader, req, &second, "b");
    ASSERT_TRUE(kept.has_value() && fresh.has_value());
    EXPECT_EQ(Merged(*kept), Merged(*fresh)) << "prefix=" << c.prefix << " after=" << req.after;
    EXPECT_EQ(kept->truncated, fresh->truncated);
  }
}

// 7919 is prime, so unless n is a multiple of it, each number below n comes up once, in mixed
// order: with n = 200, i = 1 gives 119. The set sorts them as text, so "d/key-10" precedes
// "d/key-2".
std::set<std::string> OneDirectory(int n) {
  std::set<std::string> keys;
  for (int i = 0; i < n; ++i) keys.insert("d/key-" + std::to_string(i * 7919 % n));
  return keys;
}

// Returns the number of truncated pages, one less than the pages of a complete listing; the level
// reads are counted by the reader.
int ReadsOfFullListing(LevelReader& reader, ListingCache* cache, bool delimited, int page_size) {
  KeyOrderRequest req{"d/", delimited, "", page_size};
  int pages = 0;
  for (;;) {
    auto page = ListKeyOrder(Context(), reader, req, cache, "b");
    EXPECT_TRUE(page.has_value());
    if (!page || !page->truncated) break;
    req.after = page->last;
    ++pages;
  }
  return pages;
}

TEST(ListingCacheTest, FullListingReadsEachLevelOnce) {
  for (bool delimited : {false, true}) {
    ScrambledLevels cached_reader(OneDirectory(200)), plain_reader(OneDirectory(200));
    ListingCache cache(1 << 20);
    int pages = ReadsOfFullListing(cached_reader, &cache, delimited, 10);
    // 200 keys in pages of 10 make 20 pages, the last not truncated, hence 19. With the cache the
    // single level is read for the first page only; without it, each of the 20 pages reads it.
    EXPECT_EQ(pages, 19);
    EXPECT_EQ(cached_reader.reads, 1) << "delimited=" << delimited;
    EXPECT_EQ(cache.Size(), 0u);  // the last page keeps nothing
    ReadsOfFullListing(plain_reader, nullptr, delimited, 10);
    EXPECT_EQ(plain_reader.reads, 20);
  }
}

TEST(ListingCacheTest, PastItsBoundListingsStayCorrectAndReadAgain) {
  ScrambledLevels reader(OneDirectory(200));
  ListingCache cache(100);  // smaller than any state
  KeyOrderRequest req{"d/", false, "", 10};
  std::vector<std::string> keys;
  for (;;) {
    auto page = ListKeyOrder(Context(), reader, req, &cache, "b");
    ASSERT_TRUE(page.has_value());
    for (const auto& o : page->objects) keys.push_back(o.name);
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_LE(cache.Bytes(), cache.Limit());
    if (!page->truncated) break;
    req.after = page->last;
  }
  std::set<std::string> want = OneDirectory(200);
  EXPECT_EQ(keys, std::vector<std::string>(want.begin(), want.end()));
  EXPECT_EQ(reader.reads, 20);
}

TEST(ListingCacheTest, EvictsOldestAndExpires) {
  env::FakeClock clock;
  ListingCache cache(1 << 20, std::chrono::seconds(60), clock);
  ScrambledLevels reader(OneDirectory(50));
  // Three listings paused after their first page.
  for (const char* scope : {"b1", "b2", "b3"}) {
    ASSERT_TRUE(ListKeyOrder(Context(), reader, {"d/", false, "", 5}, &cache, scope).has_value());
  }
  EXPECT_EQ(cache.Size(), 3u);
  size_t one = cache.Bytes() / 3;
  // The three states are equal in size, as their keys and entries are equally long, so room for
  // two and a half drops exactly one.
  cache.SetLimit(one * 2 + one / 2);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_LE(cache.Bytes(), cache.Limit());

  // The dropped (oldest) listing reads its level again; a kept one does not.
  auto after = *std::next(OneDirectory(50).begin(), 4);
  // after is the fifth key as text, "d/key-12" (following 0, 1, 10 and 11). It must equal the last
  // entry of the paused pages, as the cache key is built from it.
  reader.reads = 0;
  ASSERT_TRUE(ListKeyOrder(Context(), reader, {"d/", false, after, 5}, &cache, "b1").has_value());
  EXPECT_EQ(reader.reads, 1);
  // Answering b1 stored its next state, which together with b2 and b3 passed the bound, so b2, by
  // then the oldest, was dropped. That leaves b3 as the paused listing still kept.
  reader.reads = 0;
  ASSERT_TRUE(ListKeyOrder(Context(), reader, {"d/", false, after, 5}, &cache, "b3").has_value());
  EXPECT_EQ(reader.reads, 0);

  // A state handed out is gone; kept states expire.
  reader.reads = 0;
  ASSERT_TRUE(ListKeyOrder(Context(), reader, {"d/", false, after, 5}, &cache, "b3").has_value());
  EXPECT_EQ(reader.reads, 1);
  EXPECT_GT(cache.Size(), 0u);
  clock.Advance(std::chrono::seconds(61));
  // 61 s is past the 60 s limit, and Take evicts expired states before it looks up the key, so
  // even an unknown key empties the cache.
  EXPECT_EQ(cache.Take("anything"), nullptr);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Bytes(), 0u);
}

TEST(ListKeyOrderTest, ReaderFailuresAndForeignEntriesFail) {
  ScrambledLevels failing(kKeys);
  failing.fail = true;
  auto page = ListKeyOrder(Context(), failing, {"", false, "", 5}, nullptr, "b");
  ASSERT_FALSE(page.has_value());
  EXPECT_THAT(page, errmatch::IsError(failing.failure));

  struct Bad {
    std::string name;
    bool is_dir;
  };
  // In order: an entry outside "a/"; an object with a "/" below the directory; a directory without
  // its closing "/"; and the directory listing itself, which a walk without delimiter would enter
  // again and again.
  for (const Bad& bad : std::vector<Bad>{{"elsewhere/x", false}, {"a/b/c", false}, {"a/b", true}, {"a/", true}}) {
    ScrambledLevels reader(kKeys);
    reader.extra = LevelEntry{bad.name, bad.is_dir, {}};
    auto r = ListKeyOrder(Context(), reader, {"a/", true, "", 5}, nullptr, "b");
    EXPECT_FALSE(r.has_value()) << bad.name;
  }
}

TEST(ListTokenTest, RoundTripsAndRefusesForeignBytes) {
  // The empty key encodes to the version byte alone, which keeps it apart from the empty token
  // refused below. The explicit length 6 keeps the NUL inside the string.
  for (const std::string& key : std::vector<std::string>{"", "a", std::string("nul\0in", 6), "\xff\xfe"}) {
    EXPECT_EQ(DecodeListToken(EncodeListToken(key)), key);
  }
  EXPECT_EQ(DecodeListToken(""), std::nullopt);
  EXPECT_EQ(DecodeListToken(std::string("\0a", 2)), std::nullopt);
  EXPECT_EQ(DecodeListToken("a"), std::nullopt);
}

}  // namespace
}  // namespace kuvra::platform::s3
