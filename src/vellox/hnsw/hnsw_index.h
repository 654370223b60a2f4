// HNSWIndex: one hierarchical navigable small-world graph over the vectors of
// one segment. Node ids are dense from 0 in insertion order; each node's slot
// word says which store record it stands for.
//
// Searches carry out what the caller decided and checked (the store's search
// plan): every search REQUIRES k >= 1, ef >= k and a query of dimensions()
// finite values. Only the cheap parts are asserted.
//
// Thread safety: insert needs exclusive access. Any number of threads may
// search at once while nobody inserts; each uses its own per-thread buffers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tbb/task_arena.h>

#include "vellox/common/check.h"
#include "vellox/common/saturating.h"
#include "vellox/distance/kernels.h"
#include "vellox/distance/metric.h"
#include "vellox/distance/metrics.h"
#include "vellox/hnsw/candidate.h"
#include "vellox/hnsw/filtered_search.h"
#include "vellox/hnsw/hnsw_error.h"
#include "vellox/hnsw/hnsw_params.h"
#include "vellox/hnsw/layer_search.h"
#include "vellox/hnsw/node_storage.h"
#include "vellox/hnsw/node_vectors.h"
#include "vellox/hnsw/query_buffers.h"
#include "vellox/hnsw/sq8_distance.h"
#include "vellox/hnsw/storage_graph.h"

namespace vellox::hnsw {

// One graph hit: the node, its slot word, and the distance as reported to
// callers (Euclidean for L2, the graph distance otherwise).
struct SearchHit {
  uint32_t node_id;
  uint32_t slot;
  float distance;
};

class HNSWIndex {
 public:
  // Fails with InvalidParams on bad parameters, on an M or dimension count
  // whose node record would not fit, and on quantization with a metric other
  // than L2.
  //
  // A quantized graph keeps one-byte codes once trained (at its 256th
  // vector, or by train_quantization). Searches then compare the quantized
  // query with the codes; insertion searches at full precision (the float
  // vector against decoded codes) and selects neighbours by the quantized
  // distance between stored nodes. Until trained, everything runs on the
  // buffered floats.
  static Result<HNSWIndex> create(size_t dimensions, const HNSWParams& params, Metric metric,
                                  bool quantized = false);

  // Builds one graph from all `vectors` on the worker pool; node i is
  // vectors[i] and its slot word is i. Runs inside `arena` when given, else
  // in the caller's arena. Once `stop` (when given) reads true, the build
  // ends early with an Internal error.
  static Result<HNSWIndex> build_parallel(size_t dimensions, const HNSWParams& params,
                                          Metric metric, bool quantized,
                                          std::span<const std::span<const float>> vectors,
                                          tbb::task_arena* arena = nullptr,
                                          const std::atomic<bool>* stop = nullptr);

  // A copy of `base` with `vectors` inserted on the worker pool as nodes
  // base.len() and on: base's nodes keep their ids and links, only the new
  // nodes are searched for and linked (the lists they join are pruned as in
  // build_parallel), so the work follows what is added. Slot words are the
  // node ids, as after build_parallel.
  static Result<HNSWIndex> build_extending(const HNSWIndex& base,
                                           std::span<const std::span<const float>> vectors,
                                           tbb::task_arena* arena = nullptr,
                                           const std::atomic<bool>* stop = nullptr);

  // Assembles an index from its parts (the parallel builder, segment loading).
  static HNSWIndex from_parts(NodeStorage storage, std::optional<uint32_t> entry_point,
                              const HNSWParams& params, uint64_t rng_state, Metric metric);

  // A copy whose node i is this graph's node order[i] (node_order.h makes
  // orders): the same graph under new node ids, so every search returns the
  // same slots at the same distances, ties aside.
  // REQUIRES: order is a permutation of the node ids.
  HNSWIndex permuted(std::span<const uint32_t> order) const;

