/*
 * Keeps keys and values in one named LMDB database inside a single file. Client::New takes an
 * flock on the file and opens LMDB without its own locking, so Impl's shared_mutex has to keep
 * readers and the writer apart. Reads go through Impl::View and writes through Impl::Update; Put
 * first passes through Impl::Batch, which merges concurrent puts into one commit. Iterate runs
 * inside a View and stacks ListingIterator on Advancer on Cursor. The last Close waits for running
 * transactions, then releases the environment and the file lock.
 */
#include "storage/kestodb/kestodb.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace kuvra::storage::kestodb {

namespace {

metrics::Scope& mon = metrics::Package("storage/kestodb");

constexpr mode_t kFileMode = 0600;
constexpr auto kLockTimeout = std::chrono::seconds(1);
// 256 MiB to start with; Impl::Update doubles it when the map is full.
constexpr size_t kInitialMapSize = size_t{256} << 20;

kuvra::Error LmdbError(const char* what, int rc) {
  return kKestodbError.Wrap(errs::Errorf("{}: {}", what, mdb_strerror(rc)));
}

// Borrows the bytes of s, which must outlive the LMDB call. The cast is there because MDB_val has
// no const form.
MDB_val Val(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
// The view points into the memory map and is valid no longer than its transaction, so results are
// copied out before that ends.
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// Lives on the stack of the waiting Put, and its pointers refer to that caller's arguments. This
// holds because Batch does not return before done is set.
struct PendingPut {
  const Key* key;
  const Value* value;
  kuvra::Error err;
  bool done = false;
};

}  // namespace

// Once New has returned, rw guards env, closed and map_size, while batch_mu guards pending,
// leader_active and the done flags.
struct Client::Impl {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  int lock_fd = -1;
  size_t map_size = kInitialMapSize;
  bool closed = false;
  // The file carries no lock table of its own, so readers and the writer are
  // kept apart here: many readers or one writer.
  std::shared_mutex rw;

  // Group commit of concurrent Puts.
  std::mutex batch_mu;
  std::condition_variable batch_cv;
  std::vector<PendingPut*> pending;
  bool leader_active = false;

  // Also cleans up when New fails half-way. After Client::Close there is nothing left for Shut to
  // do.
  ~Impl() {
    if (kuvra::Error err = Shut()) log::L().Named("kestodb").Warn("database closed with an error", log::Err(err));
  }

  kuvra::Error Shut() {
    // The environment goes first and the descriptor second, so that whoever gets the flock next
    // does not meet a file still open here. Resetting both fields makes a second call harmless.
    if (env) {
      mdb_env_close(env);
      env = nullptr;
    }
    kuvra::Error err;
    if (lock_fd >= 0) {
      if (::close(lock_fd) != 0) err = kKestodbError.Wrap(errs::FromErrno("close", errno));
      lock_fd = -1;
    }
    return err;
  }

  // Runs fn in a write transaction; grows the map once it is full.
  template <typename Fn>
  kuvra::Error Update(Fn fn) {
    // Held exclusively over all attempts. fn can run more than once, so it must reset any result
    // it leaves outside itself.
    std::unique_lock lock(rw);
    if (closed) return kKestodbError.New("database not open");
    for (;;) {
      MDB_txn* txn = nullptr;
      int rc = mdb_txn_begin(env, nullptr, 0, &txn);
      if (rc) return LmdbError("begin", rc);
      rc = fn(txn);
      // A commit frees the transaction even when it fails; the abort is therefore for a failed fn
      // alone.
      if (rc == 0) rc = mdb_txn_commit(txn);
      else mdb_txn_abort(txn);
      // Either fn or the commit can report a full map. The transaction is gone by now and the lock
      // keeps others out, as mdb_env_set_mapsize requires. The size goes from 256 to 512 MiB and
      // so on, and fn starts afresh in a new transaction.
      if (rc == MDB_MAP_FULL) {
        map_size *= 2;
        rc = mdb_env_set_mapsize(env, map_size);
        if (rc) return LmdbError("grow", rc);
        continue;
      }
      if (rc) return LmdbError("write", rc);
      return {};
    }
  }

  // Runs fn in a read transaction under the shared lock. fn must not write through the same
  // client: Update would wait for the lock its own thread is holding.
  template <typename Fn>
  kuvra::Error View(Fn fn) {
    std::shared_lock lock(rw);
    if (closed) return kKestodbError.New("database not open");
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc) return LmdbError("begin", rc);
    kuvra::Error err = fn(txn);
    mdb_txn_abort(txn);
    return kKestodbError.Wrap(err);
  }

