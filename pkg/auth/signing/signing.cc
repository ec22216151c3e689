/*
 * Signs and checks orders and piece hashes. A message is first turned into its signed bytes by an
 * Encode function, then those bytes go to a Signer or Signee, whose implementations here pass them
 * with their key to pkcrypto. Signing returns a copy with the signature filled in, and checking
 * encodes the received message again. Failures to encode or sign are wrapped in kSigningError,
 * while verification errors pass through as they are.
 */
#include "pkg/auth/signing/signing.h"

#include "pkg/pb/signed_bytes.h"
#include "pkg/pkcrypto/sign.h"

namespace kuvra::pkg::auth::signing {

namespace {

io::ConstByteSpan Span(const std::string& s) { return io::AsBytes(s); }

std::string Text(const io::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

Result<io::Bytes> PrivateKey::HashAndSign(io::ConstByteSpan data) const { return pkcrypto::HashAndSign(key, data); }

kuvra::Error PrivateKey::HashAndVerifySignature(io::ConstByteSpan data, io::ConstByteSpan signature) const {
  // The public half is derived again on each check; if that fails, its error is returned before
  // the signature is looked at.
  KUVRA_ASSIGN_OR_RETURN(pkcrypto::PublicKey pub, pkcrypto::PublicKeyFromPrivate(key));
  return pkcrypto::HashAndVerifySignature(pub, data, signature);
}

kuvra::Error PublicKey::HashAndVerifySignature(io::ConstByteSpan data, io::ConstByteSpan signature) const {
  return pkcrypto::HashAndVerifySignature(key, data, signature);
}

std::shared_ptr<const Signer> SignerFromFullIdentity(const identity::FullIdentity& ident) {
  return std::make_shared<PrivateKey>(ident.id, ident.key);
}

std::shared_ptr<const Signee> SigneeFromPeerIdentity(const identity::PeerIdentity& peer) {
  // Only the leaf certificate's key is used here; the chain above it plays no part.
  return std::make_shared<PublicKey>(peer.id, peer.leaf.PublicKey());
}

Result<std::string> EncodeOrder(const ::orders::Order2& order) { return pb::SignedBytes(order); }

Result<std::string> EncodePieceHash(const ::orders::PieceHash& hash) { return pb::SignedBytes(hash); }

namespace {

// A copy of msg whose signature field (set by set_signature) holds the
// signer's signature of the signed bytes that encode gives.
template <typename M, typename Encode, typename Set>
Result<M> SignMessage(const Signer& signer, const M& msg, Encode encode, Set set_signature) {
  // An old signature in msg has no effect, because the encoding leaves that field out.
  Result<std::string> bytes = encode(msg);
  if (!bytes) return kSigningError.Wrap(bytes.error());
  Result<io::Bytes> sig = signer.HashAndSign(Span(*bytes));
  if (!sig) return kSigningError.Wrap(sig.error());
  // Copying the whole message, rather than building a new one, keeps unknown fields, which are
  // part of the signed bytes.
  M signed_msg = msg;
  (signed_msg.*set_signature)(Text(*sig));
  return signed_msg;
}

}  // namespace

Result<::orders::Order2> SignOrder(const Signer& signer, const ::orders::Order2& order) {
  // The cast picks the const std::string& overload of the generated setter; from the overloaded
  // name alone the template could not deduce the type of Set.
  return SignMessage(signer, order, EncodeOrder,
                     static_cast<void (::orders::Order2::*)(const std::string&)>(&::orders::Order2::set_uplink_signature));
}

Result<::orders::PieceHash> SignPieceHash(const Signer& signer, const ::orders::PieceHash& hash) {
  return SignMessage(signer, hash, EncodePieceHash,
                     static_cast<void (::orders::PieceHash::*)(const std::string&)>(&::orders::PieceHash::set_signature));
}

kuvra::Error VerifyPieceHashSignature(const Signee& signee, const ::orders::PieceHash& signed_hash) {
  Result<std::string> bytes = EncodePieceHash(signed_hash);
  if (!bytes) return kSigningError.Wrap(bytes.error());
  // Returned without kSigningError, so callers can tell a bad signature from a message that could
  // not be encoded.
  return signee.HashAndVerifySignature(Span(*bytes), io::AsBytes(signed_hash.signature()));
}

}  // namespace kuvra::pkg::auth::signing
