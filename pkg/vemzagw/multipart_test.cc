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
#include "testing/faultfs/faultfs.h"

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
  const std::string& Text() const { return data_; }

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

std::string ApiCode(const kuvra::Error& err) {
  const auto* api = s3::apierror::Of(err);
  return api ? api->code : "";
}

// A spool in a directory of its own, counted for files left behind.
struct TestSpool {
  std::filesystem::path dir;
  std::shared_ptr<Spool> spool;
  explicit TestSpool(int64_t limit = 1 << 20, env::FileSystem& fs = env::DefaultFileSystem()) {
    dir = std::filesystem::temp_directory_path() /
          ("kuvra-mp-spool-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    spool = NewSpool(dir.string(), limit, fs);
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
  EXPECT_EQ(p2->part->number, 0);
  EXPECT_EQ(p1->part->number, 1);
  Drain d(*s);
  EXPECT_FALSE(WaitDone(*p1->part));
  EXPECT_FALSE(WaitDone(*p2->part));
  auto p3 = s->AddPart(3, b3);
  ASSERT_TRUE(p3);
  EXPECT_FALSE(WaitDone(*p3->part));
  s->Close();
  d.Wait();
  EXPECT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(d.text, "firstsecondthird");
  EXPECT_EQ(p2->part->size.load(), 6);
  EXPECT_EQ(p2->part->etag, "md5-of-second");
  EXPECT_EQ(s->AddedParts(), (std::set<int>{1, 2, 3}));
}

TEST(MultipartStreamTest, RefusesNumbersBelowOne) {
  auto s = NewMultipartStream();
  BodyReader zero("z");
  auto refused = s->AddPart(0, zero);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Kuvra Gateway error: part 0 already uploaded, next part ID is 1");
}

// A part number sent twice: the later body replaces the earlier while that
// is queued (its request, when it still waits, is released), and is not
// taken once the earlier is in the object.
TEST(MultipartStreamTest, PartSentAgainReplacesUntilItIsInTheObject) {
  struct Case {
    const char* name;
    bool first_spooled, second_spooled;
    bool first_in_object;  // part 2 was delivered before it is sent again
    std::string want;
  } cases[] = {
      {"queued request, then request", false, false, false, "onenew"},
      {"queued request, then spooled", false, true, false, "onenew"},
      {"spooled, then spooled", true, true, false, "onenew"},
      {"spooled, then request", true, false, false, "onenew"},
      {"in the object, then request", false, false, true, "oneold"},
      {"in the object, then spooled", true, true, true, "oneold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpool sp;
    auto s = NewMultipartStream();
    BodyReader old_body("old"), new_body("new"), one("one");
    auto add = [&](bool spooled, BodyReader& body) {
      return spooled ? s->AddSpooledPart(2, sp.Store(body.Text()), "md5-of-" + body.Text()) : s->AddPart(2, body);
    };
    auto first = add(c.first_spooled, old_body);
    ASSERT_TRUE(first);
    Result<Offered> second = kGatewayError.New("not sent yet");
    if (!c.first_in_object) second = add(c.second_spooled, new_body);
    ASSERT_TRUE(s->AddPart(1, one));
    Drain d(*s);
    if (c.first_in_object) {
      // Parts 1 and 2 are in the object once part 3 would be read at once.
      for (int i = 0; s->WouldWait(3) && i < 10000; i++) std::this_thread::sleep_for(1ms);
      ASSERT_FALSE(s->WouldWait(3));
      second = add(c.second_spooled, new_body);
    }
    ASSERT_TRUE(second);
    if (c.first_in_object) {
      EXPECT_TRUE(second->earlier);
      EXPECT_EQ(second->part, first->part);
      EXPECT_EQ(new_body.BytesRead(), 0);
    } else {
      EXPECT_FALSE(second->earlier);
      EXPECT_EQ(second->part->number, first->part->number);  // it keeps its place
      if (!c.first_spooled) {
        EXPECT_NE(WaitDone(*first->part).Message().find("part 2 was sent again"), std::string::npos);
      }
      EXPECT_EQ(old_body.BytesRead(), 0);
      EXPECT_FALSE(WaitDone(*second->part));
    }
    s->Close();
    d.Wait();
    EXPECT_FALSE(d.err) << d.err.Message();
    EXPECT_EQ(d.text, c.want);
    EXPECT_EQ(sp.Files(), 0u);
    EXPECT_EQ(s->AddedParts(), (std::set<int>{1, 2}));
  }
}

TEST(MultipartStreamTest, CloseEndsAtTheFirstGapAndReleasesTheRest) {
  auto s = NewMultipartStream();
  BodyReader b1("one"), b3("three");
  auto p1 = s->AddPart(1, b1);
  auto p3 = s->AddPart(3, b3);
  Drain d(*s);
  EXPECT_FALSE(WaitDone(*p1->part));
  s->Close();
  d.Wait();
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.text, "one");
  EXPECT_TRUE(WaitDone(*p3->part));  // not stored, but not left waiting either
  BodyReader late("late");
  EXPECT_FALSE(s->AddPart(4, late));
}

TEST(MultipartStreamTest, AbortReleasesQueuedAndCurrentParts) {
  env::FakeClock clock;
  auto s = NewMultipartStream(kDefaultMultipartIdle, clock);
  BodyReader b2("two"), b3("three");
  auto p2 = s->AddPart(2, b2);
  auto p3 = s->AddPart(3, b3);
  Drain d(*s);  // waits for part 1
  ASSERT_TRUE(clock.AwaitPending(1));
  kuvra::Error abort = kGatewayError.New("abort");
  s->Abort(abort);
  d.Wait();
  EXPECT_TRUE(d.err.Is(abort));
  EXPECT_TRUE(WaitDone(*p2->part).Is(abort));
  EXPECT_TRUE(WaitDone(*p3->part).Is(abort));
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
  EXPECT_TRUE(WaitDone(*p1->part).Is(mismatch));
  EXPECT_TRUE(WaitDone(*p2->part).Is(mismatch));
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
  EXPECT_EQ(WaitDone(*p2->part).Message(), d.err.Message());  // the waiting request is released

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
  first->SetStarter([] {});
  EXPECT_FALSE(first->start());  // its task runs (and will clean up after the abort)
  auto second = *reg->Create("b", "k", {});  // never gets a part
  auto third = *reg->Create("b", "k", {});
  // The second never ran: the third waits for what the second would have
  // waited for, the first's task.
  EXPECT_EQ(third->TakePredecessor(), first);
  EXPECT_EQ(third->TakePredecessor(), nullptr);  // taken once
  EXPECT_EQ(second->TakePredecessor(), nullptr);
  auto lone = *reg->Create("b", "other", {});
  EXPECT_EQ(lone->TakePredecessor(), nullptr);
}

TEST(MultipartUploadsTest, IdsReplacementAndLookups) {
  auto reg = NewMultipartUploads();
  auto a = *reg->Create("b", "k", {});
  auto other_bucket = *reg->Create("c", "k", {});
  BodyReader body("queued");
  auto queued = a->stream->AddPart(1, body);
  ASSERT_TRUE(queued);

  auto replacing = *reg->Create("b", "k", {});
  EXPECT_EQ(WaitDone(*queued->part).Message(), "Kuvra Gateway error: aborted by another upload to the same location");
  auto result = a->done.Get(context::WithTimeout(Context(), 10s).first);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->error);

  const std::string gone = a->id, other = other_bucket->id, current = replacing->id;
  struct Case {
    std::string bucket, object, id, err;
  } cases[] = {
      {"b", "k", gone, "Kuvra Gateway error: pending upload \"" + gone + "\" missing"},
      {"b", "other", current, "Kuvra Gateway error: pending upload \"" + current + "\" bucket/object name mismatch"},
      {"x", "k", other, "Kuvra Gateway error: pending upload \"" + other + "\" bucket/object name mismatch"},
      {"c", "k", other, ""},
      {"b", "k", current, ""},
  };
  for (const auto& c : cases) {
    auto got = reg->Get(c.bucket, c.object, c.id);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.id;
      continue;
    }
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_EQ(ApiCode(got.error()), "NoSuchUpload");
  }
  EXPECT_TRUE(reg->Remove("b", "k", current));
  EXPECT_FALSE(reg->Get("b", "k", current));
  reg->RemoveByID(other);
  EXPECT_FALSE(reg->Get("c", "k", other));
}

