/*
 * Builds a process-wide registry of the protobuf schema by walking the file descriptors once, and
 * answers lookups from it by name or by descriptor. Init does the walk under a once flag: each
 * file's enums and messages are recorded first, then its gzip-compressed descriptor. The lookups
 * run Init before they read, so callers need no set-up order. They return pointers and references
 * into the registry itself, which hold because nothing is erased or changed after the walk. Enum
 * naming and EnumString work from descriptors alone and need no Init.
 */
#include "pkg/pb/registry.h"

#include <absl/synchronization/mutex.h>

#include <mutex>
#include <unordered_map>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <zlib.h>

#include "pkg/pb/bandwidth.pb.h"
#include "pkg/pb/certificate.pb.h"
#include "pkg/pb/datarepair.pb.h"
#include "pkg/pb/inspector.pb.h"
#include "pkg/pb/meta.pb.h"
#include "pkg/pb/metainfo.pb.h"
#include "pkg/pb/node.pb.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/pb/overlay.pb.h"
#include "pkg/pb/piecestore.pb.h"
#include "pkg/pb/piecestore2.pb.h"
#include "pkg/pb/pointerdb.pb.h"
#include "pkg/pb/streams.pb.h"
#include "platform/log/log.h"

namespace kuvra::pkg::pb {
namespace {

namespace gp = google::protobuf;

// The maps serve lookups by name; the order vectors exist because an unordered_map iterates in no
// useful order. Values in file_by_descriptor point at strings owned by files, so an entry of files
// must not be erased or replaced while the registry lives.
struct Registry {
  std::unordered_map<std::string, const gp::Descriptor*> messages;
  std::unordered_map<std::string, const gp::Descriptor*> map_entries;
  std::unordered_map<std::string, EnumTable> enums;
  std::unordered_map<std::string, std::string> files;
  std::unordered_map<const gp::FileDescriptor*, const std::string*> file_by_descriptor;
  std::vector<std::string> message_order, map_entry_order, enum_order, file_order;
};

// Built on first call, which C++ makes thread-safe. The reference may be taken before Init has
// run, but the contents may be read only afterwards.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

// The schema files in registration order (by file name). Naming one message
// of each file keeps its generated code linked in.
std::vector<const gp::FileDescriptor*> SchemaFiles() {
  // RegisterFile does not follow imports, so a schema file without an entry here is not found by
  // the lookups.
  return {
      ::bandwidth::AgreementsSummary::descriptor()->file(),
      ::node::SigningRequest::descriptor()->file(),
      ::repair::InjuredSegment::descriptor()->file(),
      ::inspector::CountNodesRequest::descriptor()->file(),
      ::objects::SerializableMeta::descriptor()->file(),
      ::metainfo::SegmentInfoRequest::descriptor()->file(),
      ::node::Node::descriptor()->file(),
      ::orders::OrderLimit2::descriptor()->file(),
      ::overlay::Restriction::descriptor()->file(),
      ::piecestoreroutes::SignedHash::descriptor()->file(),
      ::piecestore::PieceDeleteRequest::descriptor()->file(),
      ::pointerdb::Pointer::descriptor()->file(),
      ::streams::StreamMeta::descriptor()->file(),
  };
}

// gzip (RFC 1952) of data at the default compression level.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window (32 KiB); adding 16 makes zlib write a gzip header and trailer
  // instead of its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    log::StdFatal("proto: cannot start gzip compression");
  }
  // The single deflate call below has no loop to supply more output space, so the buffer must hold
  // the worst case from the start. It is cut to the real length afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // With Z_FINISH, only Z_STREAM_END means that all input was consumed and the trailer written.
  // The check waits until deflateEnd has released the stream.
  if (rc != Z_STREAM_END) log::StdFatal("proto: gzip compression of a descriptor failed");
  return out;
}

void RegisterEnum(Registry& r, const gp::EnumDescriptor* e) {
  std::string name = EnumRegisteredName(e);
  if (r.enums.contains(name)) log::StdFatal("proto: duplicate enum registered: " + name);
  EnumTable table{name, e, {}, {}};
  for (int i = 0; i < e->value_count(); ++i) {
    const gp::EnumValueDescriptor* v = e->value(i);
    // emplace keeps the first entry for a key. If an enum with aliases declares A = 1 and then B =
    // 1, names holds 1 -> A, while values holds both A -> 1 and B -> 1.
    table.names.emplace(v->number(), v->name());
    table.values.emplace(v->name(), v->number());
  }
  r.enums.emplace(name, std::move(table));
  // The move comes last because the emplace above still needs name for its key.
  r.enum_order.push_back(std::move(name));
}

