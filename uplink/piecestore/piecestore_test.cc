/*
 * Runs the piece store client against a real gRPC test node and covers uploads, downloads,
 * deletions and the checks on the node's answers. A typical test dials the node, makes an order
 * limit that names the node and a piece ID, moves bytes, and compares what the client reports with
 * what the node recorded. Those records hold order amounts, chunk sizes and offsets, which the
 * client's own results don't show. Faults and stalls are set on the node before the transfer they
 * are meant for. The fixture starts a new node and uplink identity per test, so piece IDs can
 * repeat between tests without clashing.
 */
#include "uplink/piecestore/piecestore.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/pb/ids.h"
#include "pkg/pkcrypto/hash.h"
#include "uplink/piecestore/testnode/testnode.h"

namespace kuvra::uplink::piecestore {
namespace {

using namespace std::chrono_literals;
namespace signing = pkg::auth::signing;
namespace testnode = piecestore::testnode;

// Unwraps a result and records a test failure if it holds an error. It uses EXPECT_ because the
// ASSERT_ macros return without a value, which a function returning T can't do.
template <typename T>
T Must(Result<T> r) {
  // The streamed message is evaluated only when the check fails, so error() isn't called on a
  // result that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return std::move(*r);
}

std::string Data(size_t n, uint8_t seed = 1) { return testnode::TestData(n, seed); }

// rfind starting at 0 can match only at position 0, so the rest of s isn't searched. An empty
// prefix matches any string, which is why cases that expect success must branch off before they
// get here.
bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

class PiecestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = Must(testnode::Node::Start());
    uplink_ = Must(testnode::NewUplink());
  }

  // The orders are signed with the identity the transport dials with. The two must stay the same,
  // because the node checks order signatures against the leaf key of the client it is connected
  // to.
  std::unique_ptr<Client> Dial(Config config = kDefaultConfig) {
    auto conn = Must(uplink_.transport->DialNode(Context(), node_->AsNode()));
    return NewClient(platform::log::Logger::Nop(), signing::SignerFromFullIdentity(uplink_.ident), conn, config);
  }

  // Uploads data in writes of at most write_size bytes and commits.
  CommitResult UploadData(Client& c, const ::orders::OrderLimit2& limit, const std::string& data,
                          size_t write_size) {
    auto up = Must(c.Upload(Context(), limit));
    // write_size must be above zero or off would not advance. Empty data makes no write and goes
    // straight to Commit.
    for (size_t off = 0; off < data.size(); off += write_size) {
      // The last write is cut to what is left: 307200 bytes in writes of 32768 give nine full
      // writes and one of 12288.
      auto part = io::AsBytes(data).subspan(off, std::min(write_size, data.size() - off));
      io::WriteResult w = up->Write(part);
      EXPECT_FALSE(w.err) << w.err.Message();
      EXPECT_EQ(w.n, part.size());
    }
    return up->Commit();
  }

  // Members are destroyed in reverse order, so the uplink side goes before the node it dialed;
  // clients local to a test body are gone before both.
  std::unique_ptr<testnode::Node> node_;
  testnode::Uplink uplink_;
};

