/*
 * Checks the codec against exact wire bytes, mostly through tables whose rows hold a message
 * factory and byte strings. One table is encoded, decoded and encoded again and must give the same
 * bytes each time; a second holds inputs that are accepted but come out in another form; a third
 * holds inputs that must fail with a given error text. The remaining tests cover invalid text,
 * wrong identifier lengths, the untouched source message, the bytes used for signing and the text
 * form of enums. Bytes are compared as hex text so that a mismatch can be read.
 */
#include "pkg/pb/codec.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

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
#include "pkg/pb/registry.h"
#include "pkg/pb/signed_bytes.h"
#include "pkg/pb/streams.pb.h"
#include "platform/io/io.h"
#include "platform/strings/strings.h"

namespace kuvra::pkg::pb {
namespace {

using google::protobuf::Message;

// Bytes from hex text; blanks are ignored.
std::string H(std::string_view hex) {
  // The text must hold an even number of hex digits. Nothing is validated: a character outside 0-9
  // and A-F is taken as a lower-case digit, and a lone last digit is dropped.
  std::string out;
  // Holds the first digit of a pair, with -1 meaning none is waiting. For "1F" it becomes 1, and
  // the F then completes 1 * 16 + 15 = 31.
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : c - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Upper-case hex, a blank between bytes ("12 02 61 FF"): the form the
// expected encodings are written in.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    platform::strings::AppendHexByte(out, c, platform::strings::HexCase::kUpper);
  }
  return out;
}

// Built by count, because a C string literal of zero bytes would end at its first one.
std::string Zeros(size_t n) { return std::string(n, '\0'); }
std::string Fill(size_t n, char c) { return std::string(n, c); }

// An all-zero order limit: its five identifiers and nothing else.
const std::string kZeroLimit = H("0A 10") + Zeros(16) + H("12 20") + Zeros(32) + H("1A 20") +
                               Zeros(32) + H("22 20") + Zeros(32) + H("2A 20") + Zeros(32);

// One message and its only accepted encoding. The want bytes serve twice, as the expected output
// and as the input of the decoding half, so they must re-encode to themselves.
struct Vector {
  std::string name;
  std::function<std::unique_ptr<Message>()> make;
  std::string want;
};

// Wraps a typed setter into a factory that returns the base class, so that rows of different
// message types fit one table. Each call builds a fresh message.
template <typename M>
std::function<std::unique_ptr<Message>()> Make(std::function<void(M*)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(m.get());
    return std::unique_ptr<Message>(std::move(m));
  };
}

