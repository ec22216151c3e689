/*
 * Wraps OpenSSL keys in shared handles and converts them to and from DER. Raw EVP_PKEY pointers
 * enter a handle through AdoptPkey or SharePkey, which settle who owns the reference. Type() then
 * decides which keys the public-key encoders accept, and failures come back as Results whose text
 * is either fixed, the key's type name or taken from the OpenSSL error queue.
 */
#include "pkg/pkcrypto/key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>

namespace kuvra::pkg::pkcrypto {
namespace internal {

// The caller gives up its reference and must not free p afterwards. Null stays an empty handle.
std::shared_ptr<EVP_PKEY> AdoptPkey(EVP_PKEY* p) {
  if (p == nullptr) return nullptr;
  return std::shared_ptr<EVP_PKEY>(p, PkeyFree{});
}

// For keys lent by another object, such as a certificate: the extra reference keeps the key alive
// after its lender is freed.
std::shared_ptr<EVP_PKEY> SharePkey(EVP_PKEY* p) {
  if (p == nullptr || EVP_PKEY_up_ref(p) != 1) return nullptr;
  return AdoptPkey(p);
}

KeyType TypeOf(const EVP_PKEY* p) {
  if (p == nullptr) return KeyType::kNone;
  switch (EVP_PKEY_get_base_id(p)) {
    case EVP_PKEY_EC:
      return KeyType::kECDSA;
    case EVP_PKEY_RSA:
    // RSA keys restricted to PSS count as plain RSA, so both kinds pass the same type checks.
    case EVP_PKEY_RSA_PSS:
      return KeyType::kRSA;
    default:
      return KeyType::kOther;
  }
}

std::string TypeName(const EVP_PKEY* p, bool is_private) {
  const char* half = is_private ? " private key" : " public key";
  switch (TypeOf(p)) {
    case KeyType::kNone:
      return "<nil>";
    case KeyType::kECDSA:
      return std::string("ecdsa") + half;
    case KeyType::kRSA:
      return std::string("rsa") + half;
    case KeyType::kOther: {
      const char* name = EVP_PKEY_get0_type_name(p);
      return std::string(name ? name : "unknown") + half;
    }
  }
  return "unknown";
}

}  // namespace internal

std::string OpenSSLErrorText(std::string_view fallback) {
  // Takes the earliest queued error, then empties the queue so that the rest are not blamed on a
  // later call.
  unsigned long code = ERR_get_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

namespace {

Result<io::Bytes> I2dPubkey(EVP_PKEY* p) {
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer, which has to be released with OPENSSL_free after
  // the copy.
  int n = i2d_PUBKEY(p, &out);
  if (n <= 0) return ErrUnsupportedKey.New(OpenSSLErrorText("unable to encode public key"));
  io::Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

}  // namespace

Result<io::Bytes> PublicKey::MarshalPKIX() const {
  KeyType t = Type();
  if (t != KeyType::kECDSA && t != KeyType::kRSA) return ErrUnsupportedKey.New(TypeName());
  if (t == KeyType::kECDSA) {
    // Keys read from peers may carry a compressed point; always encode the
    // uncompressed form so that key hashes do not depend on the peer's choice.
    char form[32] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key_.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form,
                                       sizeof form, &len) == 1 &&
        std::strcmp(form, OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 0) {
      // The key is shared by all copies of the handle and must not change, so the form is set on a
      // duplicate. For P-256 this turns a 33-byte point into the 65-byte one. If the form cannot
      // be read, the key is encoded as it is.
      std::unique_ptr<EVP_PKEY, internal::PkeyFree> dup(EVP_PKEY_dup(key_.get()));
      if (!dup || EVP_PKEY_set_utf8_string_param(dup.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1)
        return ErrUnsupportedKey.New(OpenSSLErrorText("unable to encode public key"));
      return I2dPubkey(dup.get());
    }
  }
  return I2dPubkey(key_.get());
}

// Comparing encodings makes a compressed and an uncompressed copy of one EC key equal. A key that
// cannot be encoded equals nothing, so two empty handles are not equal.
bool PublicKey::Equal(const PublicKey& other) const {
  auto a = MarshalPKIX();
  auto b = other.MarshalPKIX();
  return a && b && *a == *b;
}

Result<PrivateKey> GeneratePrivateKey() {
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (p == nullptr) return Error::New(OpenSSLErrorText("ecdsa key generation failed"));
  return PrivateKey(internal::AdoptPkey(p));
}

Result<PublicKey> PublicKeyFromPrivate(const PrivateKey& key) {
  KeyType t = key.Type();
  if (t != KeyType::kECDSA && t != KeyType::kRSA) return ErrUnsupportedKey.New(key.TypeName());
  // Re-reading the public half drops the private parts from the handle.
  unsigned char* out = nullptr;
  // i2d_PUBKEY writes only the public part, and reading it back gives a separate key object that
  // shares nothing with the private one.
  int n = i2d_PUBKEY(key.get(), &out);
  if (n <= 0) return ErrUnsupportedKey.New(key.TypeName());
  const unsigned char* in = out;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &in, n);
  OPENSSL_free(out);
  if (pub == nullptr) return ErrUnsupportedKey.New(key.TypeName());
  return PublicKey(internal::AdoptPkey(pub));
}

Result<io::Bytes> MarshalPrivateKey(const PrivateKey& key) {
  if (key.empty()) return ErrUnsupportedKey.New(key.TypeName());
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  if (info == nullptr) return ErrUnsupportedKey.New(OpenSSLErrorText(key.TypeName()));
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return ErrUnsupportedKey.New(OpenSSLErrorText(key.TypeName()));
  io::Bytes b(out, out + n);
  // The buffer holds the private key in the clear, so it is wiped on release. The returned bytes
  // are a second copy, which is the caller's to protect.
  OPENSSL_clear_free(out, n);
  return b;
}

Result<PrivateKey> ParsePrivateKey(io::ConstByteSpan der) {
  const unsigned char* in = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(der.size()));
  // The whole input must be used up: a valid key followed by even one more byte is refused.
  // Freeing a null info is allowed, so both failures share this branch.
  if (info == nullptr || in != der.data() + der.size()) {
    PKCS8_PRIV_KEY_INFO_free(info);
    ERR_clear_error();
    return ErrParse.New("unable to parse private key");
  }
  // The key is built as an object of its own, so info can be released whether or not this
  // succeeds.
  EVP_PKEY* p = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (p == nullptr) {
    ERR_clear_error();
    return ErrParse.New("unable to parse private key");
  }
  return PrivateKey(internal::AdoptPkey(p));
}

Result<PublicKey> ParsePublicKey(io::ConstByteSpan der) {
  const unsigned char* in = der.data();
  EVP_PKEY* p = d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size()));
  // As with private keys, trailing bytes are an error. In that case p is a valid key that has not
  // reached a handle yet, so it is freed here.
  if (p == nullptr || in != der.data() + der.size()) {
    EVP_PKEY_free(p);
    ERR_clear_error();
    return ErrParse.New("unable to parse public key");
  }
  return PublicKey(internal::AdoptPkey(p));
}

}  // namespace kuvra::pkg::pkcrypto
