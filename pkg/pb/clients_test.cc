/*
 * Runs the metainfo and piecestore clients against a real gRPC server on the loopback interface,
 * with both services faked in the same process. The fixture starts the server and opens one
 * channel, and each test builds its client on that channel. Tests check both sides: what the
 * client returned, and what the fakes recorded. The recorded fields are plain members, so they are
 * read after the call has finished; the call counter is atomic because a test waits on it while a
 * call is still running.
 */
#include <chrono>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "pkg/pb/ids.h"
#include "pkg/pb/metainfo_client.h"
#include "pkg/pb/piecestore_client.h"
#include "platform/io/io.h"

namespace kuvra::pkg::pb {
namespace {

// A satellite stand-in: answers from fields the test sets.
class FakeMetainfo final : public ::metainfo::Metainfo::Service {
 public:
  // A valid 32-byte identifier by default; a test shortens it to make the client refuse the
  // answer.
  std::string root_piece_id = std::string(32, '\x01');
  ::metainfo::SegmentWriteRequest last_write;
  std::atomic<int> list_calls{0};  // ListSegments calls that arrived

  grpc::Status CreateSegment(grpc::ServerContext*, const ::metainfo::SegmentWriteRequest* req,
                             ::metainfo::SegmentWriteResponse* resp) override {
    last_write = *req;
    resp->set_root_piece_id(root_piece_id);
    // A nested identifier of the right length, so that a test which spoils the root piece ID sees
    // an error about that one alone.
    resp->add_addressed_limits()->mutable_limit()->set_piece_id(std::string(32, '\x02'));
    return grpc::Status::OK;
  }
  grpc::Status SegmentInfo(grpc::ServerContext*, const ::metainfo::SegmentInfoRequest* req,
                           ::metainfo::SegmentInfoResponse* resp) override {
    // The path "missing" selects the error answer; other paths get a pointer of size 42.
    if (req->path() == "missing") return {grpc::StatusCode::NOT_FOUND, "not found"};
    resp->mutable_pointer()->set_segment_size(42);
    return grpc::Status::OK;
  }
  grpc::Status ListSegments(grpc::ServerContext* ctx, const ::metainfo::ListSegmentsRequest*,
                            ::metainfo::ListSegmentsResponse*) override {
    // Raised before the notification, because a waiter on the value 0 goes on only once it sees a
    // different value.
    list_calls.fetch_add(1);
    list_calls.notify_all();
    // Stays until the client cancels (the sync API has no wait for it).
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {grpc::StatusCode::CANCELLED, "cancelled"};
  }
};

// A storage node stand-in: stores one piece and serves ranges of it.
class FakePiecestore final : public ::piecestore::Piecestore::Service {
 public:
  std::vector<::piecestore::PieceUploadRequest> received;
  std::string piece;

