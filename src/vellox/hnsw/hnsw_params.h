// Parameters of one graph, and the level generator that uses them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>

namespace vellox::hnsw {

struct HNSWParams {
  uint64_t m = 16;                 // neighbours kept per node above level 0; 2*m at level 0
  uint64_t ef_construction = 100;  // candidate-list width while inserting
  float ml = 0.36067376f;          // level multiplier, 1/ln 16
  uint64_t seed = 42;              // initial state of the level generator
  uint8_t max_level = 8;           // levels run 0 .. max_level - 1

  // Target length of a node's list at `level`.
  size_t m_for_level(size_t level) const { return level == 0 ? 2 * m : m; }

  // Succeeds or names the first broken rule. M is also bounded above, so that
  // a value arriving unchecked from user configuration cannot overflow the
  // 16-bit neighbour counts or the record offsets.
  std::expected<void, std::string> validate() const;
};

// Draws the level of a new node and advances the generator by one step.
// The generator is a 64-bit linear congruential step, so graphs built from
// the same seed and insertion order are identical.
inline uint8_t random_level(uint64_t& state, float ml, uint8_t max_level) {
  state = state * 6364136223846793005ULL + 1;
  // (state >> 32) * 2^-32 is exact in double; one rounding to float follows.
  const float u = static_cast<float>(static_cast<double>(state >> 32) * 0x1p-32);
  const float r = -std::log(u) * ml;
  uint32_t level;
  if (std::isnan(r)) {
    level = 0;
  } else if (r >= 4294967296.0f) {
    level = std::numeric_limits<uint32_t>::max();
  } else if (r <= 0.0f) {
    level = 0;
  } else {
    level = static_cast<uint32_t>(r);
  }
  const uint32_t top = max_level == 0 ? 0u : static_cast<uint32_t>(max_level) - 1;
  if (level > 255) level = 255;
  return static_cast<uint8_t>(level < top ? level : top);
}

}  // namespace vellox::hnsw