// Records a message before the types nested in it, so message_order lists an outer type ahead of
// its inner ones. The entry types that protobuf generates for map fields arrive here as nested
// messages and are told apart by their map_entry option.
void RegisterMessage(Registry& r, const gp::Descriptor* d) {
  const bool map_entry = d->options().map_entry();
  auto& table = map_entry ? r.map_entries : r.messages;
  // On a duplicate the first descriptor stays, and the order list gains no second entry.
  if (!table.emplace(d->full_name(), d).second) {
    log::StdPrintf("proto: duplicate proto type registered: {}", d->full_name());
  } else {
    (map_entry ? r.map_entry_order : r.message_order).push_back(d->full_name());
  }
  for (int i = 0; i < d->nested_type_count(); ++i) RegisterMessage(r, d->nested_type(i));
  for (int i = 0; i < d->enum_type_count(); ++i) RegisterEnum(r, d->enum_type(i));
}

void RegisterFile(Registry& r, const gp::FileDescriptor* f) {
  for (int i = 0; i < f->enum_type_count(); ++i) RegisterEnum(r, f->enum_type(i));
  for (int i = 0; i < f->message_type_count(); ++i) RegisterMessage(r, f->message_type(i));
  gp::FileDescriptorProto proto;
  f->CopyTo(&proto);
  std::string raw;
  proto.SerializeToString(&raw);
  auto [it, inserted] = r.files.emplace(f->name(), Gzip(raw));
  if (inserted) {
    r.file_order.push_back(f->name());
    // The address of a mapped value in an unordered_map survives rehashing, so this pointer stays
    // good as later files are added.
    r.file_by_descriptor.emplace(f, &it->second);
  }
}

// The runtime's own messages (invalid UTF-8 met while encoding or decoding,
// and the like) go to the process logger; a peer can cause them, so they are
// warnings, never writes to standard error.
void RuntimeLog(gp::LogLevel level, const char* filename, int line, const std::string& message) {
  // Severity is shifted down one step: info becomes debug, error becomes a warning and fatal
  // becomes an error.
  auto logger = log::L().Named("protobuf");
  switch (level) {
    case gp::LOGLEVEL_INFO:
      logger.Debug(message, log::String("file", filename), log::Int("line", line));
      break;
    case gp::LOGLEVEL_WARNING:
    case gp::LOGLEVEL_ERROR:
      logger.Warn(message, log::String("file", filename), log::Int("line", line));
      break;
    case gp::LOGLEVEL_FATAL:
      logger.Error(message, log::String("file", filename), log::Int("line", line));
      break;
  }
}

const EnumTable& MustEnum(std::string_view name) {
  const EnumTable* t = EnumType(name);
  if (t == nullptr) log::StdFatal("proto: enum not registered: " + std::string(name));
  return *t;
}

