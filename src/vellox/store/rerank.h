// How a multi-vector search orders the documents its encodings find.
#pragma once

#include <cstddef>
#include <optional>

namespace vellox {

// Candidates fetched per requested result when re-ranking.
inline constexpr size_t kDefaultRerankFactor = 20;

struct Rerank {
  // Candidates per requested result, scored again by their tokens; absent:
  // results are ranked by their encodings alone.
  std::optional<size_t> factor = kDefaultRerankFactor;

  static Rerank off() { return Rerank{std::nullopt}; }
  static Rerank with_factor(size_t n) { return Rerank{n}; }
};

}  // namespace vellox