TEST_F(PiecestoreTest, UploadThroughBuffersPaysWithGrowingOrders) {
  auto c = Dial();
  const auto limit = testnode::LimitFor(node_->ID(), testnode::TestPieceID(1));
  // More than the 256 KiB that go out together, so the test sees both a full buffer sent during
  // the writes and a remainder sent by Commit.
  const std::string data = Data(300 << 10);

  CommitResult r = UploadData(*c, limit, data, 32 << 10);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.hash.has_value());
  const auto digest = pkg::pkcrypto::SHA256Hash(io::AsBytes(data));
  EXPECT_EQ(r.hash->hash(), std::string(digest.begin(), digest.end()));
  EXPECT_EQ(r.hash->piece_id(), limit.piece_id());

  auto uploads = node_->Uploads();
  // Must stop the test on failure, since the lines below index the first record.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].problem, "");
  EXPECT_TRUE(uploads[0].stored);
  // 256 KiB reach the upload at once (64 KiB, 96 KiB, 96 KiB chunks), the
  // last 44 KiB at Commit.
  EXPECT_EQ(uploads[0].amounts, (std::vector<int64_t>{65536, 163840, 262144, 307200}));
  // The third step would allow 147456 bytes, but only 262144 - 65536 - 98304 = 98304 are left of
  // the first 256 KiB, so the chunk is shorter than its step.
  EXPECT_EQ(uploads[0].chunk_sizes, (std::vector<int64_t>{65536, 98304, 98304, 45056}));
  // An offset is the sum of the sizes before it, and offset plus size gives the order amount of
  // that chunk: 163840 + 98304 = 262144. The node is thus paid up to the end of a chunk and no
  // further.
  EXPECT_EQ(uploads[0].chunk_offsets, (std::vector<int64_t>{0, 65536, 163840, 262144}));
  EXPECT_EQ(node_->Piece(testnode::TestPieceID(1)), data);
}

// Streams on the same connection and on connections to other nodes each
// check the node's answer against that node's own key: a commit verified
// with another node's identity would fail with "invalid hash signature".
TEST_F(PiecestoreTest, EachStreamChecksItsOwnNode) {
  auto other = Must(testnode::Node::Start());
  auto other_conn = Must(uplink_.transport->DialNode(Context(), other->AsNode()));
  auto to_other =
      NewClient(platform::log::Logger::Nop(), signing::SignerFromFullIdentity(uplink_.ident), other_conn, kDefaultConfig);
  auto to_node = Dial();
  // Repeated rounds alternate between the nodes, so later streams run on connections that have
  // already carried a verified commit. An identity kept for the wrong connection would show up
  // here.
  for (int round = 0; round < 3; round++) {
    for (auto [client, node] : {std::pair{to_node.get(), node_.get()}, std::pair{to_other.get(), other.get()}}) {
      // Both nodes get the same piece ID in a round. They store pieces separately, and the limit
      // still differs because it names the node.
      const auto limit = testnode::LimitFor(node->ID(), testnode::TestPieceID(80 + round));
      CommitResult r = UploadData(*client, limit, Data(1000, static_cast<uint8_t>(round)), 1000);
      EXPECT_FALSE(r.err) << r.err.Message();
    }
  }
  // A node answering with a signature that is not its own is still refused
  // on a connection whose identity is known already.
  node_->SetFault(testnode::Fault::kBadSignature);
  CommitResult r = UploadData(*to_node, testnode::LimitFor(node_->ID(), testnode::TestPieceID(90)), Data(10), 10);
  EXPECT_TRUE(ErrVerifyUntrusted.Has(r.err)) << r.err.Message();
}

TEST_F(PiecestoreTest, UnbufferedUploadChunkSchedule) {
  Config plain = kDefaultConfig;
  // With no buffer, the sizes of the writes show directly in the chunks, so the step schedule can
  // be checked without the buffer's cuts.
  plain.upload_buffer_size = 0;
  auto c = Dial(plain);
  const auto limit = testnode::LimitFor(node_->ID(), testnode::TestPieceID(2));

  auto up = Must(c->Upload(Context(), limit));
  // An empty write succeeds and leaves no trace: the expected sizes below begin with the 100-byte
  // chunk, with no zero-size chunk or order before it.
  io::WriteResult empty = up->Write({});
  EXPECT_EQ(empty.n, 0u);
  EXPECT_FALSE(empty.err);
  const std::string small = Data(100);
  const std::string big = Data(4 << 20, 2);
  EXPECT_FALSE(up->Write(io::AsBytes(small)).err);
  EXPECT_FALSE(up->Write(io::AsBytes(big)).err);
  CommitResult r = up->Commit();
  ASSERT_FALSE(r.err) << r.err.Message();

  auto rec = node_->Uploads().at(0);
  EXPECT_EQ(rec.problem, "");
  // The first order pays for the first 100 bytes; the step then grows by
  // half per chunk (also after the short one) up to 1 MiB.
  std::vector<int64_t> want_sizes{100, 98304, 147456, 221184, 331776, 497664, 746496, 1048576, 1048576};
  // Works out the last chunk from the 4 MiB write alone. Index 0 is skipped because it is the
  // separate 100-byte write; the other listed sizes add up to 4140032, which leaves 4194304 -
  // 4140032 = 54272.
  int64_t rest = (4 << 20);
  for (size_t i = 1; i < want_sizes.size(); i++) rest -= want_sizes[i];
  want_sizes.push_back(rest);
  EXPECT_EQ(rec.chunk_sizes, want_sizes);
  ASSERT_EQ(rec.amounts.size(), want_sizes.size());
  EXPECT_EQ(rec.amounts.front(), 100);
  EXPECT_EQ(rec.chunk_offsets.front(), 0);
  EXPECT_EQ(rec.amounts.back(), 100 + (4 << 20));
  EXPECT_EQ(node_->Piece(testnode::TestPieceID(2)), small + big);
}

