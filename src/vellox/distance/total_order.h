// Orders distances by the IEEE total order:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN. A zero vector under the
// cosine metric has a positive NaN distance and so sorts after every number.
#pragma once

#include <bit>
#include <cstdint>

namespace vellox {

// A signed integer whose order is the total order of the float.
inline int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<int32_t>(value);
  // Negative floats: flip the magnitude bits so that larger magnitudes sort
  // lower; positive floats keep their bits.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

inline bool total_order_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

}  // namespace vellox