  HNSWIndex(HNSWIndex&&) noexcept = default;
  HNSWIndex& operator=(HNSWIndex&&) noexcept = default;

  // Links the vector into the graph; returns its node id.
  Result<uint32_t> insert(std::span<const float> vector);

  // The k nearest nodes, ascending by distance (NaN last).
  std::vector<SearchHit> search(std::span<const float> query, size_t k, size_t ef) const {
    return search_accepting(query, k, ef, AcceptAll{});
  }

  // As search, but only nodes for which accept(node_id) is true take a result
  // place; rejected nodes are still walked through. Callers pass a cheap
  // predicate (a bitset of dead nodes, say): it runs once per visited node.
  // When the predicate rejects so much that the walk would cost more than
  // scoring the accepted nodes exactly, they are scored exactly instead
  // (see walk_costs_more_than_exact_pass).
  template <typename Accept>
  std::vector<SearchHit> search_accepting(std::span<const float> query, size_t k, size_t ef,
                                          const Accept& accept) const;

  // The k nearest accepted nodes by scoring every node for which
  // accept(node_id) is true, ascending by distance (NaN last; among equal
  // distances the newest node first). The predicate is called once per node
  // in ascending node order, so it can stream a per-node array; distances
  // are computed for accepted nodes only and equal those of search.
  template <typename Accept>
  std::vector<SearchHit> exact_search_accepting(std::span<const float> query, size_t k,
                                                const Accept& accept) const;

  // The k nearest nodes for which accept(node_id) is true, by a walk that
  // scores accepted nodes only and reaches past rejected ones (two-hop
  // expansion). Level 0 starts from accepted nodes near the node the
  // descent reached, looked for through at most `entry_budget` nodes. When
  // the walk finds fewer than k, every accepted node is scored exactly.
  template <typename Accept>
  std::vector<SearchHit> filtered_walk(std::span<const float> query, size_t k, size_t ef,
                                       size_t entry_budget, const Accept& accept) const;

  // The k nearest nodes for which accept(node_id) is true, from unfiltered
  // searches whose rejected hits are dropped: first min(fetch, len())
  // hits with a beam of at least min(len(), kPostFilterMinBeam), then twice
  // as many each round until k are kept; once a round would fetch the
  // whole graph, every accepted node is scored exactly instead.
  // REQUIRES: fetch >= k.
  template <typename Accept>
  std::vector<SearchHit> post_filter_search(std::span<const float> query, size_t k, size_t fetch,
                                            size_t ef, const Accept& accept) const;
  static constexpr size_t kPostFilterMinBeam = 500;

  // One layer search from `entries` at `level`: (node id, graph distance)
  // pairs in ascending order.
  Result<std::vector<Candidate>> search_layer(std::span<const float> query,
                                              std::span<const uint32_t> entries, size_t ef,
                                              size_t level) const;

  // The heuristic on (id, distance-to-base) pairs in ascending order.
  std::vector<uint32_t> select_neighbors_heuristic_with_distances(
      std::span<const Candidate> candidates, size_t m) const;
  // The heuristic for an existing node's list; computes the distances itself.
  std::vector<uint32_t> select_neighbors_heuristic(uint32_t base, std::span<const uint32_t> ids,
                                                   size_t m) const;

  size_t len() const { return storage_.len(); }
  bool is_empty() const { return storage_.is_empty(); }
  size_t dimensions() const { return storage_.dimensions(); }
  std::optional<uint32_t> entry_point() const { return entry_point_; }
  Metric distance_function() const { return metric_; }
  const HNSWParams& params() const { return params_; }
  uint64_t rng_state() const { return rng_state_; }
  const NodeStorage& storage() const { return storage_; }
  size_t memory_usage() const { return storage_.memory_usage(); }
  // Rewrites a node's slot word (segments map node ids to store slots).
  void set_slot(uint32_t node_id, uint32_t slot) { storage_.set_slot(node_id, slot); }
  // Whether this is a quantized graph still buffering its vectors.
  bool needs_quantization_training() const {
    return storage_.is_sq8() && !storage_.is_sq8_trained() && !storage_.training_buffer().empty();
  }
  // Trains the quantization of an untrained quantized graph on the vectors
  // it holds (a segment being frozen before its 256th vector).
  Result<void> train_quantization() { return storage_.train_quantization(); }

