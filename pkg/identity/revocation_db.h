// The revocation database: for each certificate authority, the newest
// revocation record that any peer has shown, kept in a key-value store (the
// single-file store for "kesto://<path>" URLs, the Redis store for
// "redis://host:port?db=N[&password=P]" URLs).
//
// Entries: key = the 32 bytes of the CA's node ID (the chain's certificate
// at index 1), value = the revocation extension's value exactly as the peer
// sent it. A stored revocation is only ever replaced by one at least as new.
//
// Safe for concurrent use by multiple threads, and by several processes (or
// several databases) sharing one store: Put checks the stored record and
// replaces it with the store's atomic compare-and-swap, which fails when
// any other writer stored a record after the check; Put then checks again
// against that record. So a stored revocation is never replaced by an older
// one. (On a store without the swap the check holds within this process
// only.)
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/peertls/extensions/extensions.h"
#include "pkg/pkcrypto/certificate.h"
#include "platform/errs/result.h"
#include "storage/storage.h"

namespace kuvra::pkg::identity {

using Revocation = peertls::extensions::Revocation;



class RevocationDB final : public peertls::extensions::RevocationDB {
 public:
  // Takes ownership of db.
  explicit RevocationDB(std::unique_ptr<storage::KeyValueStore> db);
  ~RevocationDB() override;

  // Closes the store and returns its result unchanged.
  kuvra::Error Close() override;

  // The last stored revocation of the chain's CA; none (and no error) when
  // nothing is stored. Fails with Error "invalid certificate chain" for fewer
  // than two certificates, ErrRevocation wrapping a node-ID failure, and
  // ErrRevocationDB wrapping store and decoding failures.
  Result<std::optional<Revocation>> Get(const pkcrypto::CertificateChain& chain) override;

  // Up to storage::LookupLimit records in key order. A value that does not
  // decode fails the call with ErrRevocationDB.
  Result<std::vector<Revocation>> List() override;

  // Stores the revocation carried in ext after checking it: it must decode
  // (the decoder's error otherwise), verify under the CA certificate's key
  // (the verification error otherwise) and be at least as new as the stored
  // one (ErrRevocationTimestamp otherwise, also when a newer one is stored
  // by another writer while this one checks). Nothing is written on failure.
  kuvra::Error Put(const pkcrypto::CertificateChain& chain, const pkcrypto::Extension& ext) override;

  storage::KeyValueStore& DB() { return *db_; }

 private:
  Result<std::optional<Revocation>> GetKey(const storage::Key& key);
  // The stored value under key exactly as the store holds it; nullopt when
  // nothing is stored.
  Result<std::optional<storage::Value>> GetRaw(const storage::Key& key);
  std::mutex& LockFor(const storage::Key& key);

  std::unique_ptr<storage::KeyValueStore> db_;
  std::array<std::mutex, 64> put_locks_;
};

// Opens the revocation database named by url. Failures come in the class
// ErrRevocationDB: "Could not parse DB URL <url>" without "://", "database
// scheme not supported: <scheme>" for schemes other than "kesto" and
// "redis" (compared exactly), or the store's opening error. Passwords in the
// URL never appear in an error text.
Result<std::shared_ptr<RevocationDB>> NewRevocationDB(const std::string& url);

}  // namespace kuvra::pkg::identity
