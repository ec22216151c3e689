/*
 * Wraps OpenSSL digests for request signing and ETags, and adds base64 and a comparison for
 * signatures. Hash, Sha256 and the HMAC functions take their algorithm from Fetched, so the
 * look-up is paid once per process. Digests and HMACs come back as raw bytes, not hex. Hash can be
 * reused because both forms of Final leave it reset.
 */
#include "platform/s3/auth/digest.h"
#include "platform/strings/strings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace kuvra::platform::s3::auth {
namespace {

// Fetched once: an explicit fetch spares every EVP_DigestInit the implicit
// provider look-up.
const EVP_MD* Fetched(HashAlgo algo) {
  // Function-local statics make the first fetch thread-safe. The objects are shared and kept for
  // the life of the process, so callers must not free them.
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = algo == HashAlgo::kMD5 ? md5 : algo == HashAlgo::kSHA1 ? sha1 : sha256;
  if (md == nullptr) std::abort();  // the default provider always has these
  return md;
}

// HMAC (RFC 2104) over a fetched digest. OpenSSL's one-shot HMAC() looks the
// MAC and the digest up by name on every call, under the library's global
// locks; at one signature check per request that lock is what parallel
// requests wait on.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  const size_t block = static_cast<size_t>(EVP_MD_get_block_size(md));
  const unsigned int size = static_cast<unsigned int>(EVP_MD_get_size(md));
  // The zero fill matters: it is the padding HMAC requires for keys shorter than a block.
  unsigned char k[EVP_MAX_MD_SIZE * 2] = {};  // block sizes of SHA-1/SHA-256 are 64
  if (block > sizeof k) std::abort();
  struct Ctx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(p); }
  } ctx;
  if (ctx.p == nullptr) std::abort();
  unsigned int n = 0;
  // With SHA-256 a 64-byte key is used as it is, while a 65-byte key is replaced by its 32-byte
  // digest followed by 32 zeros.
  if (key.size() > block) {
    if (EVP_Digest(key.data(), key.size(), k, &n, md, nullptr) != 1) std::abort();
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char pad[EVP_MAX_MD_SIZE * 2];
  unsigned char inner[EVP_MAX_MD_SIZE];
  for (size_t i = 0; i < block; i++) pad[i] = k[i] ^ 0x36;
  if (EVP_DigestInit_ex2(ctx.p, md, nullptr) != 1 || EVP_DigestUpdate(ctx.p, pad, block) != 1 ||
      EVP_DigestUpdate(ctx.p, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.p, inner, &n) != 1) {
    std::abort();
  }
  // The outer pad is derived from k again, as pad still holds the inner one. The same context is
  // then initialised a second time for the outer hash.
  for (size_t i = 0; i < block; i++) pad[i] = k[i] ^ 0x5c;
  unsigned char out[EVP_MAX_MD_SIZE];
  if (EVP_DigestInit_ex2(ctx.p, md, nullptr) != 1 || EVP_DigestUpdate(ctx.p, pad, block) != 1 ||
      EVP_DigestUpdate(ctx.p, inner, size) != 1 || EVP_DigestFinal_ex(ctx.p, out, &n) != 1) {
    std::abort();
  }
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on buffers that are not
  // read again.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

Hash::Hash(HashAlgo algo) : ctx_(EVP_MD_CTX_new()), md_(Fetched(algo)) {
  if (ctx_ == nullptr) std::abort();
  size_ = static_cast<size_t>(EVP_MD_get_size(md_));
  Reset();
}

Hash::~Hash() { EVP_MD_CTX_free(ctx_); }

void Hash::Reset() {
  if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1) std::abort();
}

void Hash::Update(const void* data, size_t n) {
  if (n != 0) EVP_DigestUpdate(ctx_, data, n);
}

// Writes size_ bytes, so out must have room for the chosen digest: 16 for MD5, 20 for SHA-1, 32
// for SHA-256.
void Hash::Final(uint8_t* out) {
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, out, &n);
  Reset();
}

std::string Hash::Final() {
  std::string out(size_, '\0');
  Final(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// Finishes a copy of the context, since finishing ctx_ itself would end the running hash. Later
// Updates continue as if Peek had not been called.
std::string Hash::Peek() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1) std::abort();
  std::string out(size_, '\0');
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char*>(out.data()), &n);
  EVP_MD_CTX_free(copy);
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char out[32];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, Fetched(HashAlgo::kSHA256), nullptr) != 1) {
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(Fetched(HashAlgo::kSHA256), key, data);
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(Fetched(HashAlgo::kSHA1), key, data);
}

// Hashes the decoded 16-byte digests rather than their hex text, in the order given. Three parts
// mean 48 bytes hashed and a result ending in "-3". An ETag that does not decode to 16 bytes makes
// the whole result empty.
std::string MultipartETag(const std::vector<std::string>& part_etags) {
  Hash md5(HashAlgo::kMD5);
  for (const auto& etag : part_etags) {
    auto raw = strings::HexDecode(etag);
    if (!raw || raw->size() != 16) return "";
    md5.Update(*raw);
  }
  return strings::HexEncode(md5.Final()) + "-" + std::to_string(part_etags.size());
}

std::string Base64(std::string_view raw) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view s) {
  // EVP_DecodeBlock skips white space and ignores padding, so check the
  // shape first: groups of four alphabet characters, at most two '='.
  if (s.size() % 4 != 0 || s.size() > (1u << 20)) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                 c == '/';
    if (c == '=') {
      // Padding may stand only in the last two places, and the branch below refuses a letter after
      // it, so "ab=c" fails.
      if (i + 2 < s.size()) return std::nullopt;
      ++pad;
    } else if (!alpha || pad != 0) {
      return std::nullopt;
    }
  }
  std::string out(s.size() / 4 * 3, '\0');
  if (!s.empty()) {
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return std::nullopt;
  }
  // EVP_DecodeBlock yields three bytes per group and turns padding into zero bytes, which are cut
  // here. "TQ==" decodes to 3 bytes and keeps 1, "M". Empty input gives an empty string, not
  // nullopt.
  out.resize(out.size() - pad);
  return out;
}

// Running time does not depend on where the contents differ, so a caller cannot learn a signature
// byte by byte. Only a difference in length returns early.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kuvra::platform::s3::auth
