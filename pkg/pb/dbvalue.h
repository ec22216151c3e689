// Database value functions: a message stored in a database column as its
// encoding, and the utility operations of the older piece protocol's
// allocation messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <google/protobuf/message.h>

#include "pkg/pb/datarepair.pb.h"
#include "pkg/pb/piecestore.pb.h"
#include "platform/errs/errs.h"

namespace kuvra::pkg::pb {

// "Protobuf Scanner" and "Protobuf Valuer".
inline const ErrorClass kScanError{"Protobuf Scanner"};
inline const ErrorClass kValueError{"Protobuf Valuer"};

// A database column value as a driver hands it over. ByteString is a byte
// string column value; std::string is text.
struct DBNull {};
struct ByteString {
  std::string bytes;
};
using DBValue =
    std::variant<DBNull, ByteString, std::string, int64_t, double, bool, std::chrono::system_clock::time_point>;

// Decodes a byte-string value into m (cleared first); the decoder's error
// comes in kScanError. Any other kind of value fails with kScanError and leaves
// m unchanged.
Error scan(google::protobuf::Message* m, const DBValue& v);

// The encoding of a message as a byte-string value, and the encoder's error in
// kValueError (the bytes are complete also then: an invalid UTF-8 text).
struct DBValueResult {
  DBValue value;
  Error err;
};
DBValueResult value(const google::protobuf::Message& m);

inline Error Scan(::repair::InjuredSegment* m, const DBValue& v) { return scan(m, v); }
inline Error Scan(::piecestoreroutes::RenterBandwidthAllocation* m, const DBValue& v) { return scan(m, v); }
inline DBValueResult Value(const ::repair::InjuredSegment& m) { return value(m); }
inline DBValueResult Value(const ::piecestoreroutes::RenterBandwidthAllocation& m) { return value(m); }

// Certificates and signature of the allocation messages and the signed hash.
// The values are copied into the message.
template <typename M>
void SetCerts(M* m, const std::vector<std::string>& certs) {
  m->mutable_certs()->Assign(certs.begin(), certs.end());
}
template <typename M>
void SetSignature(M* m, std::string signature) {
  m->set_signature(std::move(signature));
}

// A new allocation with the source's fields, certificates and signature
// copied; unknown fields are not carried over.
::piecestoreroutes::PayerBandwidthAllocation Clone(const ::piecestoreroutes::PayerBandwidthAllocation& src);

}  // namespace kuvra::pkg::pb
