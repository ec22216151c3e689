/*
 * Turns DER and PEM text into immutable Certificate handles and back. Parse lets OpenSSL decode
 * the certificate, then Cut walks the same bytes to locate the signed part, the key and the
 * signature, so that signatures are checked over the bytes as received. PEM input is split into
 * blocks first, and the certificate blocks then go through CertsFromDER.
 */
#include "pkg/pkcrypto/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "pkg/pkcrypto/der.h"

namespace kuvra::pkg::pkcrypto {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature
// BIT STRING }; TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serial,
// signature, issuer, validity, subject, subjectPublicKeyInfo, ... }.
bool Cut(io::ConstByteSpan raw, io::ConstByteSpan& tbs, io::ConstByteSpan& spki, io::Bytes& sig) {
  io::ConstByteSpan in = raw;
  auto cert = der::Expect(in, der::kSequence);
  if (!cert || !in.empty()) return false;
  io::ConstByteSpan body = cert->content;
  auto t = der::Expect(body, der::kSequence);
  auto alg = der::Expect(body, der::kSequence);
  auto bits = der::Expect(body, der::kBitString);
  // The first content byte of a BIT STRING counts its unused bits. It must be 0 and is left out of
  // sig: content 00 30 45 gives a signature of 30 45.
  if (!t || !alg || !bits || !body.empty() || bits->content.empty() || bits->content[0] != 0) return false;
  // Takes the element with its tag and length, because the signature covers the header as well as
  // the content.
  tbs = t->whole;
  sig.assign(bits->content.begin() + 1, bits->content.end());
  io::ConstByteSpan fields = t->content;
  // The version is optional, so it is skipped only when its tag is there; the five fields after it
  // are then at fixed positions.
  if (!fields.empty() && fields[0] == 0xa0 && !der::Next(fields)) return false;  // version
  for (int i = 0; i < 5; ++i)  // serial, signature, issuer, validity, subject
    if (!der::Next(fields)) return false;
  auto key = der::Expect(fields, der::kSequence);
  if (!key) return false;
  spki = key->whole;
  return true;
}

}  // namespace

const Certificate::Data& Certificate::data() const {
  static const Data empty;
  return d_ ? *d_ : empty;
}

Result<Certificate> Certificate::Parse(io::ConstByteSpan der) {
  auto d = std::make_shared<Data>();
  // tbs and spki will point into this buffer, so it must be filled before Cut and stay unchanged
  // afterwards. Handles share the Data object by pointer, which keeps the spans valid when a
  // Certificate is copied.
  d->raw.assign(der.begin(), der.end());
  const unsigned char* p = d->raw.data();
  d->x509.reset(d2i_X509(nullptr, &p, static_cast<long>(d->raw.size())));
  if (!d->x509) return Error::New(OpenSSLErrorText("malformed certificate"));
  // d2i_X509 moves p past what it read, so any other end position means extra bytes.
  if (p != d->raw.data() + d->raw.size()) return Error::New("trailing data after certificate");
  if (!Cut(d->raw, d->tbs, d->spki, d->signature)) return Error::New("malformed certificate");
  // OpenSSL only lends this key, hence the added reference. An unreadable key gives null and so an
  // empty handle, and parsing goes on; the error it may have queued is cleared next.
  d->public_key = pkcrypto::PublicKey(internal::SharePkey(X509_get0_pubkey(d->x509.get())));
  ERR_clear_error();
  int n = X509_get_ext_count(d->x509.get());
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* ext = X509_get_ext(d->x509.get(), i);
    char oid[128];
    int len = OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
    // OBJ_obj2txt reports the full length even when it had to cut the text, so a length of 128 or
    // more means that oid is incomplete.
    if (len <= 0 || len >= static_cast<int>(sizeof oid)) return Error::New("malformed extension identifier");
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    Extension e;
    e.id = oid;
    e.critical = X509_EXTENSION_get_critical(ext) > 0;
    e.value.assign(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
    d->extensions.push_back(std::move(e));
  }
  Certificate c;
  c.d_ = std::move(d);
  return c;
}

Result<CertificateChain> CertsFromDER(const std::vector<io::Bytes>& der) {
  CertificateChain out;
  out.reserve(der.size());
  for (size_t i = 0; i < der.size(); ++i) {
    auto c = Certificate::Parse(der[i]);
    // The index counts entries of der. From CertsFromPEM these are only the CERTIFICATE blocks: a
    // private key followed by a bad certificate reports index 0.
    if (!c) return ErrParse.Newf("unable to parse certificate at index {}", i);
    out.push_back(std::move(*c));
  }
  return out;
}

Error ForEachPEMBlock(std::string_view text,
                      const std::function<bool(std::string_view type, io::ConstByteSpan data)>& visit) {
  // The BIO takes its length as an int, so a longer text would not survive the cast.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return ErrParse.New("PEM text too long");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return ErrParse.New("out of memory");
  for (bool more = true; more;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    more = visit(name, io::ConstByteSpan(data, static_cast<size_t>(len)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block may hold a private key, so its memory is wiped before it is released.
    OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
  // Running out of blocks also queues an OpenSSL error; left there, it could turn up in a later,
  // unrelated OpenSSLErrorText.
  ERR_clear_error();
  return {};
}

Result<CertificateChain> CertsFromPEM(std::string_view text) {
  std::vector<io::Bytes> blocks;
  KUVRA_RETURN_IF_ERROR(ForEachPEMBlock(text, [&](std::string_view type, io::ConstByteSpan data) {
    if (type == "CERTIFICATE") blocks.emplace_back(data.begin(), data.end());
    return true;
  }));
  return CertsFromDER(blocks);
}

std::string CertToPEM(io::ConstByteSpan der) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size()));
  char* p = nullptr;
  // p points into memory owned by the BIO, so the text is copied into the string before bio is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace kuvra::pkg::pkcrypto
