/*
 * Builds and signs X.509 certificates with OpenSSL, working from templates that hold the serial,
 * organizations, validity, usages and extensions. A caller gets a template with fresh defaults for
 * a CA or a leaf, or one copied from an existing certificate, may adjust it, and then has it
 * signed by an issuer's key or by its own. Both signing routes end in Create, which writes the
 * fields, adds the extensions, signs last and parses the encoded result back. Extension values are
 * written by hand as DER bytes, and failures come back as errors built from OpenSSL's error text.
 */
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>

#include "pkg/pkcrypto/hash.h"
#include "pkg/peertls/peertls.h"

namespace kuvra::pkg::peertls {
namespace {

using pkcrypto::Extension;

constexpr const char* kKeyUsageOID = "2.5.29.15";
constexpr const char* kExtKeyUsageOID = "2.5.29.37";
constexpr const char* kBasicConstraintsOID = "2.5.29.19";

// Frees an OpenSSL object with its own free function.
template <auto FreeFn>
struct Free {
  template <typename T>
  void operator()(T* p) const {
    FreeFn(p);
  }
};
using X509Free = Free<X509_free>;
using NameFree = Free<X509_NAME_free>;
using TimeFree = Free<ASN1_TIME_free>;
using ExtFree = Free<X509_EXTENSION_free>;
using ObjFree = Free<ASN1_OBJECT_free>;
using OctetFree = Free<ASN1_OCTET_STRING_free>;
using IntFree = Free<ASN1_INTEGER_free>;
using BnFree = Free<BN_free>;

// Draws 16 random bytes, which Create later reads as one unsigned big-endian number. The result of
// RAND_bytes must be checked, since on failure the buffer can't be used as a serial.
Result<io::Bytes> NewSerial() {
  io::Bytes serial(16);
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1)
    return ErrTLSTemplate.Wrap(errs::Errorf("failed to generateServerTls serial number: {}",
                                            pkcrypto::OpenSSLErrorText("random source failed")));
  return serial;
}

// KeyUsage ::= BIT STRING, bit 0 first, trailing zero bits dropped.
io::Bytes KeyUsageValue(int ku) {
  uint8_t a[2] = {0, 0};
  // Bit 0 of ku lands on the highest bit of the first byte, because BIT STRING counts from the
  // left. With bits 0 and 2 set (ku = 5), a[0] becomes 0x80 | 0x20 = 0xa0. Bit 8 is the only one
  // that reaches a[1], as 0x80.
  for (int bit = 0; bit < 9; ++bit)
    if (ku & (1 << bit)) a[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  size_t len = a[1] != 0 ? 2 : 1;
  int unused = 0;
  uint8_t last = a[len - 1];
  // A zero byte has no set bit to stop at, so the loop below would never end on it.
  if (last == 0) {
    unused = 0;
  } else {
    // Counts the zero bits at the right end, which DER wants declared as unused. For 0xa0 that is
    // 5, and the value becomes 03 02 05 a0. With bit 8 alone, the two bytes 00 80 give 03 03 07 00
    // 80.
    while (!(last & 1)) {
      last >>= 1;
      ++unused;
    }
  }
  io::Bytes v = {0x03, static_cast<uint8_t>(len + 1), static_cast<uint8_t>(unused), a[0]};
  if (len == 2) v.push_back(a[1]);
  return v;
}

// Each usage takes ten bytes: tag, length 8 and the eight OID bytes. The sequence length is a
// single byte in short form, which reaches 127, so the list may hold at most 12 usages.
io::Bytes ExtKeyUsageValue(const std::vector<ExtKeyUsage>& usages) {
  io::Bytes body;
  for (ExtKeyUsage u : usages) {
    // id-kp-serverAuth 1.3.6.1.5.5.7.3.1, id-kp-clientAuth 1.3.6.1.5.5.7.3.2
    uint8_t last = u == ExtKeyUsage::ServerAuth ? 1 : 2;
    body.insert(body.end(), {0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, last});
  }
  // The size is read before the insertion, so it counts the contents without the two header bytes:
  // two usages give 30 14 followed by 20 bytes.
  body.insert(body.begin(), {0x30, static_cast<uint8_t>(body.size())});
  return body;
}

// A CA gets a sequence holding BOOLEAN TRUE. Otherwise the sequence is empty, because DER leaves
// out a field that equals its default, here FALSE. No path length is written in either case.
io::Bytes BasicConstraintsValue(bool is_ca) {
  if (is_ca) return {0x30, 0x03, 0x01, 0x01, 0xff};
  return {0x30, 0x00};
}

bool HasExtension(const std::vector<Extension>& exts, std::string_view id) {
  return std::any_of(exts.begin(), exts.end(), [&](const Extension& e) { return e.id == id; });
}

// Appends one extension to x. OpenSSL copies the object, the value and the extension on the way,
// so the local owners still free their own. The 1 given to OBJ_txt2obj accepts dotted numbers
// only, so a name such as "keyUsage" is refused as an id.
Error AddExtension(X509* x, const Extension& e) {
  std::unique_ptr<ASN1_OBJECT, ObjFree> obj(OBJ_txt2obj(e.id.c_str(), 1));
  std::unique_ptr<ASN1_OCTET_STRING, OctetFree> value(ASN1_OCTET_STRING_new());
  if (!obj || !value || ASN1_OCTET_STRING_set(value.get(), e.value.data(), static_cast<int>(e.value.size())) != 1)
    return errs::Errorf("invalid extension {}", e.id);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), e.critical ? 1 : 0, value.get()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return errs::Errorf("invalid extension {}", e.id);
  return {};
}

// Tests for the ASN.1 PrintableString alphabet, which lacks characters such as '&', '@', '_' and
// '*'. An empty string passes.
bool IsPrintable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
  });
}

