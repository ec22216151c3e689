/*
 * Runs PointerDB against two key-value stores, one in memory and one in a file, and checks that
 * segments whose keys exceed the store's key limit behave like short ones. The fixture hands a new
 * store to PointerDB and keeps a raw pointer to it, so a test can act through PointerDB and then
 * inspect, or plant, the raw records underneath. PathOfKeyLength builds paths whose keys land at
 * exact lengths around kOverflowHead and kMaxStoreKey. Listings are compared with Expected, a
 * plain model that works over a sorted set of paths.
 */
#include "testnet/pointerdb.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/pb/codec.h"
#include "storage/kestodb/kestodb.h"
#include "storage/teststore/teststore.h"
#include "testnet/peer.h"

namespace kuvra::testnet {
namespace {

namespace fs = std::filesystem;

// The process ID keeps test processes that run at the same time apart. The directory is created
// whenever it is absent, so callers can use the path at once.
fs::path TempDir() {
  auto dir = fs::temp_directory_path() / fmt::format("pointerdb-test-{}", ::getpid());
  fs::create_directories(dir);
  return dir;
}

class CleanupEnv : public testing::Environment {
 public:
  void TearDown() override { fs::remove_all(TempDir()); }
};
const auto* const kCleanup = testing::AddGlobalTestEnvironment(new CleanupEnv);

// One store to run the suite on. SetUp calls open once per test, and it must return a new, empty
// store, because tests compare the complete set of keys left at the end.
struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<storage::KeyValueStore>()> open;
};

std::unique_ptr<storage::KeyValueStore> OpenKestodb() {
  // The counter gives each test its own file within the process: pointers0.db, pointers1.db and so
  // on. The remove below clears a file left by an earlier process that had the same ID and ended
  // before its cleanup.
  static int n = 0;
  auto path = TempDir() / fmt::format("pointers{}.db", n++);
  fs::remove(path);
  auto c = storage::kestodb::Client::New(path.string(), "pointers");
  if (!c) {
    ADD_FAILURE() << c.error().Message();
    return nullptr;
  }
  return std::move(*c);
}

std::string StoreName(const testing::TestParamInfo<StoreKind>& info) { return info.param.name; }
void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

// A bucket name of the longest length S3 allows.
const std::string kBucket = "bucket-" + std::string(56, 'b');
// The key of a last segment in kBucket before its path: "L/" + hex + "/".
const size_t kLastKeyBase = 2 + 2 * kBucket.size() + 1;

// A path whose last-segment key in kBucket is n bytes long, made of
// base64url-like components of 40 bytes; ends with tail.
std::string PathOfKeyLength(size_t n, std::string_view tail = "") {
  // kBucket has 63 bytes, so kLastKeyBase is 2 + 126 + 1 = 129, and n = 1536 gives a path of 1407
  // bytes. n must be at least 129 plus the tail's size, since the subtraction is unsigned. Without
  // a tail, a shorter result is a prefix of a longer one, which is how the tests get many keys
  // with one head.
  std::string path;
  size_t want = n - kLastKeyBase;
  for (size_t i = 0; path.size() + tail.size() < want; ++i) {
    // Bytes 0 to 39 are letters, byte 40 is a slash, and so on with a period of 41. The letters
    // follow i % 26, so neighbouring components differ.
    path.push_back(i % 41 == 40 ? '/' : static_cast<char>('A' + i % 26));
  }
  path.resize(want - tail.size());
  return path + std::string(tail);
}

::pointerdb::Pointer PointerFor(std::string_view path, int64_t index) {
  ::pointerdb::Pointer p;
  // The contents name the path and index, so a pointer returned for the wrong segment shows up as
  // a mismatch: path "a/b" with index -1 gives "a/b#-1", 6 bytes.
  p.set_type(::pointerdb::Pointer_DataType_INLINE);
  p.set_inline_segment(fmt::format("{}#{}", path, index));
  p.set_segment_size(static_cast<int64_t>(p.inline_segment().size()));
  return p;
}

// Every key in the store.
std::vector<std::string> StoreKeys(storage::KeyValueStore& store) {
  std::vector<std::string> keys;
  storage::IterateOptions opts;
  opts.recurse = true;
  kuvra::Error err = store.Iterate(opts, [&](storage::Iterator& it) -> kuvra::Error {
    storage::ListItem item;
    while (it.Next(&item)) keys.push_back(item.key);
    return {};
  });
  EXPECT_FALSE(err) << err.Message();
  return keys;
}

class PointerDBStores : public testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    auto store = GetParam().open();
    ASSERT_NE(store, nullptr);
    // The raw pointer is taken before the move, since the unique_ptr is empty afterwards. It stays
    // valid as long as db_ holds the store.
    store_ = store.get();
    db_ = std::make_unique<PointerDB>(std::move(store));
  }

  storage::KeyValueStore* store_ = nullptr;  // owned by db_
  std::unique_ptr<PointerDB> db_;
};

