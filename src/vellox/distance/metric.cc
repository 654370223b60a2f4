#include "vellox/distance/metric.h"

#include <algorithm>
#include <string>

namespace vellox {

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

Result<Metric> parse_metric(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "l2" || lower == "euclidean") return Metric::L2;
  if (lower == "cosine" || lower == "cos") return Metric::Cosine;
  if (lower == "dot" || lower == "ip" || lower == "inner_product") return Metric::InnerProduct;
  return make_error(ErrorKind::InvalidArgument, "Unknown metric: {}", text);
}

std::string_view metric_name(Metric metric) {
  switch (metric) {
    case Metric::Cosine:
      return "Cosine";
    case Metric::InnerProduct:
      return "InnerProduct";
    case Metric::L2:
      break;
  }
  return "L2";
}

}  // namespace vellox
