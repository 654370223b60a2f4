#include "vellox/sparse/sparse_top_k.h"

#include <algorithm>
#include <compare>
#include <queue>

namespace vellox {
namespace {

bool score_less(float a, float b) { return std::strong_order(a, b) < 0; }

// The heap's order: its top is the smallest score, and among equal scores
// the smallest slot.
struct WorseFirst {
  bool operator()(const SlotScore& a, const SlotScore& b) const {
    if (score_less(b.score, a.score)) return true;
    if (score_less(a.score, b.score)) return false;
    return a.slot > b.slot;
  }
};

}  // namespace

std::vector<SlotScore> top_k_from_scores(std::span<const SlotScore> scores, size_t k) {
  if (k == 0) return {};
  std::vector<SlotScore> kept;
  kept.reserve(std::min(k, scores.size()) + 1);
  std::priority_queue<SlotScore, std::vector<SlotScore>, WorseFirst> heap(WorseFirst{},
                                                                          std::move(kept));
  for (const SlotScore& entry : scores) {
    if (heap.size() == k) {
      // Enters a full heap only when better than its worst entry.
      if (!WorseFirst{}(entry, heap.top())) continue;
    }
    heap.push(entry);
    if (heap.size() > k) heap.pop();
  }
  std::vector<SlotScore> out;
  out.reserve(heap.size());
  while (!heap.empty()) {
    out.push_back(heap.top());
    heap.pop();
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace vellox