  // The first caller to find no leader writes for all that are queued. If A is writing alone when
  // B and C arrive, both wait; once A is finished, one of them takes B and C together and a single
  // commit serves both.
  kuvra::Error Batch(PendingPut& me) {
    std::unique_lock lock(batch_mu);
    pending.push_back(&me);
    while (!me.done) {
      if (leader_active) {
        batch_cv.wait(lock);
        continue;
      }
      leader_active = true;
      std::vector<PendingPut*> batch;
      // The leader's own entry is in this batch: it is not done, and a former leader marks its
      // entries done before it steps down.
      batch.swap(pending);
      // Released during the write so that new puts can queue up for the next batch.
      lock.unlock();
      kuvra::Error err = Update([&](MDB_txn* txn) {
        for (auto* p : batch) {
          MDB_val k = Val(*p->key), v = Val(*p->value);
          // The first failing put aborts the transaction, so nothing of the batch is stored and
          // the retry below starts clean.
          if (int rc = mdb_put(txn, dbi, &k, &v, 0)) return rc;
        }
        return 0;
      });
      // With three puts of which one has a key too long for LMDB, the other two still succeed and
      // just the bad one gets an error.
      if (err && batch.size() > 1) {
        // One write spoiled the shared commit: give each its own.
        for (auto* p : batch) {
          p->err = Update([&](MDB_txn* txn) {
            MDB_val k = Val(*p->key), v = Val(*p->value);
            return mdb_put(txn, dbi, &k, &v, 0);
          });
        }
      } else {
        for (auto* p : batch) p->err = err;
      }
      lock.lock();
      // Set under batch_mu after err is filled in. Once the lock is released a waiter may return
      // and its entry is gone, so the leader must not touch the batch later.
      for (auto* p : batch) p->done = true;
      leader_active = false;
      batch_cv.notify_all();
    }
    return me.err;
  }
};

namespace {

// Moves a cursor for a listing in one direction.
class Cursor {
 public:
  // Takes over the cursor and closes it. An empty view from the moves below means "no key", which
  // is unambiguous as LMDB stores no empty keys.
  explicit Cursor(MDB_cursor* c) : c_(c) {}
  ~Cursor() { mdb_cursor_close(c_); }

  // Positions on the first key >= k (the first key when k is empty).
  std::string_view Seek(const std::string& k) {
    if (k.empty()) return Move(MDB_FIRST);
    key_ = Val(k);
    return Move(MDB_SET_RANGE);
  }
  std::string_view Last() { return Move(MDB_LAST); }
  std::string_view Next() { return past_end_ ? std::string_view() : Move(MDB_NEXT); }
  // With keys a and b, Seek("c") finds nothing, and Prev then answers b instead of giving up.
  std::string_view Prev() { return past_end_ ? Move(MDB_LAST) : Move(MDB_PREV); }
  std::string_view value() const { return View(val_); }

 private:
  std::string_view Move(MDB_cursor_op op) {
    int rc = mdb_cursor_get(c_, &key_, &val_, op);
    if (rc != 0) {
      // Running off the end going up leaves us "past the last key"; running
      // off going down leaves nothing before.
      past_end_ = op == MDB_SET_RANGE || op == MDB_NEXT || op == MDB_FIRST;
      return {};
    }
    past_end_ = false;
    return View(key_);
  }

  MDB_cursor* c_;
  MDB_val key_{}, val_{};
  bool past_end_ = false;
};

// Turns the listing direction into cursor moves, so that ListingIterator is the same for both
// directions.
class Advancer {
 public:
  Advancer(Cursor& c, bool reverse) : c_(c), reverse_(reverse) {}

  std::string_view PositionToFirst(const Key& prefix, const Key& first) {
    if (!reverse_) {
      // Going up, the start is the greater of prefix and first.
      if (first.empty() || first < prefix) return c_.Seek(prefix);
      return c_.Seek(first);
    }
    if (prefix.empty() && first.empty()) return c_.Last();
    if (!prefix.empty() && (first.empty() || AfterPrefix(prefix) < first)) {
      // Going down, seeks to the bound given by AfterPrefix and steps back once, landing on the
      // last key below it.
      c_.Seek(AfterPrefix(prefix));
      return c_.Prev();
    }
    // first itself counts when it exists, otherwise the next smaller key. With a, c, e and first
    // "d", Seek lands on e and Prev gives c.
    auto k = c_.Seek(first);
    if (!k.empty() && k == first) return k;
    return c_.Prev();
  }