// The setters run after this function has returned, so they capture id1, id2 and serial by value;
// a reference would dangle.
std::vector<Vector> Vectors() {
  // Repeated non-zero bytes of the right lengths, 32 and 16, so that a value that was set is
  // easily told from a zero one that was filled in.
  const std::string id1 = Fill(32, '\x11'), id2 = Fill(32, '\x22'), serial = Fill(16, '\x33');
  return {
      {"zero Node", Make<::node::Node>([](auto*) {}), H("0A 20") + Zeros(32)},
      {"zero OrderLimit2", Make<::orders::OrderLimit2>([](auto*) {}), kZeroLimit},
      {"inline Pointer", Make<::pointerdb::Pointer>([](auto* m) { m->set_type(::pointerdb::Pointer_DataType_INLINE); }),
       ""},
      {"Order2 amount 300",
       Make<::orders::Order2>([serial](auto* m) {
         // Key 0A is field 1 with wire type 2 (1 << 3 | 2), and the length 10 is hex for 16.
         m->set_serial_number(serial);
         // 300 does not fit seven bits: the low ones are 0x2C, sent as AC with the continuation
         // bit, and the remaining 2 follows as 02.
         m->set_amount(300);
       }),
       H("0A 10") + serial + H("10 AC 02")},
      {"RemotePiece number -1", Make<::pointerdb::RemotePiece>([](auto* m) { m->set_piece_num(-1); }),
       H("08 FF FF FF FF FF FF FF FF FF 01 12 20") + Zeros(32)},
      {"OrderLimit2 action 9",
       Make<::orders::OrderLimit2>([](auto* m) { m->set_action(static_cast<::orders::PieceAction>(9)); }),
       kZeroLimit + H("38 09")},
      {"Pointer creation date at the epoch",
       Make<::pointerdb::Pointer>([](auto* m) { m->mutable_creation_date(); }), H("32 00")},
      {"Pointer expiring", Make<::pointerdb::Pointer>([](auto* m) { m->mutable_expiration_date()->set_seconds(1000); }),
       H("3A 03 08 E8 07")},
      {"NodeStats negative zero ratio",
       Make<::node::NodeStats>([](auto* m) { m->set_audit_success_ratio(-0.0); }),
       H("0A 20") + Zeros(32) + H("19 00 00 00 00 00 00 00 80")},
      {"NodeStats positive zero ratio", Make<::node::NodeStats>([](auto* m) { m->set_audit_success_ratio(0.0); }),
       H("0A 20") + Zeros(32)},
      {"Node with an empty address",
       Make<::node::Node>([id1](auto* m) {
         m->set_id(id1);
         // Merely touching the submessage marks it as present, so it is written as 12 00 although
         // it has no content.
         m->mutable_address();
       }),
       H("0A 20") + id1 + H("12 00")},
      {"OrderLimit2 limit 1000 PUT",
       Make<::orders::OrderLimit2>([](auto* m) {
         // 1000 is 7 * 128 + 104, so it goes out as E8 (104 with the continuation bit) and 07. The
         // five identifiers were not set and still come first, filled with zeros.
         m->set_limit(1000);
         m->set_action(::orders::PUT);
       }),
       kZeroLimit + H("30 E8 07 38 01")},
      {"RedundancyScheme 29/130/35/80/1024",
       Make<::pointerdb::RedundancyScheme>([](auto* m) {
         // The output starts with key 10, field 2, because field 1 was left at its zero value and
         // is omitted.
         m->set_min_req(29);
         // 130 is 128 + 2 and takes two bytes, 82 01, whereas 29, 35 and 80 each fit into one.
         m->set_total(130);
         m->set_repair_threshold(35);
         m->set_success_threshold(80);
         // 1024 is 8 * 128, so the low seven bits are empty and the bytes are 80 08.
         m->set_erasure_share_size(1024);
       }),
       H("10 1D 18 82 01 20 23 28 50 30 80 08")},
      {"SegmentInfoRequest b1 p -1",
       Make<::metainfo::SegmentInfoRequest>([](auto* m) {
         m->set_bucket("b1");
         m->set_path("p");
         // A negative number is sign-extended to 64 bits, which takes ten varint bytes: nine times
         // FF for 63 bits and 01 for the last one.
         m->set_segment(-1);
       }),
       H("0A 02 62 31 12 01 70 18 FF FF FF FF FF FF FF FF FF 01")},
      {"ListSegmentsRequest all flags",
       Make<::metainfo::ListSegmentsRequest>([](auto* m) {
         m->set_bucket("b");
         m->set_recursive(true);
         m->set_limit(1000);
         // Key 3D is field 7 with wire type 5, a fixed four-byte value, so the size does not
         // depend on the number.
         m->set_meta_flags(0xFFFFFFFF);
       }),
       H("0A 01 62 28 01 30 E8 07 3D FF FF FF FF")},
      {"ListSegmentsRequest no flags",
       Make<::metainfo::ListSegmentsRequest>([](auto* m) {
         // The same request without flags: a fixed-size field at zero is left out as well, rather
         // than written as four zero bytes.
         m->set_bucket("b");
         m->set_recursive(true);
         m->set_limit(1000);
       }),
       H("0A 01 62 28 01 30 E8 07")},
      {"SegmentWriteResponse zero root piece ID", Make<::metainfo::SegmentWriteResponse>([](auto*) {}),
       H("12 20") + Zeros(32)},
      {"SegmentWriteRequest as the gateway sends it",
       Make<::metainfo::SegmentWriteRequest>([](auto* m) {
         // The path stays empty, so the output goes from key 0A for the bucket straight to key 18
         // for the segment.
         m->set_bucket("b");
         m->set_segment(-1);
         m->set_max_encrypted_segment_size(64);
       }),
       H("0A 01 62 18 FF FF FF FF FF FF FF FF FF 01 28 40")},
      {"PieceDeleteResponse", Make<::piecestore::PieceDeleteResponse>([](auto*) {}), ""},
      {"upload chunk at offset 0",
       Make<::piecestore::PieceUploadRequest>([](auto* m) { m->mutable_chunk()->set_data("abc"); }),
       H("1A 05 12 03 61 62 63")},
      {"upload chunk at offset 65536",
       Make<::piecestore::PieceUploadRequest>([](auto* m) {
         // 65536 is 1 << 16; two groups of seven bits are zero and the third holds 1 << 2, giving
         // 80 80 04. With its key that is 4 bytes, plus 5 for the data, hence the chunk length 09.
         m->mutable_chunk()->set_offset(65536);
         m->mutable_chunk()->set_data("abc");
       }),
       H("1A 09 08 80 80 04 12 03 61 62 63")},
      {"first download request",
       Make<::piecestore::PieceDownloadRequest>([](auto* m) {
         // The limit is present but empty, and the codec fills its five identifiers one level
         // down. They take 18 + 4 * 34 = 154 bytes, which is the length 9A 01.
         m->mutable_limit();
         m->mutable_chunk()->set_offset(100);
         // 200 is 128 + 72, written as C8 01. The chunk is then 08 64 and 10 C8 01, five bytes.
         m->mutable_chunk()->set_chunk_size(200);
       }),
       H("0A 9A 01") + kZeroLimit + H("1A 05 08 64 10 C8 01")},
      {"download response xyz",
       Make<::piecestore::PieceDownloadResponse>([](auto* m) { m->mutable_chunk()->set_data("xyz"); }),
       H("0A 05 12 03 78 79 7A")},
      {"upload done only",
       Make<::piecestore::PieceUploadRequest>([id1](auto* m) {
         // The identifier takes 2 + 32 bytes and the hash 3, together 37, which is the length 25
         // in hex.
         m->mutable_done()->set_piece_id(id1);
         m->mutable_done()->set_hash("h");
       }),
       H("22 25 0A 20") + id1 + H("12 01 68")},
      {"download order",
       Make<::piecestore::PieceDownloadRequest>([serial](auto* m) {
         // The nested order has 2 + 16 bytes of serial number and 2 of amount: 20, or 14 in hex.
         m->mutable_order()->set_serial_number(serial);
         m->mutable_order()->set_amount(5);
       }),
       H("12 14 0A 10") + serial + H("10 05")},
      {"download chunk of zero offset and size", Make<::piecestore::PieceDownloadRequest>([](auto* m) { m->mutable_chunk(); }),
       H("1A 00")},
      {"StreamInfo",
       Make<::streams::StreamInfo>([](auto* m) {
         m->set_number_of_segments(3);
         // 64 << 20 is 1 << 26. Three groups of seven bits are zero and 1 << 5 remains, so the
         // bytes are 80 80 80 20.
         m->set_segments_size(64 << 20);
         m->set_last_segment_size(1000);
         // These bytes look like an encoding themselves, yet they are written unchanged behind
         // their length of 5.
         m->set_metadata(H("0A 03 61 62 63"));
       }),
       H("08 03 10 80 80 80 20 18 E8 07 22 05 0A 03 61 62 63")},
      {"SerializableMeta text/plain a=b",
       Make<::objects::SerializableMeta>([](auto* m) {
         // A map goes out as a list of entry messages with the key as field 1 and the value as
         // field 2; a=b is the six bytes 0A 01 61 12 01 62.
         m->set_content_type("text/plain");
         (*m->mutable_user_defined())["a"] = "b";
       }),
       H("0A 0A 74 65 78 74 2F 70 6C 61 69 6E 12 06 0A 01 61 12 01 62")},
      {"SerializableMeta empty value",
       Make<::objects::SerializableMeta>([](auto* m) { (*m->mutable_user_defined())["k"] = ""; }),
       H("12 05 0A 01 6B 12 00")},
      {"StreamMeta AES-GCM",
       Make<::streams::StreamMeta>([](auto* m) {
         m->set_encrypted_stream_info("s");
         m->set_encryption_type(1);
         m->set_encryption_block_size(1024);
         // The nested length 4C is 76: 2 + 48 bytes for the key and 2 + 24 for the nonce.
         m->mutable_last_segment_meta()->set_encrypted_key(Fill(48, 'k'));
         m->mutable_last_segment_meta()->set_key_nonce(Fill(24, 'n'));
       }),
       H("0A 01 73 10 01 18 80 08 22 4C 0A 30") + Fill(48, 'k') + H("12 18") + Fill(24, 'n')},
      {"StreamMeta unencrypted",
       Make<::streams::StreamMeta>([](auto* m) {
         // The encryption type is zero and the last segment's meta is unset, so neither appears.
         // Only messages marked as always present are added by the codec.
         m->set_encrypted_stream_info(H("08 01"));
         m->set_encryption_block_size(1024);
       }),
       H("0A 02 08 01 18 80 08")},
      {"empty SerializableMeta", Make<::objects::SerializableMeta>([](auto*) {}), ""},
      {"Restriction GTE FREE_DISK 1000",
       Make<::overlay::Restriction>([](auto* m) {
         // Enum values travel as plain varints, here 04 and 01.
         m->set_operator_(::overlay::Restriction_Operator_GTE);
         m->set_operand(::overlay::Restriction_Operand_FREE_DISK);
         m->set_value(1000);
       }),
       H("08 04 10 01 18 E8 07")},
      {"Restriction all zero", Make<::overlay::Restriction>([](auto*) {}), ""},
      {"GraphResponse with an empty element",
       Make<::overlay::GraphResponse>([](auto* m) {
         // An empty list element is written as 0A 00, since dropping it would change the number of
         // elements.
         m->add_graph("");
         m->add_graph(H("01"));
       }),
       H("0A 00 0A 01 01")},
      {"InfoResponse STORAGE", Make<::overlay::InfoResponse>([](auto* m) { m->set_type(::node::STORAGE); }), H("10 02")},
      {"QueryRequest limit 20 pingback",
       Make<::overlay::QueryRequest>([](auto* m) {
         // The limit and the flag are fields 3 and 4, giving keys 18 and 20. Nothing is written
         // for the fields left unset.
         m->set_limit(20);
         m->set_pingback(true);
       }),
       H("18 14 20 01")},
      {"zero PayerBandwidthAllocation", Make<::piecestoreroutes::PayerBandwidthAllocation>([](auto*) {}),
       H("0A 20") + Zeros(32) + H("12 20") + Zeros(32)},
      {"zero RenterBandwidthAllocation", Make<::piecestoreroutes::RenterBandwidthAllocation>([](auto*) {}),
       H("0A 44 0A 20") + Zeros(32) + H("12 20") + Zeros(32) + H("1A 20") + Zeros(32)},
      {"PayerBandwidthAllocation empty cert",
       Make<::piecestoreroutes::PayerBandwidthAllocation>([](auto* m) { m->add_certs(""); }),
       H("0A 20") + Zeros(32) + H("12 20") + Zeros(32) + H("42 00")},
      {"RenterBandwidthAllocation empty cert",
       Make<::piecestoreroutes::RenterBandwidthAllocation>([](auto* m) { m->add_certs(""); }),
       H("0A 44 0A 20") + Zeros(32) + H("12 20") + Zeros(32) + H("1A 20") + Zeros(32) + H("22 00")},
      {"SignedHash empty cert", Make<::piecestoreroutes::SignedHash>([](auto* m) { m->add_certs(""); }), H("12 00")},
      {"InjuredSegment packed",
       Make<::repair::InjuredSegment>([](auto* m) {
         m->set_path("a");
         // Repeated numbers are packed: one key, the length 3 and then the three values.
         for (int v : {1, 2, 3}) m->add_lost_pieces(v);
       }),
       H("0A 01 61 12 03 01 02 03")},
      {"InjuredSegment negative piece",
       Make<::repair::InjuredSegment>([](auto* m) {
         m->set_path("a");
         // Packing does not shorten a negative number, so the length is 0A for ten bytes.
         m->add_lost_pieces(-1);
       }),
       H("0A 01 61 12 0A FF FF FF FF FF FF FF FF FF 01")},
      {"InjuredSegment no pieces", Make<::repair::InjuredSegment>([](auto* m) { m->set_path("a"); }), H("0A 01 61")},
      {"GetBucketsResponse two ids",
       Make<::inspector::GetBucketsResponse>([id1, id2](auto* m) {
         m->set_total(2);
         // Identifiers in a list are not packed; each element has its own key and length.
         m->add_ids(id1);
         m->add_ids(id2);
       }),
       H("08 02 12 20") + id1 + H("12 20") + id2},
      {"GetBucketsResponse all-zero element",
       Make<::inspector::GetBucketsResponse>([](auto* m) { m->add_ids(Zeros(32)); }), H("12 20") + Zeros(32)},
      {"empty GetBucketsResponse", Make<::inspector::GetBucketsResponse>([](auto*) {}), ""},
      {"PingNodeRequest", Make<::inspector::PingNodeRequest>([](auto*) {}), H("0A 20") + Zeros(32)},
      {"FindNearRequest",
       Make<::inspector::FindNearRequest>([](auto* m) { m->set_limit(5); }),
       H("0A 20") + Zeros(32) + H("12 20") + Zeros(32) + H("18 05")},
      {"empty DashboardResponse", Make<::inspector::DashboardResponse>([](auto*) {}), H("0A 20") + Zeros(32)},
      {"DashboardResponse zero uptime",
       Make<::inspector::DashboardResponse>([](auto* m) { m->mutable_uptime(); }),
       H("0A 20") + Zeros(32) + H("3A 00")},
      {"FindNearResponse", Make<::inspector::FindNearResponse>([](auto* m) { m->add_nodes(); }),
       H("12 22 0A 20") + Zeros(32)},
      {"CountNodesRequest", Make<::inspector::CountNodesRequest>([](auto*) {}), ""},
      {"CreateStatsResponse", Make<::inspector::CreateStatsResponse>([](auto*) {}), ""},
      {"empty SigningRequest", Make<::node::SigningRequest>([](auto*) {}), ""},
      {"empty SigningResponse", Make<::node::SigningResponse>([](auto*) {}), ""},
      {"SigningRequest timestamp -1", Make<::node::SigningRequest>([](auto* m) { m->set_timestamp(-1); }),
       H("10 FF FF FF FF FF FF FF FF FF 01")},
      {"SigningResponse one empty element", Make<::node::SigningResponse>([](auto* m) { m->add_chain(""); }),
       H("0A 00")},
      {"SigningResponse two elements",
       Make<::node::SigningResponse>([](auto* m) {
         // Both elements carry key 0A and keep the order in which they were added.
         m->add_chain("ab");
         m->add_chain("c");
       }),
       H("0A 02 61 62 0A 01 63")},
  };
}

