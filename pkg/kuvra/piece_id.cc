/*
 * Converts piece IDs and serial numbers between raw bytes, base32 text and quoted JSON, and
 * derives a piece's ID for one node. Both types share the templates below, which chain: JSON is
 * unquoted and passed to the text parser, which decodes it and passes the bytes to the length
 * check. Input in any form therefore meets the same size test. The error class travels as an
 * argument, which keeps the failures of the two types apart.
 */
#include "pkg/kuvra/piece_id.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "pkg/kuvra/base32.h"

namespace kuvra {
namespace {

// FromBytes of an N-byte identifier with its class and length message.
template <typename ID>
Result<ID> FromBytes(io::ConstByteSpan data, const ErrorClass& cls, std::string_view what) {
  // The test is for inequality, so 31, 33 and 0 bytes are all refused for a piece ID; the copy
  // below relies on the exact size.
  if (data.size() != ID::kSize)
    return cls.Newf("not enough bytes to make a {}; have {}, need {}", what, data.size(), ID::kSize);
  std::array<uint8_t, ID::kSize> a;
  std::copy(data.begin(), data.end(), a.begin());
  return ID(a);
}

template <typename ID>
Result<ID> FromString(std::string_view text, const ErrorClass& cls,
                      Result<ID> (*from_bytes)(io::ConstByteSpan)) {
  auto decoded = Base32Decode(text);
  if (!decoded) return cls.Wrap(decoded.error());
  return from_bytes(*decoded);
}

template <typename ID>
Error Unmarshal(ID& id, io::ConstByteSpan data, Result<ID> (*from_bytes)(io::ConstByteSpan)) {
  auto r = from_bytes(data);
  // A failure overwrites id with the default value, so the caller's earlier ID does not survive a
  // bad input.
  id = r.value_or(ID{});
  return r.err();
}

template <typename ID>
Error UnmarshalJSON(ID& id, std::string_view json, const ErrorClass& cls,
                    Result<ID> (*from_string)(std::string_view)) {
  // Resetting first covers both failure paths below: bad quoting and bad text each leave the
  // default ID.
  id = ID{};
  auto inner = internal::Unquote(json);
  if (!inner) return cls.New("JSON value is not a quoted text");
  auto r = from_string(*inner);
  if (r) id = *r;
  return r.err();
}

}  // namespace

std::string PieceID::String() const { return Base32Encode(bytes_); }

PieceID PieceID::Derive(const NodeID& node) const {
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha512(), bytes_.data(), static_cast<int>(bytes_.size()), node.Raw().data(), node.Raw().size(),
           mac, &len) == nullptr)
    std::abort();  // HMAC-SHA512 over fixed-size buffers cannot fail short of memory exhaustion
  // SHA-512 yields 64 bytes, of which the first 32 become the new ID and the rest are dropped.
  std::array<uint8_t, kPieceIdSize> a;
  std::copy(mac, mac + kPieceIdSize, a.begin());
  return PieceID(a);
}

// The kuvra:: qualifier is needed, because inside the member function the plain name finds the
// member and hides the template.
Error PieceID::Unmarshal(io::ConstByteSpan data) { return kuvra::Unmarshal(*this, data, &PieceIDFromBytes); }
std::string PieceID::MarshalJSON() const { return "\"" + String() + "\""; }
Error PieceID::UnmarshalJSON(std::string_view json) {
  return kuvra::UnmarshalJSON(*this, json, ErrPieceID, &PieceIDFromString);
}

std::string SerialNumber::String() const { return Base32Encode(bytes_); }
Error SerialNumber::Unmarshal(io::ConstByteSpan data) {
  return kuvra::Unmarshal(*this, data, &SerialNumberFromBytes);
}
std::string SerialNumber::MarshalJSON() const { return "\"" + String() + "\""; }
Error SerialNumber::UnmarshalJSON(std::string_view json) {
  return kuvra::UnmarshalJSON(*this, json, ErrSerialNumber, &SerialNumberFromString);
}

Result<PieceID> PieceIDFromBytes(io::ConstByteSpan data) {
  return FromBytes<PieceID>(data, ErrPieceID, "piece ID");
}
Result<PieceID> PieceIDFromString(std::string_view text) {
  return FromString<PieceID>(text, ErrPieceID, &PieceIDFromBytes);
}
Result<SerialNumber> SerialNumberFromBytes(io::ConstByteSpan data) {
  return FromBytes<SerialNumber>(data, ErrSerialNumber, "serial number");
}
Result<SerialNumber> SerialNumberFromString(std::string_view text) {
  return FromString<SerialNumber>(text, ErrSerialNumber, &SerialNumberFromBytes);
}

}  // namespace kuvra