// Owned writes that fit the next chunk are sent as they are, one chunk
// each; a larger one is cut by the step as Write cuts it. The piece and its
// digest cover every byte, in order, whichever way it came.
TEST_F(PiecestoreTest, OwnedWritesFollowTheChunkSchedule) {
  Config plain = kDefaultConfig;
  plain.upload_buffer_size = 0;
  auto c = Dial(plain);
  const auto limit = testnode::LimitFor(node_->ID(), testnode::TestPieceID(3));
  auto up = Must(c->Upload(Context(), limit));
  // The sizes pick out the cases: 60000 is below the first step, 98304 equals the second exactly,
  // 400000 spans several steps, and 10 follows a short chunk.
  const std::string a = Data(60000, 3), b = Data(98304, 4), big = Data(400000, 5), d = Data(10, 6);
  for (const std::string* part : {&a, &b, &big, &d}) {
    io::WriteResult w = up->WriteOwned(*part);
    EXPECT_FALSE(w.err) << w.err.Message();
    EXPECT_EQ(w.n, part->size());
  }
  CommitResult r = up->Commit();
  ASSERT_FALSE(r.err) << r.err.Message();
  const std::string all = a + b + big + d;
  const auto digest = pkg::pkcrypto::SHA256Hash(io::AsBytes(all));
  EXPECT_EQ(r.hash->hash(), std::string(digest.begin(), digest.end()));
  auto rec = node_->Uploads().at(0);
  EXPECT_EQ(rec.problem, "");
  // 60000 and 98304 fit their steps (65536, 98304); 400000 is cut at the
  // steps 147456 and 221184; 10 bytes fit the next one.
  EXPECT_EQ(rec.chunk_sizes, (std::vector<int64_t>{60000, 98304, 147456, 221184, 31360, 10}));
  EXPECT_EQ(rec.amounts.back(), static_cast<int64_t>(all.size()));
  EXPECT_EQ(node_->Piece(testnode::TestPieceID(3)), all);
  // Once Commit has run, an owned write is turned away with EOF, as a plain Write is.
  EXPECT_TRUE(up->WriteOwned(Data(5)).err.Is(io::ErrEOF));
}

// A source over a string, answering every Next on a thread of its own
// (as the encoder answers from its coding pool), optionally failing after
// some bytes.
class StringSource final : public ChunkSource {
 public:
  // The default fail_at is the largest size_t, which pos_ can't reach, so such a source ends with
  // EOF.
  StringSource(std::string data, size_t fail_at = std::string::npos) : data_(std::move(data)), fail_at_(fail_at) {}
  // The threads use this object's members, so they must finish before it goes. Destroying a
  // std::thread that is still joinable would also terminate the program.
  ~StringSource() override {
    for (auto& t : threads_) t.join();
  }
  void Next(size_t max, Done done) override {
    threads_.emplace_back([this, max, done = std::move(done)] {
      // The limit is tested before a part is cut, not within it, so bytes past fail_at can still
      // go out. With fail_at 100000 and parts of 65536 and 98304, the source hands over 163840
      // bytes and fails on the third request.
      if (pos_ >= fail_at_) return done({}, kuvra::Error::New("source broke"));
      // The end is an answer of its own without bytes; the last part is delivered without an
      // error.
      if (pos_ >= data_.size()) return done({}, io::ErrEOF);
      std::string part = data_.substr(pos_, std::min(max, data_.size() - pos_));
      // The position moves on before done is called, because done may ask for the next part before
      // it returns, and that request must start after this one.
      pos_ += part.size();
      done(std::move(part), {});
    });
  }
  // Nothing needs stopping: a Next that has started gives its answer by itself, and the destructor
  // waits for it.
  void Cancel() override {}

