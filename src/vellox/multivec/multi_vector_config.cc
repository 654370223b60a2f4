/*
 * Computes the encoded vector length, saturating instead of wrapping on overflow.
 */
#include "vellox/multivec/multi_vector_config.h"

#include <limits>

namespace vellox {

uint64_t MultiVectorConfig::encoded_dimension(size_t token_dim) const {
  constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
  const uint64_t proj_dim = d_proj ? *d_proj : token_dim;
  // A shift by 64 or more is undefined, so this case is decided directly: any nonzero product
  // saturates.
  if (partition_bits >= 64) return repetitions == 0 || proj_dim == 0 ? 0 : kSaturated;
  uint64_t dimension;
  if (__builtin_mul_overflow(uint64_t{repetitions}, uint64_t{1} << partition_bits, &dimension) ||
      __builtin_mul_overflow(dimension, proj_dim, &dimension)) {
    return kSaturated;
  }
  return dimension;
}

}  // namespace vellox
