/*
 * Acts only on the zero node type; other values return before a message is built.
 */
#include "pkg/pb/node_type.h"

#include <string>

#include "platform/log/log.h"

namespace kuvra::pkg::pb {

void DPanicOnInvalid(::node::NodeType type, std::string_view from) {
  if (type != ::node::INVALID) return;
  log::L().DPanic("INVALID NODE TYPE: " + std::string(from));
}

}  // namespace kuvra::pkg::pb
