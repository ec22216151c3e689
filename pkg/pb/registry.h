// The network's wire protocol (pkg/pb): the thirteen schema files (compiled
// by protoc into the proto packages' own namespaces, such as ::node,
// ::orders, ::pointerdb, ::metainfo, ::piecestore), and the layer that the
// generated code does not give: identifier fields held as typed IDs, exact
// encode/decode checks, signed bytes, registries under the network's names,
// database value functions and typed service clients.
//
// This header: start-up registration and the registries.
//
// Init registers, once per process, every schema file with its message
// types, its map entry type and its enumerations (with their _name and _value
// tables), each file with its gzip-compressed descriptor. Registries are
// filled once and read-only afterwards: safe for concurrent use. Every lookup
// below calls Init itself, so calling Init early only fixes when the work is
// done.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

namespace kuvra::pkg::pb {

// Registers everything (see above) and routes the protobuf runtime's own log
// output to the process logger. Idempotent and thread-safe.
void Init();

using EnumNames = std::map<int32_t, std::string>;
using EnumValues = std::map<std::string, int32_t>;

// An enumeration as registered: its registered name (proto package, ".",
// enclosing message names and the enum name joined by "_", as
// "orders.SettlementResponse_Status") and its two tables.
struct EnumTable {
  std::string name;
  const google::protobuf::EnumDescriptor* descriptor = nullptr;
  EnumNames names;    // number -> value name
  EnumValues values;  // value name -> number
};

// The message type registered under name ("pointerdb.ListResponse.Item"), or
// nullptr.
const google::protobuf::Descriptor* MessageType(std::string_view name);
// The map entry type registered under name
// ("objects.SerializableMeta.UserDefinedEntry"), or nullptr.
const google::protobuf::Descriptor* MapEntryType(std::string_view name);
// The enumeration registered under name, or nullptr.
const EnumTable* EnumType(std::string_view name);
// The gzip-compressed binary descriptor of the schema file registered under
// file_name ("node.proto"), or nullptr.
const std::string* CompressedFileDescriptor(std::string_view file_name);

// Registered names in registration order (files by file name).
const std::vector<std::string>& RegisteredMessageTypes();
const std::vector<std::string>& RegisteredMapEntryTypes();
const std::vector<std::string>& RegisteredEnums();
const std::vector<std::string>& RegisteredFiles();

// The registered name of an enumeration descriptor ("pointerdb.Pointer_DataType").
std::string EnumRegisteredName(const google::protobuf::EnumDescriptor* e);

// A descriptor answer: the compressed descriptor of the schema file and the
// index path of the type in it (top-level index, then nested indexes).
struct DescriptorPath {
  const std::string* compressed = nullptr;
  std::vector<int> path;
};
DescriptorPath MessageDescriptorPath(const google::protobuf::Descriptor* d);
DescriptorPath EnumDescriptorPath(const google::protobuf::EnumDescriptor* e);

template <typename M>
DescriptorPath DescriptorOf() {
  return MessageDescriptorPath(M::descriptor());
}
template <typename E>
DescriptorPath EnumDescriptorOf() {
  return EnumDescriptorPath(google::protobuf::GetEnumDescriptor<E>());
}

// The value's name, or the number in decimal when it has none.
std::string EnumString(const google::protobuf::EnumDescriptor* e, int32_t value);
template <typename E>
std::string EnumString(E value) {
  return EnumString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int32_t>(value));
}

// The enumeration tables, named after the registered type.
const EnumNames& AgreementsSummary_Status_name();
const EnumValues& AgreementsSummary_Status_value();
const EnumNames& NodeType_name();
const EnumValues& NodeType_value();
const EnumNames& NodeTransport_name();
const EnumValues& NodeTransport_value();
const EnumNames& PieceAction_name();
const EnumValues& PieceAction_value();
const EnumNames& SettlementResponse_Status_name();
const EnumValues& SettlementResponse_Status_value();
const EnumNames& Restriction_Operator_name();
const EnumValues& Restriction_Operator_value();
const EnumNames& Restriction_Operand_name();
const EnumValues& Restriction_Operand_value();
const EnumNames& BandwidthAction_name();
const EnumValues& BandwidthAction_value();
const EnumNames& RedundancyScheme_SchemeType_name();
const EnumValues& RedundancyScheme_SchemeType_value();
const EnumNames& Pointer_DataType_name();
const EnumValues& Pointer_DataType_value();

}  // namespace kuvra::pkg::pb