std::unique_ptr<X509_NAME, NameFree> SubjectName(const CertificateTemplate& t) {
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  for (const auto& org : t.subject_organization) {
    // The type is chosen per organization: "Kuvra" is stored as PrintableString, "A&B" as
    // UTF8String. The bytes are stored as given, so the type has to fit them.
    int type = IsPrintable(org) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    // Position -1 with set 0 appends every organization as a name component of its own, keeping
    // the template's order.
    X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, type,
                               reinterpret_cast<const unsigned char*>(org.data()), static_cast<int>(org.size()), -1,
                               0);
  }
  return name;
}

// UTCTime for the years 1950 to 2049, GeneralizedTime otherwise.
std::unique_ptr<ASN1_TIME, TimeFree> Asn1Time(int64_t unix_seconds) {
  using namespace std::chrono;
  sys_seconds tp{seconds(unix_seconds)};
  // Rounds down rather than toward zero, so times before 1970 still give a time of day that isn't
  // negative: -1 becomes 1969-12-31 23:59:59, written as 691231235959Z.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  int y = static_cast<int>(ymd.year());
  std::string text;
  if (y >= 1950 && y < 2050)
    text = fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}Z", y % 100, static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
  else
    text = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", y, static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
  std::unique_ptr<ASN1_TIME, TimeFree> t(ASN1_TIME_new());
  // The setter must follow the same year split as the text above, since the two forms differ in
  // year digits: 2049 is written as 49, 2050 in full.
  int ok = (y >= 1950 && y < 2050) ? ASN1_UTCTIME_set_string(t.get(), text.c_str())
                                   : ASN1_GENERALIZEDTIME_set_string(t.get(), text.c_str());
  if (ok != 1) return nullptr;
  return t;
}

