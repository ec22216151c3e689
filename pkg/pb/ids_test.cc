/*
 * Tests typed IDs against generated messages. IDs go through a full encode and decode, wrong
 * lengths must fail with the class of the identifier asked for, both directly and through the
 * codec, and lists are held to a stricter rule for empty elements than single members.
 */
#include "pkg/pb/ids.h"

#include <gtest/gtest.h>

#include "pkg/pb/codec.h"
#include "pkg/pb/inspector.pb.h"
#include "pkg/pb/orders.pb.h"

namespace kuvra::pkg::pb {
namespace {

// An ID with all 32 bytes equal to b, so different arguments give different IDs.
NodeID TestNodeID(uint8_t b) {
  std::array<uint8_t, kNodeIdSize> raw{};
  raw.fill(b);
  return NodeID(raw);
}

TEST(IDs, RoundTripThroughMessages) {
  std::array<uint8_t, kSerialNumberSize> sraw{};
  // The serial number is marked in its first byte and the piece ID in its last, so a copy cut or
  // shifted at those ends would compare unequal.
  sraw[0] = 7;
  const SerialNumber serial(sraw);
  std::array<uint8_t, kPieceIdSize> praw{};
  praw[31] = 9;
  const PieceID piece(praw);
  const NodeID node = TestNodeID(0xAB);

  ::orders::OrderLimit2 limit;
  limit.set_serial_number(IDBytes(serial));
  limit.set_storage_node_id(IDBytes(node));
  limit.set_piece_id(IDBytes(piece));
  EncodeResult enc = Encode(limit);
  ASSERT_FALSE(enc.err);

  ::orders::OrderLimit2 back;
  ASSERT_FALSE(Decode(enc.bytes, &back));
  EXPECT_EQ(IDOf<SerialNumber>(back.serial_number()), serial);
  EXPECT_EQ(IDOf<NodeID>(back.storage_node_id()), node);
  EXPECT_EQ(IDOf<PieceID>(back.piece_id()), piece);
  // The satellite ID was not set before encoding and must come back as zero.
  EXPECT_TRUE(IDOf<NodeID>(back.satellite_id()).IsZero());

  ::orders::OrderLimit2 unset;  // members never set read as zero IDs
  EXPECT_TRUE(IDOf<NodeID>(unset.uplink_id()).IsZero());
}

TEST(IDs, WrongLengthsFailWithTheIdentifierClasses) {
  Result<NodeID> n = ParseID<NodeID>(std::string(31, '\0'));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(ErrNodeID.Has(n.error()));
  EXPECT_EQ(n.error().Message(), "node ID error: not enough bytes to make a node id; have 31, need 32");
  EXPECT_TRUE(ErrPieceID.Has(ParseID<PieceID>("x").error()));
  // 32 bytes would fit a node or piece ID, but a serial number takes 16.
  EXPECT_TRUE(ErrSerialNumber.Has(ParseID<SerialNumber>(std::string(32, '\0')).error()));
  EXPECT_TRUE(ParseID<SerialNumber>("")->IsZero());
  EXPECT_TRUE(IDOf<NodeID>("short").IsZero());

  // The codec reports the same classes.
  ::orders::PieceHash hash;
  // Field 1 holds the three bytes "xyz", too short for a piece ID.
  Error err = Decode(std::string("\x0A\x03xyz", 5), &hash);
  EXPECT_TRUE(ErrPieceID.Has(err));
}

TEST(IDs, Lists) {
  ::inspector::GetBucketsResponse resp;
  SetIDList(resp.mutable_ids(), std::vector<NodeID>{TestNodeID(1), TestNodeID(2)});
  Result<std::vector<NodeID>> ids = ParseIDList<NodeID>(resp.ids());
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<NodeID>{TestNodeID(1), TestNodeID(2)}));
  // ParseID would read an empty value as the zero ID, but in a list it is an error.
  resp.add_ids("");
  EXPECT_TRUE(ErrNodeID.Has(ParseIDList<NodeID>(resp.ids()).error()));
}

}  // namespace
}  // namespace kuvra::pkg::pb