 private:
  std::string data_;
  size_t fail_at_;
  size_t pos_ = 0;
  std::vector<std::thread> threads_;
};

// Uploads on the callback API: the same chunks, orders and piece hash as
// the plain dialogue; a cut before the commit, a failing source and a node
// that answers wrongly each end the upload with the node keeping nothing.
TEST_F(PiecestoreTest, AsyncUploads) {
  // may_commit is what the hook of that name answers; false makes the upload end as cancelled
  // although the source delivered its data.
  struct Case {
    const char* name;
    size_t size;
    size_t fail_at;
    bool may_commit;
    testnode::Fault fault;
    std::string want_err;  // prefix; empty: success
  } cases[] = {
      {"stored", 1 << 20, std::string::npos, true, testnode::Fault::kNone, ""},
      {"cut before the commit", 300000, std::string::npos, false, testnode::Fault::kNone, "context canceled"},
      {"source fails", 300000, 100000, true, testnode::Fault::kNone, "source broke"},
      {"node answers another hash", 5000, std::string::npos, true, testnode::Fault::kWrongHash,
       "untrusted: hashes don't match"},
  };
  // The 256 KiB cap is reached within a 1 MiB piece: 221184 grown by half would be 331776, so the
  // fifth chunk is held at 262144.
  auto c = Dial(Config{.upload_buffer_size = 0, .download_buffer_size = 0, .initial_step = 64 << 10,
                       .maximum_step = 256 << 10});
  uint8_t id = 40;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    node_->SetFault(tc.fault);
    const PieceID piece = testnode::TestPieceID(id++);
    const std::string data = Data(tc.size, id);
    // The hooks hold references to this promise and to the case, so the loop body must not end
    // before done has run. The wait below sees to that when the upload finishes in time.
    std::promise<AsyncUploadResult> got;
    AsyncUploadHooks hooks;
    hooks.may_commit = [&] { return tc.may_commit; };
    hooks.done = [&](AsyncUploadResult r) { got.set_value(std::move(r)); };
    c->UploadAsync(Context(), testnode::LimitFor(node_->ID(), piece), std::make_unique<StringSource>(data, tc.fail_at),
                   std::move(hooks));
    auto f = got.get_future();
    // Bounded, so that an upload that doesn't call done fails the test instead of hanging it.
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    AsyncUploadResult r = f.get();
    if (tc.want_err.empty()) {
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_TRUE(r.committed);
      const auto digest = pkg::pkcrypto::SHA256Hash(io::AsBytes(data));
      ASSERT_TRUE(r.hash.has_value());
      EXPECT_EQ(r.hash->hash(), std::string(digest.begin(), digest.end()));
      EXPECT_EQ(node_->Piece(piece), data);
      auto rec = node_->Uploads().back();
      EXPECT_EQ(rec.problem, "");
      // The step schedule, capped at 256 KiB.
      EXPECT_EQ(rec.chunk_sizes, (std::vector<int64_t>{65536, 98304, 147456, 221184, 262144, 253952}));
      EXPECT_EQ(rec.amounts.back(), static_cast<int64_t>(data.size()));
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(StartsWith(r.err.Message(), tc.want_err)) << r.err.Message();
      // The check for an absent piece covers the cut and the failing source, where the client ends
      // the upload before a commit. The case with the wrong hash goes unchecked here, because
      // there the node did get the commit.
      if (tc.fault == testnode::Fault::kNone) {
        EXPECT_FALSE(node_->Piece(piece).has_value()) << "the node kept it";
      }
    }
  }
  node_->SetFault(testnode::Fault::kNone);
}

