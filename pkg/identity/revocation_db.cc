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

// How many times a writer re-writes its record when another process's older
// one replaced it right after its write.
constexpr int kRewrites = 3;

storage::Key KeyOf(const NodeID& id) {
  return storage::Key(reinterpret_cast<const char*>(id.Raw().data()), NodeIDSize);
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
  if (chain.size() < 2) return Error.New("invalid certificate chain");
  auto id = NodeIDFromCert(chain[peertls::CAIndex]);
  if (!id) return ErrRevocation.Wrap(id.error());
  return GetKey(KeyOf(*id));
}

kuvra::Error RevocationDB::Put(const pkcrypto::CertificateChain& chain, const pkcrypto::Extension& ext) {
  if (chain.size() < 2) return Error.New("invalid certificate chain");
  const auto& ca = chain[peertls::CAIndex];
  Revocation rev;
  KUVRA_RETURN_IF_ERROR(rev.Unmarshal(ext.Value));
  KUVRA_RETURN_IF_ERROR(rev.Verify(ca));
  auto id = NodeIDFromCert(ca);
  if (!id) return ErrRevocation.Wrap(id.error());
  const storage::Key key = KeyOf(*id);
  const storage::Value value(ext.Value.begin(), ext.Value.end());

  // Check and write under the CA's lock, so that no writer of this process
  // replaces a newer record that another one wrote in between.
  std::lock_guard g(LockFor(key));
  KUVRA_ASSIGN_OR_RETURN(std::optional<Revocation> last, GetKey(key));
  if (last && last->Timestamp > rev.Timestamp) return ErrRevocationTimestamp;
  for (int attempt = 0;; ++attempt) {
    if (auto err = db_->Put(key, value)) return ErrRevocationDB.Wrap(err);
    // A writer in another process may have checked before this write and
    // written an older record after it: read back and write again if so.
    KUVRA_ASSIGN_OR_RETURN(std::optional<Revocation> now, GetKey(key));
    if (!now || now->Timestamp >= rev.Timestamp || attempt == kRewrites) return {};
  }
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
