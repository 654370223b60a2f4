// The store-level distance metric and its conversions.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

#include "vellox/common/result.h"

namespace vellox {

// Reported distances: Euclidean, 1 - cosine similarity, negated dot product.
// Smaller is always closer. Stored as one byte.
enum class Metric : uint8_t { L2 = 0, Cosine = 1, InnerProduct = 2 };

// Byte as read from a stored header: 1 and 2 name Cosine and InnerProduct,
// every other value is L2.
Metric metric_from_byte(uint8_t byte);

// Accepts, in any letter case: l2, euclidean, cosine, cos, dot, ip,
// inner_product. Fails with "Unknown metric: {text}".
Result<Metric> parse_metric(std::string_view text);

// "L2", "Cosine" or "InnerProduct".
std::string_view metric_name(Metric metric);

// Turns a distance used inside the graph into the reported one: the graph
// ranks L2 by the squared distance. A quantized graph estimates the squared
// distance and can land slightly below zero for a near duplicate; that is
// reported as 0, not as the NaN of a negative square root.
inline float comparison_to_actual(Metric metric, float graph_distance) {
  if (metric != Metric::L2) return graph_distance;
  return std::sqrt(graph_distance < 0.0f ? 0.0f : graph_distance);
}

}  // namespace vellox
