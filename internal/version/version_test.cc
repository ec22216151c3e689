/*
 * Checks the version parser, the rules of Parse, the printed and reported forms of Info, and the
 * values linked into the test program itself. Parsing is driven by case tables, while the output
 * tests compare whole texts and lists, so order matters as well as content. Tests that print local
 * time set TZ for the whole process and clear it at the end.
 */
#include "internal/version/version.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kuvra::internal::version {
namespace {

TEST(SemVerTest, Parsing) {
  struct Case { std::string in; bool ok; SemVer want; } cases[] = {
      {"1.2.3", true, {1, 2, 3}},
      {"v1.2.3", true, {1, 2, 3}},
      {"v010.0.9", true, {10, 0, 9}},  // decimal even with leading zeros
      {"1.2", false, {}},
      {"1.2.3-rc1", false, {}},
      {"V1.2.3", false, {}},
      {"", false, {}},
      {"1.2.3.", false, {}},
      {"1..3", false, {}},
      {" 1.2.3", false, {}},
  };
  for (const auto& c : cases) {
    auto r = NewSemVer(c.in);
    // Stops the test on a mismatch, since the lines below read either the value or the error and
    // need to know which one is there.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().Message(), "invalid semantic version for build");
    }
  }
  // Twenty digits pass the shape check but exceed the 64-bit maximum of 9223372036854775807, so
  // the error comes from ParseDecimal and has a different text.
  auto big = NewSemVer("1.2.99999999999999999999");
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().Message().find("out of range"), std::string::npos);
  EXPECT_EQ((SemVer{4, 5, 6}).String(), "v4.5.6");
}

TEST(ParseTest, LinkValues) {
  struct Case {
    LinkValues in;
    std::string err;  // empty: success
    bool release;
  } cases[] = {
      {{"1700000000", "abc123", "1.2.3", "TRUE"}, "", true},
      {{"1700000000", "abc123", "1.2.3", "yes"}, "", false},
      {{"1700000000", "", "1.2.3", "true"}, "", false},     // no commit: development
      {{"0", "abc123", "1.2.3", "true"}, "", false},        // epoch: development
      {{"abc", "abc123", "1.2.3", "true"}, "invalid timestamp: parsing \"abc\": invalid syntax", false},
      {{"", "abc123", "1.2.3", ""}, "invalid timestamp: parsing \"\": invalid syntax", false},
      {{"1700000000", "abc123", "1.2", ""}, "invalid semantic version for build", false},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->release, c.release) << c.in.release;
    EXPECT_EQ(r->timestamp.time_since_epoch().count(), std::stoll(c.in.timestamp));
    EXPECT_EQ(r->version, (SemVer{1, 2, 3}));
  }
}

// Records the reports in call order, so comparing two results also checks the order of the names.
std::vector<std::pair<std::string, double>> StatsOf(const Info& info) {
  std::vector<std::pair<std::string, double>> out;
  info.Stats([&](std::string_view name, double v) { out.emplace_back(std::string(name), v); });
  return out;
}

TEST(InfoTest, EmptyBuild) {
  // With all four texts empty Parse returns the default Info; an empty timestamp beside any filled
  // text is an error instead, as the table above shows.
  auto r = Parse({});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->release);
  EXPECT_TRUE(r->version.IsZero());
  auto stats = StatsOf(*r);
  std::vector<std::pair<std::string, double>> want = {
      {"release", 0}, {"timestamp", -62135596800.0}, {"commit", 0}, {"major", 0}, {"minor", 0}, {"patch", 0}};
  EXPECT_EQ(stats, want);
  EXPECT_EQ(*r->Marshal(), R"({"timestamp":"0001-01-01T00:00:00Z","version":{"major":0,"minor":0,"patch":0}})");
}

TEST(InfoTest, JSONAndStatsOfAReleaseBuild) {
  // The local time functions read the process zone, and localtime_r is not required to notice a
  // changed TZ by itself, so tzset must follow setenv.
  setenv("TZ", "UTC", 1);
  tzset();
  auto r = Parse({"1700000000", "deadbeef", "v2.3.4", "true"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->Marshal(),
            R"({"timestamp":"2023-11-14T22:13:20Z","commitHash":"deadbeef","version":{"major":2,"minor":3,"patch":4},"release":true})");
  EXPECT_EQ(r->TimestampRFC822(), "14 Nov 23 22:13 UTC");
  auto first = StatsOf(*r);
  // The first call computes the CRC and the second finds it stored; both must report the same
  // numbers.
  auto second = StatsOf(*r);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[2].first, "commit");
  EXPECT_EQ(first[2].second, 0x247f72d4U);  // CRC-32 (IEEE) of "deadbeef"
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[0].second, 1);
  EXPECT_EQ(first[1].second, 1700000000);

  // POSIX zone texts count hours west of UTC, so EST5 lies five hours behind: 22:13:20 becomes
  // 17:13:20 with "-05:00". The same Info prints differently because it holds an instant, not a
  // zone.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(r->TimestampRFC3339(), "2023-11-14T17:13:20-05:00");
  EXPECT_EQ(r->TimestampRFC822(), "14 Nov 23 17:13 EST");
  // Without this, later tests in the process would run in the EST zone.
  unsetenv("TZ");
  tzset();
}

TEST(InfoTest, LinkedBuildParsesAndServes) {
  // Malformed linked values would end the test program here with exit code 2. No particular
  // version is expected; the served JSON is only compared with Build().
  const Info& b = Build();
  auto answer = DebugHandler();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json");
  ASSERT_FALSE(answer.body.empty());
  EXPECT_EQ(answer.body.back(), '\n');
  auto j = nlohmann::json::parse(answer.body);
  EXPECT_EQ(j["version"]["major"], b.version.major);
}

}  // namespace
}  // namespace kuvra::internal::version
