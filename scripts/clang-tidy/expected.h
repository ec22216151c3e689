/*
 * Defines std::expected and std::unexpected, so that code returning a value or an error can be
 * parsed without the library's own header. The general template keeps either a T or an E in a
 * variant, while the void form keeps an E and a flag. An unexpected<G> converts implicitly into
 * both forms, which is what lets a function return an error directly. Defining libstdc++'s guard
 * macro keeps its <expected> from adding a second set of definitions later.
 */
#pragma once
// Type-checking stand-in for <expected> for clang 14 with libstdc++ 12.
#define _GLIBCXX_EXPECTED 1
#include <type_traits>
#include <utility>
#include <variant>
namespace std {
// The explicit constructor keeps a bare {} from converting to this tag and picking the error
// constructor by accident.
struct unexpect_t { explicit unexpect_t() = default; };
inline constexpr unexpect_t unexpect{};
template <class E> class unexpected {
 public:
  template <class Err = E> constexpr explicit unexpected(Err&& e) : e_(std::forward<Err>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }
 private:
  E e_;
};
// The constructor deduces Err, not E, so this guide supplies E. It takes its argument by value, so
// unexpected("x") becomes unexpected<const char*> rather than holding an array.
template <class E> unexpected(E) -> unexpected<E>;
template <class T, class E> class expected {
 public:
  using value_type = T;
  using error_type = E;
  constexpr expected() : v_(std::in_place_index<0>) {}
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;
  // Implicit, so a function can simply return a T. The exclusions leave copies and moves to the
  // defaulted constructors and the two tags to their own overloads.
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::remove_cvref_t<U>, expected> &&
                                                  !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
                                                  !std::is_same_v<std::remove_cvref_t<U>, unexpect_t>>>
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // The error may change type on the way, for example from const char* to std::string, as long as
  // E can be built from G.
  template <class G> constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G> constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  template <class... A> constexpr explicit expected(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}
  template <class... A> constexpr explicit expected(unexpect_t, A&&... a) : v_(std::in_place_index<1>, std::forward<A>(a)...) {}
  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // std::get throws std::bad_variant_access when the other alternative is held; this goes for
  // operator*, operator-> and error() too.
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U> constexpr T value_or(U&& u) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(u)); }
  template <class U> constexpr T value_or(U&& u) && { return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(u)); }
  // Replaces whatever is held, so an expected that carried an error holds a value afterwards.
  template <class... A> T& emplace(A&&... a) { return v_.template emplace<0>(std::forward<A>(a)...); }
 private:
  // Index 0 is the value and index 1 the error. Access goes by index, not by type, so T and E may
  // be the same type.
  std::variant<T, E> v_;
};
template <class E> class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr expected() = default;
  template <class G> constexpr expected(const unexpected<G>& u) : e_(u.error()), has_(false) {}
  template <class G> constexpr expected(unexpected<G>&& u) : e_(std::move(u).error()), has_(false) {}
  template <class... A> constexpr explicit expected(unexpect_t, A&&... a) : e_(std::forward<A>(a)...), has_(false) {}
  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr void value() const {}
  constexpr void operator*() const noexcept {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }
 private:
  // Exists on success as well, so E must be default-constructible here, unlike in the general
  // template.
  E e_{};
  bool has_ = true;
};
}