template <typename Map>
auto Lookup(const Map& m, std::string_view key) -> const typename Map::mapped_type* {
  // m was bound before this call, but it refers to the live map, so the find below sees what Init
  // put there.
  Init();
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

void Init() {
  static std::once_flag once;
  // Code run inside this lambda must use r directly and not the public lookups: they call Init,
  // and re-entering call_once on the same flag deadlocks.
  std::call_once(once, [] {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    // Installed ahead of the registration below, so that runtime messages raised during it also
    // reach the process logger.
    gp::SetLogHandler(&RuntimeLog);
    // Debian builds absl as a debug build, which checks every lock of gRPC's
    // against a global graph of lock orders: a cost on each of the many
    // locks a piece transfer takes, and a check the release build of the
    // library would not make.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    Registry& r = TheRegistry();
    for (const gp::FileDescriptor* f : SchemaFiles()) RegisterFile(r, f);
  });
}

const gp::Descriptor* MessageType(std::string_view name) {
  // The map stores descriptor pointers, so Lookup yields a pointer to a pointer; null there means
  // the name is not registered.
  auto p = Lookup(TheRegistry().messages, name);
  return p ? *p : nullptr;
}

const gp::Descriptor* MapEntryType(std::string_view name) {
  auto p = Lookup(TheRegistry().map_entries, name);
  return p ? *p : nullptr;
}

const EnumTable* EnumType(std::string_view name) { return Lookup(TheRegistry().enums, name); }

const std::string* CompressedFileDescriptor(std::string_view file_name) {
  return Lookup(TheRegistry().files, file_name);
}

const std::vector<std::string>& RegisteredMessageTypes() {
  Init();
  return TheRegistry().message_order;
}
const std::vector<std::string>& RegisteredMapEntryTypes() {
  Init();
  return TheRegistry().map_entry_order;
}
const std::vector<std::string>& RegisteredEnums() {
  Init();
  return TheRegistry().enum_order;
}
const std::vector<std::string>& RegisteredFiles() {
  Init();
  return TheRegistry().file_order;
}

// Prepends enclosing message names from the inside out. For enum E in message B inside message A
// of package p, name grows from E to B_E to A_B_E, giving p.A_B_E. Protobuf's own full name,
// p.A.B.E, does not match the enum registry.
std::string EnumRegisteredName(const gp::EnumDescriptor* e) {
  std::string name = e->name();
  for (const gp::Descriptor* d = e->containing_type(); d != nullptr; d = d->containing_type()) {
    name = d->name() + "_" + name;
  }
  const std::string& package = e->file()->package();
  return package.empty() ? name : package + "." + name;
}

// d must not be null. For a type whose file is not registered, compressed stays null but the path
// is still filled.
DescriptorPath MessageDescriptorPath(const gp::Descriptor* d) {
  Init();
  DescriptorPath out;
  auto it = TheRegistry().file_by_descriptor.find(d->file());
  if (it != TheRegistry().file_by_descriptor.end()) out.compressed = it->second;
  // Walks outwards and inserts at the front, so the outermost index ends up first: a type at index
  // 0 inside top-level message 2 gives {0}, then {2, 0}.
  for (; d != nullptr; d = d->containing_type()) out.path.insert(out.path.begin(), d->index());
  return out;
}

DescriptorPath EnumDescriptorPath(const gp::EnumDescriptor* e) {
  DescriptorPath out;
  if (e->containing_type() != nullptr) {
    out = MessageDescriptorPath(e->containing_type());
  } else {
    Init();
    auto it = TheRegistry().file_by_descriptor.find(e->file());
    if (it != TheRegistry().file_by_descriptor.end()) out.compressed = it->second;
  }
  // Enums are numbered separately from messages, so the last index counts within the enum list of
  // the parent: {2, 1} is the second enum of top-level message 2.
  out.path.push_back(e->index());
  return out;
}

std::string EnumString(const gp::EnumDescriptor* e, int32_t value) {
  const gp::EnumValueDescriptor* v = e->FindValueByNumber(value);
  return v != nullptr ? v->name() : std::to_string(value);
}

// Defines the _name and _value accessors for one enum. The string must equal what
// EnumRegisteredName builds, underscores included; a mismatch still compiles and shows up only
// when an accessor is called.
#define KUVRA_PB_ENUM_TABLES(fn, registered)                                     \
  const EnumNames& fn##_name() { return MustEnum(registered).names; }            \
  const EnumValues& fn##_value() { return MustEnum(registered).values; }

KUVRA_PB_ENUM_TABLES(AgreementsSummary_Status, "bandwidth.AgreementsSummary_Status")
KUVRA_PB_ENUM_TABLES(NodeType, "node.NodeType")
KUVRA_PB_ENUM_TABLES(NodeTransport, "node.NodeTransport")
KUVRA_PB_ENUM_TABLES(PieceAction, "orders.PieceAction")
KUVRA_PB_ENUM_TABLES(SettlementResponse_Status, "orders.SettlementResponse_Status")
KUVRA_PB_ENUM_TABLES(Restriction_Operator, "overlay.Restriction_Operator")
KUVRA_PB_ENUM_TABLES(Restriction_Operand, "overlay.Restriction_Operand")
KUVRA_PB_ENUM_TABLES(BandwidthAction, "piecestoreroutes.BandwidthAction")
KUVRA_PB_ENUM_TABLES(RedundancyScheme_SchemeType, "pointerdb.RedundancyScheme_SchemeType")
KUVRA_PB_ENUM_TABLES(Pointer_DataType, "pointerdb.Pointer_DataType")

#undef KUVRA_PB_ENUM_TABLES

}  // namespace kuvra::pkg::pb
