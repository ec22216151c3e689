/*
 * Converts paths, content keys and nonces between plain and stored forms for stream reads and
 * writes, keeping the bucket, a path's first component, in clear.
 */
#include "pkg/encryption/path.h"

#include "pkg/kuvra/metainfo.h"
#include "pkg/storage/streams/store.h"

namespace kuvra::pkg::storage::streams {

Result<std::string> EncryptAfterBucket(const std::string& path, Cipher cipher, const Key& key) {
  std::vector<std::string> comps = kuvra::SplitPath(path);
  if (comps.size() < 2) return path;
  KUVRA_ASSIGN_OR_RETURN(std::string enc, encryption::EncryptPath(path, cipher, key));
  std::vector<std::string> enc_comps = kuvra::SplitPath(enc);
  enc_comps[0] = comps[0];
  return kuvra::JoinPaths(enc_comps);
}

Result<std::string> DecryptAfterBucket(const std::string& path, Cipher cipher, const Key& key) {
  std::vector<std::string> comps = kuvra::SplitPath(path);
  if (comps.size() < 2) return path;
  const std::string& bucket = comps[0];
  std::string rest = kuvra::JoinPaths(std::vector<std::string>(comps.begin() + 1, comps.end()));
  // Encryption started at the bucket, so the components after it need the key one level below the
  // root.
  KUVRA_ASSIGN_OR_RETURN(Key bucket_key, encryption::DerivePathKey(path, key, 1));
  KUVRA_ASSIGN_OR_RETURN(std::string dec, encryption::DecryptPath(rest, cipher, bucket_key));
  return bucket + "/" + dec;
}

Result<Key> DecryptContentKey(const EncryptedPrivateKey& encrypted_key, Cipher cipher, const Key& derived_key,
                              const Nonce& nonce) {
  // Unencrypted segments are stored without a key; they get a default Key, not an error.
  if (encrypted_key.empty()) return Key();
  return encryption::DecryptKey(encrypted_key, cipher, derived_key, nonce);
}

std::string GetSegmentPath(const std::string& path, int64_t seg_num) {
  return "s" + std::to_string(seg_num) + "/" + path;
}

Nonce NonceFromBytes(const std::string& raw) {
  Nonce n;
  // Extra bytes are dropped; a short input leaves the nonce's tail as constructed.
  std::copy_n(raw.begin(), std::min(raw.size(), kNonceSize), n.Raw().begin());
  return n;
}

Result<Nonce> SegmentNonce(int64_t n) {
  Nonce nonce;
  // Callers pass index + 1, so segment 0 uses 1: the unincremented nonce already seals the stream
  // information under the last segment's content key.
  KUVRA_ASSIGN_OR_RETURN(bool overflow, encryption::Increment(nonce, n));
  (void)overflow;
  return nonce;
}

}  // namespace kuvra::pkg::storage::streams