TEST(Codec, EncodesEveryVectorAndReencodesWhatItDecodes) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    std::unique_ptr<Message> m = v.make();
    EncodeResult enc = Encode(*m);
    ASSERT_FALSE(enc.err) << enc.err.Message();
    EXPECT_EQ(Hex(enc.bytes), Hex(v.want));
    // No vector has more than one map entry, so sorting by key cannot change the bytes and both
    // encoders must agree.
    EXPECT_EQ(Hex(EncodeDeterministic(*m).bytes), Hex(v.want));

    std::unique_ptr<Message> back(m->New());
    // The decoded message need not match the first one field by field: identifiers left empty
    // there now hold explicit zero bytes. Comparing the second encoding covers both.
    ASSERT_FALSE(Decode(v.want, back.get()));
    EncodeResult again = Encode(*back);
    ASSERT_FALSE(again.err);
    EXPECT_EQ(Hex(again.bytes), Hex(v.want));
  }
}

// Inputs that decode into something other than their own bytes: absent
// identifiers, unknown fields, other accepted forms.
struct Redecode {
  // The factory supplies an empty message of the right type; its content comes from decoding in,
  // and reencoded is what Encode must then give.
  std::string name;
  std::function<std::unique_ptr<Message>()> make;
  std::string in;
  std::string reencoded;
};

