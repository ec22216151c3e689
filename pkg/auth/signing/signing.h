// The signatures that the storage nodes' piece protocol carries. The gateway
// signs every order it sends and the piece hash that ends an upload, and
// checks the node's signature on the piece hash it gets back. A signature
// covers the message's own encoding with its signature field left empty, so
// the receiver can rebuild the signed bytes from the message as it arrived
// (unknown fields included).
//
// Signers and signees are immutable values holding shared key handles; all
// operations are safe for concurrent use by multiple threads. The message
// functions never change the message they are given.
#pragma once

#include <memory>
#include <string>

#include "pkg/identity/identity.h"
#include "pkg/kuvra/node_id.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/pkcrypto/key.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::auth::signing {

// "signing"
inline const ErrorClass kSigningError{"signing"};

// A party whose signatures can be checked.
class Signee {
 public:
  virtual ~Signee() = default;
  // No error when signature is this party's signature of SHA-256(data);
  // otherwise the key primitives' verification error, unwrapped.
  virtual kuvra::Error HashAndVerifySignature(io::ConstByteSpan data, io::ConstByteSpan signature) const = 0;
  virtual NodeID ID() const = 0;
};

// A party that can sign; it can also check its own signatures.
class Signer : public Signee {
 public:
  // The signature of SHA-256(data) (ECDSA DER or RSA-PSS); the key
  // primitives' error, unchanged, on failure.
  virtual Result<io::Bytes> HashAndSign(io::ConstByteSpan data) const = 0;
};

// A signer over a private key (ECDSA P-256 or RSA).
struct PrivateKey final : Signer {
  PrivateKey(NodeID self, pkcrypto::PrivateKey key) : self(self), key(std::move(key)) {}

  NodeID self;
  pkcrypto::PrivateKey key;

  Result<io::Bytes> HashAndSign(io::ConstByteSpan data) const override;
  // Checks with the public half of Key; fails with the key primitives' error
  // when Key has no usable public half.
  kuvra::Error HashAndVerifySignature(io::ConstByteSpan data, io::ConstByteSpan signature) const override;
  NodeID ID() const override { return self; }
};

// A signee over a peer's public key.
struct PublicKey final : Signee {
  PublicKey(NodeID self, pkcrypto::PublicKey key) : self(self), key(std::move(key)) {}

  NodeID self;
  pkcrypto::PublicKey key;

  kuvra::Error HashAndVerifySignature(io::ConstByteSpan data, io::ConstByteSpan signature) const override;
  NodeID ID() const override { return self; }
};

// The identity's ID and its leaf's private key as a signer.
std::shared_ptr<const Signer> SignerFromFullIdentity(const identity::FullIdentity& ident);
// The peer's ID and the public key of its leaf certificate as a signee.
std::shared_ptr<const Signee> SigneeFromPeerIdentity(const identity::PeerIdentity& peer);

// The signed bytes of an order (its encoding without uplink_signature) and of
// a piece hash (without signature). Fail with the identifier type's error
// for an identifier of a wrong length.
Result<std::string> EncodeOrder(const ::orders::Order2& order);
Result<std::string> EncodePieceHash(const ::orders::PieceHash& hash);

// A copy of order (unknown fields included) whose uplink_signature is the
// signer's signature of EncodeOrder(order); a signature that order already
// carries plays no part. Encoding and signing failures come in Error.
Result<::orders::Order2> SignOrder(const Signer& signer, const ::orders::Order2& order);
// The same for a piece hash and its signature field.
Result<::orders::PieceHash> SignPieceHash(const Signer& signer, const ::orders::PieceHash& hash);

// Checks the signature of a signed piece hash. An encoding failure comes in
// Error; a verification failure is the signee's error, unwrapped
// ("signature verification error: signature is not valid", ...).
kuvra::Error VerifyPieceHashSignature(const Signee& signee, const ::orders::PieceHash& signed_hash);

}  // namespace kuvra::pkg::auth::signing
