/*
 * Builds and queries the index outside the header templates. create validates everything before
 * any storage is made. from_parts and permuted reassemble an index from storage, entry point and
 * generator state. search_layer, hits_from and the two neighbour-selection wrappers pick the
 * distance functor once, either quantized or the metric on floats, and pass it to the shared
 * layer-search and selection routines.
 */
#include "vellox/hnsw/hnsw_index.h"
#include "vellox/hnsw/node_vectors.h"

#include <algorithm>

#include "vellox/hnsw/neighbor_selection.h"

namespace vellox::hnsw {
namespace {

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

// from_parts goes through this constructor too, so a loaded or permuted index also has the
// parameters' level bound set on its storage.
HNSWIndex::HNSWIndex(NodeStorage storage, const HNSWParams& params, Metric metric)
    : storage_(std::move(storage)), params_(params), rng_state_(params.seed), metric_(metric) {
  storage_.set_max_level(params.max_level);
}

Result<HNSWIndex> HNSWIndex::create(size_t dimensions, const HNSWParams& params, Metric metric,
                                    bool quantized) {
  if (auto valid = params.validate(); !valid)
    return fail(graph_error::invalid_params(valid.error()));
  // Parameter errors are reported before the quantization and node-size errors, since the layout
  // check reads params.m.
  if (quantized && metric != Metric::L2) {
    return fail(graph_error::invalid_params("SQ8 quantization only supports L2 distance function"));
  }
  // A falsy layout means the node record for this dimension count and M would exceed kMaxNodeSize;
  // nothing is allocated in that case.
  if (!compute_node_layout(dimensions, params.m, quantized)) {
    return fail(graph_error::invalid_params(
        fmt::format("node record for {} dimensions and M {} exceeds the maximum size {}",
                    dimensions, params.m, kMaxNodeSize)));
  }
  NodeStorage storage = quantized ? NodeStorage::create_sq8(dimensions, params.m)
                                  : NodeStorage::create(dimensions, params.m);
  return HNSWIndex(std::move(storage), params, metric);
}

HNSWIndex HNSWIndex::from_parts(NodeStorage storage, std::optional<uint32_t> entry_point,
                                const HNSWParams& params, uint64_t rng_state, Metric metric) {
  HNSWIndex index(std::move(storage), params, metric);
  // The entry point must name an existing node. rng_state replaces the seed the constructor set,
  // so later inserts continue the saved generator sequence.
  if (entry_point) VELLOX_CHECK(*entry_point < index.storage_.len());
  index.entry_point_ = entry_point;
  index.rng_state_ = rng_state;
  return index;
}

HNSWIndex HNSWIndex::permuted(std::span<const uint32_t> order) const {
  NodeStorage storage = storage_.permuted(order);
  std::optional<uint32_t> entry;
  if (entry_point_) {
    // The entry point's new id is its position in order. For example, order {2, 0, 1} with entry
    // point 0 gives new entry point 1.
    const auto at = std::find(order.begin(), order.end(), *entry_point_);
    VELLOX_CHECK(at != order.end());
    entry = static_cast<uint32_t>(at - order.begin());
  }
  return from_parts(std::move(storage), entry, params_, rng_state_, metric_);
}

Result<std::vector<Candidate>> HNSWIndex::search_layer(std::span<const float> query,
                                                       std::span<const uint32_t> entries, size_t ef,
                                                       size_t level) const {
  if (query.size() != dimensions()) {
    return fail(graph_error::dimension_mismatch(dimensions(), query.size()));
  }
  if (!all_finite(query)) return fail(graph_error::invalid_vector());
  // The query is validated even on an empty graph. Entries are range-checked only when there are
  // nodes to search.
  if (storage_.is_empty()) return std::vector<Candidate>{};
  for (const uint32_t entry : entries) {
    if (entry >= len()) return fail(graph_error::node_not_found(entry));
  }
  QueryBuffersLease lease;
  QueryBuffers& buffers = *lease;
  buffers.entry_points.assign(entries.begin(), entries.end());
  with_query_distance(query, buffers, [&](const StorageGraph& graph, const auto& distance_to) {
    search_layer_in(graph, distance_to, buffers.entry_points, ef, level, buffers);
  });
  // The results are returned by copy out of the leased buffers, so the caller's vector stays valid
  // after the lease is released.
  return buffers.results;
}

std::vector<SearchHit> HNSWIndex::hits_from(std::span<const Candidate> ranked, size_t k) const {
  std::vector<SearchHit> hits;
  // If fewer than k candidates were ranked, fewer than k hits are returned.
  const size_t count = std::min(k, ranked.size());
  hits.reserve(count);
  with_metric(metric_, [&]<typename MetricKind>(MetricKind) {
    for (const Candidate& c : ranked.first(count)) {
      // report turns the graph distance into the distance callers see, and the slot word maps the
      // node back to its store record.
      hits.push_back({c.node_id, storage_.slot(c.node_id), MetricKind::report(c.distance)});
    }
  });
  return hits;
}

std::vector<uint32_t> HNSWIndex::select_neighbors_heuristic_with_distances(
    std::span<const Candidate> candidates, size_t m) const {
  std::vector<uint32_t> out;
  SelectionScratch scratch;
  with_pair_distance([&](const auto& pair_distance, const auto& same_vector) {
    select_neighbors_heuristic_into(candidates, m, pair_distance, same_vector, out, scratch);
  });
  return out;
}

std::vector<uint32_t> HNSWIndex::select_neighbors_heuristic(uint32_t base,
                                                            std::span<const uint32_t> ids,
                                                            size_t m) const {
  std::vector<Candidate> pairs;
  std::vector<uint32_t> out;
  SelectionScratch scratch;
  with_pair_distance([&](const auto& pair_distance, const auto& same_vector) {
    // Distances from base to each id are computed into pairs first, and the same heuristic then
    // selects at most m of them.
    reselect_neighbors_into(base, ids, m, pair_distance, same_vector, pairs, out, scratch);
  });
  return out;
}

}  // namespace vellox::hnsw
