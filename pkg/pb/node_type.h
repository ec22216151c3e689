// Operations of node.NodeType beside the generated ones.
#pragma once

#include <string_view>

#include "pkg/pb/node.pb.h"

namespace kuvra::pkg::pb {

// Logs "INVALID NODE TYPE: <from>" at dpanic level on the process logger when
// type is INVALID (0); does nothing otherwise.
void DPanicOnInvalid(::node::NodeType type, std::string_view from);

}  // namespace kuvra::pkg::pb
