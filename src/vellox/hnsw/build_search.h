// The layer search of the parallel build. It returns exactly what
// search_layer_in returns for the same graph, entries and width, but marks
// visits in a bitset owned by the build thread rather than in the query
// buffers' 32-bit marks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vellox/hnsw/candidate.h"
#include "vellox/hnsw/layer_search.h"
#include "vellox/hnsw/query_buffers.h"

namespace vellox::hnsw {

// Visit marks of the searches of one build thread: one bit per node, so the
// marks of a search over a graph of a hundred thousand nodes take 12.5 KiB
// and stay in the first-level cache. The words a search set are remembered
// and cleared when the next search begins, which costs as much as the
// marking did.
class VisitedBits {
 public:
  void begin(size_t nodes) {
    for (const uint32_t w : touched_) words_[w] = 0;
    touched_.clear();
    if (words_.size() < (nodes + 63) / 64) words_.resize((nodes + 63) / 64, 0);
  }
  // Marks `id`; returns whether it was marked already.
  bool test_and_mark(uint32_t id) {
    uint64_t& word = words_[id / 64];
    const uint64_t bit = uint64_t{1} << (id % 64);
    if (word & bit) return true;
    if (word == 0) touched_.push_back(id / 64);
    word |= bit;
    return false;
  }

 private:
  std::vector<uint64_t> words_;
  std::vector<uint32_t> touched_;
};

// The layer search of search_layer_in for the graph under construction,
// with the build thread's visit bits instead of the query buffers' marks:
// the same seeding, the same best-first loop, the same results.
template <typename Graph, typename Distance>
void search_building_layer(const Graph& graph, const Distance& distance_to,
                           std::span<const uint32_t> entries, size_t ef, size_t level,
                           QueryBuffers& buffers, VisitedBits& visited) {
  visited.begin(graph.size());
  auto& candidates = buffers.candidates;
  auto& working = buffers.working;
  candidates.clear();
  working.clear();
  for (const uint32_t entry : entries) {
    if (visited.test_and_mark(entry)) continue;
    if (!graph.is_traversable(entry)) continue;
    const Candidate c{distance_to(entry), entry};
    candidates.push_back(c);
    std::push_heap(candidates.begin(), candidates.end(), NearestOnTop{});
    working.push_back(c);
    std::push_heap(working.begin(), working.end(), FurthestOnTop{});
  }
  const auto expand = [&](uint32_t node, std::vector<uint32_t>& out) {
    out.clear();
    graph.for_each_neighbor(node, level, [&](uint32_t neighbor) {
      if (!visited.test_and_mark(neighbor)) out.push_back(neighbor);
    });
  };
  run_best_first(graph, ef, buffers, distance_to, AcceptAll{}, expand, [] { return false; });
}

// greedy_descent over the graph under construction.
template <typename Graph, typename Distance>
void descend_building_graph(const Graph& graph, const Distance& distance_to, uint32_t entry,
                            size_t top_level, size_t stop_level, QueryBuffers& buffers,
                            VisitedBits& visited) {
  buffers.entry_points.assign(1, entry);
  for (size_t level = top_level; level > stop_level; --level) {
    search_building_layer(graph, distance_to, buffers.entry_points, 1, level, buffers, visited);
    buffers.entry_points.clear();
    for (const Candidate& c : buffers.results) buffers.entry_points.push_back(c.node_id);
  }
}

}  // namespace vellox::hnsw