INSTANTIATE_TEST_SUITE_P(Stores, PointerDBStores,
                         testing::Values(StoreKind{"memory", [] {
                                           return std::unique_ptr<storage::KeyValueStore>(
                                               new storage::teststore::Store());
                                         }},
                                         StoreKind{"kestodb", OpenKestodb}),
                         StoreName);

// Stores all the segments first and only then reads and deletes, so entries that share a head are
// present together. The lengths step over the boundaries by one, as with keys of kMaxStoreKey and
// kMaxStoreKey + 1 bytes.
TEST_P(PointerDBStores, SegmentsOfEveryLengthRoundTrip) {
  const std::string long_bucket(kMaxBucketLength, 'q');
  const std::vector<SegmentKey> keys = {
      {kBucket, "", -1},
      {"b", "", -1},
      {long_bucket, "", -1},  // a bucket record that does not fit
      {kBucket, "short", -1},
      {kBucket, "short", 0},
      {kBucket, "short", 7},
      {kBucket, PathOfKeyLength(kOverflowHead), -1},
      {kBucket, PathOfKeyLength(kOverflowHead + 1), -1},
      {kBucket, PathOfKeyLength(kOverflowHead + 1, "\xff"), -1},  // the overflow record's own key
      {kBucket, PathOfKeyLength(kOverflowHead + 2, "\xff"), -1},
      {kBucket, PathOfKeyLength(kMaxStoreKey), -1},
      {kBucket, PathOfKeyLength(kMaxStoreKey + 1), -1},
      {kBucket, PathOfKeyLength(kMaxStoreKey + 1), 0},
      {kBucket, PathOfKeyLength(1536), -1},
      {kBucket, PathOfKeyLength(1536), 0},
      {kBucket, PathOfKeyLength(1536), 1},
      {kBucket, PathOfKeyLength(2048, "/last"), -1},
      {kBucket, PathOfKeyLength(2048, "/last"), 3},
      {"b", PathOfKeyLength(2048, "/last"), -1},  // same path, other bucket
      {long_bucket, "short", -1},
      {long_bucket, "short", 2},
      {long_bucket, PathOfKeyLength(2048), -1},
      {long_bucket, PathOfKeyLength(2048), 2},
  };
  auto name = [](const SegmentKey& k) { return fmt::format("{}/{}/{}", k.bucket.size(), k.path.size(), k.index); };
  auto tag = [](const SegmentKey& k) { return k.bucket + "|" + k.path; };
  for (const SegmentKey& k : keys) {
    kuvra::Error err = db_->Put(k, PointerFor(tag(k), k.index));
    ASSERT_FALSE(err) << name(k) << ": " << err.Message();
  }
  for (const std::string& key : StoreKeys(*store_)) EXPECT_LE(key.size(), kMaxStoreKey);
  for (const SegmentKey& k : keys) {
    auto got = db_->Get(k);
    ASSERT_TRUE(got) << name(k) << ": " << got.error().Message();
    EXPECT_EQ(got->inline_segment(), PointerFor(tag(k), k.index).inline_segment()) << name(k);
  }
  // Replacing keeps one entry.
  ::pointerdb::Pointer replaced = PointerFor("replaced", 0);
  // keys[13] is the last segment of the path with a 1536-byte key, so it is replaced while
  // segments 0 and 1 of the same path are stored too.
  ASSERT_FALSE(db_->Put(keys[13], replaced));
  auto got = db_->Get(keys[13]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->inline_segment(), replaced.inline_segment());
  // A path of the same head that was never stored is absent.
  auto missing = db_->Get({kBucket, PathOfKeyLength(1536) + "x", -1});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(storage::ErrKeyNotFound.Has(missing.error()));

  // After each delete the remaining segments are read again, which catches a delete that drops its
  // neighbours in an overflow record. With 23 keys that makes 22 + 21 + ... + 0 = 253 reads.
  for (size_t i = 0; i < keys.size(); ++i) {
    const SegmentKey& k = keys[i];
    ASSERT_FALSE(db_->Delete(k)) << name(k);
    auto gone = db_->Get(k);
    ASSERT_FALSE(gone) << name(k);
    EXPECT_TRUE(storage::ErrKeyNotFound.Has(gone.error())) << name(k);
    EXPECT_TRUE(storage::ErrKeyNotFound.Has(db_->Delete(k))) << name(k);
    for (size_t j = i + 1; j < keys.size(); ++j) {
      ASSERT_TRUE(db_->Get(keys[j])) << name(keys[j]) << " lost with " << name(k);
    }
  }
  // Deleting the last entry of an overflow record removes the record.
  EXPECT_EQ(StoreKeys(*store_), std::vector<std::string>{});
}