// IDs are 128 random bits: a gateway started again (a new registry) never
// hands out an ID of the one before, as counted IDs did.
TEST(MultipartUploadsTest, IdsAreRandomAndDoNotRepeatAcrossRestarts) {
  std::set<std::string> seen;
  for (int restart = 0; restart < 2; restart++) {
    auto reg = NewMultipartUploads();
    for (int i = 0; i < 50; i++) {
      auto u = reg->Create("b", "k" + std::to_string(i), {});
      ASSERT_TRUE(u);
      EXPECT_EQ((*u)->id.size(), 32u);
      EXPECT_EQ((*u)->id.find_first_not_of("0123456789abcdef"), std::string::npos) << (*u)->id;
      EXPECT_TRUE(seen.insert((*u)->id).second) << (*u)->id;
    }
  }
}

TEST(MultipartUploadsTest, AbortAllEndsEveryPendingUpload) {
  auto reg = NewMultipartUploads();
  auto idle = *reg->Create("b", "never-started", {});
  auto busy = *reg->Create("b", "started", {});
  bool idle_ran = false;
  idle->SetStarter([&] { idle_ran = true; });
  // A started upload's task: drains its stream like an object upload and
  // reports how that ended.
  std::jthread task;
  busy->SetStarter([&] {
    task = std::jthread([&] {
      Drain d(*busy->stream);
      d.Wait();
      busy->fail(d.err ? d.err : kGatewayError.New("stream ended without an error"));
    });
  });
  BodyReader body("part");
  auto part = busy->stream->AddPart(2, body);  // waits for part 1
  ASSERT_TRUE(part);
  EXPECT_FALSE(busy->start());

  kuvra::Error down = kGatewayError.New("shutting down");
  auto running = reg->AbortAll(down);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0], busy);
  auto result = busy->done.Get(context::WithTimeout(Context(), 10s).first);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->error.Is(down)) << result->error.Message();
  EXPECT_TRUE(WaitDone(*part->part).Is(down));

  EXPECT_FALSE(idle->start());  // too late: it was ended without ever running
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
  EXPECT_TRUE(p3->part->done.IsSet());
  // A part sent again replaces the spooled one; its file goes at once.
  auto p2b = s->AddSpooledPart(2, sp.Store("two"), "e2");
  ASSERT_TRUE(p2b);
  EXPECT_EQ(sp.Files(), 2u);
  BodyReader b1("one");
  auto p1 = s->AddPart(1, b1);
  ASSERT_TRUE(p1);
  Drain d(*s);
  EXPECT_FALSE(WaitDone(*p1->part));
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
  EXPECT_FALSE(WaitDone(*p1->part));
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
  EXPECT_FALSE(WaitDone(*pa->part));
  EXPECT_FALSE(WaitDone(*pb->part));
  s->Close();
  d.Wait();
  // printf 'a' | md5sum -> 0cc1..., printf 'b' | md5sum -> 92eb...; the
  // multipart ETag of both, as S3 computes it.
  EXPECT_EQ(s->ObjectETag(), "96e024ba2074fe77e8e965ba43a704be-2");
}

