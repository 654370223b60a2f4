// The one order of distances, used by every search path (graphs, exact
// scans, re-scoring, merging of segment hits): the IEEE total order of the
// numbers, -inf < ... < -0 < +0 < ... < +inf, with every NaN, whatever its
// sign bit, after +inf. A zero vector under the cosine metric has a NaN
// distance, and an overflowing dot product can give a negative NaN; both must
// sink below every real neighbour, on every path alike. Comparisons that
// treat NaN as "equal" are not an ordering at all, so nothing sorts distances
// with raw float comparisons.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vellox {

// A signed integer whose order is the order of the distance.
[[gnu::always_inline]] inline int32_t distance_key(float distance) {
  if (std::isnan(distance)) return std::numeric_limits<int32_t>::max();
  const auto bits = std::bit_cast<int32_t>(distance);
  // Negative floats: flip the magnitude bits so that larger magnitudes sort
  // lower; positive floats keep their bits.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

[[gnu::always_inline]] inline bool distance_less(float a, float b) {
  return distance_key(a) < distance_key(b);
}

}  // namespace vellox