// Signs tmpl for signee with signer. A null issuer_name means self-signed, with the subject also
// used as issuer. The template is changed for the caller: its extra_extensions afterwards also
// hold the entries of extensions.
Result<pkcrypto::Certificate> Create(const pkcrypto::PublicKey& signee, const pkcrypto::PrivateKey& signer,
                                     CertificateTemplate& tmpl, const X509_NAME* issuer_name) {
  using pkcrypto::KeyType;
  // The signature below uses a SHA-256 digest, which suits these two key types. Checking first
  // leaves the template untouched when the key is refused.
  if (signer.Type() != KeyType::kECDSA && signer.Type() != KeyType::kRSA)
    return errs::Errorf("can't sign certificate with signer key of type {}", signer.TypeName());
  // Only extra_extensions is written out below, so this is what carries over extensions taken from
  // an existing certificate by TemplateFromCertificate.
  tmpl.extra_extensions.insert(tmpl.extra_extensions.end(), tmpl.extensions.begin(), tmpl.extensions.end());

  auto fail = [](std::string_view what) { return Error::New(pkcrypto::OpenSSLErrorText(what)); };
  std::unique_ptr<X509, X509Free> x(X509_new());
  // Versions count from zero, so 2 stands for v3, the version that allows extensions.
  if (!x || X509_set_version(x.get(), 2) != 1) return fail("x509: out of memory");

  std::unique_ptr<BIGNUM, BnFree> bn(
      BN_bin2bn(tmpl.serial_number.data(), static_cast<int>(tmpl.serial_number.size()), nullptr));
  // A failed conversion above yields a null serial here, so one check covers both steps.
  std::unique_ptr<ASN1_INTEGER, IntFree> serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial || X509_set_serialNumber(x.get(), serial.get()) != 1) return fail("x509: invalid serial number");

  auto subject = SubjectName(tmpl);
  if (!subject || X509_set_subject_name(x.get(), subject.get()) != 1 ||
      X509_set_issuer_name(x.get(), issuer_name ? issuer_name : subject.get()) != 1)
    return fail("x509: invalid name");

  auto not_before = Asn1Time(tmpl.not_before);
  auto not_after = Asn1Time(tmpl.not_after);
  if (!not_before || !not_after || X509_set1_notBefore(x.get(), not_before.get()) != 1 ||
      X509_set1_notAfter(x.get(), not_after.get()) != 1)
    return fail("x509: invalid validity");

  if (signee.empty() || X509_set_pubkey(x.get(), signee.get()) != 1) return fail("x509: invalid public key");

  // An extension given explicitly wins over the one derived from the template's fields. Without
  // the HasExtension tests, a template copied from a certificate and then given a key usage would
  // produce that OID twice.
  const auto& extras = tmpl.extra_extensions;
  if (tmpl.key_usage != 0 && !HasExtension(extras, kKeyUsageOID))
    KUVRA_RETURN_IF_ERROR(AddExtension(x.get(), {kKeyUsageOID, true, KeyUsageValue(tmpl.key_usage)}));
  if (!tmpl.ext_key_usage.empty() && !HasExtension(extras, kExtKeyUsageOID))
    KUVRA_RETURN_IF_ERROR(AddExtension(x.get(), {kExtKeyUsageOID, false, ExtKeyUsageValue(tmpl.ext_key_usage)}));
  if (tmpl.basic_constraints_valid && !HasExtension(extras, kBasicConstraintsOID))
    KUVRA_RETURN_IF_ERROR(AddExtension(x.get(), {kBasicConstraintsOID, true, BasicConstraintsValue(tmpl.is_ca)}));
  for (const auto& e : extras) KUVRA_RETURN_IF_ERROR(AddExtension(x.get(), e));

  // Must come after every field and extension is set, since the signature covers them all.
  // X509_sign returns the signature's size, hence the comparison with zero.
  if (X509_sign(x.get(), signer.get(), EVP_sha256()) <= 0) return fail("x509: signing failed");
  // Starting from null makes i2d_X509 allocate the buffer itself, so it is copied and then
  // released with OPENSSL_free.
  unsigned char* out = nullptr;
  int n = i2d_X509(x.get(), &out);
  if (n <= 0) return fail("x509: encoding failed");
  io::Bytes der(out, out + n);
  OPENSSL_free(out);
  return pkcrypto::Certificate::Parse(der);
}

}  // namespace