TEST(MultipartUploadsTest, PendingUploadsAreCapped) {
  MultipartUploads reg(kDefaultMultipartIdle, 2);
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
  quiet->SetStarter([&] { quiet_ran = true; });
  started->SetStarter([] {});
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
  EXPECT_FALSE(quiet->start());
  EXPECT_FALSE(quiet_ran);
  EXPECT_EQ(reg.Pending(), 2u);
}

TEST(MultipartUploadsTest, StartTakesTheKeyAndTheTaskGivesItBack) {
  auto locks = NewKeyLocks(30ms);
  auto upload = std::make_shared<MultipartUpload>("Upload1", "b", "k", s3::Metadata{});
  int runs = 0;
  upload->SetStarter([&] { runs++; });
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
  upload->ReleaseKey();
  EXPECT_TRUE(locks->Lock("b", "k"));
}

// A part that meets a full disk is answered SlowDown and leaves nothing: the
// upload goes on, and the part sent again once there is room joins it.
TEST(TakePartTest, AFullDiskAnswersSlowDownAndLosesNothing) {
  faultfs::FaultInjectionFileSystem fs;
  TestSpool sp(1 << 20, fs);
  MultipartUpload upload("id", "b", "k", {});
  Drain d(*upload.stream);
  BodyReader one("one");
  ASSERT_TRUE(TakePart(Context(), upload, *sp.spool, 1, one));
  for (int64_t room : {int64_t{0}, int64_t{2}}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    fs.write_room = room;
    BodyReader two("two");
    auto got = TakePart(Context(), upload, *sp.spool, 2, two);
    ASSERT_FALSE(got);
    EXPECT_EQ(ApiCode(got.error()), "SlowDown") << got.error().Message();
  }
  fs.write_room = -1;
  BodyReader two("two");
  auto got = TakePart(Context(), upload, *sp.spool, 2, two);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->etag, "md5-of-two");
  upload.stream->Close();
  d.Wait();
  EXPECT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(d.text, "onetwo");
  EXPECT_TRUE(fs.LiveFiles().empty());
  EXPECT_EQ(sp.Files(), 0u);
}

