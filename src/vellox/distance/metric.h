// The store-level distance metric and its conversions.
#pragma once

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

// The names a metric is given by, in any letter case.
struct MetricName {
  std::string_view name;
  Metric metric;
};
inline constexpr MetricName kMetricNames[] = {
    {"l2", Metric::L2},
    {"euclidean", Metric::L2},
    {"cosine", Metric::Cosine},
    {"cos", Metric::Cosine},
    {"dot", Metric::InnerProduct},
    {"ip", Metric::InnerProduct},
    {"inner_product", Metric::InnerProduct},
};

// The metric kMetricNames gives `text`, in any letter case. Fails with
// "Unknown metric: '{text}'. Valid: " and the names, comma-separated.
Result<Metric> parse_metric(std::string_view text);

// "L2", "Cosine" or "InnerProduct".
std::string_view metric_name(Metric metric);

}  // namespace vellox
