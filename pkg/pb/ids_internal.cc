/*
 * Lets code that learns an identifier's type only at run time look up its size and length error. A
 * schema name becomes a kind, and a switch on the kind leads to the typed functions of ids.h.
 */
#include "pkg/pb/ids_internal.h"

#include "pkg/pb/ids.h"

namespace kuvra::pkg::pb::internal {

IDKind IDKindFromName(std::string_view name) {
  if (name == "NodeID") return IDKind::kNodeID;
  if (name == "PieceID") return IDKind::kPieceID;
  if (name == "SerialNumber") return IDKind::kSerialNumber;
  return IDKind::kNone;
}

size_t IDSize(IDKind kind) {
  switch (kind) {
    case IDKind::kNodeID: return kNodeIdSize;
    case IDKind::kPieceID: return kPieceIdSize;
    case IDKind::kSerialNumber: return kSerialNumberSize;
    case IDKind::kNone: break;
  }
  return 0;
}

// Runs the type's own parser on raw and keeps only the error, so the text matches ParseID's. kNone
// yields no error.
Error IDLengthError(IDKind kind, std::string_view raw) {
  switch (kind) {
    case IDKind::kNodeID: return FromBytes(static_cast<NodeID*>(nullptr), raw).err();
    case IDKind::kPieceID: return FromBytes(static_cast<PieceID*>(nullptr), raw).err();
    case IDKind::kSerialNumber: return FromBytes(static_cast<SerialNumber*>(nullptr), raw).err();
    case IDKind::kNone: break;
  }
  return {};
}

}  // namespace kuvra::pkg::pb::internal
