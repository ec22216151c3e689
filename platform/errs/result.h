// Result<T>: a value or an Error, on std::expected.
//
//   Result<int> Parse(std::string_view s);      // return 42;  or  return err;
//   KUVRA_ASSIGN_OR_RETURN(int v, Parse(s));     // propagates the error
//   KUVRA_RETURN_IF_ERROR(DoSomething());        // for functions returning Error
//
// A Result built from an Error holds that error. One built from the empty
// Error, or a default-constructed Result<T> of a non-void T, holds an
// internal error instead ("internal error: a failure without a reason"), in
// every build type: a Result that says failure always has an error to show,
// and one never set is never read as a success. Result<void>{} is success.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "platform/errs/errs.h"

namespace kuvra::platform::errs {

template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  // Result<void>{} is a success (`return {};`); any other Result that was
  // never given a value or an error holds FailureWithoutReason().
  Result() requires std::is_void_v<T> : Base() {}
  Result() requires (!std::is_void_v<T>) : Base(std::unexpect, FailureWithoutReason()) {}
  Result(Error err) : Base(std::unexpect, err ? std::move(err) : FailureWithoutReason()) {}
  Result(Base b) : Base(std::move(b)) {}

  // The error, or the empty Error on success.
  Error err() const { return this->has_value() ? Error() : this->error(); }
};

}  // namespace kuvra::platform::errs

namespace kuvra {
using platform::errs::Result;
}  // namespace kuvra

#define KUVRA_CONCAT_INNER_(a, b) a##b
#define KUVRA_CONCAT_(a, b) KUVRA_CONCAT_INNER_(a, b)

// Evaluates expr (an Error); returns it from the enclosing function when set.
#define KUVRA_RETURN_IF_ERROR(expr)                        \
  do {                                                     \
    ::kuvra::platform::errs::Error kuvra_err_ = (expr);    \
    if (kuvra_err_) return kuvra_err_;                     \
  } while (0)

// Evaluates expr (a Result<T>); on failure returns its error, otherwise
// declares/assigns lhs from the value.
#define KUVRA_ASSIGN_OR_RETURN(lhs, expr) \
  KUVRA_ASSIGN_OR_RETURN_IMPL_(KUVRA_CONCAT_(kuvra_res_, __LINE__), lhs, expr)
#define KUVRA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.has_value()) return std::move(tmp).error(); \
  lhs = std::move(*tmp)