// Template for a CA that may sign certificates. The validity dates are not set here and keep the
// defaults of the template type.
Result<CertificateTemplate> CATemplate() {
  KUVRA_ASSIGN_OR_RETURN(io::Bytes serial, NewSerial());
  CertificateTemplate t;
  t.serial_number = std::move(serial);
  t.key_usage = KeyUsageCertSign;
  t.ext_key_usage = {ExtKeyUsage::ServerAuth};
  t.basic_constraints_valid = true;
  t.is_ca = true;
  t.subject_organization = {"Kuvra"};
  return t;
}

Result<CertificateTemplate> LeafTemplate() {
  KUVRA_ASSIGN_OR_RETURN(io::Bytes serial, NewSerial());
  CertificateTemplate t;
  t.serial_number = std::move(serial);
  t.key_usage = KeyUsageDigitalSignature | KeyUsageKeyEncipherment;
  // Both usages are needed because Options presents the same chain when dialing and when
  // accepting.
  t.ext_key_usage = {ExtKeyUsage::ServerAuth, ExtKeyUsage::ClientAuth};
  t.basic_constraints_valid = true;
  t.is_ca = false;
  t.subject_organization = {"Kuvra"};
  return t;
}

// Copies serial, organizations, dates and extensions. The usage and CA fields keep their defaults,
// because the copied extensions already carry those settings and Create writes them from there. An
// empty certificate gives a default template.
CertificateTemplate TemplateFromCertificate(const pkcrypto::Certificate& cert) {
  CertificateTemplate t;
  if (cert.empty()) return t;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  // These are the number's bytes in big-endian order, the form Create reads back.
  t.serial_number.assign(ASN1_STRING_get0_data(serial), ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial));
  const X509_NAME* name = X509_get_subject_name(cert.get());
  // The search starts after the given index, so -1 begins at the first entry, and a negative
  // answer ends the loop.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_organizationName, i)) >= 0;) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    t.subject_organization.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  // Converts to Unix seconds in UTC, or to the zero time when the date can't be read.
  auto unix = [](const ASN1_TIME* at) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(at, &tm) != 1) return kZeroTimeUnixSeconds;
    using namespace std::chrono;
    // struct tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 1 mean February
    // 2024.
    auto d = sys_days{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
    // Dividing by one second turns days into a plain number: 1970-01-02 00:01:00 gives 86400 + 60
    // = 86460.
    return static_cast<int64_t>(d.time_since_epoch() / seconds(1)) + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  };
  t.not_before = unix(X509_get0_notBefore(cert.get()));
  t.not_after = unix(X509_get0_notAfter(cert.get()));
  t.extensions = cert.Extensions();
  return t;
}

// Only the issuer's subject name is read here, so the caller must pass the signer key that belongs
// to that issuer.
Result<pkcrypto::Certificate> CreateCertificate(const pkcrypto::PublicKey& signee, const pkcrypto::PrivateKey& signer,
                                                CertificateTemplate& tmpl, const pkcrypto::Certificate& issuer) {
  if (issuer.empty()) return Error::New("x509: no issuer certificate");
  return Create(signee, signer, tmpl, X509_get_subject_name(issuer.get()));
}

Result<pkcrypto::Certificate> CreateSelfSignedCertificate(const pkcrypto::PrivateKey& key, CertificateTemplate& tmpl) {
  auto pub = pkcrypto::PublicKeyFromPrivate(key);
  if (!pub) return errs::Errorf("can't sign certificate with signer key of type {}", key.TypeName());
  return Create(*pub, key, tmpl, nullptr);
}

// Hashes the PKIX encoding, which includes the algorithm identifier along with the key, then
// hashes that digest again.
Result<std::array<uint8_t, 32>> DoubleSHA256PublicKey(const pkcrypto::PublicKey& key) {
  KUVRA_ASSIGN_OR_RETURN(io::Bytes pkix, key.MarshalPKIX());
  auto first = pkcrypto::SHA256Hash(pkix);
  return pkcrypto::SHA256Hash(first);
}

}  // namespace kuvra::pkg::peertls
