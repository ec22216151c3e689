// The multipart stream and registry on their own: part order, refused and
// replaced parts, and every way a waiting part request is released.
#include "pkg/vemzagw/multipart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <latch>
#include <thread>

#include <unistd.h>

#include "pkg/vemzagw/gateway.h"
#include "platform/s3/apierror/apierror.h"

namespace kuvra::pkg::vemzagw {
namespace {

using namespace std::chrono_literals;

// A part body: its bytes, then end of data or final_err in its place (as the
// framework's hashing reader reports a digest mismatch).
class BodyReader final : public s3::HashReader {
 public:
  explicit BodyReader(std::string data, kuvra::Error final_err = {})
      : data_(std::move(data)), final_(std::move(final_err)) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    if (pos_ == data_.size()) return {0, final_ ? final_ : io::ErrEOF};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  std::string MD5Hex() const override { return "md5-of-" + data_; }
  std::string SHA256Hex() const override { return ""; }
  int64_t BytesRead() const override { return static_cast<int64_t>(pos_); }

 private:
  std::string data_;
  size_t pos_ = 0;
  kuvra::Error final_;
};

// Reads the stream to its end in a task; the text and the error it ended with.
struct Drain {
  std::string text;
  kuvra::Error err;
  std::jthread task;
  explicit Drain(MultipartStream& s) {
    task = std::jthread([this, &s] {
      uint8_t buf[3];
      for (;;) {
        auto r = s.Read(buf);
        text.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) {
          if (!r.err.Is(io::ErrEOF)) err = r.err;
          return;
        }
      }
    });
  }
  void Wait() { task.join(); }
};

kuvra::Error WaitDone(StreamPart& p) {
  auto v = p.done.Get(context::WithTimeout(Context(), 10s).first);
  EXPECT_TRUE(v.has_value()) << "part request never released";
  return v ? *v : kuvra::Error::New("timeout");
}

TEST(MultipartStreamTest, DeliversPartsInNumberOrder) {
  auto s = NewMultipartStream();
  BodyReader b2("second"), b1("first"), b3("third");
  auto p2 = s->AddPart(2, b2);
  auto p1 = s->AddPart(1, b1);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ((*p2)->number, 0);
  EXPECT_EQ((*p1)->number, 1);
  Drain d(*s);
  EXPECT_FALSE(WaitDone(**p1));
  EXPECT_FALSE(WaitDone(**p2));
  auto p3 = s->AddPart(3, b3);
  ASSERT_TRUE(p3);
  EXPECT_FALSE(WaitDone(**p3));
  s->Close();
  d.Wait();
  EXPECT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(d.text, "firstsecondthird");
  EXPECT_EQ((*p2)->size.load(), 6);
  EXPECT_EQ((*p2)->etag, "md5-of-second");
  EXPECT_EQ(s->AddedParts(), (std::set<int>{1, 2, 3}));
}

TEST(MultipartStreamTest, RefusesPartsAlreadyTakenAndReplacesQueuedOnes) {
  auto s = NewMultipartStream();
  BodyReader zero("z"), old_body("old"), new_body("new"), one("1");
  auto refused = s->AddPart(0, zero);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Kuvra Gateway error: part 0 already uploaded, next part ID is 1");
  auto a = s->AddPart(2, old_body);
  auto b = s->AddPart(2, new_body);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());  // both requests wait for the same part
  ASSERT_TRUE(s->AddPart(1, one));
  Drain d(*s);
  EXPECT_FALSE(WaitDone(**b));
  auto again = s->AddPart(1, one);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Kuvra Gateway error: part 1 already uploaded, next part ID is 3");
  s->Close();
  d.Wait();
  EXPECT_EQ(d.text, "1new");
}

TEST(MultipartStreamTest, CloseEndsAtTheFirstGapAndReleasesTheRest) {
  auto s = NewMultipartStream();
  BodyReader b1("one"), b3("three");
  auto p1 = s->AddPart(1, b1);
  auto p3 = s->AddPart(3, b3);
  Drain d(*s);
  EXPECT_FALSE(WaitDone(**p1));
  s->Close();
  d.Wait();
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.text, "one");
  EXPECT_TRUE(WaitDone(**p3));  // not stored, but not left waiting either
  BodyReader late("late");
  EXPECT_FALSE(s->AddPart(4, late));
}