// What List answers, computed from the set of stored paths.
ListResult Expected(const std::set<std::string>& paths, const ListRequest& req) {
  // The set orders strings by unsigned bytes, the order List must keep. Folded prefixes keep that
  // order too, so the names never go backwards and the loop may stop at the first one that reaches
  // end_before.
  ListResult out;
  std::string base = req.prefix.empty() ? "" : req.prefix + "/";
  size_t limit = req.limit <= 0 || req.limit > kMaxListLimit ? kMaxListLimit : req.limit;
  for (const std::string& path : paths) {
    if (!path.starts_with(base) || path.size() == base.size()) continue;
    std::string rest = path.substr(base.size());
    size_t slash = req.recursive ? std::string::npos : rest.find('/');
    ListEntry e;
    e.is_prefix = slash != std::string::npos;
    e.path = e.is_prefix ? rest.substr(0, slash + 1) : rest;
    // Cursors are compared with the folded name, relative to the prefix, and both ends are
    // exclusive. start_after "a/" leaves out the folded "a/", and so does start_after "a/b", since
    // "a/" sorts before it.
    if (!req.start_after.empty() && e.path <= req.start_after) continue;
    if (!req.end_before.empty() && e.path >= req.end_before) break;
    // Duplicates are dropped before the limit is tested. With limit 1 and the paths "a/b" and
    // "a/c" listed without recursion, the second folds into the same "a/" and must not set more.
    if (!out.items.empty() && out.items.back().path == e.path) continue;
    if (out.items.size() == limit) {
      out.more = true;
      break;
    }
    out.items.push_back(e);
  }
  return out;
}

std::vector<std::string> Names(const ListResult& r) {
  std::vector<std::string> out;
  for (const ListEntry& e : r.items) out.push_back(e.path);
  return out;
}