TEST_F(PiecestoreTest, NodeAnswersThatFailCommit) {
  struct Case {
    testnode::Fault fault;
    const ErrorClass* cls;
    std::string want_prefix;
    // Whether the node's hash comes back along with the error. It does even when it fails a check,
    // so having a hash is no sign of success; callers must look at err.
    bool hash_returned;
  } cases[] = {
      {testnode::Fault::kWrongPieceID, &ErrProtocol, "protocol: piece id changed", true},
      {testnode::Fault::kWrongHash, &ErrVerifyUntrusted, "untrusted: hashes don't match", true},
      {testnode::Fault::kBadSignature, &ErrVerifyUntrusted,
       "untrusted: invalid hash signature: signature verification error: ", true},
      {testnode::Fault::kNoHash, &ErrProtocol, "protocol: expected piece hash", false},
  };
  auto c = Dial();
  uint8_t id = 10;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.want_prefix);
    node_->SetFault(tc.fault);
    // A new piece ID per case keeps the uploads apart on the shared node.
    CommitResult r = UploadData(*c, testnode::LimitFor(node_->ID(), testnode::TestPieceID(id++)), Data(1000), 1000);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(tc.cls->Has(r.err));
    EXPECT_TRUE(StartsWith(r.err.Message(), tc.want_prefix)) << r.err.Message();
    EXPECT_EQ(r.hash.has_value(), tc.hash_returned);
  }
}

// Commit and Cancel both finish an upload for good. Whichever comes first gives the real outcome,
// and later calls on the stream answer EOF.
TEST_F(PiecestoreTest, UploadEndsOnce) {
  auto c = Dial();
  // After Commit.
  auto up = Must(c->Upload(Context(), testnode::LimitFor(node_->ID(), testnode::TestPieceID(20))));
  ASSERT_FALSE(up->Write(io::AsBytes(Data(10))).err);
  ASSERT_FALSE(up->Commit().err);
  EXPECT_TRUE(up->Commit().err.Is(io::ErrEOF));
  EXPECT_TRUE(up->Cancel().Is(io::ErrEOF));
  EXPECT_TRUE(up->Write(io::AsBytes(Data(10))).err.Is(io::ErrEOF));

  // After Cancel: the node keeps nothing.
  auto cancelled = Must(c->Upload(Context(), testnode::LimitFor(node_->ID(), testnode::TestPieceID(21))));
  ASSERT_FALSE(cancelled->Write(io::AsBytes(Data(10))).err);
  EXPECT_FALSE(cancelled->Cancel());
  EXPECT_TRUE(cancelled->Commit().err.Is(io::ErrEOF));
  EXPECT_TRUE(cancelled->Cancel().Is(io::ErrEOF));
  // Destroys the stream before the node is asked, so the upload is over on the client's side when
  // the piece is looked up.
  cancelled.reset();
  EXPECT_FALSE(node_->Piece(testnode::TestPieceID(21)).has_value());
}

