/*
 * Stores protobuf messages as byte-string column values and reads them back through the codec,
 * giving each direction its own error class; it also copies an allocation message field by field.
 */
#include "pkg/pb/dbvalue.h"

#include <string_view>

#include "pkg/pb/codec.h"

namespace kuvra::pkg::pb {
namespace {

// index() picks the name, so the table must keep the order of DBValue's alternatives. A
// std::string is alternative 2 and gives "text".
std::string_view KindName(const DBValue& v) {
  static constexpr std::string_view kNames[] = {"null", "byte string", "text", "int64",
                                               "float64", "bool", "time"};
  return kNames[v.index()];
}

}  // namespace

Error scan(google::protobuf::Message* m, const DBValue& v) {
  const ByteString* b = std::get_if<ByteString>(&v);
  if (b == nullptr) {
    return kScanError.Newf("expected a byte string to scan into {}, got {}", m->GetDescriptor()->full_name(),
                          KindName(v));
  }
  // Wrap leaves the absence of an error as it is, so success needs no branch.
  return kScanError.Wrap(Decode(b->bytes, m));
}

DBValueResult value(const google::protobuf::Message& m) {
  EncodeResult enc = Encode(m);
  return {ByteString{std::move(enc.bytes)}, kValueError.Wrap(enc.err)};
}

::piecestoreroutes::PayerBandwidthAllocation Clone(const ::piecestoreroutes::PayerBandwidthAllocation& src) {
  ::piecestoreroutes::PayerBandwidthAllocation out;
  // Each field is copied by name, which leaves unknown fields behind. A field added to the message
  // must be added here too.
  out.set_satellite_id(src.satellite_id());
  out.set_uplink_id(src.uplink_id());
  out.set_max_size(src.max_size());
  out.set_expiration_unix_sec(src.expiration_unix_sec());
  out.set_serial_number(src.serial_number());
  out.set_action(src.action());
  out.set_created_unix_sec(src.created_unix_sec());
  *out.mutable_certs() = src.certs();
  out.set_signature(src.signature());
  return out;
}

}  // namespace kuvra::pkg::pb
