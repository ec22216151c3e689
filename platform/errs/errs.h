// Errors as values: one cheap-to-copy Error type (empty means "no error"),
// error classes that prefix their text, combined errors and sentinels.
//
// Text forms:
//   class error with a cause or message:  "<class text>: <cause text>"
//   class error with neither:             "<class text>"
//   combined errors:                      "<a>; <b>; <c>"
//
// Rules:
//   - wrapping no error gives no error;
//   - wrapping an error in the class it already has adds nothing;
//   - Class::Has compares the class itself (by identity, never by text) and
//     looks through the chain of class errors that wrap one another, stopping
//     at the first cause of another kind (a combined error included);
//   - Combine skips absent errors and returns a single remaining one unchanged.
//
// Errors are immutable after construction and safe to share between threads.
#pragma once

#include <cstdint>
#include <any>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kuvra::platform::errs {

class Class;

class [[nodiscard]] Error {
 public:
  // The empty error: no error.
  Error() = default;

  // A plain error without a class, with the given text.
  static Error New(std::string text,
                   std::source_location loc = std::source_location::current());

  // A sentinel: a plain error meant to be compared by identity with Is.
  // Create sentinels once (at namespace scope) and hand out copies.
  static Error Sentinel(std::string text);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The error's text; "" for the empty error.
  std::string Message() const;
  // Same as Message; reads well in fmt calls and logs.
  std::string ToString() const { return Message(); }

  // The text followed by one line per stack frame where the error was made
  // ("\n\t<function>:<line>" for the creation site, then the raw frames).
  std::string Detailed() const;

  // Whether this error is target or wraps target through a chain of class
  // errors. Compares identity, never text.
  bool Is(const Error& target) const;

  // A plain error that also carries a typed payload (for example a protocol
  // status code) that Find<T> recovers through class wrappers.
  static Error WithPayload(std::string text, std::any payload,
                           std::source_location loc = std::source_location::current());
  // The payload of type T carried by this error or a cause it wraps, or nullptr.
  template <typename T>
  const T* Find() const {
    const std::any* a = FindPayload();
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // Same identity (both empty, or the same error object).
  bool operator==(const Error& other) const noexcept { return node_ == other.node_; }

  // The class this error was made in, or nullptr.
  const Class* GetClass() const;
  // The wrapped cause of a class error (empty when none).
  Error Cause() const;
  // For a combined error, its parts; otherwise empty.
  const std::vector<Error>& Parts() const;
  // The operating-system error number of an error made by FromErrno (found
  // through class wrappers), else 0.
  int Errno() const;

  struct Node;

 private:
  const std::any* FindPayload() const;
  friend class Class;
  friend Error Combine(std::vector<Error> errs);
  friend Error FromErrno(std::string_view what, int code);
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// An error class: a named kind of error whose errors print with its text as
// prefix. Classes are compared by identity: declare one per package as a
// namespace-scope object, e.g.
//   inline const errs::Class kRangerError{"ranger error"};
class Class {
 public:
  explicit Class(std::string text) : text_(std::move(text)) {}
  Class(const Class&) = delete;
  Class& operator=(const Class&) = delete;

  const std::string& text() const { return text_; }

  // An error of this class with the given message (the class text alone when
  // the message is empty).
  Error New(std::string message = {},
            std::source_location loc = std::source_location::current()) const;

  // An error of this class with a formatted message.
  template <typename... Args>
  Error Newf(fmt::format_string<Args...> f, Args&&... args) const {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps cause in this class: empty stays empty; an error already of this
  // class is returned unchanged.
  Error Wrap(const Error& cause,
             std::source_location loc = std::source_location::current()) const;

  // Whether err is of this class (see the rules above).
  bool Has(const Error& err) const;

 private:
  std::string text_;
};

// Combines errors: absent ones are skipped, no error gives no error, a single
// one is returned unchanged, several print joined by "; ".
Error Combine(std::vector<Error> errs);

template <typename... E>
Error Combine(const Error& first, const E&... rest) {
  return Combine(std::vector<Error>{first, rest...});
}

// Plain error with a formatted text.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// An error from errno-style codes: "<what>: <strerror(code)>".
Error FromErrno(std::string_view what, int code);

// Faults of the program itself rather than of its input or its peers.
inline const Class kInternalError{"internal error"};

// What a failure that came without an error holds instead
// ("internal error: a failure without a reason").
Error FailureWithoutReason(std::source_location loc = std::source_location::current());

}  // namespace kuvra::platform::errs

namespace kuvra {
namespace errs = platform::errs;
using platform::errs::Error;
using ErrorClass = platform::errs::Class;
}  // namespace kuvra

template <>
struct fmt::formatter<kuvra::platform::errs::Error> : fmt::formatter<std::string> {
  auto format(const kuvra::platform::errs::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Message(), ctx);
  }
};