  std::string_view SkipPrefix(const Key& prefix) {
    if (!reverse_) return c_.Seek(AfterPrefix(prefix));
    // The first key not below the prefix, then one step back, which leaves the whole group behind.
    c_.Seek(prefix);
    return c_.Prev();
  }

  std::string_view Advance() { return reverse_ ? c_.Prev() : c_.Next(); }

 private:
  Cursor& c_;
  bool reverse_;
};

// Keeps references to the cursor and the options, so it must not outlive the Iterate call that
// made it.
class ListingIterator final : public Iterator {
 public:
  ListingIterator(Cursor& c, const IterateOptions& opts)
      : c_(c), adv_(c, opts.reverse), opts_(opts) {}

  bool Next(ListItem* item) override {
    std::string_view key;
    if (start_) {
      key = adv_.PositionToFirst(opts_.prefix, opts_.first);
      start_ = false;
    } else {
      key = adv_.Advance();
    }
    // With keys a/1, a/2, b the first answer is the prefix "a/". The next step reaches a/2, still
    // in that group, and one seek jumps to b instead of walking through the group.
    if (!opts_.recurse && was_prefix_ && key.substr(0, last_prefix_.size()) == last_prefix_) {
      key = adv_.SkipPrefix(last_prefix_);
      was_prefix_ = false;
    }
    // Keys are sorted, so the first one outside the prefix ends the listing.
    if (key.empty() || key.substr(0, opts_.prefix.size()) != opts_.prefix) return false;
    if (!opts_.recurse) {
      // The search starts behind the prefix, whose own delimiters do not count: for prefix "a/"
      // and key "a/b/c" the delimiter is at 3 and "a/b/" is reported.
      size_t p = key.find(kDelimiter, opts_.prefix.size());
      if (p != std::string_view::npos) {
        last_prefix_.assign(key.substr(0, p + 1));
        item->key.assign(last_prefix_);
        item->value.clear();
        item->is_prefix = true;
        was_prefix_ = true;
        return true;
      }
    }
    item->key.assign(key);
    item->value.assign(c_.value());
    item->is_prefix = false;
    return true;
  }

 private:
  Cursor& c_;
  Advancer adv_;
  const IterateOptions& opts_;
  bool start_ = true;
  bool was_prefix_ = false;
  std::string last_prefix_;
};

}  // namespace

Client::Client(std::string path, std::string bucket, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), bucket_(std::move(bucket)), impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::New(const std::string& path, const std::string& bucket) {
  auto impl = std::make_unique<Impl>();
  impl->lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (impl->lock_fd < 0) return kKestodbError.Wrap(errs::FromErrno("open " + path, errno));
  auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
  // flock has no timeout, so it is polled every 10 ms until the deadline, with at least one
  // attempt.
  while (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return kKestodbError.Wrap(errs::FromErrno("lock " + path, errno));
    if (std::chrono::steady_clock::now() >= deadline) return kKestodbError.New("timeout");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int rc = mdb_env_create(&impl->env);
  if (rc) return LmdbError("create", rc);
  mdb_env_set_maxdbs(impl->env, 64);
  mdb_env_set_mapsize(impl->env, impl->map_size);
  // NOSUBDIR makes path the data file itself. NOLOCK leaves out LMDB's lock table, which is why rw
  // is needed, and NOTLS ties a read transaction to its object and not to a thread.
  rc = mdb_env_open(impl->env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS, kFileMode);
  if (rc) return LmdbError(("open " + path).c_str(), rc);
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(impl->env, nullptr, 0, &txn);
  if (rc == 0) {
    // The handle becomes usable by other transactions with the commit, and is then shared by all
    // operations.
    rc = mdb_dbi_open(txn, bucket.c_str(), MDB_CREATE, &impl->dbi);
    if (rc == 0) rc = mdb_txn_commit(txn);
    else mdb_txn_abort(txn);
  }
  if (rc) {
    kuvra::Error bucket_err = LmdbError("bucket", rc);
    return errs::Combine(bucket_err, impl->Shut());
  }
  return std::unique_ptr<Client>(new Client(path, bucket, std::move(impl)));
}

kuvra::Error Client::Close() {
  // fetch_sub gives the count before the decrement, so 1 marks the last reference; earlier calls
  // change nothing else.
  if (reference_count_.fetch_sub(1) != 1) return {};
  std::unique_lock lock(impl_->rw);
  // Calls that come later see this under rw and answer "database not open" instead of using the
  // null environment.
  impl_->closed = true;
  return impl_->Shut();
}

kuvra::Error Client::Put(const Key& key, const Value& value) {
  auto start = std::chrono::steady_clock::now();
  if (key.empty()) return EmptyKeyError();
  PendingPut p{&key, &value, {}, false};
  kuvra::Error err = impl_->Batch(p);
  // Looked up once. The time covers waiting for another leader's batch and includes failed puts,
  // but not those refused for an empty key.
  static metrics::IntVal& elapsed = mon.IntVal("kestodb_batch_time_elapsed");
  elapsed.Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                      .count());
  return err;
}

