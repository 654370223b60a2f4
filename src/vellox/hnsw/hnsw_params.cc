/*
 * Checks graph parameters in a fixed order and returns the message of the first rule broken.
 */
#include "vellox/hnsw/hnsw_params.h"

#include <fmt/format.h>

#include "vellox/hnsw/node_layout.h"

namespace vellox::hnsw {

std::expected<void, std::string> HNSWParams::validate() const {
  if (m == 0) return std::unexpected<std::string>("M must be greater than 0");
  if (ef_construction < m) return std::unexpected<std::string>("ef_construction must be >= M");
  // Written as a negation so that a NaN ml is also rejected.
  if (!(ml > 0.0f)) return std::unexpected<std::string>("ml must be greater than 0");
  if (max_level == 0) return std::unexpected<std::string>("max_level must be greater than 0");
  if (m > kMaxM) return std::unexpected(fmt::format("M is too large: {} (max: {})", m, kMaxM));
  return {};
}

}  // namespace vellox::hnsw
