// Signatures with SHA-256: ECDSA (DER-encoded r, s) and RSA-PSS (SHA-256,
// MGF1-SHA-256, the longest salt when signing, any salt when verifying).
//
// All functions are safe to call from any number of threads.
#pragma once

#include "pkg/pkcrypto/key.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::pkcrypto {

// RSA-PSS salt length 0: "automatic".
inline constexpr int kKuvraPssSaltLength = 0;

// SHA-256 of data, then SignWithoutHashing; failures come in ErrSign.
Result<io::Bytes> HashAndSign(const PrivateKey& key, io::ConstByteSpan data);

// Signs digest. ECDSA keys give DER (r, s); RSA keys give RSA-PSS. A
// signing failure gives ErrSign; any other key ErrUnsupportedKey.
Result<io::Bytes> SignWithoutHashing(const PrivateKey& key, io::ConstByteSpan digest);

// SHA-256 of data, then VerifySignatureWithoutHashing.
Error HashAndVerifySignature(const PublicKey& key, io::ConstByteSpan data, io::ConstByteSpan signature);

// Verifies signature over digest. For ECDSA the signature is read as DER
// (r, s) and bytes after the SEQUENCE are ignored; a decoding failure gives
// ErrVerifySignature "unable to unmarshal ecdsa signature: ...", a wrong
// signature ErrVerifySignature "signature is not valid". RSA signatures are
// checked as RSA-PSS; any failure gives "signature is not valid". Any other
// key: ErrUnsupportedKey.
Error VerifySignatureWithoutHashing(const PublicKey& key, io::ConstByteSpan digest, io::ConstByteSpan signature);

}  // namespace kuvra::pkg::pkcrypto
