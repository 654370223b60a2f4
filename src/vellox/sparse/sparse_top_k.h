// Top-k selection over scored slots, shared by the sparse searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vellox {

struct SlotScore {
  uint32_t slot = 0;
  float score = 0;
  friend bool operator==(const SlotScore&, const SlotScore&) = default;
};

// The k entries of highest score, best first (scores in IEEE total order).
// A bounded min-heap keyed by (score, slot) keeps them, so among equal
// scores at the cut the larger slots survive; equal scores inside the
// result come in no set order.
std::vector<SlotScore> top_k_from_scores(std::span<const SlotScore> scores, size_t k);

}  // namespace vellox
