#pragma once
// Fallible operations answer a value or the English text that reaches the
// web interface unchanged. Nothing throws across a module boundary.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

// A std::expected whose answer must be looked at: the standard library of
// g++ 12 does not mark std::expected [[nodiscard]], so a dropped failure
// would compile silently. Everything else is std::expected's; where dropping
// is right, the call says so with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  using Base::operator=;
  constexpr Result() = default;
  // An expected of the same types (a helper that names the standard type) converts back.
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}

  // Comparisons take a Result as it is, not as its std::expected base: through
  // the base, a Result on the other side would also match std::expected's
  // comparison with a value, and the choice would be ambiguous.
  friend constexpr bool operator==(const Result& x, const Result& y) {
    return static_cast<const Base&>(x) == static_cast<const Base&>(y);
  }
  template <class E>
  friend constexpr bool operator==(const Result& x, const std::unexpected<E>& e) {
    return static_cast<const Base&>(x) == e;
  }
  template <class U>
    requires(!std::is_void_v<T> && !std::is_base_of_v<Base, U>)
  friend constexpr bool operator==(const Result& x, const U& v) {
    return x.has_value() && bool(*x == v);
  }
};
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// Propagates the error of an expression that yields a Result.
#define TRY_STATUS(expr)                                 \
  do {                                                   \
    auto&& try_result_ = (expr);                         \
    if (!try_result_) return fail(std::move(try_result_).error()); \
  } while (0)