 private:
  HNSWIndex(NodeStorage storage, const HNSWParams& params, Metric metric);

  // Asserts what every search requires of its caller (the query's values
  // are left to the caller: testing them costs a pass over the query).
  void check_search(std::span<const float> query, size_t k, size_t ef) const {
    VELLOX_CHECK(k > 0 && ef >= k && query.size() == dimensions());
  }
  bool has_nothing_to_search() const { return storage_.is_empty() || !entry_point_; }

  // The layer search's view of the nodes. Of the stored norms, only the
  // cosine and quantized distances read any.
  StorageGraph graph_view() const {
    return StorageGraph(storage_, storage_.has_codes() || metric_ == Metric::Cosine);
  }
  // Calls f(graph, distance_to) with the distance searches use: the
  // quantized distance of the query prepared into buffers.prep when the
  // records hold codes, else the exact metric on the float vectors.
  template <typename F>
  decltype(auto) with_query_distance(std::span<const float> query, QueryBuffers& buffers,
                                     F&& f) const;
  // Calls f(pair_distance, same_vector): the graph distance between two
  // stored nodes and whether they hold identical vectors.
  template <typename F>
  decltype(auto) with_pair_distance(F&& f) const;

  template <typename Distance, typename PairDistance, typename SameVector>
  void insert_into_graph(uint32_t id, uint8_t level, const Distance& distance_to,
                         const PairDistance& pair_distance, const SameVector& same_vector,
                         QueryBuffers& buffers);

  // The first k of `ranked` (ascending) as hits with reported distances.
  std::vector<SearchHit> hits_from(std::span<const Candidate> ranked, size_t k) const;

