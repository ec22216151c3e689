// Point puts and gets on the key-value stores beside the raw libraries:
// the LMDB store against LMDB calls with the same file flags, and the Redis
// store against pipelined hiredis calls on a redis-server this benchmark
// starts on a free loopback port.
#include <hiredis/hiredis.h>
#include <lmdb.h>
#include <unistd.h>

#include <filesystem>

#include "bench/ratio.h"
#include "storage/kestodb/kestodb.h"
#include "storage/redis/redis.h"
#include "storage/redis/testserver.h"

namespace {

namespace fs = std::filesystem;
using namespace kuvra::storage;

// Measures single puts and gets on the two stores and on the libraries beneath them, with keys
// from KeyFor and one 256-byte value throughout. The LMDB benchmarks each work on a file of their
// own under a per-process directory, while the Redis ones share a server that TheServer starts on
// first use. The get benchmarks load their keys before the loop and then cycle through them. main
// turns the rates into ratios and removes the directory last, when the benchmarks have finished
// with their files.
fs::path Dir() {
  static fs::path d = [] {
    auto p = fs::temp_directory_path() / fmt::format("kv-bench-{}", ::getpid());
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// Zero padding makes byte order equal numeric order: 42 becomes key/000000000042. Rising numbers
// therefore append at the end of an ordered store.
std::string KeyFor(int64_t i) { return fmt::format("key/{:012}", i); }
const std::string kValue(256, 'v');

void BM_KestodbPut(benchmark::State& state) {
  auto path = (Dir() / "ours.db").string();
  // The library may call a benchmark function several times while it settles the iteration count,
  // so each call starts from an empty file.
  fs::remove(path);
  auto db = kestodb::Client::New(path, "bench");
  int64_t i = 0;
  // The counter never repeats within a call, so each put inserts a new key instead of overwriting
  // one.
  for (auto _ : state) benchmark::DoNotOptimize((*db)->Put(KeyFor(i++), kValue));
  state.SetItemsProcessed(state.iterations());
  (void)(*db)->Close();
}

// The LMDB baseline: one environment with one named database, and one transaction per operation.
// The destructor closes the environment, so no transaction may outlive the object.
struct RawLmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit RawLmdb(const std::string& path) {
    mdb_env_create(&env);
    // Named databases need this limit, and LMDB accepts it only before the environment is opened.
    mdb_env_set_maxdbs(env, 64);
    // The map size is also the upper limit of the file, here 256 MiB.
    mdb_env_set_mapsize(env, size_t{256} << 20);
    // NOSUBDIR makes the path the data file itself. NOLOCK turns off LMDB's own locking, so the
    // caller must keep to a single writer. NOTLS ties reader slots to transactions instead of
    // threads.
    mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS, 0600);
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    // Creating the named database needs a write transaction, and the handle becomes usable by
    // later transactions only once this one commits.
    mdb_dbi_open(txn, "bench", MDB_CREATE, &dbi);
    mdb_txn_commit(txn);
  }
  ~RawLmdb() { mdb_env_close(env); }
  int Put(const std::string& k, const std::string& v) {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    // MDB_val has no const pointer, hence the casts; with these flags mdb_put only reads the key
    // and value.
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val{v.size(), const_cast<char*>(v.data())};
    mdb_put(txn, dbi, &key, &val, 0);
    // The commit frees the transaction whether or not it succeeds. No NOSYNC flag is set, so each
    // put also pays for a flush to disk.
    return mdb_txn_commit(txn);
  }
  std::string Get(const std::string& k) {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val{};
    std::string out;
    // The value points into the memory map and is valid only until the transaction ends, so it is
    // copied out first. A missing key gives an empty string.
    if (mdb_get(txn, dbi, &key, &val) == 0) out.assign(static_cast<char*>(val.mv_data), val.mv_size);
    mdb_txn_abort(txn);
    return out;
  }
};

void BM_RawLmdbPut(benchmark::State& state) {
  auto path = (Dir() / "raw.db").string();
  fs::remove(path);
  RawLmdb db(path);
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(db.Put(KeyFor(i++), kValue));
  state.SetItemsProcessed(state.iterations());
}

constexpr int kGetKeys = 10000;

void BM_KestodbGet(benchmark::State& state) {
  auto path = (Dir() / "ours-get.db").string();
  fs::remove(path);
  auto db = kestodb::Client::New(path, "bench");
  RawLmdb* unused = nullptr;
  (void)unused;
  for (int i = 0; i < kGetKeys; i++) (void)(*db)->PutAndCommit(KeyFor(i), kValue);
  int64_t i = 0;
  // The index wraps at kGetKeys, so get 10000 asks for key 0 again and no lookup goes beyond the
  // loaded range.
  for (auto _ : state) benchmark::DoNotOptimize((*db)->Get(KeyFor(i++ % kGetKeys)));
  state.SetItemsProcessed(state.iterations());
  (void)(*db)->Close();
}

void BM_RawLmdbGet(benchmark::State& state) {
  auto path = (Dir() / "raw-get.db").string();
  fs::remove(path);
  RawLmdb db(path);
  for (int i = 0; i < kGetKeys; i++) db.Put(KeyFor(i), kValue);
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(db.Get(KeyFor(i++ % kGetKeys)));
  state.SetItemsProcessed(state.iterations());
}

// --- Redis ---

// The benchmark's redis-server, started on first use; nullptr when it
// does not start.
redis::TestServer* TheServer() {
  static redis::TestServer s;
  // Start returns an error that tests true on failure. The static runs it once, so a failed start
  // is not tried again and later calls also return nullptr.
  static const bool started = !s.Start();
  return started ? &s : nullptr;
}

void BM_RedisPut(benchmark::State& state) {
  if (!TheServer()) return state.SkipWithError("redis-server did not start");
  auto db = redis::Client::NewClient(TheServer()->Address(), "", 0);
  if (!db) {
    state.SkipWithError(db.error().Message().c_str());
    return;
  }
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize((*db)->Put(KeyFor(i++), kValue));
  state.SetItemsProcessed(state.iterations());
}

void BM_RedisGet(benchmark::State& state) {
  if (!TheServer()) return state.SkipWithError("redis-server did not start");
  auto db = redis::Client::NewClient(TheServer()->Address(), "", 0);
  if (!db) {
    state.SkipWithError(db.error().Message().c_str());
    return;
  }
  // The count must match the modulus in the loop below, or gets would ask for keys that were not
  // loaded.
  for (int i = 0; i < 1000; i++) (void)(*db)->Put(KeyFor(i), kValue);
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize((*db)->Get(KeyFor(i++ % 1000)));
  state.SetItemsProcessed(state.iterations());
}

// Raw hiredis with a pipeline of 64 SETs per round trip, as redis-benchmark -P does.
void BM_HiredisPipelinedSet(benchmark::State& state) {
  if (!TheServer()) return state.SkipWithError("redis-server did not start");
  redisContext* c = redisConnect("127.0.0.1", TheServer()->port());
  constexpr int kDepth = 64;
  int64_t i = 0;
  for (auto _ : state) {
    for (int j = 0; j < kDepth; j++) {
      auto k = KeyFor(i++);
      const char* argv[] = {"SET", k.data(), kValue.data()};
      size_t lens[] = {3, k.size(), kValue.size()};
      // Only formats the command into the connection's output buffer, so k may go out of scope
      // before anything is sent.
      redisAppendCommandArgv(c, 3, argv, lens);
    }
    for (int j = 0; j < kDepth; j++) {
      void* r = nullptr;
      // The first call flushes the buffered commands. One reply must be read per command, or the
      // next round would receive replies of this one.
      redisGetReply(c, &r);
      freeReplyObject(r);
    }
  }
  // One iteration is 64 SETs, so the rate is per key and comparable with the single puts.
  state.SetItemsProcessed(state.iterations() * kDepth);
  redisFree(c);
}

BENCHMARK(BM_KestodbPut)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLmdbPut)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KestodbGet)->UseRealTime();
BENCHMARK(BM_RawLmdbGet)->UseRealTime();
BENCHMARK(BM_RedisPut)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedisGet)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HiredisPipelinedSet)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The Redis pairs are printed without a target: the store is called one operation at a time,
  // while the baseline spreads a round trip over 64 commands.
  int rc = bench::RunWithRatios(argc, argv,
                                {{"BM_KestodbPut", "BM_RawLmdbPut", 0.7},
                                 {"BM_KestodbGet", "BM_RawLmdbGet", 0.7},
                                 {"BM_RedisPut", "BM_HiredisPipelinedSet", 0},
                                 {"BM_RedisGet", "BM_HiredisPipelinedSet", 0}});
  fs::remove_all(Dir());
  return rc;
}
