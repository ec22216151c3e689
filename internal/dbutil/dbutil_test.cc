/*
 * Runs a table of URLs through SplitConnstr and compares either both parts or the exact error
 * text.
 */
#include "internal/dbutil/dbutil.h"

#include <gtest/gtest.h>

namespace kuvra::internal::dbutil {
namespace {

TEST(SplitConnstr, Cases) {
  struct Case {
    std::string url, driver, source, err;
  };
  const Case cases[] = {
      {"kesto:///var/lib/x/revocations.db", "kesto", "/var/lib/x/revocations.db", ""},
      {"kesto://revocations.db", "kesto", "revocations.db", ""},
      {"redis://h:6379?db=0", "redis", "h:6379?db=0", ""},
      {"postgres://u@h/db", "postgres", "postgres://u@h/db", ""},
      {"a://b://c", "a", "b://c", ""},
      {"no-scheme.db", "", "", "Could not parse DB URL no-scheme.db"},
  };
  for (const auto& c : cases) {
    auto r = SplitConnstr(c.url);
    // A non-empty err marks a row that must fail. The result then holds no value, so the loop
    // moves on before driver and source are read.
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->driver, c.driver);
    EXPECT_EQ(r->source, c.source);
  }
}

}  // namespace
}  // namespace kuvra::internal::dbutil