TEST(MultipartStreamTest, AbortReleasesQueuedAndCurrentParts) {
  env::FakeClock clock;
  auto s = NewMultipartStream(kPartIdleLimit, clock);
  BodyReader b2("two"), b3("three");
  auto p2 = s->AddPart(2, b2);
  auto p3 = s->AddPart(3, b3);
  Drain d(*s);  // waits for part 1
  ASSERT_TRUE(clock.AwaitPending(1));
  kuvra::Error abort = kGatewayError.New("abort");
  s->Abort(abort);
  d.Wait();
  EXPECT_TRUE(d.err.Is(abort));
  EXPECT_TRUE(WaitDone(**p2).Is(abort));
  EXPECT_TRUE(WaitDone(**p3).Is(abort));
  s->Abort(kGatewayError.New("later"));  // the first failure is kept
  BodyReader b4("four");
  auto p4 = s->AddPart(4, b4);
  ASSERT_FALSE(p4);
  EXPECT_TRUE(p4.error().Is(abort));
}

TEST(MultipartStreamTest, FailingBodyAbortsWithItsOwnError) {
  auto s = NewMultipartStream();
  kuvra::Error mismatch = kuvra::Error::New("BadDigest");
  BodyReader bad("bad body", mismatch), next("next");
  auto p1 = s->AddPart(1, bad);
  auto p2 = s->AddPart(2, next);
  Drain d(*s);
  d.Wait();
  EXPECT_TRUE(d.err.Is(mismatch));
  EXPECT_EQ(d.err.Message(), "Kuvra Gateway error: BadDigest");
  EXPECT_TRUE(WaitDone(**p1).Is(mismatch));
  EXPECT_TRUE(WaitDone(**p2).Is(mismatch));
}

TEST(MultipartStreamTest, GivesUpWhenTheNextPartDoesNotArrive) {
  env::FakeClock clock;
  auto s = NewMultipartStream(50ms, clock);
  BodyReader b2("two");
  auto p2 = s->AddPart(2, b2);  // part 1 never comes
  ASSERT_TRUE(p2);
  Drain d(*s);
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(49ms);
  EXPECT_EQ(clock.Pending(), 1);  // not given up yet
  clock.Advance(1ms);
  d.Wait();
  EXPECT_EQ(d.err.Message(), "Kuvra Gateway error: part 1 did not arrive within 0.05s");
  EXPECT_EQ(WaitDone(**p2).Message(), d.err.Message());  // the waiting request is released

  // A part that is being read, however slowly, is no idleness.
  auto busy = NewMultipartStream(50ms, clock);
  class SlowReader final : public s3::HashReader {
   public:
    explicit SlowReader(env::FakeClock& clock) : clock_(clock) {}
    io::ReadResult Read(io::ByteSpan buf) override {
      if (left_ == 0) {
        done.count_down();
        return {0, io::ErrEOF};
      }
      clock_.Advance(30ms);  // each byte takes longer than half the idle limit
      buf[0] = 'x';
      left_--;
      return {1, {}};
    }
    int64_t Size() const override { return 5; }
    std::string MD5Hex() const override { return ""; }
    std::string SHA256Hex() const override { return ""; }
    int64_t BytesRead() const override { return 5 - left_; }

    std::latch done{1};

   private:
    env::FakeClock& clock_;
    int left_ = 5;
  } slow(clock);
  ASSERT_TRUE(busy->AddPart(1, slow));
  Drain slow_drain(*busy);
  slow.done.wait();  // the part was read to its end, taking three idle limits
  busy->Close();
  slow_drain.Wait();
  EXPECT_FALSE(slow_drain.err) << slow_drain.err.Message();
  EXPECT_EQ(slow_drain.text, "xxxxx");
}

TEST(MultipartUploadsTest, ReplacementWaitsForTheTaskOfTheUploadItReplaced) {
  auto reg = NewMultipartUploads();
  auto first = *reg->Create("b", "k", {});
  first->setStarter([] {});
  first->start();  // its task runs (and will clean up after the abort)
  auto second = *reg->Create("b", "k", {});  // never gets a part
  auto third = *reg->Create("b", "k", {});
  // The second never ran: the third waits for what the second would have
  // waited for, the first's task.
  EXPECT_EQ(third->takePredecessor(), first);
  EXPECT_EQ(third->takePredecessor(), nullptr);  // taken once
  EXPECT_EQ(second->takePredecessor(), nullptr);
  auto lone = *reg->Create("b", "other", {});
  EXPECT_EQ(lone->takePredecessor(), nullptr);
}

