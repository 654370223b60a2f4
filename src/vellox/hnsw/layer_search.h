// Best-first search of one graph level with a bounded result list of width ef.
//
// The loop is a template over the distance to the query (a functor from node
// id to graph distance: a float metric chosen at compile time, or the
// quantized distance of a prepared query, so the call is direct and never
// dispatched per pair), over the graph view (node storage or the parallel
// builder's tables) and over an acceptance predicate. Nodes the
// predicate rejects -- tombstoned records, say -- are still expanded, so the
// walk goes through them, but they never take a place in the results; the
// default AcceptAll compiles the test away.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vellox/common/saturating.h"
#include "vellox/hnsw/candidate.h"
#include "vellox/hnsw/query_buffers.h"
#include "vellox/hnsw/score_group.h"

namespace vellox::hnsw {

struct AcceptAll {
  constexpr bool operator()(uint32_t) const { return true; }
};

// Whether a walk that cannot fill its beam should give up for an exact pass
// over the graph's nodes (HNSWIndex::exact_search_accepting).
//
// A walk through a graph whose nodes are mostly rejected (deleted records,
// say) keeps expanding rejected nodes until ef accepted ones are in its
// beam; when almost nothing is accepted it expands the whole graph. The
// exact pass tests every node once (a streamed array read and a bit test)
// and computes one distance per accepted node, which costs about as much as
// one expansion (a neighbour list, its visit marks and several scattered
// distances) per kNodesPerExpansion nodes. After `expansions` expansions
// holding `accepted` < ef accepted nodes, the walk is on course for about
// expansions * ef / accepted expansions in all; it gives up when that
// exceeds nodes / kNodesPerExpansion. It first expands ef nodes, so the rate
// is measured and a healthy walk, whose first expansions fill its beam,
// never gets here. Measured on 50 000 x 32 at ef 100: with a fifth of the
// nodes accepted the walk costs 130 us and the exact pass 200 us (the walk
// goes on); with 10 accepted the walk costs 18 ms and the exact pass 0.1 ms.
inline constexpr size_t kNodesPerExpansion = 64;

inline bool walk_costs_more_than_exact_pass(size_t expansions, size_t accepted, size_t ef,
                                            size_t nodes) {
  if (expansions <= ef) return false;
  return saturating_mul(expansions, ef) > saturating_mul(accepted, nodes / kNodesPerExpansion);
}

// Empties the candidate and result lists and starts a new visit over a
// graph of `nodes` nodes.
inline void begin_layer_search(size_t nodes, QueryBuffers& buffers) {
  buffers.visited.begin_query();
  buffers.visited.reserve(nodes);
  buffers.candidates.clear();
  buffers.working.clear();
}

// How many neighbours' vectors are being fetched ahead of the one scored.
inline constexpr size_t kPrefetchAhead = 4;

// out[i] = distance_to(ids[i]) for i < count. A distance with a batched form
// (score_group) scores kScoreGroup neighbours per call while the next group's
// vectors are fetched; any other is called per neighbour, kPrefetchAhead
// vectors ahead.
template <typename Graph, typename DistanceTo>
void score_neighbors(const Graph& graph, const DistanceTo& distance_to, const uint32_t* ids,
                     size_t count, float* out) {
  if constexpr (requires { distance_to.score_group(ids, count, out); }) {
    for (size_t i = 0; i < std::min(count, kScoreGroup); ++i) graph.prefetch(ids[i]);
    for (size_t i = 0; i < count; i += kScoreGroup) {
      const size_t next_end = std::min(count, i + 2 * kScoreGroup);
      for (size_t j = i + kScoreGroup; j < next_end; ++j) graph.prefetch(ids[j]);
      distance_to.score_group(ids + i, std::min(kScoreGroup, count - i), out + i);
    }
  } else {
    for (size_t i = 0; i < std::min(count, kPrefetchAhead); ++i) graph.prefetch(ids[i]);
    for (size_t i = 0; i < count; ++i) {
      if (i + kPrefetchAhead < count) graph.prefetch(ids[i + kPrefetchAhead]);
      out[i] = distance_to(ids[i]);
    }
  }
}

// The best-first loop of every layer search, after the caller has seeded
// buffers.candidates (min-heap) and buffers.working (max-heap, the result
// list). Repeatedly expands the nearest candidate: expand(node, out) leaves
// in `out` the ids to score, each one unvisited until then and now marked.
// A traversable id within reach of a full result list joins the candidates,
// and the result list too when accept(id); the result list keeps the best
// ef. Stops when the nearest candidate is further than the worst of a full
// result list, leaving the results ascending in buffers.results, or as soon
// as give_up() says so while the list is not full (returns false then).
template <typename Graph, typename DistanceTo, typename Accept, typename Expand, typename GiveUp>
bool run_best_first(const Graph& graph, size_t ef, QueryBuffers& buffers,
                    const DistanceTo& distance_to, const Accept& accept, const Expand& expand,
                    GiveUp&& give_up) {
  auto& candidates = buffers.candidates;
  auto& working = buffers.working;
  auto& unvisited = buffers.unvisited;
  auto& distances = buffers.distances;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), NearestOnTop{});
    const Candidate nearest = candidates.back();
    candidates.pop_back();
    // The list of the next nearest candidate, read at the next expansion
    // unless this one finds a nearer node, is fetched while this one runs.
    if constexpr (requires { graph.prefetch_neighbors(nearest.node_id); }) {
      if (!candidates.empty()) graph.prefetch_neighbors(candidates.front().node_id);
    }
    if (working.size() >= ef) {
      // Everything left is further than the worst of a full result list.
      if (distance_key(nearest.distance) > distance_key(working.front().distance)) break;
    } else if (give_up()) {
      return false;
    }

    expand(nearest.node_id, unvisited);

    // Score every traversable neighbour first, then admit them in order: the
    // distances do not depend on the lists, and a loop of independent kernel
    // calls keeps several records' loads in flight, which the branches of
    // the list updates would otherwise cut short.
    size_t count = 0;
    for (const uint32_t id : unvisited) {
      if (graph.is_traversable(id)) unvisited[count++] = id;
    }
    if (distances.size() < count) distances.resize(count);
    score_neighbors(graph, distance_to, unvisited.data(), count, distances.data());

    for (size_t i = 0; i < count; ++i) {
      const uint32_t id = unvisited[i];
      const float distance = distances[i];
      if (working.size() >= ef &&
          distance_key(distance) >= distance_key(working.front().distance)) {
        continue;
      }
      candidates.push_back({distance, id});
      std::push_heap(candidates.begin(), candidates.end(), NearestOnTop{});
      if (accept(id)) {
        working.push_back({distance, id});
        std::push_heap(working.begin(), working.end(), FurthestOnTop{});
        if (working.size() > ef) {
          std::pop_heap(working.begin(), working.end(), FurthestOnTop{});
          working.pop_back();
        }
      }
    }
  }

  buffers.results.assign(working.begin(), working.end());
  std::sort(buffers.results.begin(), buffers.results.end(), CandidateLess{});
  return true;
}

