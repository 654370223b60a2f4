// Data and timing shared by the graph benchmarks: clustered vectors, exact
// top-10 answers and a stopwatch.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <tbb/parallel_for.h>

#include "testing/vector_data.h"
#include "vellox/distance/metric.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Points around 100 random centres in [-1, 1]^d with Gaussian spread 0.25,
// each point's centre drawn at random (so insertion order has no locality).
inline std::vector<float> clustered(size_t n, size_t dim, uint32_t seed) {
  return vellox::test_support::clustered_vectors(
      n, dim, {.count = 100, .spread = 0.25f, .centre_seed = 7}, seed);
}

// The exact 10 nearest data rows of each query row.
inline std::vector<std::vector<uint32_t>> exact_top10(const std::vector<float>& data,
                                                      const std::vector<float>& queries, size_t dim,
                                                      vellox::Metric metric) {
  const size_t n = data.size() / dim;
  const size_t q = queries.size() / dim;
  std::vector<std::vector<uint32_t>> truth(q);
  tbb::parallel_for(size_t{0}, q, [&](size_t i) {
    std::vector<std::pair<float, uint32_t>> all(n);
    for (size_t j = 0; j < n; ++j) {
      all[j] = {vellox::test_support::graph_distance(metric, queries.data() + i * dim,
                                                     data.data() + j * dim, dim),
                static_cast<uint32_t>(j)};
    }
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    for (size_t j = 0; j < 10; ++j) truth[i].push_back(all[j].second);
  });
  return truth;
}

}  // namespace bench
