#include "pkg/auth/signing/signing.h"

#include "pkg/pb/signed_bytes.h"
#include "pkg/pkcrypto/sign.h"

namespace kuvra::pkg::auth::signing {

namespace {

io::ConstByteSpan Span(const std::string& s) { return io::AsBytes(s); }

std::string Text(const io::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

Result<io::Bytes> PrivateKey::HashAndSign(io::ConstByteSpan data) const { return pkcrypto::HashAndSign(Key, data); }

kuvra::Error PrivateKey::HashAndVerifySignature(io::ConstByteSpan data, io::ConstByteSpan signature) const {
  KUVRA_ASSIGN_OR_RETURN(pkcrypto::PublicKey pub, pkcrypto::PublicKeyFromPrivate(Key));
  return pkcrypto::HashAndVerifySignature(pub, data, signature);
}

kuvra::Error PublicKey::HashAndVerifySignature(io::ConstByteSpan data, io::ConstByteSpan signature) const {
  return pkcrypto::HashAndVerifySignature(Key, data, signature);
}

std::shared_ptr<const Signer> SignerFromFullIdentity(const identity::FullIdentity& ident) {
  return std::make_shared<PrivateKey>(ident.ID, ident.Key);
}

std::shared_ptr<const Signee> SigneeFromPeerIdentity(const identity::PeerIdentity& peer) {
  return std::make_shared<PublicKey>(peer.ID, peer.Leaf.PublicKey());
}

Result<std::string> EncodeOrder(const ::orders::Order2& order) { return pb::SignedBytes(order); }

Result<std::string> EncodePieceHash(const ::orders::PieceHash& hash) { return pb::SignedBytes(hash); }

Result<::orders::Order2> SignOrder(const Signer& signer, const ::orders::Order2& order) {
  Result<std::string> bytes = EncodeOrder(order);
  if (!bytes) return Error.Wrap(bytes.error());
  Result<io::Bytes> sig = signer.HashAndSign(Span(*bytes));
  if (!sig) return Error.Wrap(sig.error());
  ::orders::Order2 signed_order = order;
  signed_order.set_uplink_signature(Text(*sig));
  return signed_order;
}

Result<::orders::PieceHash> SignPieceHash(const Signer& signer, const ::orders::PieceHash& hash) {
  Result<std::string> bytes = EncodePieceHash(hash);
  if (!bytes) return Error.Wrap(bytes.error());
  Result<io::Bytes> sig = signer.HashAndSign(Span(*bytes));
  if (!sig) return Error.Wrap(sig.error());
  ::orders::PieceHash signed_hash = hash;
  signed_hash.set_signature(Text(*sig));
  return signed_hash;
}

kuvra::Error VerifyPieceHashSignature(const Signee& signee, const ::orders::PieceHash& signed_hash) {
  Result<std::string> bytes = EncodePieceHash(signed_hash);
  if (!bytes) return Error.Wrap(bytes.error());
  return signee.HashAndVerifySignature(Span(*bytes), io::AsBytes(signed_hash.signature()));
}

}  // namespace kuvra::pkg::auth::signing
