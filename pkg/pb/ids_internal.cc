#include "pkg/pb/ids_internal.h"

#include <fmt/format.h>

namespace kuvra::pkg::pb::internal {

// Placeholder until the identifier package lands.
inline const ErrorClass ErrNodeIDTmp{"node ID error"};
inline const ErrorClass ErrPieceIDTmp{"piece ID error"};
inline const ErrorClass ErrSerialNumberTmp{"serial number error"};

IDKind IDKindFromName(std::string_view name) {
  if (name == "NodeID") return IDKind::kNodeID;
  if (name == "PieceID") return IDKind::kPieceID;
  if (name == "SerialNumber") return IDKind::kSerialNumber;
  return IDKind::kNone;
}

size_t IDSize(IDKind kind) { return kind == IDKind::kSerialNumber ? 16 : 32; }

Error IDLengthError(IDKind kind, size_t have) {
  switch (kind) {
    case IDKind::kNodeID:
      return ErrNodeIDTmp.Newf("not enough bytes to make a node id; have {}, need {}", have, 32);
    case IDKind::kPieceID:
      return ErrPieceIDTmp.Newf("not enough bytes to make a piece ID; have {}, need {}", have, 32);
    default:
      return ErrSerialNumberTmp.Newf("not enough bytes to make a serial number; have {}, need {}", have, 16);
  }
}

}  // namespace kuvra::pkg::pb::internal
