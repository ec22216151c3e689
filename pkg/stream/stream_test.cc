/*
 * Runs Upload and Download against a storage stack with very small segments, so that a few dozen
 * bytes already cross segment boundaries. The tests write an object through an Upload, whose Close
 * waits until the Put has ended, and then look it up in the database or read it back through a
 * Download. The satellite's recorded calls show which segments a read fetched, and a hook on it
 * makes commits fail.
 */
#include "pkg/stream/stream.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "storage/storage.h"
#include "testing/storagestack/storagestack.h"

namespace kuvra::pkg::stream {
namespace {

namespace storagestack = ::kuvra::testing::storagestack;

class StreamTest : public storagestack::StackTest {
 protected:
  // With 16-byte segments the 43-byte sentence below is stored as 16 + 16 + 11 bytes.
  storagestack::Options StackOptions() const override {
    return {.segment_size = 16, .block_size = 64, .db_segment_size = 16};
  }
  void SetUp() override {
    StackTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would use a stack that was not set up.
    if (HasFatalFailure()) return;
    streams_ = stack_->streams;
    db_ = stack_->db;
    ASSERT_TRUE(db_->CreateBucket(ctx_, "b", std::nullopt).has_value());
  }

  // The Put starts as soon as the Upload is constructed. No spool options are passed, so written
  // bytes wait in Write until the store takes them.
  std::unique_ptr<Upload> NewUpload(const std::string& path) {
    kuvra::CreateObject req;
    req.content_type = "text/plain";
    auto obj = db_->CreateObject(ctx_, "b", path, req);
    EXPECT_TRUE(obj.has_value());
    auto ms = (*obj)->CreateStream(ctx_);
    EXPECT_TRUE(ms.has_value());
    return std::make_unique<Upload>(ctx_, std::move(*ms), streams_);
  }

  // The object's size and record are fixed here, but the stream store is first asked for the bytes
  // at the first Read or Seek.
  std::unique_ptr<Download> NewDownload(const std::string& path) {
    auto ro = db_->GetObjectStream(ctx_, "b", path);
    EXPECT_TRUE(ro.has_value()) << ro.error().Message();
    return std::make_unique<Download>(ctx_, std::move(*ro), streams_);
  }

  std::shared_ptr<storage::streams::Store> streams_;
  std::shared_ptr<metainfo::kvmetainfo::DB> db_;
};

TEST_F(StreamTest, UploadThenDownload) {
  auto up = NewUpload("obj");
  const std::string data = "The quick brown fox jumps over the lazy dog";
  auto w = up->Write(io::AsBytes(data.substr(0, 10)));
  EXPECT_FALSE(w.err);
  EXPECT_FALSE(up->Write(io::AsBytes(data.substr(10))).err);
  ASSERT_FALSE(up->Close());
  EXPECT_EQ(up->Close().Message(), "stream error: already closed");
  EXPECT_EQ(up->Write(io::AsBytes(data)).err.Message(), "stream error: already closed");

  auto obj = db_->GetObject(ctx_, "b", "obj");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(obj->content_type, "text/plain");

  auto down = NewDownload("obj");
  auto all = io::ReadAll(*down);  // never positioned: starts at 0
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(io::AsString(*all), data);

  // Counts back from the end: 43 - 10 = 33. The reader that ReadAll used up is closed and a new
  // one opened there.
  auto pos = down->Seek(10, 2);
  ASSERT_FALSE(pos.err) << pos.err.Message();
  EXPECT_EQ(pos.pos, static_cast<int64_t>(data.size()) - 10);
  all = io::ReadAll(*down);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(io::AsString(*all), data.substr(data.size() - 10));

  // Seeking exactly to the end is valid: the range has length 0 and the first read answers EOF.
  pos = down->Seek(static_cast<int64_t>(data.size()), 0);
  ASSERT_FALSE(pos.err);
  uint8_t buf[4];
  auto r = down->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(io::ErrEOF));

  // Position 48 leaves 43 - 48 = -5 bytes, for which no range opens. The error comes with the
  // computed position, not the previous offset.
  auto beyond = down->Seek(static_cast<int64_t>(data.size()) + 5, 0);
  EXPECT_TRUE(beyond.err);
  EXPECT_EQ(beyond.pos, static_cast<int64_t>(data.size()) + 5);

