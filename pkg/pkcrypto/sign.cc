#include "pkg/pkcrypto/sign.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "pkg/pkcrypto/der.h"
#include "pkg/pkcrypto/hash.h"

namespace kuvra::pkg::pkcrypto {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

bool SetPSS(EVP_PKEY_CTX* ctx, int saltlen) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltlen) > 0;
}

// One minimally encoded DER INTEGER as a magnitude; nullopt when malformed.
// Negative values set negative.
std::optional<io::ConstByteSpan> ReadInteger(io::ConstByteSpan& in, bool& negative) {
  auto e = der::Expect(in, der::kInteger);
  if (!e || e->content.empty()) return std::nullopt;
  auto c = e->content;
  if (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80)))) return std::nullopt;
  negative = (c[0] & 0x80) != 0;
  return c;
}

struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// The signature's SEQUENCE {r, s} re-encoded on its own (trailing bytes
// dropped), or an error text for a malformed one; valid=false for a
// well-formed signature with a non-positive component.
struct ParsedSig {
  io::Bytes der;
  bool valid = true;
};

Result<ParsedSig> ParseECDSASignature(io::ConstByteSpan sig) {
  auto bad = [] { return Error::New("asn1: malformed ecdsa signature"); };
  io::ConstByteSpan in = sig;
  auto seq = der::Expect(in, der::kSequence);
  if (!seq) return bad();
  io::ConstByteSpan body = seq->content;
  bool rneg = false, sneg = false;
  auto r = ReadInteger(body, rneg);
  if (!r) return bad();
  auto s = ReadInteger(body, sneg);
  if (!s || !body.empty()) return bad();
  ParsedSig out;
  if (rneg || sneg) {
    out.valid = false;
    return out;
  }
  std::unique_ptr<ECDSA_SIG, SigFree> es(ECDSA_SIG_new());
  BIGNUM* br = BN_bin2bn(r->data(), static_cast<int>(r->size()), nullptr);
  BIGNUM* bs = BN_bin2bn(s->data(), static_cast<int>(s->size()), nullptr);
  if (!es || !br || !bs || ECDSA_SIG_set0(es.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return bad();
  }
  if (BN_is_zero(br) || BN_is_zero(bs)) {
    out.valid = false;
    return out;
  }
  unsigned char* enc = nullptr;
  int n = i2d_ECDSA_SIG(es.get(), &enc);
  if (n <= 0) return bad();
  out.der.assign(enc, enc + n);
  OPENSSL_free(enc);
  return out;
}

}  // namespace

Result<io::Bytes> HashAndSign(const PrivateKey& key, io::ConstByteSpan data) {
  auto digest = SHA256Hash(data);
  auto sig = SignWithoutHashing(key, digest);
  if (!sig) return ErrSign.Wrap(sig.error());
  return sig;
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A thread's signing context for the key it signed with last, and its
// verifying context for the key it verified with last, each set up once:
// making a context looks the algorithm up in OpenSSL's provider store,
// under process-wide locks that threads signing at once (a segment's piece
// transfers, an order per chunk each) or verifying at once (a node's
// uploads) queue on. One context per thread, as OpenSSL contexts are not
// for concurrent use; the key is held while it is kept. Using a set-up
// context again is what OpenSSL allows for operations with the same
// parameters; a context an operation failed in is not used again.
struct KeyContext {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  CtxPtr ctx;
};

thread_local KeyContext sign_context;
thread_local KeyContext verify_context;

// The context of c when it is key's, else a new one that setup prepares
// (false: it failed, and nullptr is answered).
template <typename Setup>
EVP_PKEY_CTX* ThreadContext(KeyContext& c, EVP_PKEY* key, Setup setup) {
  if (c.ctx && c.key.get() == key) return c.ctx.get();
  c = {};
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || !setup(ctx.get()) || EVP_PKEY_up_ref(key) != 1) return nullptr;
  c.key.reset(key);
  c.ctx = std::move(ctx);
  return c.ctx.get();
}

}  // namespace

Result<io::Bytes> SignWithoutHashing(const PrivateKey& key, io::ConstByteSpan digest) {
  KeyType t = key.Type();
  if (t != KeyType::kECDSA && t != KeyType::kRSA) return ErrUnsupportedKey.New(key.TypeName());
  EVP_PKEY_CTX* ctx = ThreadContext(sign_context, key.get(), [t](EVP_PKEY_CTX* c) {
    return EVP_PKEY_sign_init(c) > 0 && (t != KeyType::kRSA || SetPSS(c, RSA_PSS_SALTLEN_MAX));
  });
  if (ctx == nullptr) return ErrSign.New(OpenSSLErrorText("sign init failed"));
  size_t len = 0;
  auto failed = [] {
    sign_context = {};
    return ErrSign.New(OpenSSLErrorText("sign failed"));
  };
  if (EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) <= 0) return failed();
  io::Bytes sig(len);
  if (EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) <= 0) return failed();
  sig.resize(len);
  return sig;
}

Error HashAndVerifySignature(const PublicKey& key, io::ConstByteSpan data, io::ConstByteSpan signature) {
  auto digest = SHA256Hash(data);
  return VerifySignatureWithoutHashing(key, digest, signature);
}

Error VerifySignatureWithoutHashing(const PublicKey& key, io::ConstByteSpan digest, io::ConstByteSpan signature) {
  KeyType t = key.Type();
  if (t != KeyType::kECDSA && t != KeyType::kRSA) return ErrUnsupportedKey.New(key.TypeName());
  io::Bytes ecdsa_der;
  io::ConstByteSpan sig = signature;
  if (t == KeyType::kECDSA) {
    auto parsed = ParseECDSASignature(signature);
    if (!parsed) return ErrVerifySignature.Newf("unable to unmarshal ecdsa signature: {}", parsed.error().Message());
    if (!parsed->valid) return ErrVerifySignature.New("signature is not valid");
    ecdsa_der = std::move(parsed->der);
    sig = ecdsa_der;
  }
  EVP_PKEY_CTX* ctx = ThreadContext(verify_context, key.get(), [t](EVP_PKEY_CTX* c) {
    return EVP_PKEY_verify_init(c) > 0 && (t != KeyType::kRSA || SetPSS(c, RSA_PSS_SALTLEN_AUTO));
  });
  const bool ok = ctx != nullptr && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  if (!ok) verify_context = {};
  ERR_clear_error();
  if (!ok) return ErrVerifySignature.New("signature is not valid");
  return {};
}

}  // namespace kuvra::pkg::pkcrypto
