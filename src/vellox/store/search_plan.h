// How the store answers one query. The store checks a search once, at its
// edge (k, ef, the distance cut, then each query's dimension and values),
// and decides once per call where the candidates come from and how many;
// segments and graphs carry the plan out and only assert what it
// guarantees. Keyword, sparse and multi-vector retrieval join as modes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellox {

enum class SearchMode : uint8_t {
  // Every live record that matches (all of them without a filter) scored
  // exactly: no graph, or one that would cost more to walk.
  Exact,
  // The graphs walked; dead nodes are passed through but take no place.
  Graph,
  // The graphs walked through matching nodes only (two-hop expansion):
  // few records match.
  FilteredWalk,
  // The graphs searched unfiltered with a wider fetch and the hits that do
  // not match dropped: most records match, or the graphs are small.
  PostFilter,
  // A small matching set the metadata index knows, scored exactly.
  DirectScoring,
};

struct SearchPlan {
  SearchMode mode = SearchMode::Exact;
  // Results wanted: never more than the store can hold. Every search
  // returns min(k, matching live records) before the distance cut: a graph
  // answer that comes up short is topped up from an exact scan.
  size_t k = 0;
  // Hits asked of the graphs: k, or the oversampled count when re-scoring.
  size_t fetch = 0;
  // Beam width of every walk; at least fetch.
  size_t beam = 0;
  // PostFilter: unfiltered hits asked of each graph in the first round.
  size_t post_filter_fetch = 0;
  // FilteredWalk: nodes probed at most for matching entry points when the
  // node the descent reached does not match.
  size_t entry_budget = 0;
  // Graph hits are re-scored with the full-precision vectors.
  bool rescore = false;

  bool uses_graphs() const {
    return mode == SearchMode::Graph || mode == SearchMode::FilteredWalk ||
           mode == SearchMode::PostFilter;
  }
};

}  // namespace vellox