  EXPECT_FALSE(down->Close());
  EXPECT_EQ(down->Close().Message(), "stream error: already closed");
  // The closed check comes before the one for a missing reader; otherwise this read would open the
  // stream again at offset 0.
  EXPECT_EQ(down->Read(buf).err.Message(), "stream error: already closed");
  EXPECT_EQ(down->Seek(0, 0).err.Message(), "stream error: already closed");
}

// A download given the length it will read ends there and opens no segment
// past it ahead of time; without one it reads to the object's end.
TEST_F(StreamTest, ARangedDownloadFetchesNoSegmentPastItsRange) {
  auto up = NewUpload("ranged");
  const std::string data(48, 'x');  // three segments of 16 bytes
  ASSERT_FALSE(up->Write(io::AsBytes(data)).err);
  ASSERT_FALSE(up->Close());
  // A set, so repeated downloads of a segment count once and their order does not matter.
  auto segments_read = [&] {
    std::set<int64_t> got;
    for (const auto& c : sat_->Calls("DownloadSegment")) {
      got.insert(static_cast<const ::metainfo::SegmentDownloadRequest&>(*c.request).segment());
    }
    return got;
  };
  // Bytes 20 to 31 end exactly at the end of segment 1 (16 to 31), so opening the next segment
  // early would show up as a 2.
  struct Case {
    int64_t offset, length;
    size_t bytes;
    std::set<int64_t> segments;  // -1: the last one, which every open reads
  } cases[] = {
      {2, 8, 8, {-1, 0}},
      {20, 12, 12, {-1, 1}},
      {20, -1, 28, {-1, 1, 2}},
      {0, -1, 48, {-1, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    auto down = NewDownload("ranged");
    // Cleared after the object lookup, so the expected -1 has to come from the open that Seek
    // makes.
    sat_->ClearCalls();
    ASSERT_FALSE(down->Seek(c.offset, 0, c.length).err);
    auto got = io::ReadAll(*down);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->size(), c.bytes) << c.offset << "+" << c.length;
    EXPECT_EQ(segments_read(), c.segments) << c.offset << "+" << c.length;
    EXPECT_FALSE(down->Close());
  }
}

// A download reads the stream of the object as it was opened: one stored at
// the path after the open (of the same size or another) is refused before
// any of its bytes are handed out, by the first read and by a seek.
TEST_F(StreamTest, DownloadRefusesAStreamStoredAfterTheOpen) {
  auto store = [&](const std::string& body) {
    auto up = NewUpload("obj");
    EXPECT_FALSE(up->Write(io::AsBytes(body)).err);
    EXPECT_FALSE(up->Close());
  };
  // The equal size shows that a replacement is noticed even when the length gives no hint.
  for (size_t new_size : {size_t{40}, size_t{25}}) {
    SCOPED_TRACE(new_size);
    store(std::string(40, 'a'));
    auto down = NewDownload("obj");
    store(std::string(new_size, 'b'));  // between the open and the first read
    uint8_t buf[64];
    auto r = down->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(storage::streams::ErrStreamReplaced.Has(r.err)) << r.err.Message();
    // The failed read left the download open but without a reader, so the seek asks the store
    // again and is refused likewise.
    EXPECT_TRUE(storage::streams::ErrStreamReplaced.Has(down->Seek(5, 0).err));
    // Opened now, the new stream reads whole.
    auto fresh = NewDownload("obj");
    auto all = io::ReadAll(*fresh);
    ASSERT_TRUE(all.has_value()) << all.error().Message();
    EXPECT_EQ(io::AsString(*all), std::string(new_size, 'b'));
  }
}

// Close ends the data at once, and the Put still commits an object, of size 0.
TEST_F(StreamTest, CloseWithoutWriteStoresEmptyObject) {
  auto up = NewUpload("empty");
  ASSERT_FALSE(up->Close());
  auto obj = db_->GetObject(ctx_, "b", "empty");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->size, 0);
}

TEST_F(StreamTest, AbortStoresNothing) {
  auto up = NewUpload("aborted");
  ASSERT_FALSE(up->Write(io::AsBytes(std::string(40, 'x'))).err);  // more than two segments
  const kuvra::Error reason = kuvra::Error::New("digest mismatch");
  kuvra::Error err = up->Abort(reason);
  // This reason is not in ErrResources, so the Put's context is not cancelled first: the Put meets
  // the reason when it reads on, and returns it.
  EXPECT_TRUE(err.Is(reason)) << err.Message();
  EXPECT_TRUE(ErrObjectNotFound.Has(db_->GetObject(ctx_, "b", "aborted").error()));
  for (const auto& [key, p] : stack_->sat->Pointers()) EXPECT_TRUE(std::get<1>(key).empty()) << std::get<1>(key);
  EXPECT_EQ(up->Abort(reason).Message(), "stream error: already closed");
  EXPECT_EQ(up->Close().Message(), "stream error: already closed");
}

TEST_F(StreamTest, FailingPutReleasesTheWriter) {
  stack_->sat->SetHook([](const std::string& m, const google::protobuf::Message&,
                   google::protobuf::Message*) -> std::optional<grpc::Status> {
    if (m == "CommitSegment") return grpc::Status(grpc::StatusCode::UNAVAILABLE, "satellite down");
    return std::nullopt;
  });
  auto up = NewUpload("fails");
  io::WriteResult w;
  // Early writes may succeed, since the store takes bytes before a commit fails. The loop goes on
  // until the failed Put closes the pipe's read side, which hands its error to the writer.
  for (int i = 0; i < 10 && !w.err; i++) w = up->Write(io::AsBytes(std::string(16, 'y')));
  ASSERT_TRUE(w.err);
  // The task returns the same error that it closed the pipe with, so Close and the failed Write
  // both name the cause.
  kuvra::Error closed = up->Close();
  EXPECT_TRUE(closed);
  EXPECT_NE(closed.Message().find("satellite down"), std::string::npos) << closed.Message();
  EXPECT_NE(w.err.Message().find("satellite down"), std::string::npos) << w.err.Message();
}

}  // namespace
}  // namespace kuvra::pkg::stream