// Part requests on one upload through TakePart, the way the gateway takes
// them: each step sends one body (which may break off or fail its digest at
// its end) and expects its answer; the object is what the stream delivers
// once completed.
TEST(TakePartTest, FailedDroppedResentAndReplacedParts) {
  const kuvra::Error bad_digest = kuvra::Error::New("BadDigest");
  const kuvra::Error dropped = io::ErrUnexpectedEOF;
  struct Step {
    int part;
    std::string body;
    kuvra::Error final_err;
    std::string want;  // the ETag answered, or "!" and a text the error holds
    bool settle = false;  // first wait until every part sent so far is in the object
  };
  struct Case {
    const char* name;
    int64_t spool_limit;
    std::vector<Step> steps;
    std::string object;  // "!" and a text: the upload fails with it
  } cases[] = {
      {"a bad digest fails its part alone",
       1 << 20,
       {{1, "one", {}, "md5-of-one"}, {2, "bad", bad_digest, "!BadDigest"}, {2, "two", {}, "md5-of-two"}},
       "onetwo"},
      {"a dropped body fails its part alone",
       1 << 20,
       {{2, "tw", dropped, "!unexpected EOF"}, {1, "one", {}, "md5-of-one"}, {2, "two", {}, "md5-of-two"}},
       "onetwo"},
      {"the same bytes again answer the same ETag",
       1 << 20,
       {{1, "one", {}, "md5-of-one"}, {2, "two", {}, "md5-of-two"}, {1, "one", {}, "md5-of-one", true},
        {2, "two", {}, "md5-of-two"}},
       "onetwo"},
      {"other bytes replace a part not yet in the object",
       1 << 20,
       {{2, "old", {}, "md5-of-old"}, {3, "three", {}, "md5-of-three"}, {2, "two", {}, "md5-of-two"},
        {1, "one", {}, "md5-of-one"}},
       "onetwothree"},
      {"other bytes for a part in the object are refused",
       1 << 20,
       {{1, "one", {}, "md5-of-one"}, {1, "uno", {}, "!part 1 is already stored in the object with other bytes", true},
        {2, "two", {}, "md5-of-two"}},
       "onetwo"},
      {"a failed copy of a part in the object changes nothing",
       1 << 20,
       {{1, "one", {}, "md5-of-one"}, {1, "one", bad_digest, "!BadDigest", true}, {2, "two", {}, "md5-of-two"}},
       "onetwo"},
      {"beyond the free spool the next part streams, a later one waits for room",
       4,
       {{1, "first", {}, "md5-of-first"}, {3, "third", {}, "!SlowDown"}, {2, "two", {}, "md5-of-two"},
        {3, "third", {}, "md5-of-third", true}},
       "firsttwothird"},
      {"a streamed part that fails ends the upload",
       2,
       {{1, "one", bad_digest, "!BadDigest"}, {2, "tw", {}, "!BadDigest"}},
       "!BadDigest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpool sp(c.spool_limit);
    MultipartUpload upload("id", "b", "k", {});
    Drain d(*upload.stream);
    std::vector<int> sent;
    for (const auto& step : c.steps) {
      SCOPED_TRACE("part " + std::to_string(step.part) + " " + step.body);
      if (step.settle) {
        // Every part sent so far is in the object once the next number
        // would be read at once.
        const int next = *std::max_element(sent.begin(), sent.end()) + 1;
        for (int i = 0; upload.stream->WouldWait(next) && i < 10000; i++) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(upload.stream->WouldWait(next)) << "the parts sent never reached the object";
      }
      BodyReader body(step.body, step.final_err);
      auto got = TakePart(Context(), upload, *sp.spool, step.part, body);
      if (step.want.starts_with("!")) {
        ASSERT_FALSE(got) << "answered " << got->etag;
        std::string text = got.error().Message() + " " + ApiCode(got.error());
        EXPECT_NE(text.find(step.want.substr(1)), std::string::npos) << text;
        continue;
      }
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->etag, step.want);
      EXPECT_EQ(got->part_number, step.part);
      EXPECT_EQ(got->size, static_cast<int64_t>(step.body.size()));
      sent.push_back(step.part);
    }
    upload.stream->Close();
    d.Wait();
    if (c.object.starts_with("!")) {
      EXPECT_NE(d.err.Message().find(c.object.substr(1)), std::string::npos) << d.err.Message();
    } else {
      EXPECT_FALSE(d.err) << d.err.Message();
      EXPECT_EQ(d.text, c.object);
    }
    EXPECT_EQ(sp.Files(), 0u);
    EXPECT_EQ(sp.spool->InUse(), 0);
  }
}

