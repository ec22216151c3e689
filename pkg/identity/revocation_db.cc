#include "pkg/identity/revocation_db.h"

#include <functional>

#include "internal/dbutil/dbutil.h"
#include "pkg/identity/identity.h"
#include "storage/kestodb/kestodb.h"
#include "storage/redis/redis.h"

namespace kuvra::pkg::identity {
namespace {

using peertls::extensions::ErrRevocation;
using peertls::extensions::ErrRevocationDB;
using peertls::extensions::ErrRevocationTimestamp;

// How many times Put reads and tries to swap in its record before it gives
// up; each lost try means another writer changed the record in between.
constexpr int kSwapTries = 64;

storage::Key KeyOf(const NodeID& id) {
  return storage::Key(reinterpret_cast<const char*>(id.Raw().data()), kNodeIdSize);
}

Result<Revocation> Decode(const storage::Value& value) {
  Revocation rev;
  if (auto err = rev.Unmarshal(io::AsBytes(value))) return err;
  return rev;
}

}  // namespace

RevocationDB::RevocationDB(std::unique_ptr<storage::KeyValueStore> db) : db_(std::move(db)) {}
RevocationDB::~RevocationDB() = default;

kuvra::Error RevocationDB::Close() { return db_->Close(); }

std::mutex& RevocationDB::LockFor(const storage::Key& key) {
  return put_locks_[std::hash<storage::Key>{}(key) % put_locks_.size()];
}

Result<std::optional<Revocation>> RevocationDB::GetKey(const storage::Key& key) {
  auto value = db_->Get(key);
  if (!value) {
    if (storage::ErrKeyNotFound.Has(value.error())) return std::optional<Revocation>();
    return ErrRevocationDB.Wrap(value.error());
  }
  if (value->empty()) return std::optional<Revocation>();
  auto rev = Decode(*value);
  if (!rev) return ErrRevocationDB.Wrap(rev.error());
  return std::optional<Revocation>(std::move(*rev));
}

Result<std::optional<Revocation>> RevocationDB::Get(const pkcrypto::CertificateChain& chain) {
  if (chain.size() < 2) return kIdentityError.New("invalid certificate chain");
  auto id = NodeIDFromCert(chain[peertls::kCaIndex]);
  if (!id) return ErrRevocation.Wrap(id.error());
  return GetKey(KeyOf(*id));
}

Result<std::optional<storage::Value>> RevocationDB::GetRaw(const storage::Key& key) {
  // GetAll tells a missing key from a present empty value, as the swap does.
  auto values = db_->GetAll({key});
  if (!values) return ErrRevocationDB.Wrap(values.error());
  if (values->size() != 1) return ErrRevocationDB.New("store answered no value for the key");
  return std::move((*values)[0]);
}

kuvra::Error RevocationDB::Put(const pkcrypto::CertificateChain& chain, const pkcrypto::Extension& ext) {
  if (chain.size() < 2) return kIdentityError.New("invalid certificate chain");
  const auto& ca = chain[peertls::kCaIndex];
  Revocation rev;
  KUVRA_RETURN_IF_ERROR(rev.Unmarshal(ext.value));
  KUVRA_RETURN_IF_ERROR(rev.Verify(ca));
  auto id = NodeIDFromCert(ca);
  if (!id) return ErrRevocation.Wrap(id.error());
  const storage::Key key = KeyOf(*id);
  const storage::Value value(ext.value.begin(), ext.value.end());

  // Writers of this process take turns per CA, so that they do not make
  // each other's swaps fail.
  std::lock_guard g(LockFor(key));
  for (int attempt = 0; attempt < kSwapTries; ++attempt) {
    KUVRA_ASSIGN_OR_RETURN(std::optional<storage::Value> raw, GetRaw(key));
    if (raw && !raw->empty()) {
      auto last = Decode(*raw);
      if (!last) return ErrRevocationDB.Wrap(last.error());
      if (last->timestamp > rev.timestamp) return ErrRevocationTimestamp;
    }
    // Written only if the record read above is still the stored one: a
    // writer elsewhere that stored another in between makes the swap fail,
    // and the check runs again against what it stored.
    auto swapped = db_->CompareAndSwap(key, raw, value);
    if (!swapped) {
      if (!storage::ErrUnsupported.Has(swapped.error())) return ErrRevocationDB.Wrap(swapped.error());
      // A store without the swap: the check above holds against this
      // process's writers only.
      if (auto err = db_->Put(key, value)) return ErrRevocationDB.Wrap(err);
      return {};
    }
    if (*swapped) return {};
  }
  return ErrRevocationDB.Newf("the stored revocation changed on each of {} tries to replace it", kSwapTries);
}

Result<std::vector<Revocation>> RevocationDB::List() {
  auto keys = db_->List(storage::Key(), 0);
  if (!keys) return ErrRevocationDB.Wrap(keys.error());
  auto values = db_->GetAll(*keys);
  if (!values) return ErrRevocationDB.Wrap(values.error());
  std::vector<Revocation> out;
  out.reserve(values->size());
  for (const auto& value : *values) {
    if (!value) continue;  // removed between the listing and the read
    auto rev = Decode(*value);
    if (!rev) return ErrRevocationDB.Wrap(rev.error());
    out.push_back(std::move(*rev));
  }
  return out;
}

Result<std::shared_ptr<RevocationDB>> NewRevocationDB(const std::string& url) {
  auto parts = internal::dbutil::SplitConnstr(url);
  if (!parts) {
    // The URL may carry a password: name it only in its redacted form.
    return ErrRevocationDB.Wrap(errs::Errorf("Could not parse DB URL {}", storage::redis::RedactURL(url)));
  }
  std::unique_ptr<storage::KeyValueStore> store;
  if (parts->driver == "kesto") {
    auto db = storage::kestodb::Client::New(parts->source, "revocations");
    if (!db) return ErrRevocationDB.Wrap(db.error());
    store = std::move(*db);
  } else if (parts->driver == "redis") {
    auto db = storage::redis::Client::NewClientFrom(url);
    if (!db) return ErrRevocationDB.Wrap(db.error());
    store = std::move(*db);
  } else {
    return ErrRevocationDB.Newf("database scheme not supported: {}", parts->driver);
  }
  return std::make_shared<RevocationDB>(std::move(store));
}

}  // namespace kuvra::pkg::identity