TEST_F(PiecestoreTest, UploadRefusedByNode) {
  node_->SetFault(testnode::Fault::kFailUpload);
  Config plain = kDefaultConfig;
  plain.upload_buffer_size = 0;
  auto c = Dial(plain);
  // The refusal travels back while the client goes on sending, so it can surface when the upload
  // is opened, in some write, or not until Commit. The test accepts any of these, as long as the
  // final error carries the node's message.
  auto up = c->Upload(Context(), testnode::LimitFor(node_->ID(), testnode::TestPieceID(22)));
  kuvra::Error err;
  if (!up) {
    err = up.error();
  } else {
    // Sends may still be accepted locally; once one fails, writes keep failing.
    const std::string data = Data(2 << 20);
    io::WriteResult w{0, {}};
    // Stops at the first failure and sends at most 16 MiB, which gives the refusal time to arrive
    // without requiring that a write notices it.
    for (int i = 0; i < 8 && !w.err; i++) w = (*up)->Write(io::AsBytes(data));
    if (w.err) {
      EXPECT_TRUE(ErrProtocol.Has(w.err)) << w.err.Message();
      io::WriteResult again = (*up)->Write(io::AsBytes(data));
      EXPECT_EQ(again.n, 0u);
      EXPECT_TRUE(ErrProtocol.Has(again.err));
    }
    // Commit must report the node's own reason even after a write has already failed, so its error
    // replaces the earlier one.
    err = (*up)->Commit().err;
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("upload refused"), std::string::npos) << err.Message();
}

TEST_F(PiecestoreTest, DownloadRanges) {
  const PieceID id = testnode::TestPieceID(30);
  const std::string piece = Data(600 << 10, 3);
  node_->PutPiece(id, piece);
  const auto limit = testnode::LimitFor(node_->ID(), id);

  struct Case {
    const char* name;
    Config config;
    int64_t offset, size;
    size_t read_size;
  } cases[] = {
      {"whole piece, buffered", kDefaultConfig, 0, 600 << 10, 32 << 10},
      {"middle range, buffered", kDefaultConfig, 1000, 5000, 7},
      {"whole piece, plain", Config{0, 0, 64 << 10, 1 << 20}, 0, 600 << 10, 100 << 10},
      {"large reads go past the buffer", kDefaultConfig, 10, (600 << 10) - 10, 512 << 10},
  };
  auto c = Dial();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cl = Dial(tc.config);
    auto down = Must(cl->Download(Context(), limit, tc.offset, tc.size));
    std::string got;
    std::vector<uint8_t> buf(tc.read_size);
    for (;;) {
      io::ReadResult r = down->Read(buf);
      // Bytes are taken before the error is looked at, because a read may return its last bytes
      // together with the end. Testing err first would lose them.
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) {
        EXPECT_TRUE(r.err.Is(io::ErrEOF)) << r.err.Message();
        break;
      }
    }
    EXPECT_EQ(got, piece.substr(tc.offset, tc.size));
    EXPECT_FALSE(down->Close());
  }
  for (const auto& rec : node_->Downloads()) {
    EXPECT_EQ(rec.problem, "");
    ASSERT_FALSE(rec.amounts.empty());
    // Payment ends exactly at the requested size, even where the read buffer is far larger than
    // what is left.
    EXPECT_EQ(rec.amounts.back(), rec.size);
    // The first order covers the initial step of 64 KiB or the whole range if that is shorter:
    // 65536 for the whole piece, 5000 for the middle range.
    EXPECT_EQ(rec.amounts.front(), std::min<int64_t>(64 << 10, rec.size));
    // Amounts are totals: each order raises what is paid for, none repeats
    // an earlier amount (small reads would otherwise sign one per read).
    EXPECT_TRUE(std::adjacent_find(rec.amounts.begin(), rec.amounts.end(), std::greater_equal<int64_t>()) ==
                rec.amounts.end());
  }
}

TEST_F(PiecestoreTest, DownloadOfNothingSendsNoOrder) {
  const PieceID id = testnode::TestPieceID(31);
  node_->PutPiece(id, Data(100));
  auto c = Dial();
  // A size of zero is a valid request. The call still reaches the node, which records it, but
  // there is nothing to pay for.
  auto down = Must(c->Download(Context(), testnode::LimitFor(node_->ID(), id), 0, 0));
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(down->Read(buf).err.Is(io::ErrEOF));
  EXPECT_FALSE(down->Close());
  auto recs = node_->Downloads();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].amounts.empty());
}