TEST(Codec, DecodesAcceptedFormsAndKeepsUnknownFields) {
  const std::string serial = Fill(16, '\x33');
  // In the merge case two parts of field 4 each carry part of a nested message; they become one
  // with 10 05 and 18 07. Its length 28 is 40 bytes: 6 for those and 34 for the zero identifier
  // filled in. Key 78 is field 15, unknown to Order2, and moves behind the known fields.
  const std::vector<Redecode> cases = {
      {"no bytes give the zero Node", Make<::node::Node>([](auto*) {}), "", H("0A 20") + Zeros(32)},
      {"a present empty identifier reads as the zero ID", Make<::node::Node>([](auto*) {}), H("0A 00"),
       H("0A 20") + Zeros(32)},
      {"identifier arriving as a varint is kept as unknown", Make<::node::Node>([](auto*) {}), H("08 05"),
       H("0A 20") + Zeros(32) + H("08 05")},
      {"unknown group is kept", Make<::node::Node>([](auto*) {}), H("1B 08 01 1C"),
       H("0A 20") + Zeros(32) + H("1B 08 01 1C")},
      {"unknown field of Order2 goes after field 3", Make<::orders::Order2>([](auto*) {}),
       H("78 01 0A 10") + serial + H("1A 01 73"), H("0A 10") + serial + H("1A 01 73 78 01")},
      {"PieceDeleteResponse keeps what it receives", Make<::piecestore::PieceDeleteResponse>([](auto*) {}),
       H("08 01 12 01 61"), H("08 01 12 01 61")},
      {"SegmentInfoResponse keeps a field 1", Make<::metainfo::SegmentInfoResponse>([](auto*) {}),
       H("0A 01 78 12 00"), H("12 00 0A 01 78")},
      {"FindNearResponse keeps a field 1", Make<::inspector::FindNearResponse>([](auto*) {}), H("0A 00"),
       H("0A 00")},
      {"empty message keeps a field", Make<::inspector::StatsRequest>([](auto*) {}), H("08 07"), H("08 07")},
      {"unpacked lost pieces", Make<::repair::InjuredSegment>([](auto*) {}), H("0A 01 61 10 01 10 02 10 03"),
       H("0A 01 61 12 03 01 02 03")},
      {"the last occurrence of a number wins", Make<::pointerdb::RedundancyScheme>([](auto*) {}),
       H("10 01 10 02"), H("10 02")},
      {"later duplicate map key wins", Make<::objects::SerializableMeta>([](auto*) {}),
       H("12 06 0A 01 61 12 01 62 12 06 0A 01 61 12 01 63"), H("12 06 0A 01 61 12 01 63")},
      {"repeated message field merges", Make<::pointerdb::Pointer>([](auto*) {}),
       H("22 04 0A 02 10 05 22 04 0A 02 18 07"), H("22 28 0A 04 10 05 18 07 12 20") + Zeros(32)},
  };
  for (const Redecode& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> m = c.make();
    Error err = Decode(c.in, m.get());
    ASSERT_FALSE(err) << err.Message();
    // The comparison covers unknown fields too, so a message that dropped them while decoding
    // would fail here.
    EXPECT_EQ(Hex(Encode(*m).bytes), Hex(c.reencoded));
  }
}