TEST_P(PointerDBStores, ListingsKeepByteOrderAcrossLongKeys) {
  // Paths around the overflow head: directories whose names run past it,
  // entries that differ before, at and after it, bytes below and above "/".
  const std::string deep = PathOfKeyLength(kOverflowHead - 20);  // the head ends 20 bytes into its children
  const std::string head_path = PathOfKeyLength(kOverflowHead);  // its key is exactly the head
  std::set<std::string> paths = {
      "a",
      "a/b",
      "zz",
      deep,
      deep + "/" + std::string(19, 'k'),                 // key of exactly the head
      deep + "/" + std::string(19, 'k') + "\xff",        // the record's own key
      deep + "/" + std::string(19, 'k') + "\xff" + "!",  // after it, plain
      deep + "/" + std::string(19, 'k') + "\x01",
      deep + "/" + std::string(19, 'k') + "/" + std::string(40, 'x'),  // plain, below the limit
      deep + "/" + std::string(19, 'k') + "/" + std::string(1500, 'y'),
      deep + "/" + std::string(19, 'k') + "/" + std::string(1500, 'y') + "/more",
      deep + "/" + std::string(19, 'k') + "." + std::string(1500, 'y'),
      deep + "/" + std::string(19, 'k') + "0" + std::string(1500, 'y'),
      deep + "/" + std::string(30, 'm') + "/" + std::string(1500, 'n') + "/a",
      deep + "/" + std::string(30, 'm') + "/" + std::string(1500, 'n') + "/b",
      deep + "/" + std::string(30, 'm') + "/" + std::string(1500, 'n') + "/c/d",
      deep + "/" + std::string(30, 'm') + "/" + std::string(20, 'n'),
      deep + "/" + std::string(30, 'm') + "0",
      deep + "/" + std::string(10, 'j') + "/" + std::string(2000, 'p'),
      deep + "/" + std::string(18, 'k'),
      deep + "0" + std::string(1500, 'z'),
      deep + "." + std::string(1500, 'z'),
      head_path + std::string(1500, 'h'),
      head_path + "/" + std::string(1500, 'h'),
  };
  for (const std::string& path : paths) ASSERT_FALSE(db_->Put({kBucket, path, -1}, PointerFor(path, -1)));
  // Other segments and other buckets stay out of the listing.
  ASSERT_FALSE(db_->Put({kBucket, deep + "/" + std::string(1500, 'y'), 0}, PointerFor("segment", 0)));
  // This bucket's name starts with kBucket's, so a listing that matched a bare name prefix would
  // let it in.
  ASSERT_FALSE(db_->Put({kBucket + "x", deep + "/" + std::string(1500, 'y'), -1}, PointerFor("other", -1)));
  ASSERT_FALSE(db_->Put({kBucket, "", -1}, PointerFor("bucket", -1)));

  const std::string mid = deep + "/" + std::string(19, 'k') + "/" + std::string(1500, 'y');
  const std::string sub = deep + "/" + std::string(30, 'm') + "/" + std::string(1500, 'n');
  struct Case {
    std::string prefix, start_after, end_before;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"", "a/b", ""},
      {"", "", deep + "/" + std::string(30, 'm')},
      {"", mid, deep + "0"},
      {"", deep, ""},
      {"", deep + "/", ""},
      {deep, "", ""},
      {deep, std::string(19, 'k'), ""},
      {deep, std::string(19, 'k') + "/", std::string(30, 'm') + "0"},
      {deep, std::string(19, 'k') + "\x01", std::string(19, 'k') + "\xff"},
      {deep, "", std::string(30, 'm') + "/" + std::string(1500, 'n') + "/b"},
      {deep + "/" + std::string(19, 'k'), "", ""},  // a prefix that ends at the head
      {sub, "", ""},                                // a prefix far past the head
      {sub, "a", ""},
      {sub, "", "c"},
      {sub + "/c", "", ""},
      {head_path, "", ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    for (bool recursive : {true, false}) {
      for (int32_t limit : {0, 1, 2, 3}) {
        ListRequest req{kBucket, c.prefix, c.start_after, c.end_before, recursive, limit};
        std::string what = fmt::format("prefix {} bytes, after {} bytes, before {} bytes, recursive {}, limit {}",
                                       c.prefix.size(), c.start_after.size(), c.end_before.size(), recursive, limit);
        auto page = db_->List(req);
        ASSERT_TRUE(page) << what << ": " << page.error().Message();
        ListResult want = Expected(paths, req);
        EXPECT_EQ(Names(*page), Names(want)) << what;
        EXPECT_EQ(page->more, want.more) << what;

        // Paging on from the last answer visits every entry once, in order.
        ListRequest all = req;
        all.limit = 0;
        std::vector<std::string> want_all = Names(Expected(paths, all));
        std::vector<std::string> seen;
        // With limit 1 a full walk takes want_all.size() pages. One more turn is allowed, so a
        // cursor that stops moving ends in a mismatch instead of an endless loop.
        for (int n = 0; n <= static_cast<int>(want_all.size()); ++n) {
          auto r = db_->List(req);
          ASSERT_TRUE(r) << what << ": " << r.error().Message();
          for (const ListEntry& e : r->items) {
            seen.push_back(e.path);
            std::string full = (c.prefix.empty() ? "" : c.prefix + "/") + e.path;
            if (e.is_prefix) {
              EXPECT_TRUE(e.pointer.inline_segment().empty()) << what;
            } else {
              EXPECT_EQ(e.pointer.inline_segment(), PointerFor(full, -1).inline_segment()) << what;
            }
          }
          if (!r->more) break;
          ASSERT_FALSE(r->items.empty()) << what;
          req.start_after = r->items.back().path;
        }
        EXPECT_EQ(seen, want_all) << what;
      }
    }
  }

  // The explicit order just past the shared head of the "k" children.
  ListRequest k{kBucket, deep, std::string(18, 'k'), std::string(19, 'k') + "0", true, 0};
  auto got = db_->List(k);
  ASSERT_TRUE(got);
  const std::string k19(19, 'k');
  EXPECT_EQ(Names(*got), (std::vector<std::string>{
                             k19,
                             k19 + "\x01",
                             k19 + "." + std::string(1500, 'y'),
                             k19 + "/" + std::string(40, 'x'),
                             k19 + "/" + std::string(1500, 'y'),
                             k19 + "/" + std::string(1500, 'y') + "/more",
                         }));
}