// Shows what a reader gets from a node that breaks off or sends wrong chunks: the good bytes
// first, then the error. A chunk that breaks the rules is dropped whole. With 100 bytes too many,
// 65536 arrive in the first chunk, 34464 remain, and the chunk of 34564 adds nothing.
TEST_F(PiecestoreTest, MisbehavingNodesDuringDownload) {
  const PieceID id = testnode::TestPieceID(32);
  const std::string piece = Data(100000, 4);
  node_->PutPiece(id, piece);
  const auto limit = testnode::LimitFor(node_->ID(), id);
  struct Case {
    testnode::Fault fault;
    size_t want_bytes;
    std::string read_err;  // empty: the reader ends with EOF
    bool close_fails;
  } cases[] = {
      // A chunk past the range, or at another offset, is a protocol
      // error; the chunks before it are delivered.
      {testnode::Fault::kExtraBytes, 65536, "protocol: chunk of 34564 bytes past the requested range", true},
      {testnode::Fault::kWrongOffset, 0, "protocol: chunk at offset 1, expected 0", true},
      // Bytes received before the end are delivered, then the end.
      {testnode::Fault::kEndEarly, 50000, "", true},
      {testnode::Fault::kFailDownload, 50000, "disk failed", true},
  };
  auto c = Dial();
  for (auto& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.fault));
    node_->SetFault(tc.fault);
    auto down = Must(c->Download(Context(), limit, 0, 100000));
    std::string got;
    std::vector<uint8_t> buf(4096);
    kuvra::Error err;
    for (;;) {
      io::ReadResult r = down->Read(buf);
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) {
        err = r.err;
        break;
      }
    }
    EXPECT_EQ(got, piece.substr(0, tc.want_bytes));
    // A stream the node ends early with OK looks like a normal end to the reader, here after 50000
    // of 100000 bytes. Close is what reports the shortfall, so a caller can't judge a download
    // complete by EOF alone.
    if (tc.read_err.empty()) {
      EXPECT_TRUE(err.Is(io::ErrEOF)) << err.Message();
    } else {
      // Looks for the text anywhere in the message, since the error may carry a prefix in front of
      // it.
      EXPECT_NE(err.Message().find(tc.read_err), std::string::npos) << err.Message();
    }
    kuvra::Error close_err = down->Close();
    EXPECT_EQ(static_cast<bool>(close_err), tc.close_fails) << close_err.Message();
    if (close_err) {
      EXPECT_TRUE(kPiecestoreError.Has(close_err));
    }
  }
}

TEST_F(PiecestoreTest, DeleteAndRefusals) {
  const PieceID id = testnode::TestPieceID(40);
  node_->PutPiece(id, "x");
  auto c = Dial();
  const auto limit = testnode::LimitFor(node_->ID(), id);
  EXPECT_FALSE(c->Delete(Context(), limit));
  EXPECT_FALSE(node_->Piece(id).has_value());

  // Deleting again isn't silently accepted: the node's answer that the piece is gone comes back as
  // an error.
  kuvra::Error missing = c->Delete(Context(), limit);
  EXPECT_TRUE(kPiecestoreError.Has(missing));
  EXPECT_NE(missing.Message().find("piece not found"), std::string::npos) << missing.Message();

  // A negative offset, a negative size, and a range whose end, INT64_MAX + 1, doesn't fit in
  // int64_t. The piece is already deleted, yet the error names the arguments, so they are refused
  // ahead of any answer about the piece.
  for (auto [off, size] : {std::pair<int64_t, int64_t>{-1, 10}, {0, -1}, {INT64_MAX, 1}}) {
    auto d = c->Download(Context(), limit, off, size);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), "piecestore: invalid arguments");
  }

  EXPECT_FALSE(c->Close());
  // After Close the client object can still be called, but it refuses to start new transfers.
  EXPECT_EQ(c->Upload(Context(), limit).error().Message(), "piecestore: client closed");
}

