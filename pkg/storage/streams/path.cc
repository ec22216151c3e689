#include "pkg/encryption/path.h"

#include "pkg/kuvra/metainfo.h"
#include "pkg/storage/streams/store.h"

namespace kuvra::pkg::storage::streams {

Result<std::string> EncryptAfterBucket(const std::string& path, Cipher cipher, const Key& key) {
  std::vector<std::string> comps = kuvra::SplitPath(path);
  if (comps.size() < 2) return path;
  KUVRA_ASSIGN_OR_RETURN(std::string enc, encryption::EncryptPath(path, cipher, key));
  std::vector<std::string> encComps = kuvra::SplitPath(enc);
  encComps[0] = comps[0];
  return kuvra::JoinPaths(encComps);
}

Result<std::string> DecryptAfterBucket(const std::string& path, Cipher cipher, const Key& key) {
  std::vector<std::string> comps = kuvra::SplitPath(path);
  if (comps.size() < 2) return path;
  const std::string& bucket = comps[0];
  std::string rest = kuvra::JoinPaths(std::vector<std::string>(comps.begin() + 1, comps.end()));
  KUVRA_ASSIGN_OR_RETURN(Key bucketKey, encryption::DerivePathKey(path, key, 1));
  KUVRA_ASSIGN_OR_RETURN(std::string dec, encryption::DecryptPath(rest, cipher, bucketKey));
  return bucket + "/" + dec;
}

Result<Key> DecryptContentKey(const EncryptedPrivateKey& encryptedKey, Cipher cipher, const Key& derivedKey,
                              const Nonce& nonce) {
  if (encryptedKey.empty()) return Key();
  return encryption::DecryptKey(encryptedKey, cipher, derivedKey, nonce);
}

std::string GetSegmentPath(const std::string& path, int64_t segNum) {
  return "s" + std::to_string(segNum) + "/" + path;
}

Nonce NonceFromBytes(const std::string& raw) {
  Nonce n;
  std::copy_n(raw.begin(), std::min(raw.size(), NonceSize), n.Raw().begin());
  return n;
}

Result<Nonce> SegmentNonce(int64_t n) {
  Nonce nonce;
  KUVRA_ASSIGN_OR_RETURN(bool overflow, encryption::Increment(nonce, n));
  (void)overflow;
  return nonce;
}

}  // namespace kuvra::pkg::storage::streams
