// The bytes that a self-signed message is signed over: its encoding with the
// signature field emptied, every other field (identifiers and unknown fields
// included) unchanged. The message itself is not changed.
#pragma once

#include <string>

#include "pkg/pb/orders.pb.h"
#include "platform/errs/result.h"

namespace kuvra::pkg::pb {

// Fail only with the identifier type's error for an identifier of a wrong
// length.
Result<std::string> SignedBytes(const ::orders::OrderLimit2& limit);  // without satellite_signature
Result<std::string> SignedBytes(const ::orders::Order2& order);       // without uplink_signature
Result<std::string> SignedBytes(const ::orders::PieceHash& hash);     // without signature

}  // namespace kuvra::pkg::pb
