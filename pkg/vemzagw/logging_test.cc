// The logging layer over the framework's in-memory back end: calls pass
// through unchanged and only errors outside the bucket/object family are
// written, once each.
#include "pkg/vemzagw/logging.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/log/memory_sink.h"
#include "platform/s3/errors.h"
#include "platform/s3/memory/memory.h"

namespace kuvra::pkg::vemzagw {
namespace {

using Records = log::MemorySink;

// A gateway whose layer factory fails (beside a layer of its own).
class FailingGateway final : public s3::Gateway {
 public:
  std::string Name() const override { return "failing"; }
  s3::NewLayerResult NewGatewayLayer(const s3::Credentials&) override {
    // A null layer beside an error, to show that the wrapper is still made.
    return {nullptr, kuvra::Error::New("no layer today")};
  }
  bool Production() const override { return true; }
};

// Puts the logging gateway over the in-memory back end and collects its output in records_. gtest
// builds a new fixture for each test, so records_ starts empty and line counts cover one test
// alone.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Config cfg;
    // JSON lets the test search a line for exact key and value pairs.
    cfg.encoding = "json";
    auto logger = log::NewWithSink(cfg, records_);
    ASSERT_TRUE(logger);
    gateway_ = Logging(std::shared_ptr<s3::Gateway>(s3::memory::NewGateway()), *logger);
    auto made = gateway_->NewGatewayLayer({"a", "s"});
    ASSERT_FALSE(made.err);
    layer_ = made.layer;
  }

  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  std::shared_ptr<s3::Gateway> gateway_;
  std::shared_ptr<s3::ObjectLayer> layer_;
};

TEST_F(LoggingTest, ForwardsAndLogsOnlyUnexpectedErrors) {
  EXPECT_EQ(gateway_->Name(), "memory");
  EXPECT_FALSE(gateway_->Production());
  Context ctx;
  // Successes and the ordinary bucket/object answers write nothing.
  EXPECT_FALSE(layer_->MakeBucketWithLocation(ctx, "bucket", ""));
  // The second creation fails with a member of the bucket/object family, returned as a plain
  // Error.
  auto exists = layer_->MakeBucketWithLocation(ctx, "bucket", "");
  EXPECT_TRUE(s3::IsKind(exists, s3::BucketObjectKind::kBucketAlreadyExists));
  auto missing = layer_->GetObjectInfo(ctx, "bucket", "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(s3::IsKind(missing.error(), s3::BucketObjectKind::kObjectNotFound));
  auto no_bucket = layer_->ListObjects(ctx, "nobucket", "", "", "", 10);
  ASSERT_FALSE(no_bucket);
  EXPECT_TRUE(s3::IsKind(no_bucket.error(), s3::BucketObjectKind::kBucketNotFound));
  EXPECT_EQ(layer_->StorageInfo(ctx).used, 0);
  // Three failures have passed by now, one as a plain Error and two inside a Result, and none may
  // have left a line.
  EXPECT_TRUE(records_->Records().empty());

  // The not-implemented answer passes unchanged and is written exactly once.
  auto part = layer_->CopyObjectPart(ctx, "bucket", "a", "bucket", "b", "Upload1", 1, 0, -1, {});
  ASSERT_FALSE(part);
  // The conversion still finds the code, so the error kept its kind on the way through the
  // wrapper.
  EXPECT_EQ(s3::ToApiError(part.error()).code, "NotImplemented");
  auto lines = records_->Records();
  // Has to stop the test on a mismatch, as lines[0] does not exist in an empty list.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"M\":\"gateway error:\""), std::string::npos) << lines[0];
  // Joins in the raw message, so this match holds only for a message that JSON writes without
  // escapes.
  EXPECT_NE(lines[0].find("\"error\":\"" + part.error().Message()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"L\":\"ERROR\""), std::string::npos) << lines[0];
}

TEST_F(LoggingTest, FamilyTestSelectsBucketObjectRecords) {
  // InvalidRange and UnsupportedDelimiter are framework errors too, yet expect false: coming from
  // the framework is not enough to belong to the family.
  struct Case {
    kuvra::Error err;
    bool family;
  } cases[] = {
      {s3::BucketNotFound("b"), true},         {s3::BucketNameInvalid("b"), true},
      {s3::ObjectNotFound("b", "o"), true},    {s3::ObjectNameInvalid("b", "o"), true},
      {s3::BucketNotEmpty("b"), true},         {s3::BucketAlreadyExists("b"), true},
      {s3::ObjectTooLarge("b", "o"), true},    {s3::NotImplemented(), false},
      {s3::InvalidRange(1, 2, 3), false},      {s3::UnsupportedDelimiter(","), false},
      {kuvra::Error::New("network"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVemzaError(c.err), c.family) << c.err.Message();
}

TEST(LoggingGatewayTest, FailedLayerStillWrappedAndNotLogged) {
  auto records = std::make_shared<Records>();
  auto logger = log::NewWithSink({}, records);
  ASSERT_TRUE(logger);
  auto gw = Logging(std::make_shared<FailingGateway>(), *logger);
  // The in-memory gateway answers false and this one true, so a fixed answer in the wrapper would
  // fail one of the tests.
  EXPECT_TRUE(gw->Production());
  auto made = gw->NewGatewayLayer({});
  // Only the pointer is checked; the wrapper has no inner layer to forward a call to.
  EXPECT_NE(made.layer, nullptr);
  EXPECT_EQ(made.err.Message(), "no layer today");
  // The caller already gets this error in err, so the wrapper writes nothing.
  EXPECT_TRUE(records->Records().empty());
}

}  // namespace
}  // namespace kuvra::pkg::vemzagw
