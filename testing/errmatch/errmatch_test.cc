/*
 * Checks the matchers in two ways: a table runs each one against errors of different shapes, and a
 * second test applies them to Results and reads the explanation given for a mismatch.
 */
#include "testing/errmatch/errmatch.h"

#include <gtest/gtest.h>

namespace kuvra::errmatch {
namespace {

const errs::Class kOuter{"outer error"};
const errs::Class kInner{"inner error"};
const errs::Error kSentinel = errs::Error::Sentinel("sentinel");

TEST(ErrMatch, FollowsTheClassRule) {
  errs::Error wrapped = kOuter.Wrap(kInner.Wrap(kSentinel));
  struct Case {
    const char* name;
    errs::Error err;
    bool outer, inner, sentinel;
  };
  // The flags say which matchers should accept err. In the last row only the outer class is found,
  // because the combined error hides both kInner and the sentinel beneath it.
  Case cases[] = {
      {"no error", errs::Error(), false, false, false},
      {"the sentinel", kSentinel, false, false, true},
      {"a look-alike of the sentinel", errs::Error::New("sentinel"), false, false, false},
      {"classes wrapping the sentinel", wrapped, true, true, true},
      {"stops at a combined error", kOuter.Wrap(errs::Combine(kInner.New("a"), kSentinel)), true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(::testing::Matches(HasClass(kOuter))(c.err), c.outer);
    EXPECT_EQ(::testing::Matches(HasClass(kInner))(c.err), c.inner);
    EXPECT_EQ(::testing::Matches(IsError(kSentinel))(c.err), c.sentinel);
    // An Error converts to true when it holds one, so the expected value needs no column.
    EXPECT_EQ(::testing::Matches(IsFailure())(c.err), static_cast<bool>(c.err));
  }
}

TEST(ErrMatch, ResultsAndWhatAFailureSays) {
  Result<int> ok = 3;
  Result<int> failed = kOuter.New("gone");
  EXPECT_THAT(failed, HasClass(kOuter));
  EXPECT_THAT(ok, ::testing::Not(IsFailure()));

  ::testing::StringMatchResultListener listener;
  // The explanation is written before the class is tested, so a mismatch still names the error
  // that was found.
  EXPECT_FALSE(::testing::ExplainMatchResult(HasClass(kInner), failed, &listener));
  EXPECT_EQ(listener.str(), "whose error is \"outer error: gone\"");
}

}  // namespace
}  // namespace kuvra::errmatch