// Runs the layer search and leaves (node id, graph distance) pairs in
// buffers.results, ascending in the candidate order (NaN last; among equal
// distances the newest node first). Entries are admitted without the ef
// limit. `entries` must not alias any list of `buffers` other than
// entry_points. `visits` holds the search's visit marks: anything with
// begin(nodes) and test_and_mark(id) (the query buffers' VisitedList, or the
// parallel build's per-thread bits).
//
// With `may_give_up`, returns false (buffers.results then unspecified) when
// the predicate rejects so much of the graph that scoring the accepted nodes
// exactly is cheaper than walking on (walk_costs_more_than_exact_pass).
template <typename Graph, typename Distance, typename Visits, typename Accept = AcceptAll>
bool search_layer_with(const Graph& graph, const Distance& distance_to,
                       std::span<const uint32_t> entries, size_t ef, size_t level,
                       QueryBuffers& buffers, Visits& visits, const Accept& accept = {},
                       bool may_give_up = false) {
  auto& candidates = buffers.candidates;
  auto& working = buffers.working;
  visits.begin(graph.size());
  candidates.clear();
  working.clear();

  for (const uint32_t entry : entries) {
    if (visits.test_and_mark(entry)) continue;
    if (!graph.is_traversable(entry)) continue;
    const Candidate c{distance_to(entry), entry};
    candidates.push_back(c);
    std::push_heap(candidates.begin(), candidates.end(), NearestOnTop{});
    if (accept(entry)) {
      working.push_back(c);
      std::push_heap(working.begin(), working.end(), FurthestOnTop{});
    }
  }

  // Marking while collecting also drops ids listed twice.
  const auto expand = [&](uint32_t node, std::vector<uint32_t>& out) {
    out.clear();
    graph.for_each_neighbor(node, level, [&](uint32_t neighbor) {
      if (!visits.test_and_mark(neighbor)) out.push_back(neighbor);
    });
  };
  size_t unfilled_expansions = 0;
  const auto give_up = [&] {
    return may_give_up &&
           walk_costs_more_than_exact_pass(++unfilled_expansions, working.size(), ef, graph.size());
  };
  return run_best_first(graph, ef, buffers, distance_to, accept, expand, give_up);
}

// search_layer_with the query buffers' own visit marks.
template <typename Graph, typename Distance, typename Accept = AcceptAll>
bool search_layer_in(const Graph& graph, const Distance& distance_to,
                     std::span<const uint32_t> entries, size_t ef, size_t level,
                     QueryBuffers& buffers, const Accept& accept = {}, bool may_give_up = false) {
  return search_layer_with(graph, distance_to, entries, ef, level, buffers, buffers.visited, accept,
                           may_give_up);
}

// Greedy descent through the upper levels: a beam of one on each level from
// `top_level` down to `stop_level` + 1. Leaves the nearest node found in
// buffers.entry_points, the entry for the next, wider search.
template <typename Graph, typename Distance, typename Visits>
void greedy_descent_with(const Graph& graph, const Distance& distance_to, uint32_t entry,
                         size_t top_level, size_t stop_level, QueryBuffers& buffers,
                         Visits& visits) {
  buffers.entry_points.assign(1, entry);
  for (size_t level = top_level; level > stop_level; --level) {
    search_layer_with(graph, distance_to, buffers.entry_points, 1, level, buffers, visits);
    buffers.entry_points.clear();
    for (const Candidate& c : buffers.results) buffers.entry_points.push_back(c.node_id);
  }
}

template <typename Graph, typename Distance>
void greedy_descent(const Graph& graph, const Distance& distance_to, uint32_t entry,
                    size_t top_level, size_t stop_level, QueryBuffers& buffers) {
  greedy_descent_with(graph, distance_to, entry, top_level, stop_level, buffers, buffers.visited);
}

}  // namespace vellox::hnsw
