#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <utility>

namespace kelvarin {

// A number from a peer made into a narrower integer: held to the target's range first, so that no value
// a peer picks makes the conversion undefined (a float outside the range) or wraps it round (a 64-bit
// integer into an int). A value beyond a bound is that bound.
template <std::integral To, std::integral From>
constexpr To clampedInteger(From value) {
  if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

// The same for a floating value, cut toward zero to a whole number first; NaN is 0.
template <std::integral To>
To clampedInteger(double value) {
  if (std::isnan(value)) return 0;
  const double whole = std::trunc(value);
  // 2^digits is the first whole number above the largest value of To, and exact in a double; the
  // smallest of a signed To is its negative, exact as well.
  const double above = std::ldexp(1.0, std::numeric_limits<To>::digits);
  const double lowest = std::numeric_limits<To>::is_signed ? -above : 0.0;
  if (whole >= above) return std::numeric_limits<To>::max();
  if (whole < lowest) return std::numeric_limits<To>::min();
  return static_cast<To>(whole);
}

}  // namespace kelvarin
