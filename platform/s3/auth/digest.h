// Hashes, HMACs and the byte encodings that request signing uses, on
// OpenSSL's EVP interface.
//
// A Hash owns one EVP context and is reused across Reset calls; it is not
// thread-safe. The free functions are safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace kuvra::platform::s3::auth {

enum class HashAlgo { kMD5, kSHA1, kSHA256 };

// An incremental MD5, SHA-1 or SHA-256.
class Hash {
 public:
  explicit Hash(HashAlgo algo);
  ~Hash();
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  // Digest size in bytes (16, 20 or 32).
  size_t Size() const { return size_; }
  void Reset();
  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // Writes Size() bytes to out and resets the hash for the next message.
  void Final(uint8_t* out);
  std::string Final();
  // The digest of what was hashed so far, leaving the state as it is.
  std::string Peek() const;

 private:
  EVP_MD_CTX* ctx_;
  const EVP_MD* md_;
  size_t size_;
};

// One-shot digests, raw bytes.
std::string Sha256(std::string_view data);
// HMAC-SHA256 and HMAC-SHA1 of data under key, raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);

// S3's ETag of a multipart object from its parts' ETags in part order: the
// lower-case hex MD5 of the concatenated part MD5s, "-" and the number of
// parts; "" when some part ETag is not an MD5 in hex.
std::string MultipartETag(const std::vector<std::string>& part_etags);
// Standard base64 with padding.
std::string Base64(std::string_view raw);
// Decodes standard base64 with padding; nullopt when malformed.
std::optional<std::string> Unbase64(std::string_view s);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kuvra::platform::s3::auth