struct Failure {
  // The error is compared as a whole text, so the wording of the messages is part of what these
  // cases fix.
  std::string name;
  std::function<std::unique_ptr<Message>()> make;
  std::string in;
  std::string error;
};

TEST(Codec, DecodeFailures) {
  // In the deep case the lengths nest as 31 zero bytes, 33 with key and length (21 in hex) and 35
  // one level up (23 in hex), so the framing is right and only the identifier is short. 0C, 0E and
  // 0F are all field 1 and differ in their low three bits, the wire types 4, 6 and 7.
  const std::vector<Failure> cases = {
      {"node ID of 31 bytes", Make<::node::Node>([](auto*) {}), H("0A 1F") + Zeros(31),
       "node ID error: not enough bytes to make a node id; have 31, need 32"},
      {"node ID of 33 bytes", Make<::node::Node>([](auto*) {}), H("0A 21") + Zeros(33),
       "node ID error: not enough bytes to make a node id; have 33, need 32"},
      {"serial number of 15 bytes", Make<::orders::Order2>([](auto*) {}), H("0A 0F") + Zeros(15),
       "serial number error: not enough bytes to make a serial number; have 15, need 16"},
      {"piece ID of 5 bytes", Make<::orders::PieceHash>([](auto*) {}), H("0A 05") + Zeros(5),
       "piece ID error: not enough bytes to make a piece ID; have 5, need 32"},
      {"root piece ID of 31 bytes", Make<::metainfo::SegmentWriteResponse>([](auto*) {}), H("12 1F") + Zeros(31),
       "piece ID error: not enough bytes to make a piece ID; have 31, need 32"},
      {"second occurrence of an identifier", Make<::node::Node>([](auto*) {}),
       H("0A 20") + Zeros(32) + H("0A 02 01 02"), "node ID error: not enough bytes to make a node id; have 2, need 32"},
      {"identifier deep inside an answer", Make<::metainfo::SegmentDownloadResponse>([](auto*) {}),
       H("0A 23 0A 21 22 1F") + Zeros(31), "node ID error: not enough bytes to make a node id; have 31, need 32"},
      {"empty element of an identifier list", Make<::inspector::GetBucketsResponse>([](auto*) {}), H("12 00"),
       "node ID error: not enough bytes to make a node id; have 0, need 32"},
      {"element of 31 bytes", Make<::inspector::GetBucketsResponse>([](auto*) {}), H("12 1F") + Zeros(31),
       "node ID error: not enough bytes to make a node id; have 31, need 32"},
      {"element of 33 bytes", Make<::inspector::GetBucketsResponse>([](auto*) {}),
       H("08 01 12 21") + Zeros(33), "node ID error: not enough bytes to make a node id; have 33, need 32"},
      {"key without value", Make<::node::NodeAddress>([](auto*) {}), H("12"), "unexpected EOF"},
      {"length past the end", Make<::node::Node>([](auto*) {}), H("0A 20 00"), "unexpected EOF"},
      {"truncated varint", Make<::pointerdb::RedundancyScheme>([](auto*) {}), H("10 80"), "unexpected EOF"},
      {"truncated fixed32", Make<::metainfo::ListSegmentsRequest>([](auto*) {}), H("3D FF FF"), "unexpected EOF"},
      {"truncated nested message", Make<::pointerdb::Pointer>([](auto*) {}), H("22 02 10"), "unexpected EOF"},
      {"unterminated group", Make<::node::Node>([](auto*) {}), H("1B 08 01"), "unexpected EOF"},
      {"wire type 4", Make<::node::Node>([](auto*) {}), H("0C"), "proto: can't skip unknown wire type 4"},
      {"wire type 6", Make<::node::Node>([](auto*) {}), H("0E"), "proto: can't skip unknown wire type 6"},
      {"wire type 7", Make<::pointerdb::Pointer>([](auto*) {}), H("22 01 0F"), "proto: can't skip unknown wire type 7"},
      {"invalid UTF-8 address", Make<::node::NodeAddress>([](auto*) {}), H("12 01 FF"),
       "proto: field \"node.NodeAddress.Address\" contains invalid UTF-8"},
      {"invalid UTF-8 inside a nested message", Make<::node::Node>([](auto*) {}), H("12 03 12 01 FF"),
       "proto: field \"node.NodeAddress.Address\" contains invalid UTF-8"},
      {"invalid UTF-8 map key", Make<::objects::SerializableMeta>([](auto*) {}), H("12 05 0A 01 FF 12 00"),
       "proto: field \"objects.SerializableMeta.UserDefined\" contains invalid UTF-8"},
      {"surrogate in a text", Make<::repair::InjuredSegment>([](auto*) {}), H("0A 03 ED A0 80"),
       "proto: field \"repair.InjuredSegment.Path\" contains invalid UTF-8"},
      {"overlong form in a text", Make<::node::SigningRequest>([](auto*) {}), H("0A 02 C0 AF"),
       "proto: field \"node.SigningRequest.AuthToken\" contains invalid UTF-8"},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> m = c.make();
    Error err = Decode(c.in, m.get());
    // Stops this test before the text of an absent error is read.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
  // Truncation is the standard sentinel, so callers can test for it.
  ::node::Node n;
  // 0A is a key whose length is missing. The scanner passes the sentinel up unchanged, so it can
  // be compared by identity and not only by text.
  EXPECT_TRUE(Decode(H("0A"), &n).Is(io::ErrUnexpectedEOF));
}

TEST(Codec, InvalidUTF8IsEncodedInFullBesideTheError) {
  ::node::NodeAddress addr;
  // 61 is the letter a, while FF can start no UTF-8 sequence, so one bad byte spoils a text that
  // begins well.
  addr.set_address(H("61 FF"));
  EncodeResult enc = Encode(addr);
  EXPECT_EQ(Hex(enc.bytes), "12 02 61 FF");
  ASSERT_TRUE(enc.err);
  EXPECT_EQ(enc.err.Message(), "proto: field \"node.NodeAddress.Address\" contains invalid UTF-8");

  ::objects::SerializableMeta meta;
  (*meta.mutable_user_defined())["k"] = H("FE");
  enc = Encode(meta);
  // The entry is six bytes, three for the key and three for the value with its bad byte FE. The
  // error names the map field, not the value inside the entry.
  EXPECT_EQ(Hex(enc.bytes), "12 06 0A 01 6B 12 01 FE");
  EXPECT_EQ(enc.err.Message(), "proto: field \"objects.SerializableMeta.UserDefined\" contains invalid UTF-8");

  ::inspector::PingNodeRequest ping;
  // C3 A9 decodes to 3 << 6 | 0x29 = 0xE9, above the two-byte minimum. The letter t is no hex
  // digit and therefore ends the escape before it.
  ping.set_address("\xC3\xA9t\xC3\xA9");  // valid multi-byte text passes
  EXPECT_FALSE(Encode(ping).err);
}

TEST(Codec, IdentifierOfAWrongLengthIsNotEncoded) {
  ::orders::OrderLimit2 limit;
  // Only this identifier is wrong. The other four are empty, which counts as a gap to fill and not
  // as an error.
  limit.set_storage_node_id("short");
  EncodeResult enc = Encode(limit);
  EXPECT_TRUE(enc.bytes.empty());
  EXPECT_EQ(enc.err.Message(), "node ID error: not enough bytes to make a node id; have 5, need 32");

  ::piecestore::PieceUploadRequest req;
  // The bad identifier sits in a nested message, so the check has to descend to find it; 17 bytes
  // is one too many.
  req.mutable_order()->set_serial_number(Zeros(17));
  EXPECT_EQ(Encode(req).err.Message(),
            "serial number error: not enough bytes to make a serial number; have 17, need 16");
}

TEST(Codec, EncodingLeavesTheMessageAsItWas) {
  ::pointerdb::RemotePiece piece;
  // Leaves two gaps at different depths: the piece's own node identifier and the one inside the
  // hash message.
  piece.mutable_hash()->set_hash("h");
  // The runtime's own encoding adds no zero identifiers, so comparing it before and after shows
  // whether any field was filled in.
  const std::string before = piece.SerializeAsString();
  // The nested length 25 is 37 bytes: 34 for the zero identifier and 3 for the hash.
  EXPECT_EQ(Hex(Encode(piece).bytes), Hex(H("12 20") + Zeros(32) + H("1A 25 0A 20") + Zeros(32) + H("12 01 68")));
  EXPECT_EQ(piece.SerializeAsString(), before);
  EXPECT_TRUE(piece.node_id().empty());
}

TEST(Codec, CheckIdentifiersOfRuntimeDecodedAnswers) {
  ::metainfo::SegmentWriteResponse resp;
  // The short identifier lies below a list element and a further message, so finding it takes both
  // kinds of descent. The message is built in memory, without Decode.
  resp.add_addressed_limits()->mutable_limit()->set_piece_id(Zeros(31));
  EXPECT_EQ(CheckIdentifiers(resp).Message(),
            "piece ID error: not enough bytes to make a piece ID; have 31, need 32");
  resp.mutable_addressed_limits(0)->mutable_limit()->set_piece_id(Zeros(32));
  // Passes although the limit's other identifiers are still empty, since an empty single
  // identifier reads as zero.
  EXPECT_FALSE(CheckIdentifiers(resp));
  resp.set_root_piece_id("");  // absent: the zero ID
  EXPECT_FALSE(CheckIdentifiers(resp));
}

TEST(Codec, SignedBytes) {
  const std::string serial = Fill(16, '\x33'), id = Fill(32, '\x44');
  ::orders::Order2 order;
  order.set_serial_number(serial);
  order.set_amount(300);
  const std::string want = H("0A 10") + serial + H("10 AC 02");
  // Without a signature, the signed bytes are the same as the plain encoding of the order.
  EXPECT_EQ(Hex(*SignedBytes(order)), Hex(want));
  order.set_uplink_signature("sig");
  // Setting the signature must not change the result, otherwise a signature could never be
  // verified against the message that carries it.
  EXPECT_EQ(Hex(*SignedBytes(order)), Hex(want));
  // The signature is left out of the bytes but stays in the caller's message.
  EXPECT_EQ(order.uplink_signature(), "sig");

  ::orders::Order2 received;
  // The input carries the signature as field 3 and an unknown field 15. The first is dropped from
  // the signed bytes and the second is kept.
  ASSERT_FALSE(Decode(H("0A 10") + serial + H("1A 01 73 78 01"), &received));
  EXPECT_EQ(Hex(*SignedBytes(received)), Hex(H("0A 10") + serial + H("78 01")));

  ::orders::PieceHash hash;
  hash.set_piece_id(id);
  hash.set_signature("sig");
  // An unset hash is omitted, so only the identifier is covered until the hash is set below.
  EXPECT_EQ(Hex(*SignedBytes(hash)), Hex(H("0A 20") + id));
  hash.set_hash("hh");
  EXPECT_EQ(Hex(*SignedBytes(hash)), Hex(H("0A 20") + id + H("12 02 68 68")));

  ::orders::OrderLimit2 limit;
  limit.set_limit(1000);
  limit.set_satellite_signature("sig");
  // Unset identifiers are covered as zero bytes, as in an ordinary encoding of the limit.
  EXPECT_EQ(Hex(*SignedBytes(limit)), Hex(kZeroLimit + H("30 E8 07")));

  // A single byte is no valid piece identifier, so there is no result instead of bytes over a
  // malformed message.
  hash.set_piece_id("x");
  EXPECT_FALSE(SignedBytes(hash).has_value());
}

TEST(Codec, TextFormShowsEnumNamesAndNumbers) {
  ::orders::OrderLimit2 limit;
  limit.set_action(::orders::GET);
  EXPECT_NE(limit.ShortDebugString().find("action: GET"), std::string::npos);
  // The cast stores a number without a name of its own. It is kept and printed as 9, in line with
  // the vector that encodes it as 38 09.
  limit.set_action(static_cast<::orders::PieceAction>(9));
  EXPECT_NE(limit.ShortDebugString().find("action: 9"), std::string::npos);
}

}  // namespace
}  // namespace kuvra::pkg::pb
