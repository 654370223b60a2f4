// The pieces of a filtered graph search: the neighbour collector that walks
// past nodes the filter rejects (two-hop expansion), the layer search it
// drives, and the exact pass that scores every accepted node of a graph.
//
// In the filtered layer search only accepted nodes are ever scored or put
// in a heap. A rejected neighbour is not a dead end: its own neighbours are
// looked at instead, so the walk stays connected when few nodes match. Each
// expansion collects at most `cap` accepted ids, which bounds its cost like
// an unfiltered expansion's, however few nodes match.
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

// Appends to `out` the accepted, not yet visited neighbours of `node` at
// `level`: first those one hop away, then, through each rejected neighbour
// in list order, those two hops away; stops once `out` holds `cap` ids.
// Collected ids are marked visited, so no id is collected (or scored) twice
// in one search. A rejected neighbour is marked once its whole list has
// been walked: every accepted node behind it is then visited already, and
// walking it again from a later expansion would only repeat the same
// probes. One whose walk the cap cut short stays unmarked, so the rest of
// its list is still reachable. `rejected` is scratch space.
template <typename Graph, typename Accept>
void collect_matching_neighbors(const Graph& graph, uint32_t node, size_t level,
                                VisitedList& visited, const Accept& accept, size_t cap,
                                std::vector<uint32_t>& out, std::vector<uint32_t>& rejected) {
  // The lists of the next few rejected neighbours are fetched ahead of
  // their walk. Not more: the cap usually ends the expansion after a few
  // lists, and fetching every rejected neighbour's list would saturate the
  // memory system with reads that are never used.
  constexpr size_t kListsAhead = 3;
  const auto prefetch_list = [&](uint32_t id) {
    if constexpr (requires { graph.prefetch_neighbors(id); }) graph.prefetch_neighbors(id);
  };
  if (out.size() >= cap) return;
  rejected.clear();
  graph.for_each_neighbor(node, level, [&](uint32_t neighbor) {
    if (out.size() >= cap || visited.is_visited(neighbor)) return;
    if (accept(neighbor)) {
      visited.mark(neighbor);
      out.push_back(neighbor);
      return;
    }
    if (rejected.size() < kListsAhead) prefetch_list(neighbor);
    rejected.push_back(neighbor);
  });
  for (size_t i = 0; i < rejected.size(); ++i) {
    if (out.size() >= cap) return;
    if (i + kListsAhead < rejected.size()) prefetch_list(rejected[i + kListsAhead]);
    const uint32_t neighbor = rejected[i];
    graph.for_each_neighbor(neighbor, level, [&](uint32_t second) {
      // Most second-hop nodes are rejected when few match: testing the
      // filter first skips their visit marks.
      if (out.size() >= cap || !accept(second) || visited.is_visited(second)) return;
      visited.mark(second);
      out.push_back(second);
    });
    if (out.size() < cap) visited.mark(neighbor);
  }
}

// The neighbour collector of the filtered layer search.
template <typename Graph, typename Accept>
class AcornCollector {
 public:
  // `scratch` is a list of the caller's per-thread buffers, used for
  // nothing else during the search.
  AcornCollector(const Graph& graph, const Accept& accept, size_t cap,
                 std::vector<uint32_t>& scratch)
      : graph_(graph), accept_(accept), cap_(cap), scratch_(scratch) {}

  // Turns the entries into accepted ones: an accepted entry stays, a
  // rejected one is replaced by the accepted nodes near it. When none is
  // found within two hops, a breadth-first walk from the entries looks
  // further, through at most `budget` nodes, so that a walk never starts
  // empty just because its entry point fails the filter.
  void prepare_entry_points(std::span<const uint32_t> entries, size_t level, size_t budget,
                            VisitedList& visited, std::vector<uint32_t>& out) const {
    out.clear();
    for (const uint32_t entry : entries) {
      if (visited.is_visited(entry)) continue;
      visited.mark(entry);
      if (accept_(entry)) {
        out.push_back(entry);
      } else {
        collect_matching_neighbors(graph_, entry, level, visited, accept_, out.size() + cap_, out,
                                   scratch_);
      }
    }
    if (!out.empty()) return;
    std::vector<uint32_t> frontier(entries.begin(), entries.end());
    std::vector<uint32_t> next;
    size_t walked = 0;
    while (!frontier.empty() && out.size() < cap_ && walked < budget) {
      next.clear();
      for (const uint32_t node : frontier) {
        graph_.for_each_neighbor(node, level, [&](uint32_t neighbor) {
          if (out.size() >= cap_ || walked >= budget || visited.is_visited(neighbor)) return;
          visited.mark(neighbor);
          ++walked;
          if (accept_(neighbor)) {
            out.push_back(neighbor);
          } else {
            next.push_back(neighbor);
          }
        });
      }
      frontier.swap(next);
    }
  }

  void collect(uint32_t node, size_t level, VisitedList& visited,
               std::vector<uint32_t>& out) const {
    out.clear();
    collect_matching_neighbors(graph_, node, level, visited, accept_, cap_, out, scratch_);
  }

 private:
  const Graph& graph_;
  const Accept& accept_;
  size_t cap_;
  std::vector<uint32_t>& scratch_;
};

// The layer search of layer_search.h driven by an AcornCollector: leaves the
// best ef accepted nodes in buffers.results, ascending. `entries` must not
// alias buffers.selected or buffers.unvisited.
template <typename Graph, typename Distance, typename Accept>
void search_layer_with_filter_in(const Graph& graph, const Distance& distance_to,
                                 std::span<const uint32_t> entries, size_t ef, size_t level,
                                 QueryBuffers& buffers,
                                 const AcornCollector<Graph, Accept>& collector,
                                 size_t entry_budget) {
  VisitedList& visited = buffers.visited;
  auto& candidates = buffers.candidates;
  auto& working = buffers.working;
  begin_layer_search(graph.size(), buffers);

  auto& seeds = buffers.selected;
  collector.prepare_entry_points(entries, level, entry_budget, visited, seeds);
  for (const uint32_t seed : seeds) {
    const Candidate c{distance_to(seed), seed};
    candidates.push_back(c);
    std::push_heap(candidates.begin(), candidates.end(), NearestOnTop{});
    working.push_back(c);
    std::push_heap(working.begin(), working.end(), FurthestOnTop{});
  }

  // Every collected id is accepted already.
  const auto expand = [&](uint32_t node, std::vector<uint32_t>& out) {
    collector.collect(node, level, visited, out);
  };
  run_best_first(graph, ef, buffers, distance_to, AcceptAll{}, expand, [] { return false; });
}

}  // namespace vellox::hnsw
