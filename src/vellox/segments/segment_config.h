// Settings shared by every segment of one store.
#pragma once

#include <cstddef>

#include "vellox/distance/metric.h"
#include "vellox/hnsw/hnsw_params.h"

namespace vellox {

inline constexpr size_t kQuantizedSegmentCapacity = 100000;

struct SegmentConfig {
  hnsw::HNSWParams params;
  size_t dimensions = 0;
  size_t segment_capacity = 100000;  // nodes at which a float mutable segment freezes
  Metric metric = Metric::L2;
  bool quantization = false;

  // Quantized mutable segments always hold up to 100000 nodes.
  size_t mutable_capacity() const {
    return quantization ? kQuantizedSegmentCapacity : segment_capacity;
  }
};

}  // namespace vellox