  NodeStorage storage_;
  std::optional<uint32_t> entry_point_;
  HNSWParams params_;
  uint64_t rng_state_;
  Metric metric_;
};

template <typename F>
decltype(auto) HNSWIndex::with_query_distance(std::span<const float> query, QueryBuffers& buffers,
                                              F&& f) const {
  const StorageGraph graph = graph_view();
  if (storage_.has_codes()) {
    storage_.sq8_params()->prepare_query_into(query, buffers.prep);
    return f(graph, Sq8Codes(storage_).query_distance(buffers.prep));
  }
  const NodeVectors vectors(storage_);
  const float query_norm = std::sqrt(norm_squared(query.data(), query.size()));
  return with_metric(metric_, [&]<typename MetricKind>(MetricKind) {
    return f(graph, vectors.query_distance<MetricKind>(query.data(), query_norm));
  });
}

template <typename F>
decltype(auto) HNSWIndex::with_pair_distance(F&& f) const {
  if (storage_.has_codes()) {
    const Sq8Codes codes(storage_);
    return f(codes.pair_distance_fn(), codes.same_vector_fn());
  }
  const NodeVectors vectors(storage_);
  return with_metric(metric_, [&]<typename MetricKind>(MetricKind) {
    return f(vectors.pair_distance<MetricKind>(), vectors.same_vector_fn());
  });
}

template <typename Accept>
std::vector<SearchHit> HNSWIndex::search_accepting(std::span<const float> query, size_t k,
                                                   size_t ef, const Accept& accept) const {
  check_search(query, k, ef);
  if (has_nothing_to_search()) return {};

  QueryBuffersLease lease;
  QueryBuffers& buffers = *lease;
  const bool walked =
      with_query_distance(query, buffers, [&](const StorageGraph& graph, const auto& distance_to) {
        greedy_descent(graph, distance_to, *entry_point_, storage_.level(*entry_point_), 0,
                       buffers);
        return search_layer_in(graph, distance_to, buffers.entry_points, ef, 0, buffers, accept,
                               /*may_give_up=*/true);
      });
  if (!walked) return exact_search_accepting(query, k, accept);
  return hits_from(buffers.results, k);
}

template <typename Accept>
std::vector<SearchHit> HNSWIndex::exact_search_accepting(std::span<const float> query, size_t k,
                                                         const Accept& accept) const {
  check_search(query, k, k);
  if (has_nothing_to_search()) return {};

  QueryBuffersLease lease;
  QueryBuffers& buffers = *lease;
  std::vector<Candidate>& best = buffers.working;  // max-heap of the k best so far
  best.clear();
  with_query_distance(query, buffers, [&](const StorageGraph&, const auto& distance_to) {
    const auto n = static_cast<uint32_t>(storage_.len());
    for (uint32_t node = 0; node < n; ++node) {
      if (!accept(node)) continue;
      const Candidate c{distance_to(node), node};
      if (best.size() < k) {
        best.push_back(c);
        std::push_heap(best.begin(), best.end(), FurthestOnTop{});
      } else if (candidate_less(c, best.front())) {
        std::pop_heap(best.begin(), best.end(), FurthestOnTop{});
        best.back() = c;
        std::push_heap(best.begin(), best.end(), FurthestOnTop{});
      }
    }
  });
  std::sort_heap(best.begin(), best.end(), FurthestOnTop{});
  return hits_from(best, k);
}

template <typename Accept>
std::vector<SearchHit> HNSWIndex::post_filter_search(std::span<const float> query, size_t k,
                                                     size_t fetch, size_t ef,
                                                     const Accept& accept) const {
  check_search(query, k, ef);
  VELLOX_CHECK(fetch >= k);
  if (has_nothing_to_search()) return {};
  const size_t n = len();
  size_t m = std::min(n, fetch);
  size_t beam = std::max({ef, m, std::min(n, kPostFilterMinBeam)});
  std::vector<SearchHit> kept;
  while (true) {
    kept.clear();
    for (const SearchHit& hit : search(query, m, beam)) {
      if (accept(hit.node_id)) kept.push_back(hit);
    }
    if (kept.size() >= k || fetch >= n) break;
    fetch = saturating_mul(2, m);
    // The next fetch would be the whole graph: the accepted nodes are
    // scored directly instead of walking every node.
    if (fetch >= n) return exact_search_accepting(query, k, accept);
    m = fetch;
    beam = m;
  }
  if (kept.size() > k) kept.resize(k);
  return kept;
}

template <typename Accept>
std::vector<SearchHit> HNSWIndex::filtered_walk(std::span<const float> query, size_t k, size_t ef,
                                                size_t entry_budget, const Accept& accept) const {
  check_search(query, k, ef);
  if (has_nothing_to_search()) return {};
  std::vector<SearchHit> hits;
  {
    QueryBuffersLease lease;
    QueryBuffers& buffers = *lease;
    with_query_distance(query, buffers, [&](const StorageGraph& graph, const auto& distance_to) {
      const AcornCollector<StorageGraph, Accept> collector(graph, accept, params_.m,
                                                           buffers.rejected);
      // The upper levels are descended unfiltered: they only steer towards
      // the query, and a filtered beam of one there can lose its way when
      // the entry point is rejected.
      greedy_descent(graph, distance_to, *entry_point_, storage_.level(*entry_point_), 0, buffers);
      buffers.reverse_list.assign(buffers.entry_points.begin(), buffers.entry_points.end());
      search_layer_with_filter_in(graph, distance_to, buffers.reverse_list, ef, 0, buffers,
                                  collector, entry_budget);
    });
    hits = hits_from(buffers.results, k);
  }
  if (hits.size() >= k) return hits;
  return exact_search_accepting(query, k, accept);
}

}  // namespace vellox::hnsw
