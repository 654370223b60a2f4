// How many neighbours the layer search scores in one call of a batched
// distance: the width of the batched kernels, whose loads of that many
// vectors overlap.
#pragma once

#include <cstddef>

namespace vellox::hnsw {

inline constexpr size_t kScoreGroup = 4;

}  // namespace vellox::hnsw
