// The affine mapping of a quantized graph: code c stands for
// offset + scale * c, one mapping for every component of every vector.
#pragma once

#include <cstdint>

namespace vellox::hnsw {

struct ScalarParams {
  uint32_t dimensions = 0;
  float scale = 0.0f;
  float offset = 0.0f;
};

}  // namespace vellox::hnsw