  grpc::Status Upload(grpc::ServerContext*, grpc::ServerReader<::piecestore::PieceUploadRequest>* reader,
                      ::piecestore::PieceUploadResponse* resp) override {
    ::piecestore::PieceUploadRequest req;
    // Read returns false once the client has closed its sending side, which ends the loop.
    while (reader->Read(&req)) {
      received.push_back(req);
      // Chunks are joined in order of arrival and their offsets are ignored, so a test must send
      // them in sequence.
      if (req.has_chunk()) piece += req.chunk().data();
      if (req.has_done()) *resp->mutable_done() = req.done();
    }
    // The done message is echoed as the answer, so an upload without one has nothing to return and
    // is refused.
    if (!resp->has_done()) return {grpc::StatusCode::INVALID_ARGUMENT, "no piece hash"};
    return grpc::Status::OK;
  }
  grpc::Status Download(grpc::ServerContext*,
                        grpc::ServerReaderWriter<::piecestore::PieceDownloadResponse,
                                                 ::piecestore::PieceDownloadRequest>* stream) override {
    ::piecestore::PieceDownloadRequest req;
    // Reads a single request, which must already hold the range; a limit sent alone in a first
    // message would be refused.
    if (!stream->Read(&req) || !req.has_chunk()) return {grpc::StatusCode::INVALID_ARGUMENT, "no range"};
    int64_t off = req.chunk().offset(), size = req.chunk().chunk_size();
    ::piecestore::PieceDownloadResponse resp;
    resp.mutable_chunk()->set_offset(off);
    // With the piece "hello", offset 1 and size 3 give "ell". A size beyond the end is cut short,
    // but the offset must not exceed the piece's length, or substr throws.
    resp.mutable_chunk()->set_data(piece.substr(off, size));
    stream->Write(resp);
    // Returning ends the stream after one response, which the client sees as end of file on its
    // next Recv.
    return grpc::Status::OK;
  }
  grpc::Status Delete(grpc::ServerContext*, const ::piecestore::PieceDeleteRequest* req,
                      ::piecestore::PieceDeleteResponse*) override {
    // An all-zero piece ID stands for a piece the node does not have.
    if (IDOf<PieceID>(req->limit().piece_id()).IsZero()) return {grpc::StatusCode::NOT_FOUND, "no piece"};
    return grpc::Status::OK;
  }
};

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port. The number is written to port by BuildAndStart, so
    // the channel can be created only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&metainfo_);
    builder.RegisterService(&piecestore_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  // Calls still running after two seconds are cancelled, which also releases a ListSegments
  // handler waiting for cancellation.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

  // The services are declared before the server so that they are destroyed after it; the server
  // holds plain pointers to them.
  FakeMetainfo metainfo_;
  FakePiecestore piecestore_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(Clients, MetainfoCallsAnswersAndStatuses) {
  auto client = NewMetainfoClient(channel_);
  ::metainfo::SegmentWriteRequest write;
  write.set_bucket("b");
  // A negative segment number must reach the server unchanged, as checked below.
  write.set_segment(-1);
  Result<::metainfo::SegmentWriteResponse> w = client->CreateSegment(Context(), write);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(IDOf<PieceID>(w->root_piece_id()), *ParseID<PieceID>(std::string(32, '\x01')));
  EXPECT_EQ(metainfo_.last_write.segment(), -1);

  ::metainfo::SegmentInfoRequest info;
  info.set_path("p");
  Result<::metainfo::SegmentInfoResponse> i = client->SegmentInfo(Context(), info);
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(i->pointer().segment_size(), 42);

  info.set_path("missing");
  i = client->SegmentInfo(Context(), info);
  ASSERT_FALSE(i.has_value());
  EXPECT_EQ(StatusCodeOf(i.error()), grpc::StatusCode::NOT_FOUND);
  // The message is built from the status code's name and the server's own text.
  EXPECT_EQ(i.error().Message(), "rpc error: code = NotFound desc = not found");

  // Not served by the stand-in.
  EXPECT_EQ(StatusCodeOf(client->DeleteSegment(Context(), {}).error()), grpc::StatusCode::UNIMPLEMENTED);
}

// The server answers with OK here, so the error comes from the client's check of the identifiers
// in the answer.
TEST_F(Clients, AnswerWithAWrongLengthIdentifierIsRefused) {
  metainfo_.root_piece_id = std::string(31, '\x01');
  auto client = NewMetainfoClient(channel_);
  Result<::metainfo::SegmentWriteResponse> w = client->CreateSegment(Context(), {});
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(ErrPieceID.Has(w.error()));
  EXPECT_EQ(w.error().Message(), "piece ID error: not enough bytes to make a piece ID; have 31, need 32");
}

TEST_F(Clients, RequestWithABadFieldIsNotSent) {
  auto client = NewMetainfoClient(channel_);
  ::metainfo::SegmentCommitRequest commit;
  commit.add_original_limits()->set_satellite_id("x");
  EXPECT_TRUE(ErrNodeID.Has(client->CommitSegment(Context(), commit).error()));
}

// Covers both ways a context can end a blocked call, and that each gives its own error.
TEST_F(Clients, CancellingTheContextEndsTheCall) {
  auto client = NewMetainfoClient(channel_);
  auto [ctx, cancel] = context::WithCancel(Context());
  std::jthread canceller([this, cancel = cancel] {
    // Waits until the call has arrived, so the cancellation hits a call in progress and not one
    // that was never sent.
    metainfo_.list_calls.wait(0);
    cancel();
  });
  Result<::metainfo::ListSegmentsResponse> l = client->ListSegments(ctx, {});
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().Is(context::kCanceled));

  // No one cancels this call: the handler holds it open until the 30 ms run out.
  auto [expired, cancel2] = context::WithTimeout(Context(), std::chrono::milliseconds(30));
  l = client->ListSegments(expired, {});
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().Is(context::kDeadlineExceeded));
  // Called after the checks, so that it can't be what ended the call.
  cancel2();
}

// Send returns an error value that is false on success, hence the ASSERT_FALSE around calls that
// must work.
TEST_F(Clients, PieceUploadDownloadAndDelete) {
  auto client = NewPiecestoreClient(channel_);
  const std::string piece_id(32, '\x05');

  auto up = client->Upload(Context());
  ASSERT_TRUE(up.has_value());
  ::piecestore::PieceUploadRequest req;
  req.mutable_limit()->set_piece_id(piece_id);
  ASSERT_FALSE((*up)->Send(req));
  req.Clear();
  req.mutable_order()->set_amount(5);  // serial number left unset: sent as 16 zero bytes
  ASSERT_FALSE((*up)->Send(req));
  req.Clear();
  req.mutable_chunk()->set_data("hello");
  ASSERT_FALSE((*up)->Send(req));
  req.Clear();
  req.mutable_done()->set_piece_id(piece_id);
  req.mutable_done()->set_hash("h");
  ASSERT_FALSE((*up)->Send(req));
  Result<::piecestore::PieceUploadResponse> resp = (*up)->CloseAndRecv();
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->done().piece_id(), piece_id);
  // Limit, order, chunk and done arrive as four separate messages in sending order, so index 1
  // below is the order.
  ASSERT_EQ(piecestore_.received.size(), 4u);
  EXPECT_EQ(piecestore_.received[1].order().serial_number(), std::string(16, '\0'));
  EXPECT_EQ(piecestore_.piece, "hello");

