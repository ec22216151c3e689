// Parsed X.509 certificates: the received DER bytes kept as they came, with
// the to-be-signed bytes and signature cut from them, the public key and the
// extensions in certificate order.
//
// Certificate is a cheap, copyable handle to immutable data, safe to share
// between threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "pkg/pkcrypto/key.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::pkcrypto {

// One certificate extension; Id is the dotted object identifier ("2.5.29.15").
struct Extension {
  std::string id;
  bool critical = false;
  io::Bytes value;

  friend bool operator==(const Extension&, const Extension&) = default;
};

class Certificate {
 public:
  // An empty handle: every accessor gives empty values and a null get().
  Certificate() = default;

  // Parses one DER certificate; trailing bytes are refused. The error text
  // is the parser's (callers usually replace it).
  static Result<Certificate> Parse(io::ConstByteSpan der);

  bool empty() const { return d_ == nullptr; }
  // The whole DER encoding as received.
  const io::Bytes& Raw() const { return data().raw; }
  // The TBSCertificate element, cut from Raw() (never re-encoded).
  io::ConstByteSpan RawTBSCertificate() const { return data().tbs; }
  // The SubjectPublicKeyInfo element, cut from Raw().
  io::ConstByteSpan RawSubjectPublicKeyInfo() const { return data().spki; }
  // The signature bits.
  const io::Bytes& Signature() const { return data().signature; }
  // The subject's public key; an empty handle for a key kind OpenSSL cannot read.
  const pkcrypto::PublicKey& PublicKey() const { return data().public_key; }
  // Extensions in their order in the certificate.
  const std::vector<Extension>& Extensions() const { return data().extensions; }
  // The OpenSSL object, owned by this handle.
  X509* get() const { return d_ ? d_->x509.get() : nullptr; }

  friend bool operator==(const Certificate& a, const Certificate& b) {
    return a.d_ == b.d_ || (a.d_ && b.d_ && a.d_->raw == b.d_->raw);
  }

 private:
  struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
  };
  struct Data {
    io::Bytes raw;
    io::ConstByteSpan tbs;
    io::ConstByteSpan spki;
    io::Bytes signature;
    pkcrypto::PublicKey public_key;
    std::vector<Extension> extensions;
    std::unique_ptr<X509, X509Free> x509;
  };
  // The data, or empty data for an empty handle.
  const Data& data() const;
  std::shared_ptr<const Data> d_;
};

using CertificateChain = std::vector<Certificate>;

// Parses each DER entry in order. At the first entry that does not parse:
// ErrParse "unable to parse certificate at index <i>". An empty list gives an
// empty list.
Result<CertificateChain> CertsFromDER(const std::vector<io::Bytes>& der);

// Decodes the PEM blocks of text from its start, one after the other, and
// hands each block's type ("CERTIFICATE", "PRIVATE KEY", ...) and contents
// to visit, which answers whether to go on. Stops at the first place where
// no further block can be read; anything after the last block is ignored.
// The contents are valid only during the call. Fails with ErrParse only for
// a text longer than 2 GiB or when out of memory.
Error ForEachPEMBlock(std::string_view text,
                      const std::function<bool(std::string_view type, io::ConstByteSpan data)>& visit);

// Reads PEM blocks from the start of text until no further block is found;
// keeps the blocks of type exactly "CERTIFICATE" in order, then CertsFromDER.
Result<CertificateChain> CertsFromPEM(std::string_view text);

// The PEM text of one DER certificate ("CERTIFICATE" block).
std::string CertToPEM(io::ConstByteSpan der);

}  // namespace kuvra::pkg::pkcrypto
