#include "vellox/hnsw/node_order.h"

namespace vellox::hnsw {

std::vector<uint32_t> breadth_first_order(const NodeStorage& storage,
                                          std::optional<uint32_t> entry) {
  const auto n = static_cast<uint32_t>(storage.len());
  std::vector<uint32_t> order;
  order.reserve(n);
  std::vector<bool> placed(n, false);
  // The order itself is the queue: everything from `next` on is waiting to
  // have its list walked.
  size_t next = 0;
  const auto walk_from = [&](uint32_t start) {
    placed[start] = true;
    order.push_back(start);
    for (; next < order.size(); ++next) {
      for (const uint32_t neighbor : storage.neighbors(order[next])) {
        if (neighbor >= n || placed[neighbor]) continue;
        placed[neighbor] = true;
        order.push_back(neighbor);
      }
    }
  };
  if (entry && *entry < n) walk_from(*entry);
  for (uint32_t node = 0; node < n; ++node) {
    if (!placed[node]) walk_from(node);
  }
  return order;
}

}  // namespace vellox::hnsw