// Skips the batch: this write has a transaction to itself.
kuvra::Error Client::PutAndCommit(const Key& key, const Value& value) {
  if (key.empty()) return EmptyKeyError();
  return impl_->Update([&](MDB_txn* txn) {
    MDB_val k = Val(key), v = Val(value);
    return mdb_put(txn, impl_->dbi, &k, &v, 0);
  });
}

Result<bool> Client::CompareAndSwap(const Key& key, const std::optional<Value>& expected,
                                   const Value& value) {
  if (key.empty()) return EmptyKeyError();
  bool swapped = false;
  kuvra::Error err = impl_->Update([&](MDB_txn* txn) {
    swapped = false;  // the function runs again when the map had to grow
    MDB_val k = Val(key), current{};
    int rc = mdb_get(txn, impl_->dbi, &k, &current);
    if (rc != 0 && rc != MDB_NOTFOUND) return rc;
    const bool present = rc == 0;
    // An expected nullopt asks for the key to be absent. A mismatch returns 0, so it ends as
    // swapped == false and not as an error. Comparison and write share one transaction, so no
    // other write can come between.
    if (present != expected.has_value() || (present && View(current) != *expected)) return 0;
    MDB_val v = Val(value);
    rc = mdb_put(txn, impl_->dbi, &k, &v, 0);
    swapped = rc == 0;
    return rc;
  });
  if (err) return err;
  return swapped;
}

Result<Value> Client::Get(const Key& key) {
  if (key.empty()) return EmptyKeyError();
  Value out;
  kuvra::Error err = impl_->View([&](MDB_txn* txn) -> kuvra::Error {
    MDB_val k = Val(key), v{};
    int rc = mdb_get(txn, impl_->dbi, &k, &v);
    // A stored empty value is reported as not found too.
    if (rc == MDB_NOTFOUND || (rc == 0 && v.mv_size == 0)) return KeyNotFoundError(key);
    if (rc) return LmdbError("get", rc);
    out.assign(View(v));
    return {};
  });
  if (err) return err;
  return out;
}

Result<Values> Client::GetAll(const Keys& keys) {
  if (keys.size() > kLookupLimit) return ErrLimitExceeded;
  Values out;
  out.reserve(keys.size());
  kuvra::Error err = impl_->View([&](MDB_txn* txn) -> kuvra::Error {
    for (const auto& key : keys) {
      if (key.empty()) {
        // Keeps the answers in step with keys; LMDB would reject an empty key and fail the whole
        // call.
        out.emplace_back(std::nullopt);
        continue;
      }
      MDB_val k = Val(key), v{};
      int rc = mdb_get(txn, impl_->dbi, &k, &v);
      if (rc == MDB_NOTFOUND) {
        out.emplace_back(std::nullopt);
      } else if (rc) {
        return LmdbError("get", rc);
      } else {
        out.emplace_back(Value(View(v)));
      }
    }
    return {};
  });
  if (err) return err;
  return out;
}

kuvra::Error Client::Delete(const Key& key) {
  if (key.empty()) return EmptyKeyError();
  return impl_->Update([&](MDB_txn* txn) {
    MDB_val k = Val(key);
    int rc = mdb_del(txn, impl_->dbi, &k, nullptr);
    // Deleting an absent key counts as success.
    return rc == MDB_NOTFOUND ? 0 : rc;
  });
}

Result<Keys> Client::List(const Key& first, int limit) {
  auto keys = ListKeys(*this, first, limit);
  if (!keys) return kKestodbError.Wrap(keys.error());
  return keys;
}

kuvra::Error Client::Iterate(const IterateOptions& opts, const IterateFunc& fn) {
  return impl_->View([&](MDB_txn* txn) -> kuvra::Error {
    MDB_cursor* raw = nullptr;
    if (int rc = mdb_cursor_open(txn, impl_->dbi, &raw)) return LmdbError("cursor", rc);
    // Destroyed when the lambda returns, which closes the cursor before View ends the transaction.
    Cursor cursor(raw);
    ListingIterator it(cursor, opts);
    return fn(it);
  });
}

}  // namespace kuvra::storage::kestodb
