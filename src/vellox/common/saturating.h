// Arithmetic on caller-given sizes (k, ef, oversampling factors) saturates
// instead of wrapping, and float-to-integer conversions are clamped, so that
// huge arguments cannot overflow or hit undefined conversions.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace vellox {

inline size_t saturating_mul(size_t a, size_t b) {
  size_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<size_t>::max();
  return product;
}

inline size_t saturating_add(size_t a, size_t b) {
  size_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<size_t>::max();
  return sum;
}

// ceil(factor * count), clamped to [0, limit]; NaN and negative factors give 0.
inline size_t scaled_count(double factor, size_t count, size_t limit) {
  const double scaled = std::ceil(factor * static_cast<double>(count));
  if (!(scaled > 0.0)) return 0;
  if (scaled >= static_cast<double>(limit)) return limit;
  return static_cast<size_t>(scaled);
}

}  // namespace vellox
