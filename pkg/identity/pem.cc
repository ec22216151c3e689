// PEM forms of identities.
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "pkg/identity/identity.h"

namespace kuvra::pkg::identity {
namespace {

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

std::string ChainToPEM(const std::vector<io::Bytes>& raw_chain) {
  std::string out;
  for (const auto& der : raw_chain) out += pkcrypto::CertToPEM(der);
  return out;
}

Result<std::string> KeyToPEM(const PrivateKey& key) {
  if (key.empty()) return Error.New("no private key");
  std::unique_ptr<BIO, BIOFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error.New(pkcrypto::OpenSSLErrorText("unable to encode private key"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<PrivateKey> KeyFromPEM(std::string_view pem) {
  std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error.New("unable to parse private key");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    bool is_key = std::strcmp(name, "PRIVATE KEY") == 0 || std::strcmp(name, "EC PRIVATE KEY") == 0;
    Result<PrivateKey> key = Error.New("unable to parse private key");
    if (is_key) {
      const unsigned char* p = data;
      EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, len);
      if (k != nullptr) key = PrivateKey(pkcrypto::internal::AdoptPkey(k));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (is_key) return key;
  }
  return Error.New("unable to parse private key");
}

std::string ChainPEM(const FullIdentity& ident) { return ChainToPEM(ident.RawChain()); }

Result<std::string> KeyPEM(const FullIdentity& ident) { return KeyToPEM(ident.Key); }

Result<FullIdentity> FullIdentityFromPEM(std::string_view chain_pem, std::string_view key_pem) {
  KUVRA_ASSIGN_OR_RETURN(PeerIdentity peer, PeerIdentityFromPEM(chain_pem));
  KUVRA_ASSIGN_OR_RETURN(PrivateKey key, KeyFromPEM(key_pem));
  KUVRA_ASSIGN_OR_RETURN(PublicKey pub, pkcrypto::PublicKeyFromPrivate(key));
  if (!pub.Equal(peer.Leaf.PublicKey())) return Error.New("private key does not match the leaf certificate");
  FullIdentity ident;
  ident.RestChain = std::move(peer.RestChain);
  ident.CA = std::move(peer.CA);
  ident.Leaf = std::move(peer.Leaf);
  ident.ID = peer.ID;
  ident.Key = std::move(key);
  return ident;
}

Result<PeerIdentity> PeerIdentityFromPEM(std::string_view chain_pem) {
  auto chain = pkcrypto::CertsFromPEM(chain_pem);
  if (!chain) return Error.Wrap(chain.error());
  return PeerIdentityFromChain(*chain);
}

}  // namespace kuvra::pkg::identity
