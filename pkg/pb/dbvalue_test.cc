/*
 * Tests the database value functions on real messages. The tests pin the exact stored bytes, the
 * replacement of old contents by a scan, the error classes for wrong kinds and damaged input, and
 * the independence of a clone from its source.
 */
#include "pkg/pb/dbvalue.h"

#include <gtest/gtest.h>

namespace kuvra::pkg::pb {
namespace {

TEST(DBValue, ScanAndValueRoundTrip) {
  ::repair::InjuredSegment seg;
  seg.set_path("a");
  for (int v : {1, 2, 3}) seg.add_lost_pieces(v);
  DBValueResult v = Value(seg);
  ASSERT_FALSE(v.err);
  // 0x0A is field 1 with a length, here 1 and "a"; 0x12 is field 2 with three packed numbers. The
  // literal is split because "\x01a" would read as one hex escape.
  ASSERT_EQ(std::get<ByteString>(v.value).bytes, std::string("\x0A\x01" "a\x12\x03\x01\x02\x03", 8));

  ::repair::InjuredSegment back;
  back.set_path("old");
  ASSERT_FALSE(Scan(&back, v.value));
  EXPECT_EQ(back.path(), "a");
  EXPECT_EQ(back.lost_pieces_size(), 3);

  ASSERT_FALSE(Scan(&back, ByteString{}));  // an empty byte string clears
  EXPECT_EQ(back.path(), "");
  EXPECT_EQ(back.lost_pieces_size(), 0);

  ::piecestoreroutes::RenterBandwidthAllocation alloc;
  DBValueResult av = Value(alloc);
  ASSERT_FALSE(av.err);
  // Nothing is set, yet the encoding is not empty: the codec writes empty identifiers as zero
  // bytes of full size.
  EXPECT_EQ(std::get<ByteString>(av.value).bytes.size(), 104u);
}

TEST(DBValue, Failures) {
  ::repair::InjuredSegment seg;
  seg.set_path("keep");
  const DBValue wrong_kinds[] = {DBNull{}, std::string("text"), int64_t{1}, 1.5, true,
                                 std::chrono::system_clock::time_point{}};
  for (const DBValue& v : wrong_kinds) {
    Error err = Scan(&seg, v);
    EXPECT_TRUE(kScanError.Has(err)) << err.Message();
    EXPECT_NE(err.Message().find("repair.InjuredSegment"), std::string::npos);
    // The kind is checked before decoding starts, so the old contents survive.
    EXPECT_EQ(seg.path(), "keep");
  }
  // Field 1 announces five bytes and none follow.
  Error err = Scan(&seg, ByteString{"\x0A\x05"});
  EXPECT_TRUE(kScanError.Has(err));
  EXPECT_EQ(err.Message(), "Protobuf Scanner: unexpected EOF");

  seg.set_path("\xFF");
  DBValueResult v = Value(seg);
  EXPECT_TRUE(kValueError.Has(v.err));
  EXPECT_EQ(std::get<ByteString>(v.value).bytes, "\x0A\x01\xFF");
}

TEST(DBValue, CloneCopiesFieldsButNotUnknownOnes) {
  ::piecestoreroutes::PayerBandwidthAllocation src;
  src.set_max_size(10);
  src.set_serial_number("s");
  src.set_action(::piecestoreroutes::GET);
  SetCerts(&src, {"c1", "c2"});
  SetSignature(&src, "sig");
  // The tag 0x78 is 15 << 3 with wire type 0, and the value is 1. Merging keeps the fields set
  // above.
  ASSERT_TRUE(src.MergeFromString(std::string("\x78\x01", 2)));  // an unknown field 15

  ::piecestoreroutes::PayerBandwidthAllocation c = Clone(src);
  EXPECT_EQ(c.max_size(), 10);
  EXPECT_EQ(c.serial_number(), "s");
  EXPECT_EQ(c.action(), ::piecestoreroutes::GET);
  EXPECT_EQ(c.certs_size(), 2);
  EXPECT_EQ(c.signature(), "sig");
  EXPECT_EQ(c.GetReflection()->GetUnknownFields(c).field_count(), 0);
  // Writing into the clone's signature must not reach the source's string.
  c.mutable_signature()->at(0) = 'X';
  EXPECT_EQ(src.signature(), "sig");
}

}  // namespace
}  // namespace kuvra::pkg::pb
