// The visit marks of the parallel build's layer searches
// (search_layer_with), a bitset owned by the build thread rather than the
// query buffers' marks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

}  // namespace vellox::hnsw
