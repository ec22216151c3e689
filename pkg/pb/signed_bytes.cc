/*
 * Encodes order messages without their signature: each overload hands its message by value to one
 * template together with the clear method of its signature field, so only the copy is emptied, and
 * an encoding error replaces the bytes.
 */
#include "pkg/pb/signed_bytes.h"

#include "pkg/pb/codec.h"

namespace kuvra::pkg::pb {
namespace {

template <typename M>
Result<std::string> Unsigned(M copy, void (M::*clear)()) {
  (copy.*clear)();
  EncodeResult enc = Encode(copy);
  if (enc.err) return enc.err;
  return std::move(enc.bytes);
}

}  // namespace

Result<std::string> SignedBytes(const ::orders::OrderLimit2& limit) {
  return Unsigned(limit, &::orders::OrderLimit2::clear_satellite_signature);
}

Result<std::string> SignedBytes(const ::orders::Order2& order) {
  return Unsigned(order, &::orders::Order2::clear_uplink_signature);
}

Result<std::string> SignedBytes(const ::orders::PieceHash& hash) {
  return Unsigned(hash, &::orders::PieceHash::clear_signature);
}

}  // namespace kuvra::pkg::pb
