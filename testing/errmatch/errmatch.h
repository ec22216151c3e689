// gMock matchers for tests that are about the kind of an error rather than
// its wording: whether an Error, or the error of a failed Result, is of an
// error class or is (or wraps) a sentinel. They follow the class test's own
// rule: the search looks through class errors that wrap one another and
// stops at the first cause of another kind, a combined error included.
//
//   EXPECT_THAT(store.Get(ctx, key), errmatch::HasClass(storage::kErrKeyNotFound));
//   EXPECT_THAT(reader.Read(buf).err, errmatch::IsError(io::ErrEOF));
//
// A successful Result, or the empty Error, never matches; the failure
// message then says what was found instead.
#pragma once

#include <ostream>
#include <string>
#include <type_traits>

#include <gmock/gmock.h>

#include "platform/errs/errs.h"
#include "platform/errs/result.h"

namespace kuvra::errmatch {

namespace internal {

inline const errs::Error& ErrorOf(const errs::Error& e) { return e; }

template <typename T>
errs::Error ErrorOf(const errs::Result<T>& r) {
  return r.err();
}

template <typename T>
errs::Error ErrorOf(const std::expected<T, errs::Error>& r) {
  return r.has_value() ? errs::Error() : r.error();
}

// Matches when test(error) holds; describes itself with what.
template <typename Test>
class ErrorMatcher {
 public:
  ErrorMatcher(Test test, std::string what) : test_(std::move(test)), what_(std::move(what)) {}

  template <typename T>
  bool MatchAndExplain(const T& value, ::testing::MatchResultListener* listener) const {
    errs::Error err = ErrorOf(value);
    if (!err) {
      *listener << "which is no error";
      return false;
    }
    *listener << "whose error is \"" << err.Message() << "\"";
    return test_(err);
  }
  void DescribeTo(std::ostream* os) const { *os << "is " << what_; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is not " << what_; }

 private:
  Test test_;
  std::string what_;
};

}  // namespace internal

// An error of class cls (the class must outlive the matcher; classes live at
// namespace scope).
inline auto HasClass(const errs::Class& cls) {
  const errs::Class* c = &cls;
  auto test = [c](const errs::Error& e) { return c->Has(e); };
  return ::testing::MakePolymorphicMatcher(
      internal::ErrorMatcher<decltype(test)>(test, "an error of class \"" + cls.text() + "\""));
}

// The sentinel target itself, or an error that wraps it through class errors.
inline auto IsError(const errs::Error& target) {
  auto test = [target](const errs::Error& e) { return e.Is(target); };
  return ::testing::MakePolymorphicMatcher(
      internal::ErrorMatcher<decltype(test)>(test, "the error \"" + target.Message() + "\" or one that wraps it"));
}

// Any error at all (a failed Result, a non-empty Error).
inline auto IsFailure() {
  auto test = [](const errs::Error&) { return true; };
  return ::testing::MakePolymorphicMatcher(internal::ErrorMatcher<decltype(test)>(test, "a failure"));
}

}  // namespace kuvra::errmatch
