// Sequential insertion: the mutable segment links one vector at a time under
// the store's write lock.
#include <algorithm>

#include "vellox/hnsw/hnsw_index.h"
#include "vellox/hnsw/neighbor_selection.h"
#include "vellox/hnsw/node_vectors.h"

namespace vellox::hnsw {

Result<uint32_t> HNSWIndex::insert(std::span<const float> vector) {
  // Both checks come before anything is allocated, so a refused vector
  // leaves no node behind.
  if (vector.size() != dimensions()) {
    return fail(graph_error::dimension_mismatch(dimensions(), vector.size()));
  }
  if (!std::all_of(vector.begin(), vector.end(), [](float x) { return std::isfinite(x); })) {
    return fail(graph_error::invalid_vector());
  }

  const uint32_t id = storage_.allocate_node();
  // The generator advances exactly once per insert, the first one included.
  const uint8_t level = random_level(rng_state_, params_.ml, params_.max_level);
  if (auto stored = storage_.set_vector(id, vector); !stored) {
    return fail(graph_error::storage(stored.error().message()));
  }
  storage_.set_slot(id, id);
  storage_.set_level(id, level);
  if (level > 0) storage_.allocate_upper_levels(id, level);

  if (!entry_point_) {
    entry_point_ = id;
    return id;
  }
  QueryBuffersLease lease;
  QueryBuffers& buffers = *lease;
  with_pair_distance([&](const auto& pair_distance, const auto& same_vector) {
    if (storage_.has_codes()) {
      // Full precision: the float vector against each node's decoded codes.
      const auto distance_to =
          Sq8Codes(storage_).dequantized_l2(vector.data(), buffers.dequantized);
      insert_into_graph(id, level, distance_to, pair_distance, same_vector, buffers);
      return;
    }
    const float query_norm = std::sqrt(storage_.norm_squared_of(id));
    const NodeVectors vectors(storage_);
    with_metric(metric_, [&]<typename MetricKind>(MetricKind) {
      insert_into_graph(id, level, vectors.query_distance<MetricKind>(vector.data(), query_norm),
                        pair_distance, same_vector, buffers);
    });
  });

  if (!entry_point_)
    return fail(graph_error::internal("Entry point should exist after first insert"));
  if (storage_.level(*entry_point_) < level) entry_point_ = id;
  return id;
}

template <typename Distance, typename PairDistance, typename SameVector>
void HNSWIndex::insert_into_graph(uint32_t id, uint8_t level, const Distance& distance_to,
                                  const PairDistance& distance, const SameVector& same_vector,
                                  QueryBuffers& buffers) {
  const StorageGraph graph = graph_view();
  greedy_descent(graph, distance_to, *entry_point_, storage_.level(*entry_point_), level, buffers);

  // From the node's own level down: above the old entry point's level the
  // search returns the entry point alone, so the two link there and the
  // entry point gains lists for those levels.
  for (size_t l = level + 1; l-- > 0;) {
    search_layer_in(graph, distance_to, buffers.entry_points, params_.ef_construction, l, buffers);
    buffers.level_candidates.assign(buffers.results.begin(), buffers.results.end());
    const size_t target = params_.m_for_level(l);
    select_neighbors_heuristic_into(std::span<const Candidate>(buffers.level_candidates), target,
                                    distance, same_vector, buffers.selected, buffers.selection);
    storage_.set_neighbors_at_level(id, l, buffers.selected);

    for (const uint32_t neighbor : buffers.selected) {
      const auto current = storage_.neighbors_at_level(neighbor, l);
      if (std::find(current.begin(), current.end(), id) != current.end()) continue;
      buffers.reverse_list.assign(current.begin(), current.end());
      buffers.reverse_list.push_back(id);
      if (buffers.reverse_list.size() > target) {
        reselect_neighbors_into(neighbor, buffers.reverse_list, target, distance, same_vector,
                                buffers.reprune_pairs, buffers.reprune_selected,
                                buffers.reprune_selection);
        storage_.set_neighbors_at_level(neighbor, l, buffers.reprune_selected);
      } else {
        storage_.set_neighbors_at_level(neighbor, l, buffers.reverse_list);
      }
    }

    buffers.entry_points.clear();
    for (const Candidate& c : buffers.level_candidates) buffers.entry_points.push_back(c.node_id);
  }
}

}  // namespace vellox::hnsw
