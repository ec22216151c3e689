// Identifier kinds as the schema files name them, shared by the codec and the
// typed ID layer.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/errs/errs.h"

namespace kuvra::pkg::pb::internal {

enum class IDKind { kNone, kNodeID, kPieceID, kSerialNumber };

// The kind named by a customtype option value ("NodeID", ...), else kNone.
IDKind IDKindFromName(std::string_view name);
// 32, 32 or 16.
size_t IDSize(IDKind kind);
// The identifier type's own error for raw, a value of a wrong length.
Error IDLengthError(IDKind kind, std::string_view raw);

}  // namespace kuvra::pkg::pb::internal
