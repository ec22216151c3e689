// Identifier fields as typed IDs. In the generated records an identifier
// member is a byte string; these helpers read it as kuvra::NodeID, PieceID or
// SerialNumber and write one back. An empty member is the zero ID (the
// codec writes it as zero bytes of the ID's size).
//
//   kuvra::NodeID node = pb::IDOf<kuvra::NodeID>(limit.storage_node_id());
//   hash.set_piece_id(pb::IDBytes(piece_id));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "pkg/kuvra/node_id.h"
#include "pkg/kuvra/piece_id.h"
#include "platform/errs/result.h"

namespace kuvra::pkg::pb {

namespace internal {
inline io::ConstByteSpan Span(std::string_view raw) {
  return {reinterpret_cast<const uint8_t*>(raw.data()), raw.size()};
}
inline Result<NodeID> FromBytes(NodeID*, std::string_view raw) { return NodeIDFromBytes(Span(raw)); }
inline Result<PieceID> FromBytes(PieceID*, std::string_view raw) { return PieceIDFromBytes(Span(raw)); }
inline Result<SerialNumber> FromBytes(SerialNumber*, std::string_view raw) {
  return SerialNumberFromBytes(Span(raw));
}
}  // namespace internal

// The ID held by an identifier member: the zero ID when raw is empty, else
// the ID type's FromBytes (whose error names the wrong length).
template <typename ID>
Result<ID> ParseID(std::string_view raw) {
  if (raw.empty()) return ID();
  return internal::FromBytes(static_cast<ID*>(nullptr), raw);
}

// The ID held by an identifier member of a checked message (one that Decode
// or CheckIdentifiers accepted): never fails; a member of a wrong length,
// which such a message cannot hold, reads as the zero ID.
template <typename ID>
ID IDOf(std::string_view raw) {
  Result<ID> id = ParseID<ID>(raw);
  return id.has_value() ? *id : ID();
}

// The raw bytes to store in an identifier member.
template <typename ID>
std::string IDBytes(const ID& id) {
  return std::string(reinterpret_cast<const char*>(id.Raw().data()), ID::Size());
}

// The IDs of an identifier list; fails for the first element of a wrong
// length (an empty element included).
template <typename ID>
Result<std::vector<ID>> ParseIDList(const google::protobuf::RepeatedPtrField<std::string>& raw) {
  std::vector<ID> out;
  out.reserve(raw.size());
  for (const std::string& element : raw) {
    KUVRA_ASSIGN_OR_RETURN(ID id, internal::FromBytes(static_cast<ID*>(nullptr), element));
    out.push_back(id);
  }
  return out;
}

// Replaces the list with the raw bytes of ids.
template <typename ID>
void SetIDList(google::protobuf::RepeatedPtrField<std::string>* raw, const std::vector<ID>& ids) {
  raw->Clear();
  for (const ID& id : ids) raw->Add(IDBytes(id));
}

}  // namespace kuvra::pkg::pb
