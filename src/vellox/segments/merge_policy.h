// When a segment manager merges its frozen segments in the background.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

namespace vellox {

struct MergePolicy {
  size_t min_segments = 2;            // fewer frozen segments never merge
  size_t max_segments = 8;            // this many or more always merge
  size_t min_vectors = 1000;          // total frozen nodes at which merging starts
  float size_ratio_threshold = 4.0f;  // largest / smallest segment above which merging starts
  bool enabled = true;

  // Whether frozen segments of these node counts (oldest first) should be
  // merged; the caller checks that no merge is running.
  bool should_merge(std::span<const size_t> segment_sizes) const {
    const size_t n = segment_sizes.size();
    if (!enabled) return false;
    if (n >= max_segments) return true;
    if (n < min_segments || n == 0) return false;
    size_t total = 0;
    for (const size_t size : segment_sizes) total += size;
    if (total >= min_vectors) return true;
    if (n == 1) return false;
    const auto [smallest, largest] =
        std::minmax_element(segment_sizes.begin(), segment_sizes.end());
    const float ratio =
        static_cast<float>(*largest) / static_cast<float>(std::max<size_t>(1, *smallest));
    return ratio > size_ratio_threshold;
  }
};

}  // namespace vellox
