/*
 * Checks the registries against literal lists of message types, enumerations with their values,
 * index paths, imports and service methods. Two static tables drive the main tests: each entry is
 * looked up by name, then the registered names as a whole are compared with the expected ones, so
 * a missing type and an extra type both fail. A schema change has to be repeated in these tables,
 * and reordering declarations can fail the path, import and service checks. The registry is filled
 * once per process and only read here, so the tests depend on no order among themselves.
 */
#include "pkg/pb/registry.h"

#include <set>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "pkg/pb/metainfo.pb.h"
#include "pkg/pb/node.pb.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/pb/overlay.pb.h"
#include "pkg/pb/piecestore.pb.h"
#include "pkg/pb/pointerdb.pb.h"

namespace kuvra::pkg::pb {
namespace {

struct FileTypes {
  std::string file;
  std::string package;
  std::vector<std::string> messages;
};

// The message types each schema file must register, by file name.
const std::vector<FileTypes>& ExpectedFiles() {
  // Keep the entries sorted by file name: the file test compares them in order with
  // RegisteredFiles. The order of names within one entry is not checked, since messages are
  // compared as sets.
  static const std::vector<FileTypes> files = {
      {"bandwidth.proto", "bandwidth",
       {"AgreementsSummary", "BandwidthSettlementRequest", "BandwidthSettlementResponse"}},
      {"certificate.proto", "node", {"SigningRequest", "SigningResponse"}},
      {"datarepair.proto", "repair", {"InjuredSegment"}},
      {"inspector.proto", "inspector",
       {"ListIrreparableSegmentsRequest", "IrreparableSegment", "ListIrreparableSegmentsResponse",
        "GetStatsRequest", "GetStatsResponse", "CreateStatsRequest", "CreateStatsResponse",
        "CountNodesResponse", "CountNodesRequest", "GetBucketListRequest", "GetBucketListResponse",
        "GetBucketListResponse.Bucket", "GetBucketsRequest", "GetBucketsResponse",
        "GetBucketRequest", "GetBucketResponse", "Bucket", "BucketList", "PingNodeRequest",
        "PingNodeResponse", "LookupNodeRequest", "LookupNodeResponse", "NodeInfoRequest",
        "NodeInfoResponse", "FindNearRequest", "FindNearResponse", "DumpNodesRequest",
        "DumpNodesResponse", "StatsRequest", "StatSummaryResponse", "DashboardRequest",
        "DashboardResponse", "SegmentHealthRequest", "SegmentHealth", "SegmentHealthResponse",
        "ObjectHealthRequest", "ObjectHealthResponse"}},
      {"meta.proto", "objects", {"SerializableMeta"}},
      {"metainfo.proto", "metainfo",
       {"AddressedOrderLimit", "SegmentWriteRequest", "SegmentWriteResponse",
        "SegmentCommitRequest", "SegmentCommitResponse", "SegmentDownloadRequest",
        "SegmentDownloadResponse", "SegmentInfoRequest", "SegmentInfoResponse",
        "SegmentDeleteRequest", "SegmentDeleteResponse", "ListSegmentsRequest",
        "ListSegmentsResponse", "ListSegmentsResponse.Item"}},
      {"node.proto", "node",
       {"Node", "NodeAddress", "NodeStats", "NodeOperator", "NodeCapacity", "NodeMetadata",
        "NodeRestrictions", "NodeVersion"}},
      {"orders.proto", "orders",
       {"OrderLimit2", "Order2", "PieceHash", "SettlementRequest", "SettlementResponse"}},
      {"overlay.proto", "overlay",
       {"QueryRequest", "QueryResponse", "PingRequest", "PingResponse", "InfoRequest",
        "InfoResponse", "GraphRequest", "GraphResponse", "Restriction"}},
      {"piecestore.proto", "piecestoreroutes",
       {"PayerBandwidthAllocation", "RenterBandwidthAllocation", "SignedMessage", "SignedHash"}},
      {"piecestore2.proto", "piecestore",
       {"PieceUploadRequest", "PieceUploadRequest.Chunk", "PieceUploadResponse",
        "PieceDownloadRequest", "PieceDownloadRequest.Chunk", "PieceDownloadResponse",
        "PieceDownloadResponse.Chunk", "PieceDeleteRequest", "PieceDeleteResponse"}},
      {"pointerdb.proto", "pointerdb",
       {"RedundancyScheme", "RemotePiece", "RemoteSegment", "Pointer", "ListResponse",
        "ListResponse.Item"}},
      {"streams.proto", "streams", {"SegmentMeta", "StreamInfo", "StreamMeta"}},
  };
  return files;
}

// The name is the registered form, with "_" between message and enumeration. List all values of
// the enumeration, because the table sizes are compared as well.
struct ExpectedEnum {
  std::string name;
  std::vector<std::pair<std::string, int32_t>> values;
};

const std::vector<ExpectedEnum>& ExpectedEnums() {
  // Equal value names can carry different numbers: PUT is 1 in orders.PieceAction but 0 in
  // piecestoreroutes.BandwidthAction, so mixed-up tables would show.
  static const std::vector<ExpectedEnum> enums = {
      {"bandwidth.AgreementsSummary_Status", {{"FAIL", 0}, {"OK", 1}, {"REJECTED", 2}}},
      {"node.NodeType",
       {{"INVALID", 0}, {"SATELLITE", 1}, {"STORAGE", 2}, {"UPLINK", 3}, {"BOOTSTRAP", 4}}},
      {"node.NodeTransport", {{"TCP_TLS_GRPC", 0}}},
      {"orders.PieceAction",
       {{"INVALID", 0}, {"PUT", 1}, {"GET", 2}, {"GET_AUDIT", 3}, {"GET_REPAIR", 4},
        {"PUT_REPAIR", 5}, {"DELETE", 6}}},
      {"orders.SettlementResponse_Status", {{"INVALID", 0}, {"ACCEPTED", 1}, {"REJECTED", 2}}},
      {"overlay.Restriction_Operator", {{"LT", 0}, {"EQ", 1}, {"GT", 2}, {"LTE", 3}, {"GTE", 4}}},
      {"overlay.Restriction_Operand", {{"FREE_BANDWIDTH", 0}, {"FREE_DISK", 1}}},
      {"piecestoreroutes.BandwidthAction",
       {{"PUT", 0}, {"GET", 1}, {"GET_AUDIT", 2}, {"GET_REPAIR", 3}, {"PUT_REPAIR", 4}}},
      {"pointerdb.RedundancyScheme_SchemeType", {{"RS", 0}}},
      {"pointerdb.Pointer_DataType", {{"INLINE", 0}, {"REMOTE", 1}}},
  };
  return enums;
}

// Reverses the registry's gzip step. The checks inside are EXPECT and not ASSERT because a fatal
// gtest assertion can only be used in a function returning void.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Each round empties up to one buffer into out. For 5000 bytes of output the first round appends
  // 4096 and the second 904, which ends with Z_STREAM_END. Truncated input makes inflate return an
  // error once it can make no progress, so the loop ends and the check below fails.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

TEST(Registry, EveryMessageTypeIsRegisteredUnderItsNameInItsFile) {
  Init();
  std::set<std::string> expected;
  for (const FileTypes& f : ExpectedFiles()) {
    for (const std::string& m : f.messages) {
      std::string name = f.package + "." + m;
      expected.insert(name);
      const google::protobuf::Descriptor* d = MessageType(name);
      // ASSERT stops the test here, because the next lines dereference d.
      ASSERT_NE(d, nullptr) << name;
      EXPECT_EQ(d->file()->name(), f.file) << name;
      EXPECT_EQ(d->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    }
  }
  // The set would swallow a name listed twice, so the count proves that the 102 expected names are
  // distinct, also across the two files of package node.
  EXPECT_EQ(expected.size(), 102u);
  std::set<std::string> registered(RegisteredMessageTypes().begin(), RegisteredMessageTypes().end());
  // The loop above finds missing types; this comparison also finds registered types that the table
  // does not list.
  EXPECT_EQ(registered, expected);
}

TEST(Registry, MapEntryIsRegisteredApartFromMessages) {
  const google::protobuf::Descriptor* d = MapEntryType("objects.SerializableMeta.UserDefinedEntry");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->options().map_entry());
  // The entry type is a nested message to protobuf, so registration has to sort it out by its
  // map_entry option; here it must be absent from the message table.
  EXPECT_EQ(MessageType("objects.SerializableMeta.UserDefinedEntry"), nullptr);
  EXPECT_EQ(RegisteredMapEntryTypes(),
            std::vector<std::string>{"objects.SerializableMeta.UserDefinedEntry"});
}

TEST(Registry, EnumerationsAndTheirTables) {
  std::set<std::string> expected;
  for (const ExpectedEnum& e : ExpectedEnums()) {
    expected.insert(e.name);
    const EnumTable* t = EnumType(e.name);
    ASSERT_NE(t, nullptr) << e.name;
    // Equal sizes together with the lookups below leave no room for extra entries in either
    // direction of the mapping.
    EXPECT_EQ(t->names.size(), e.values.size()) << e.name;
    EXPECT_EQ(t->values.size(), e.values.size()) << e.name;
    for (const auto& [value_name, number] : e.values) {
      EXPECT_EQ(t->names.at(number), value_name) << e.name;
      EXPECT_EQ(t->values.at(value_name), number) << e.name;
    }
  }
  std::set<std::string> registered(RegisteredEnums().begin(), RegisteredEnums().end());
  EXPECT_EQ(registered, expected);
  // Nested enumerations are registered with "_", not with the runtime's ".".
  EXPECT_EQ(EnumType("orders.SettlementResponse.Status"), nullptr);

  // Spot checks that the generated accessor functions are tied to the right tables, some by number
  // and some by name.
  EXPECT_EQ(NodeType_name().at(2), "STORAGE");
  EXPECT_EQ(PieceAction_value().at("DELETE"), 6);
  EXPECT_EQ(Restriction_Operator_name().at(3), "LTE");
  EXPECT_EQ(BandwidthAction_value().at("PUT"), 0);
  EXPECT_EQ(Pointer_DataType_name().at(1), "REMOTE");
  EXPECT_EQ(SettlementResponse_Status_value().at("ACCEPTED"), 1);
  EXPECT_EQ(AgreementsSummary_Status_name().at(1), "OK");
}

TEST(Registry, FilesCarryTheirGzipCompressedDescriptors) {
  std::vector<std::string> names;
  for (const FileTypes& f : ExpectedFiles()) names.push_back(f.file);
  // Compared as vectors, so order and repetition count here, unlike in the set comparisons of the
  // type tests.
  EXPECT_EQ(RegisteredFiles(), names);  // registered in file-name order
  for (const FileTypes& f : ExpectedFiles()) {
    const std::string* gz = CompressedFileDescriptor(f.file);
    ASSERT_NE(gz, nullptr) << f.file;
    // Guards the two index accesses that follow.
    ASSERT_GE(gz->size(), 2u);
    // Gzip data starts with the bytes 0x1F 0x8B. The cast matters where char is signed, since 0x8B
    // would otherwise compare as a negative number.
    EXPECT_EQ(static_cast<uint8_t>((*gz)[0]), 0x1F);
    EXPECT_EQ(static_cast<uint8_t>((*gz)[1]), 0x8B);
    google::protobuf::FileDescriptorProto proto;
    // Unpacking and parsing shows that the stored bytes are a full FileDescriptorProto, not merely
    // something with a gzip header.
    ASSERT_TRUE(proto.ParseFromString(Gunzip(*gz))) << f.file;
    EXPECT_EQ(proto.name(), f.file);
    EXPECT_EQ(proto.package(), f.package);
    EXPECT_EQ(proto.syntax(), "proto3");
  }
  // Two of the schemas import fieldopts.proto, but an import alone does not register a file.
  EXPECT_EQ(CompressedFileDescriptor("fieldopts.proto"), nullptr);
}

TEST(Registry, DescriptorPathsAndImports) {
  struct Case {
    const google::protobuf::Descriptor* d;
    std::vector<int> path;
  };
  // Indexes count from 0 in declaration order, and nested types do not use up a top-level index:
  // ObjectHealthResponse is 37th in the expected list, one entry before it is nested, so its index
  // is 35. The types found through MessageType are those whose generated headers are not included
  // here.
  const Case cases[] = {
      {::pointerdb::ListResponse_Item::descriptor(), {4, 0}},
      {::metainfo::ListSegmentsResponse_Item::descriptor(), {12, 0}},
      {::metainfo::SegmentDeleteResponse::descriptor(), {10}},
      {::node::NodeVersion::descriptor(), {7}},
      {::orders::SettlementResponse::descriptor(), {4}},
      {::overlay::Restriction::descriptor(), {8}},
      {MessageType("inspector.CountNodesResponse"), {7}},
      {MessageType("inspector.GetBucketListResponse.Bucket"), {10, 0}},
      {MessageType("inspector.ObjectHealthResponse"), {35}},
      {MessageType("piecestore.PieceDownloadResponse.Chunk"), {3, 0}},
  };
  for (const Case& c : cases) {
    DescriptorPath p = MessageDescriptorPath(c.d);
    EXPECT_EQ(p.path, c.path) << c.d->full_name();
    // Compares pointers, not contents: both routes must lead to the one string stored in the
    // registry.
    EXPECT_EQ(p.compressed, CompressedFileDescriptor(c.d->file()->name()));
  }
  // A top-level enumeration has a single index, here the second in node.proto. A nested one gets
  // its message's path first: Pointer is message 3 and DataType its enumeration 0, giving {3, 0}.
  EXPECT_EQ(EnumDescriptorOf<::node::NodeTransport>().path, std::vector<int>{1});
  EXPECT_EQ(EnumDescriptorOf<::pointerdb::Pointer_DataType>().path, (std::vector<int>{3, 0}));
  EXPECT_EQ(EnumDescriptorOf<::orders::SettlementResponse_Status>().path, (std::vector<int>{4, 0}));
  EXPECT_EQ(EnumDescriptorOf<::pointerdb::RedundancyScheme_SchemeType>().path,
            (std::vector<int>{0, 0}));
  EXPECT_EQ(EnumDescriptorOf<::overlay::Restriction_Operand>().path, (std::vector<int>{8, 1}));

  // Imports in the order the schema files give them.
  auto imports = [](const google::protobuf::FileDescriptor* f) {
    // dependency() covers direct imports only, in the order of the import statements, so the
    // expected lists are sensitive to reordering.
    std::vector<std::string> out;
    for (int i = 0; i < f->dependency_count(); ++i) out.push_back(f->dependency(i)->name());
    return out;
  };
  EXPECT_EQ(imports(::pointerdb::Pointer::descriptor()->file()),
            (std::vector<std::string>{"google/protobuf/timestamp.proto", "fieldopts.proto",
                                      "node.proto", "piecestore.proto", "orders.proto"}));
  EXPECT_EQ(imports(::metainfo::SegmentInfoRequest::descriptor()->file()),
            (std::vector<std::string>{"fieldopts.proto", "google/protobuf/timestamp.proto",
                                      "node.proto", "pointerdb.proto", "orders.proto"}));
}

TEST(Registry, EnumStringFallsBackToTheNumber) {
  EXPECT_EQ(EnumString(::orders::PUT), "PUT");
  // PieceAction ends at 6, so 7 has no name and comes back as decimal text. The cast stands for a
  // number received from a peer that knows more values, which proto3 enumerations can hold.
  EXPECT_EQ(EnumString(static_cast<::orders::PieceAction>(7)), "7");
  // The C++ constant has the message and enumeration names in front, but the result is the bare
  // value name from the schema.
  EXPECT_EQ(EnumString(::overlay::Restriction_Operator_LTE), "LTE");
  EXPECT_EQ(EnumString(static_cast<::overlay::Restriction_Operator>(7)), "7");
  EXPECT_EQ(EnumString(static_cast<::piecestoreroutes::BandwidthAction>(7)), "7");
}

TEST(Registry, ServiceMethodPaths) {
  const google::protobuf::ServiceDescriptor* m =
      ::metainfo::SegmentInfoRequest::descriptor()->file()->FindServiceByName("Metainfo");
  ASSERT_NE(m, nullptr);
  std::vector<std::string> methods;
  for (int i = 0; i < m->method_count(); ++i) {
    // Builds the path form that gRPC uses on the wire, "/package.Service/Method", so renaming a
    // package, service or method shows up here as a protocol change.
    methods.push_back("/" + m->full_name() + "/" + m->method(i)->name());
  }
  EXPECT_EQ(methods, (std::vector<std::string>{
                         "/metainfo.Metainfo/CreateSegment", "/metainfo.Metainfo/CommitSegment",
                         "/metainfo.Metainfo/SegmentInfo", "/metainfo.Metainfo/DownloadSegment",
                         "/metainfo.Metainfo/DeleteSegment", "/metainfo.Metainfo/ListSegments"}));
  // The service is reached through the file of a registered message, as the header generated for
  // piecestore2.proto is not included.
  const google::protobuf::ServiceDescriptor* p =
      MessageType("piecestore.PieceDeleteRequest")->file()->FindServiceByName("Piecestore");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->full_name(), "piecestore.Piecestore");
  // Upload streams from the client only and is answered once, which is the shape that the upload
  // client relies on when it half-closes and then reads one response.
  EXPECT_TRUE(p->FindMethodByName("Upload")->client_streaming());
  EXPECT_FALSE(p->FindMethodByName("Upload")->server_streaming());
  EXPECT_TRUE(p->FindMethodByName("Download")->server_streaming());
  EXPECT_FALSE(p->FindMethodByName("Delete")->client_streaming());
}

}  // namespace
}  // namespace kuvra::pkg::pb