// The idle limit counts from the upload's last activity: parts spooled one
// after another keep the upload alive while a lower part is missing, and so
// does a part that is still being received, however long it takes.
TEST(MultipartStreamTest, SpooledAndArrivingPartsCountAsActivity) {
  env::FakeClock clock;
  TestSpool sp;
  auto s = NewMultipartStream(20s, clock);
  BodyReader one("one");
  auto p1 = s->AddPart(1, one);
  ASSERT_TRUE(p1);
  Drain d(*s);
  EXPECT_FALSE(WaitDone(*p1->part));
  // Parts 3, 4, ... one every 3 s: 30 s in all, past the limit, with part 2
  // still missing.
  for (int n = 3; n < 13; n++) {
    ASSERT_TRUE(clock.AwaitPending(1));
    auto receiving = s->Receive();
    clock.Advance(3s);
    ASSERT_TRUE(s->AddSpooledPart(n, sp.Store("p"), "e"));
  }
  // A part that takes longer than the limit to arrive.
  {
    auto receiving = s->Receive();
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(clock.AwaitPending(1));
      clock.Advance(15s);
    }
    // The reader saw its time-out pass and waits again.
    ASSERT_TRUE(clock.AwaitPending(1));
    EXPECT_FALSE(s->Idle());
  }
  EXPECT_EQ(sp.Files(), 10u);
  // Then nothing for the limit: the upload ends and its spooled parts go.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(19s);
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(sp.Files(), 10u);
  clock.Advance(1s);
  d.Wait();
  EXPECT_EQ(d.err.Message(), "Kuvra Gateway error: part 2 did not arrive within 20s");
  EXPECT_EQ(sp.Files(), 0u);
}