TEST_F(PiecestoreTest, VerifyPieceHashArguments) {
  auto c = Dial();
  const auto limit = testnode::LimitFor(node_->ID(), testnode::TestPieceID(50));
  // The uplink's own identity plays the node here, because the test needs the private key to sign
  // the hash further down.
  const auto peer = uplink_.ident.PeerIdentity();
  ::orders::PieceHash hash;
  // Piece ID and digest are made to match the limit and the expected value, so a case fails for
  // the one thing its name says.
  hash.set_piece_id(limit.piece_id());
  hash.set_hash("abc");
  const std::string expected = "abc";
  struct Case {
    const char* name;
    const pkg::identity::PeerIdentity* peer;
    const ::orders::OrderLimit2* limit;
    const ::orders::PieceHash* hash;
    std::string expected;
    std::string want;
  } cases[] = {
      {"no peer", nullptr, &limit, &hash, expected, "protocol: invalid arguments"},
      {"no limit", &peer, nullptr, &hash, expected, "protocol: invalid arguments"},
      {"no hash", &peer, &limit, nullptr, expected, "protocol: invalid arguments"},
      {"nothing expected", &peer, &limit, &hash, "", "protocol: invalid arguments"},
      {"unsigned", &peer, &limit, &hash, expected, "untrusted: invalid hash signature: "},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kuvra::Error err = c->VerifyPieceHash(Context(), tc.peer, tc.limit, tc.hash, io::AsBytes(tc.expected));
    EXPECT_TRUE(StartsWith(err.Message(), tc.want)) << err.Message();
  }
  // The node's own signature passes.
  auto signed_hash = Must(signing::SignPieceHash(*signing::SignerFromFullIdentity(uplink_.ident), hash));
  EXPECT_FALSE(c->VerifyPieceHash(Context(), &peer, &limit, &signed_hash, io::AsBytes(expected)));
}

// Without TLS the node shows no certificate, so there is no key to check its piece hashes against.
// Both kinds of transfer must fail when opened, before data moves. The fixture isn't used because
// its node runs behind TLS.
TEST(PiecestorePeer, PeerWithoutIdentityIsRefused) {
  auto node = Must(testnode::Node::Start(/*insecure=*/true));
  auto uplink = Must(testnode::NewUplink());
  auto conn = grpc::CreateChannel(node->Address(), grpc::InsecureChannelCredentials());
  // Waits for a working connection first, so the refusals below can't come from a channel that is
  // merely not connected yet.
  ASSERT_TRUE(conn->WaitForConnected(std::chrono::system_clock::now() + 10s));
  auto c = NewClient(platform::log::Logger::Nop(), signing::SignerFromFullIdentity(uplink.ident), conn, kDefaultConfig);
  const auto limit = testnode::LimitFor(node->ID(), testnode::TestPieceID(60));

  auto up = c->Upload(Context(), limit);
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(ErrInternal.Has(up.error())) << up.error().Message();
  auto down = c->Download(Context(), limit, 0, 10);
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(ErrInternal.Has(down.error())) << down.error().Message();
}

TEST_F(PiecestoreTest, CancelledContextEndsTransfers) {
  const PieceID id = testnode::TestPieceID(70);
  node_->PutPiece(id, Data(1 << 20));
  // Set well above the 5 seconds allowed below: a Commit that sat out the stall would take 10
  // seconds and fail the time check, so a quick return shows that the cancellation ended it.
  node_->SetStall(10s);
  auto c = Dial();
  auto [ctx, cancel] = context::WithCancel(Context());
  auto up = Must(c->Upload(ctx, testnode::LimitFor(node_->ID(), testnode::TestPieceID(71))));
  ASSERT_FALSE(up->Write(io::AsBytes(Data(1000))).err);
  // Cancels from a second thread because Commit blocks this one. A jthread joins when it goes out
  // of scope, which comes before the upload and the context are destroyed.
  std::jthread canceller([&, cancel = cancel] {
    // Cancelling before the stall has begun could end the upload at an earlier point, and Commit's
    // wait for the answer would go untested.
    EXPECT_TRUE(node_->AwaitStalls(1));  // the node holds the commit's answer
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  CommitResult r = up->Commit();  // the node stalls its answer
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Message().find("context canceled"), std::string::npos) << r.err.Message();
}

}  // namespace
}  // namespace kuvra::uplink::piecestore