  auto down = client->Download(Context());
  ASSERT_TRUE(down.has_value());
  ::piecestore::PieceDownloadRequest dreq;
  dreq.mutable_limit()->set_piece_id(piece_id);
  dreq.mutable_chunk()->set_offset(1);
  dreq.mutable_chunk()->set_chunk_size(3);
  ASSERT_FALSE((*down)->Send(dreq));
  Result<::piecestore::PieceDownloadResponse> d = (*down)->Recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->chunk().data(), "ell");
  // Closing the sending side does not stop reading: the next Recv still reports how the stream
  // ended.
  ASSERT_FALSE((*down)->CloseSend());
  d = (*down)->Recv();
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(io::ErrEOF));

  ::piecestore::PieceDeleteRequest del;
  del.mutable_limit()->set_piece_id(piece_id);
  EXPECT_TRUE(client->Delete(Context(), del).has_value());
  // An unset identifier is not refused by the client as a wrong-length one is; the request is
  // sent, and the NOT_FOUND comes from the node.
  del.mutable_limit()->clear_piece_id();
  EXPECT_EQ(StatusCodeOf(client->Delete(Context(), del).error()), grpc::StatusCode::NOT_FOUND);
}

// Chunks sent from the caller's string, encoded around it, read back by the
// node as the messages they stand for: offsets and sizes whose varints take
// one or more bytes, and an empty chunk.
TEST_F(Clients, ChunksSentWithoutACopyAreTheMessagesTheyStandFor) {
  // The values sit on varint boundaries: 127 is the largest that fits one byte and 128 needs two;
  // 16383 is the largest for two and 16384 needs three. The offset 1 << 40 takes six bytes.
  struct Case {
    int64_t offset;
    size_t size;
  } cases[] = {{0, 0}, {0, 1}, {1, 127}, {127, 128}, {300, 16383}, {int64_t{1} << 40, 16384}, {5, 128 << 10}};
  for (const auto& tc : cases) {
    std::string data(tc.size, '\0');
    // The pattern varies with position and offset, so shifted or misplaced bytes show up: offset 1
    // gives 1, 8, 15 and so on.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + tc.offset);

    grpc::ByteBuffer encoded = EncodeUploadChunk(tc.offset, data);
    ::piecestore::PieceUploadRequest want;
    want.mutable_chunk()->set_offset(tc.offset);
    want.mutable_chunk()->set_data(data);
    grpc::Slice flat;
    // The encoding may be spread over several slices, and the parser needs one contiguous block.
    ASSERT_TRUE(encoded.DumpToSingleSlice(&flat).ok());
    ::piecestore::PieceUploadRequest got;
    ASSERT_TRUE(got.ParseFromArray(flat.begin(), static_cast<int>(flat.size()))) << tc.offset << "+" << tc.size;
    // Compares the parsed messages by serializing both again, so the encoder need not match
    // protobuf byte for byte. Using EXPECT_TRUE keeps a failure from printing up to 128 KiB of
    // data.
    EXPECT_TRUE(got.SerializeAsString() == want.SerializeAsString()) << tc.offset << "+" << tc.size;
    // A field written under a wrong number could still parse, but would end up among the unknown
    // fields.
    EXPECT_TRUE(got.GetReflection()->GetUnknownFields(got).empty());

    // The fake lives through all the cases, so its record is cleared for the count of two below to
    // hold.
    piecestore_.received.clear();
    auto up = NewPiecestoreClient(channel_)->Upload(Context());
    ASSERT_TRUE(up.has_value());
    ASSERT_FALSE((*up)->SendChunk(tc.offset, data));
    ::piecestore::PieceUploadRequest done;
    // The fake refuses an upload without a done message. Sending it with Send also shows that both
    // ways of sending work on one stream.
    done.mutable_done()->set_piece_id(std::string(32, '\x05'));
    ASSERT_FALSE((*up)->Send(done));
    ASSERT_TRUE((*up)->CloseAndRecv().has_value());
    ASSERT_EQ(piecestore_.received.size(), 2u);
    EXPECT_EQ(piecestore_.received[0].chunk().offset(), tc.offset);
    EXPECT_TRUE(piecestore_.received[0].chunk().data() == data) << tc.offset << "+" << tc.size;
  }
}

// Sending succeeds, and the refusal appears only in CloseAndRecv: the node notices the absent
// piece hash once the client closes its side.
TEST_F(Clients, UploadEndedByTheNodeGivesItsStatus) {
  auto client = NewPiecestoreClient(channel_);
  auto up = client->Upload(Context());
  ASSERT_TRUE(up.has_value());
  ::piecestore::PieceUploadRequest req;
  req.mutable_chunk()->set_data("x");
  ASSERT_FALSE((*up)->Send(req));
  Result<::piecestore::PieceUploadResponse> resp = (*up)->CloseAndRecv();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(StatusCodeOf(resp.error()), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(resp.error().Message(), "rpc error: code = InvalidArgument desc = no piece hash");

  // A stream given up without an answer is cancelled when dropped.
  auto abandoned = client->Upload(Context());
  ASSERT_TRUE(abandoned.has_value());
  ASSERT_FALSE((*abandoned)->Send(req));
  // Destroys the stream while the node still waits for messages. The cancellation must end that
  // wait, or the shutdown in TearDown would be held up until its deadline.
  abandoned->reset();
}

}  // namespace
}  // namespace kuvra::pkg::pb