TEST_P(PointerDBStores, LongBucketNamesList) {
  std::vector<std::string> buckets = {"a", std::string(300, 'c'), std::string(300, 'c') + "d",
                                      std::string(kMaxBucketLength, 'c'), std::string(kMaxBucketLength, 'b'), "d"};
  for (const std::string& b : buckets) ASSERT_FALSE(db_->Put({b, "", -1}, PointerFor(b, -1)));
  std::sort(buckets.begin(), buckets.end());
  // A request with an empty bucket lists the bucket names.
  auto all = db_->List({});
  ASSERT_TRUE(all);
  EXPECT_EQ(Names(*all), buckets);
  ListRequest after;
  after.start_after = std::string(300, 'c');
  after.limit = 2;
  auto page = db_->List(after);
  ASSERT_TRUE(page);
  // The longest name sorts before the 301-byte one, because at byte 300 it has 'c' where the other
  // has 'd'. "d" is still to come, so more is set.
  EXPECT_EQ(Names(*page), (std::vector<std::string>{std::string(kMaxBucketLength, 'c'), std::string(300, 'c') + "d"}));
  EXPECT_TRUE(page->more);
}

// Pointers that the plain key form stored before overflow records existed
// (keys of up to kMaxStoreKey bytes, the record's own key among them) still
// read, list and change next to overflowed ones.
TEST_P(PointerDBStores, PlainKeysOfEarlierDirectoriesStillRead) {
  const std::string own = PathOfKeyLength(kOverflowHead + 1, "\xff");
  const std::string plain = PathOfKeyLength(kMaxStoreKey, "/b");
  const std::string head = PathOfKeyLength(kOverflowHead);
  for (const std::string& path : {own, plain}) {
    pkg::pb::EncodeResult enc = pkg::pb::Encode(PointerFor(path, -1));
    ASSERT_FALSE(enc.err);
    // Written straight to the store under the plain key, past db_->Put, to stand for records in
    // the plain form.
    ASSERT_FALSE(store_->Put(PointerKey({kBucket, path, -1}), enc.bytes));
  }
  // This path shares own's head, and own's key is exactly where the overflow record for that head
  // belongs. The Put therefore has to keep the plain pointer already there while it adds its own
  // entry.
  const std::string longer = head + "/a" + std::string(1000, 'a');
  ASSERT_FALSE(db_->Put({kBucket, longer, -1}, PointerFor(longer, -1)));
  for (const std::string& path : {own, plain, longer}) {
    auto got = db_->Get({kBucket, path, -1});
    ASSERT_TRUE(got) << path.size() << ": " << got.error().Message();
    EXPECT_EQ(got->inline_segment(), PointerFor(path, -1).inline_segment());
  }
  auto listed = db_->List({kBucket, "", "", "", true, 0});
  ASSERT_TRUE(listed);
  std::vector<std::string> want = {own, plain, longer};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(*listed), want);
  // own goes first, while longer still uses the same record. When longer goes too, the record must
  // vanish and leave just the plain key.
  ASSERT_FALSE(db_->Delete({kBucket, own, -1}));
  ASSERT_FALSE(db_->Delete({kBucket, longer, -1}));
  EXPECT_EQ(StoreKeys(*store_), std::vector<std::string>{PointerKey({kBucket, plain, -1})});
}

// A record that cannot be parsed must give an error other than not found, so that damage is not
// mistaken for an absent segment, and a write must not replace it.
TEST_P(PointerDBStores, DamagedOverflowRecordsAreErrors) {
  const std::string path = PathOfKeyLength(1000);
  const std::string record = PointerKey({kBucket, path, -1}).substr(0, kOverflowHead) + "\xff";
  // The lengths are given because the literals hold NUL bytes, at which construction from a plain
  // const char* would stop. Some literals are split because a hex escape takes in all the hex
  // digits that follow: "\x05ab" would be read as a single escape.
  const std::vector<std::string> damaged = {
      std::string("\xff\x00\x00", 3),
      std::string("\xff\x00\x00\x00\x05" "ab", 7),
      std::string("\xff\x00\x00\x00\x01" "a\x00\x00\x00", 9),
      std::string("\xff\x00\x00\x00\x01" "b\x00\x00\x00\x00\x00\x00\x00\x01" "a\x00\x00\x00\x00", 19),
      std::string("\xff\xff\xff\xff\xff", 5),
  };
  for (const std::string& value : damaged) {
    ASSERT_FALSE(store_->Put(record, value));
    auto got = db_->Get({kBucket, path, -1});
    ASSERT_FALSE(got);
    EXPECT_FALSE(storage::ErrKeyNotFound.Has(got.error())) << got.error().Message();
    EXPECT_FALSE(db_->List({kBucket, "", "", "", true, 0}));
    EXPECT_TRUE(db_->Put({kBucket, path, -1}, PointerFor(path, -1)));  // refused, not overwritten
    auto kept = store_->Get(record);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, value);
  }
}

}  // namespace
}  // namespace kuvra::testnet
