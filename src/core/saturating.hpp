#pragma once
// Integer arithmetic that stops at the type's limits instead of wrapping,
// for counts, sizes and times that come from outside and may be absurd.
#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>

namespace core {

// a * b, or the limit on the side of the exact product's sign when it does
// not fit. The second operand takes the first's type, so a literal does.
template <std::integral T>
constexpr T saturating_mul(T a, std::type_identity_t<T> b) {
  T r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    if ((a < 0) != (b < 0)) return std::numeric_limits<T>::min();
  return std::numeric_limits<T>::max();
}

// a + b and a - b, or the limit the exact result lies beyond.
template <std::integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}
template <std::integral T>
constexpr T saturating_sub(T a, std::type_identity_t<T> b) {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    if (b < 0) return std::numeric_limits<T>::max();
  return std::numeric_limits<T>::min();
}

// The nearest integer, halves away from zero, or the limit the value lies
// beyond; not-a-number gives 0. Pixels, sizes and points from a scale.
template <std::integral T>
T saturating_round(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

}  // namespace core
