/*
 * Converts between a `Metric` and its stored byte, the names users type and its display name; all
 * three read the same enum, and parsing takes its accepted names from `kMetricNames`.
 */
#include "vellox/distance/metric.h"

#include <algorithm>
#include <string>

namespace vellox {

// Byte 0 and every unrecognized byte both map to L2.
Metric metric_from_byte(uint8_t byte) {
  switch (byte) {
    case 1:
      return Metric::Cosine;
    case 2:
      return Metric::InnerProduct;
    default:
      return Metric::L2;
  }
}

// Matches a lowercased copy against the table. The list of valid names is built during the scan,
// so it is complete only when nothing matched; the error quotes the caller's original text.
Result<Metric> parse_metric(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string valid;
  for (const MetricName& known : kMetricNames) {
    if (known.name == lower) return known.metric;
    if (!valid.empty()) valid += ", ";
    valid += known.name;
  }
  return make_error(ErrorKind::InvalidValue, "Unknown metric: '{}'. Valid: {}", text, valid);
}

std::string_view metric_name(Metric metric) {
  switch (metric) {
    case Metric::Cosine:
      return "Cosine";
    case Metric::InnerProduct:
      return "InnerProduct";
    case Metric::L2:
      // Shares the fallback return below.
      break;
  }
  return "L2";
}

}  // namespace vellox