// A Complete sent again gets the first one's answer while the completion is
// kept: with the same part list only, for ten minutes after it ended, and
// for the latest completions only.
TEST(MultipartUploadsTest, RepeatedCompleteFindsTheFirstOne) {
  env::FakeClock clock;
  MultipartUploads reg(kDefaultMultipartIdle, 2000, clock);
  const std::vector<s3::CompletePart> parts = {{1, "e1"}, {2, "e2"}};
  auto u = *reg.Create("b", "k", {});
  auto completing = reg.Complete("b", "k", u->id, parts);
  ASSERT_TRUE(completing);
  EXPECT_EQ(*completing, u);
  EXPECT_FALSE(reg.Get("b", "k", u->id));  // no longer pending

  struct Case {
    const char* name;
    std::string bucket, object;
    std::vector<s3::CompletePart> parts;
    std::string err;  // "" when the first completion is found
  } cases[] = {
      {"same list", "b", "k", parts, ""},
      {"another list", "b", "k", {{1, "e1"}}, "was completed with another part list"},
      {"another ETag", "b", "k", {{1, "e1"}, {2, "other"}}, "was completed with another part list"},
      {"another key", "b", "x", parts, "bucket/object name mismatch"},
  };
  auto check = [&](const char* when) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(when) + ": " + c.name);
      auto got = reg.Completed(c.bucket, c.object, u->id, c.parts);
      if (c.err.empty()) {
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, u);
        continue;
      }
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << got.error().Message();
      EXPECT_EQ(ApiCode(got.error()), "NoSuchUpload");
    }
  };
  check("while it runs");
  clock.Advance(kCompletionKeepTime * 2);  // a completion still running is kept, however long
  check("still running");
  u->complete({});
  reg.CompletionEnded(u->id);
  clock.Advance(kCompletionKeepTime - 1ms);
  check("ended");
  clock.Advance(1ms);
  auto expired = reg.Completed("b", "k", u->id, parts);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "Kuvra Gateway error: pending upload \"" + u->id + "\" missing");

  // Only the latest kCompletionsKept are kept.
  std::vector<std::string> ids;
  for (size_t i = 0; i <= kCompletionsKept; i++) {
    auto v = *reg.Create("b", "k" + std::to_string(i), {});
    ASSERT_TRUE(reg.Complete("b", v->object, v->id, parts));
    v->complete({});
    reg.CompletionEnded(v->id);
    ids.push_back(v->id);
  }
  EXPECT_FALSE(reg.Completed("b", "k0", ids.front(), parts));
  EXPECT_TRUE(reg.Completed("b", "k1", ids[1], parts));
  EXPECT_TRUE(reg.Completed("b", "k" + std::to_string(kCompletionsKept), ids.back(), parts));
}

// Before a bucket is deleted: an upload in it that has received a part, or
// is receiving one, or is being completed, keeps it; uploads without a part
// are aborted; other buckets are not touched.
TEST(MultipartUploadsTest, ClaimBucketAbortsOnlyUploadsWithoutParts) {
  using Hold = std::optional<MultipartStream::Receiving>;
  struct Case {
    const char* name;
    // Makes the upload busy, or nothing.
    std::function<void(MultipartUploads&, MultipartUpload&, TestSpool&, Hold&)> busy;
  } cases[] = {
      {"no part", nullptr},
      {"a spooled part",
       [](MultipartUploads&, MultipartUpload& u, TestSpool& sp, Hold&) {
         ASSERT_TRUE(u.stream->AddSpooledPart(2, sp.Store("two"), "e"));
       }},
      {"a part arriving",
       [](MultipartUploads& reg, MultipartUpload& u, TestSpool&, Hold& hold) {
         auto r = reg.ReceivePart("b", "k", u.id);
         ASSERT_TRUE(r);
         hold.emplace(std::move(r->second));
       }},
      {"being completed",
       [](MultipartUploads& reg, MultipartUpload& u, TestSpool&, Hold&) {
         ASSERT_TRUE(reg.Complete("b", "k", u.id, {}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpool sp;
    Hold hold;
    MultipartUploads reg;
    auto u = *reg.Create("b", "k", {});
    auto elsewhere = *reg.Create("other", "k", {});
    if (c.busy) c.busy(reg, *u, sp, hold);
    const bool claimed = reg.ClaimBucket("b");
    EXPECT_EQ(claimed, c.busy == nullptr);
    EXPECT_TRUE(reg.Get("other", "k", elsewhere->id));
    if (claimed) {
      EXPECT_FALSE(reg.Get("b", "k", u->id));
      auto result = u->done.Get(context::WithTimeout(Context(), 1s).first);
      ASSERT_TRUE(result);
      EXPECT_NE(result->error.Message().find("is deleted"), std::string::npos) << result->error.Message();
    } else if (std::string(c.name) != "being completed") {
      EXPECT_TRUE(reg.Get("b", "k", u->id));
    }
  }
}

}  // namespace
}  // namespace kuvra::pkg::vemzagw