TEST(MultipartUploadsTest, IdsReplacementAndLookups) {
  auto reg = NewMultipartUploads();
  auto a = *reg->Create("b", "k", {});
  auto other_bucket = *reg->Create("c", "k", {});
  EXPECT_EQ(a->id, "Upload1");
  EXPECT_EQ(other_bucket->id, "Upload2");
  BodyReader body("queued");
  auto queued = a->stream->AddPart(1, body);
  ASSERT_TRUE(queued);

  auto replacing = *reg->Create("b", "k", {});
  EXPECT_EQ(replacing->id, "Upload3");
  EXPECT_EQ(WaitDone(**queued).Message(), "Kuvra Gateway error: aborted by another upload to the same location");
  auto result = a->done.Get(context::WithTimeout(Context(), 10s).first);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->error);

  struct Case {
    std::string bucket, object, id, err;
  } cases[] = {
      {"b", "k", "Upload1", "Kuvra Gateway error: pending upload \"Upload1\" missing"},
      {"b", "other", "Upload3", "Kuvra Gateway error: pending upload \"Upload3\" bucket/object name mismatch"},
      {"x", "k", "Upload2", "Kuvra Gateway error: pending upload \"Upload2\" bucket/object name mismatch"},
      {"c", "k", "Upload2", ""},
      {"b", "k", "Upload3", ""},
  };
  for (const auto& c : cases) {
    auto got = reg->Get(c.bucket, c.object, c.id);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.id;
      continue;
    }
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().Message(), c.err);
    ASSERT_NE(s3::apierror::Of(got.error()), nullptr);
    EXPECT_EQ(s3::apierror::Of(got.error())->code, "NoSuchUpload");
  }
  EXPECT_TRUE(reg->Remove("b", "k", "Upload3"));
  EXPECT_FALSE(reg->Get("b", "k", "Upload3"));
  reg->RemoveByID("Upload2");
  EXPECT_FALSE(reg->Get("c", "k", "Upload2"));
  EXPECT_EQ((*reg->Create("b", "k", {}))->id, "Upload4");  // never reused
}

TEST(MultipartUploadsTest, AbortAllEndsEveryPendingUpload) {
  auto reg = NewMultipartUploads();
  auto idle = *reg->Create("b", "never-started", {});
  auto busy = *reg->Create("b", "started", {});
  bool idle_ran = false;
  idle->setStarter([&] { idle_ran = true; });
  // A started upload's task: drains its stream like an object upload and
  // reports how that ended.
  std::jthread task;
  busy->setStarter([&] {
    task = std::jthread([&] {
      Drain d(*busy->stream);
      d.Wait();
      busy->fail(d.err ? d.err : kGatewayError.New("stream ended without an error"));
    });
  });
  BodyReader body("part");
  auto part = busy->stream->AddPart(2, body);  // waits for part 1
  ASSERT_TRUE(part);
  busy->start();

  kuvra::Error down = kGatewayError.New("shutting down");
  auto running = reg->AbortAll(down);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0], busy);
  auto result = busy->done.Get(context::WithTimeout(Context(), 10s).first);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->error.Is(down)) << result->error.Message();
  EXPECT_TRUE(WaitDone(**part).Is(down));

  idle->start();  // too late: it was ended without ever running
  EXPECT_FALSE(idle_ran);
  auto idle_result = idle->done.Get(context::WithTimeout(Context(), 1s).first);
  ASSERT_TRUE(idle_result);
  EXPECT_TRUE(idle_result->error.Is(down));
  EXPECT_FALSE(reg->Get("b", "started", busy->id));
  EXPECT_FALSE(reg->Get("b", "never-started", idle->id));
}

}  // namespace
}  // namespace kuvra::pkg::vemzagw

