// Data generators and checks shared by the graph tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "testing/vector_data.h"
#include "vellox/distance/kernels.h"
#include "vellox/distance/metric.h"
#include "vellox/hnsw/candidate.h"
#include "vellox/hnsw/hnsw_index.h"

namespace vellox::hnsw::test_util {

// n vectors of `dim` floats, row-major, drawn around `clusters` random
// centres (Gaussian spread 0.1 around centres in [-1, 1]).
inline std::vector<float> clustered_vectors(size_t n, size_t dim, size_t clusters, uint32_t seed) {
  return test_support::clustered_vectors(n, dim, {.count = clusters, .spread = 0.1f}, seed);
}

inline std::vector<std::span<const float>> rows(const std::vector<float>& flat, size_t dim) {
  std::vector<std::span<const float>> out;
  for (size_t i = 0; i + dim <= flat.size(); i += dim) out.emplace_back(flat.data() + i, dim);
  return out;
}

using test_support::graph_distance;

// Node ids of the k nearest rows by exact scan.
inline std::vector<uint32_t> exact_knn(const std::vector<float>& data, size_t dim,
                                       const float* query, size_t k, Metric metric) {
  std::vector<Candidate> all;
  for (size_t i = 0; i * dim < data.size(); ++i) {
    all.push_back(
        {graph_distance(metric, query, data.data() + i * dim, dim), static_cast<uint32_t>(i)});
  }
  const size_t keep = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + keep, all.end(), candidate_less);
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < keep; ++i) ids.push_back(all[i].node_id);
  return ids;
}

// Mean recall@k of the index over `queries` against exact search.
inline double recall_at_k(const HNSWIndex& index, const std::vector<float>& data,
                          const std::vector<float>& queries, size_t dim, size_t k, size_t ef) {
  size_t found = 0;
  size_t wanted = 0;
  for (size_t q = 0; q * dim < queries.size(); ++q) {
    const float* query = queries.data() + q * dim;
    const auto truth = exact_knn(data, dim, query, k, index.distance_function());
    for (const SearchHit& hit : index.search({query, dim}, k, ef)) {
      found += std::count(truth.begin(), truth.end(), hit.node_id);
    }
    wanted += truth.size();
  }
  return static_cast<double>(found) / static_cast<double>(wanted);
}

// Structural invariants every graph keeps: list lengths within their
// targets, no self links, no duplicate links, every id in range, and upper
// lists only on nodes at or above the level (the entry point may carry lists
// above its own level, from nodes that were linked to it before it was
// replaced).
inline void expect_graph_invariants(const HNSWIndex& index) {
  const NodeStorage& storage = index.storage();
  const size_t m = index.params().m;
  const size_t n = storage.len();
  for (uint32_t id = 0; id < n; ++id) {
    ASSERT_LT(storage.level(id), index.params().max_level) << "node " << id;
    ASSERT_EQ(storage.slot(id), id);
    const size_t lists =
        storage.upper_neighbors().contains(id) ? storage.upper_neighbors().at(id).size() : 0;
    ASSERT_GE(lists, storage.level(id)) << "node " << id << " lacks lists for its level";
    for (size_t level = 0; level <= lists; ++level) {
      auto list = std::vector<uint32_t>(storage.neighbors_at_level(id, level).begin(),
                                        storage.neighbors_at_level(id, level).end());
      ASSERT_LE(list.size(), level == 0 ? 2 * m : m) << "node " << id << " level " << level;
      for (const uint32_t neighbor : list) {
        ASSERT_LT(neighbor, n);
        ASSERT_NE(neighbor, id) << "self link at level " << level;
      }
      std::sort(list.begin(), list.end());
      ASSERT_EQ(std::adjacent_find(list.begin(), list.end()), list.end())
          << "duplicate link of node " << id << " at level " << level;
    }
  }
  if (n > 0) {
    ASSERT_TRUE(index.entry_point().has_value());
    const uint8_t top = storage.level(*index.entry_point());
    for (uint32_t id = 0; id < n; ++id) ASSERT_LE(storage.level(id), top);
  }
}

}  // namespace vellox::hnsw::test_util
