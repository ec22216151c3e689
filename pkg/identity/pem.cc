// PEM forms of identities.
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
  if (key.empty()) return kIdentityError.New("no private key");
  std::unique_ptr<BIO, BIOFree> bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the block is unencrypted PKCS#8 of type PRIVATE KEY, which KeyFromPEM
  // reads back.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return kIdentityError.New(pkcrypto::OpenSSLErrorText("unable to encode private key"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's buffer and has no terminating zero, so the text is copied by length
  // before bio is freed on return.
  return std::string(data, static_cast<size_t>(n));
}

Result<PrivateKey> KeyFromPEM(std::string_view pem) {
  // Starts as the failure and is replaced only by a key that decodes, so a missing key block and a
  // broken one give the same error. A broken key block followed by a good one still fails.
  Result<PrivateKey> key = kIdentityError.New("unable to parse private key");
  (void)pkcrypto::ForEachPEMBlock(pem, [&](std::string_view type, io::ConstByteSpan data) {
    if (type != "PRIVATE KEY" && type != "EC PRIVATE KEY") return true;
    const unsigned char* p = data.data();
    // Detects the key's format itself, so PKCS#8 and the older EC encoding share this call.
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size()));
    if (k != nullptr) key = PrivateKey(pkcrypto::internal::AdoptPkey(k));
    return false;  // the first key block decides
  });
  return key;
}

std::string ChainPEM(const FullIdentity& ident) { return ChainToPEM(ident.RawChain()); }

Result<std::string> KeyPEM(const FullIdentity& ident) { return KeyToPEM(ident.key); }

Result<FullIdentity> FullIdentityFromPEM(std::string_view chain_pem, std::string_view key_pem) {
  KUVRA_ASSIGN_OR_RETURN(PeerIdentity peer, PeerIdentityFromPEM(chain_pem));
  KUVRA_ASSIGN_OR_RETURN(PrivateKey key, KeyFromPEM(key_pem));
  KUVRA_ASSIGN_OR_RETURN(PublicKey pub, pkcrypto::PublicKeyFromPrivate(key));
  // Compared before peer.leaf is moved out below. Without this check the identity could carry a
  // key that does not belong to its leaf certificate.
  if (!pub.Equal(peer.leaf.PublicKey())) return kIdentityError.New("private key does not match the leaf certificate");
  FullIdentity ident;
  ident.rest_chain = std::move(peer.rest_chain);
  ident.ca = std::move(peer.ca);
  ident.leaf = std::move(peer.leaf);
  ident.id = peer.id;
  ident.key = std::move(key);
  return ident;
}

Result<PeerIdentity> PeerIdentityFromPEM(std::string_view chain_pem) {
  auto chain = pkcrypto::CertsFromPEM(chain_pem);
  if (!chain) return kIdentityError.Wrap(chain.error());
  return PeerIdentityFromChain(*chain);
}

}  // namespace kuvra::pkg::identity