namespace kuvra::pkg::vemzagw {
namespace {

std::string ApiCode(const kuvra::Error& err) {
  const auto* api = s3::apierror::Of(err);
  return api ? api->code : "";
}

// A spool in a directory of its own, counted for files left behind.
struct TestSpool {
  std::filesystem::path dir;
  std::shared_ptr<Spool> spool;
  explicit TestSpool(int64_t limit = 1 << 20) {
    dir = std::filesystem::temp_directory_path() /
          ("kuvra-mp-spool-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    spool = NewSpool(dir.string(), limit);
  }
  ~TestSpool() { std::filesystem::remove_all(dir); }
  size_t Files() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {})); }
  std::unique_ptr<SpoolFile> Store(const std::string& data) {
    BodyReader body(data);
    auto f = spool->Store(body, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(f);
    return f ? std::move(*f) : nullptr;
  }
};

TEST(MultipartStreamTest, SpooledPartsJoinInNumberOrderAndTheirFilesGo) {
  TestSpool sp;
  auto s = NewMultipartStream();
  // Parts 3 and 2 come first: they would wait, so they are spooled and
  // answered at once.
  EXPECT_TRUE(s->WouldWait(3));
  EXPECT_FALSE(s->WouldWait(1));
  auto p3 = s->AddSpooledPart(3, sp.Store("three"), "e3");
  auto p2 = s->AddSpooledPart(2, sp.Store("two-old"), "e2-old");
  ASSERT_TRUE(p3 && p2);
  EXPECT_TRUE((*p3)->done.IsSet());
  // A part sent again replaces the spooled one; its file goes at once.
  auto p2b = s->AddSpooledPart(2, sp.Store("two"), "e2");
  ASSERT_TRUE(p2b);
  EXPECT_EQ(sp.Files(), 2u);
  BodyReader b1("one");
  auto p1 = s->AddPart(1, b1);
  ASSERT_TRUE(p1);
  Drain d(*s);
  EXPECT_FALSE(WaitDone(**p1));
  s->Close();
  d.Wait();
  EXPECT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(d.text, "onetwothree");
  EXPECT_EQ(sp.Files(), 0u);
  EXPECT_EQ(sp.spool->InUse(), 0);
  EXPECT_EQ(s->AddedParts(), (std::set<int>{1, 2, 3}));
  // Numbers already read are refused as before.
  EXPECT_FALSE(s->AddSpooledPart(2, sp.Store("x"), "x"));  // the stream has finished
}

TEST(MultipartStreamTest, NextPartWaitsBehindThePartBeingRead) {
  auto s = NewMultipartStream();
  // Part 1's body is slow: part 2 would wait behind it.
  class Slow final : public s3::HashReader {
   public:
    io::ReadResult Read(io::ByteSpan buf) override {
      if (!released.load()) {
        entered.count_down();
        released.wait(false);
        buf[0] = 'a';
        return {1, {}};
      }
      return {0, io::ErrEOF};
    }
    int64_t Size() const override { return -1; }
    std::string MD5Hex() const override { return ""; }
    std::string SHA256Hex() const override { return ""; }
    int64_t BytesRead() const override { return 0; }
    std::atomic<bool> released{false};
    std::latch entered{1};
  } slow;
  auto p1 = s->AddPart(1, slow);
  ASSERT_TRUE(p1);
  Drain d(*s);
  slow.entered.wait();  // part 1 is being read
  EXPECT_TRUE(s->WouldWait(5));
  EXPECT_FALSE(s->WouldWait(1));  // refused by AddPart instead
  slow.released = true;
  slow.released.notify_all();
  EXPECT_FALSE(WaitDone(**p1));
  s->Close();
  d.Wait();
}

TEST(MultipartStreamTest, AbortRemovesSpooledParts) {
  TestSpool sp;
  auto s = NewMultipartStream();
  ASSERT_TRUE(s->AddSpooledPart(2, sp.Store("two"), "e2"));
  ASSERT_TRUE(s->AddSpooledPart(4, sp.Store("four"), "e4"));
  EXPECT_EQ(sp.Files(), 2u);
  s->Abort(kGatewayError.New("abort"));
  EXPECT_EQ(sp.Files(), 0u);
  EXPECT_EQ(sp.spool->InUse(), 0);
  EXPECT_FALSE(s->AddSpooledPart(3, sp.Store("three"), "e3"));
  EXPECT_EQ(sp.Files(), 0u);
}

TEST(MultipartStreamTest, ObjectETagIsTheMultipartFormOfDeliveredParts) {
  auto s = NewMultipartStream();
  // md5("a") and md5("b"); the object's ETag is md5 of both digests, "-2".
  class Md5Body final : public s3::HashReader {
   public:
    Md5Body(std::string data, std::string md5) : inner_(std::move(data)), md5_(std::move(md5)) {}
    io::ReadResult Read(io::ByteSpan buf) override { return inner_.Read(buf); }
    int64_t Size() const override { return inner_.Size(); }
    std::string MD5Hex() const override { return md5_; }
    std::string SHA256Hex() const override { return ""; }
    int64_t BytesRead() const override { return inner_.BytesRead(); }

   private:
    BodyReader inner_;
    std::string md5_;
  };
  Md5Body a("a", "0cc175b9c0f1b6a831c399e269772661"), b("b", "92eb5ffee6ae2fec3ad71c777531578f");
  auto pa = s->AddPart(1, a);
  auto pb = s->AddPart(2, b);
  ASSERT_TRUE(pa && pb);
  Drain d(*s);
  EXPECT_FALSE(WaitDone(**pa));
  EXPECT_FALSE(WaitDone(**pb));
  s->Close();
  d.Wait();
  // printf 'a' | md5sum -> 0cc1..., printf 'b' | md5sum -> 92eb...; the
  // multipart ETag of both, as S3 computes it.
  EXPECT_EQ(s->ObjectETag(), "96e024ba2074fe77e8e965ba43a704be-2");
}

TEST(MultipartUploadsTest, PendingUploadsAreCapped) {
  MultipartUploads reg(kPartIdleLimit, 2);
  auto a = reg.Create("b", "a", {});
  auto b = reg.Create("b", "b", {});
  ASSERT_TRUE(a && b);
  auto c = reg.Create("b", "c", {});
  ASSERT_FALSE(c);
  EXPECT_EQ(ApiCode(c.error()), "SlowDown");
  // A new upload to a pending upload's key replaces it: no more pending.
  auto again = reg.Create("b", "a", {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(reg.Pending(), 2u);
  ASSERT_TRUE(reg.Remove("b", "b", (*b)->id));
  EXPECT_TRUE(reg.Create("b", "c", {}));
}

TEST(MultipartUploadsTest, UploadsWithoutPartsExpireAfterTheIdleLimit) {
  env::FakeClock clock;
  MultipartUploads reg(60s, 10, clock);
  TestSpool sp;
  auto quiet = *reg.Create("b", "quiet", {});
  auto active = *reg.Create("b", "active", {});
  auto started = *reg.Create("b", "started", {});
  bool quiet_ran = false;
  quiet->setStarter([&] { quiet_ran = true; });
  started->setStarter([] {});
  ASSERT_FALSE(started->start());
  // A part that was spooled belongs to the upload until it expires.
  ASSERT_TRUE(quiet->stream->AddSpooledPart(2, sp.Store("two"), "e2"));
  clock.Advance(40s);
  EXPECT_TRUE(reg.Get("b", "active", active->id));  // a request keeps it alive
  clock.Advance(30s);
  auto gone = reg.Get("b", "quiet", quiet->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(ApiCode(gone.error()), "NoSuchUpload");
  EXPECT_TRUE(reg.Get("b", "active", active->id));
  // A started upload is ended by its own stream's idle limit, not here.
  EXPECT_TRUE(reg.Get("b", "started", started->id));
  auto result = quiet->done.Get(context::WithTimeout(Context(), 1s).first);
  ASSERT_TRUE(result);
  EXPECT_NE(result->error.Message().find("expired"), std::string::npos) << result->error.Message();
  EXPECT_EQ(sp.Files(), 0u);
  quiet->start();
  EXPECT_FALSE(quiet_ran);
  EXPECT_EQ(reg.Pending(), 2u);
}

TEST(MultipartUploadsTest, StartTakesTheKeyAndTheTaskGivesItBack) {
  auto locks = NewKeyLocks(30ms);
  auto upload = std::make_shared<MultipartUpload>("Upload1", "b", "k", s3::Metadata{});
  int runs = 0;
  upload->setStarter([&] { runs++; });
  auto lock = [&] { return locks->Lock("b", "k"); };
  // Another writer holds the key: the part is answered SlowDown and the
  // upload stays unstarted, so a later part tries again.
  auto other = locks->Lock("b", "k");
  ASSERT_TRUE(other);
  EXPECT_EQ(ApiCode(upload->start(lock)), "SlowDown");
  EXPECT_FALSE(upload->started());
  other->Release();
  EXPECT_FALSE(upload->start(lock));
  EXPECT_FALSE(upload->start(lock));  // once
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(locks->Lock("b", "k"));  // held by the upload
  upload->releaseKey();
  EXPECT_TRUE(locks->Lock("b", "k"));
}

}  // namespace
}  // namespace kuvra::pkg::vemzagw
