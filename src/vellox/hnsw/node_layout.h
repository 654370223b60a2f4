// The byte layout of one graph node record. Segment files store node records
// verbatim and map them back read-only, so this layout is a file format: it is
// fixed here, checked at compile time, and never derived from a struct.
//
// Record of `node_size` bytes (a multiple of 64), offsets from its start,
// little-endian:
//   0                      u16  level-0 neighbour count
//   2                      u16  unused, zero
//   4                      u32  level-0 neighbour ids, 2*M entries
//   4 + 8*M                      the vector: d floats, or d one-byte codes
//   vector_offset + area   u32  the node's slot
//   metadata_offset + 4    u8   the node's level
//   rest                          zero padding
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace vellox::hnsw {

static_assert(std::endian::native == std::endian::little,
              "node records are stored little-endian and mapped without conversion");
static_assert(sizeof(float) == 4 && sizeof(uint32_t) == 4 && sizeof(uint16_t) == 2);

inline constexpr size_t kNodeAlignment = 64;
inline constexpr size_t kCountOffset = 0;
inline constexpr size_t kCountWidth = 2;
inline constexpr size_t kNeighborsOffset = 4;
inline constexpr size_t kSlotWidth = 4;
inline constexpr size_t kLevelWidth = 1;
static_assert(kCountOffset + kCountWidth + 2 == kNeighborsOffset);
static_assert(kNeighborsOffset % alignof(uint32_t) == 0);

// The level-0 count is 16 bits wide and holds up to 2*M, so M is capped here;
// every list the graph writes then fits its count field.
inline constexpr size_t kMaxM = std::numeric_limits<uint16_t>::max() / 2;
// Segment headers store record sizes and offsets as u32.
inline constexpr size_t kMaxNodeSize = std::numeric_limits<uint32_t>::max();

struct NodeLayout {
  size_t dimensions = 0;
  size_t m = 0;
  bool quantized = false;
  size_t max_neighbors = 0;  // level-0 capacity, 2*M
  size_t neighbors_offset = kNeighborsOffset;
  size_t vector_offset = 0;
  size_t metadata_offset = 0;
  size_t node_size = 0;

  size_t slot_offset() const { return metadata_offset; }
  size_t level_offset() const { return metadata_offset + kSlotWidth; }
  size_t vector_bytes() const { return quantized ? dimensions : dimensions * sizeof(float); }
};

namespace layout_internal {
constexpr bool checked_mul(size_t a, size_t b, size_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}
constexpr bool checked_add(size_t a, size_t b, size_t* out) {
  return !__builtin_add_overflow(a, b, out);
}
}  // namespace layout_internal

// The layout for d dimensions and parameter M, or nothing when M is out of
// range or the record would not fit the size limit. Float records reserve
// 6 bytes after the vector (slot word, level byte, one spare), quantized
// records 5; both round up to whole cache lines.
constexpr std::optional<NodeLayout> compute_node_layout(size_t dimensions, size_t m,
                                                        bool quantized) {
  using layout_internal::checked_add;
  using layout_internal::checked_mul;
  if (m == 0 || m > kMaxM) return std::nullopt;
  NodeLayout layout;
  layout.dimensions = dimensions;
  layout.m = m;
  layout.quantized = quantized;
  layout.max_neighbors = 2 * m;
  layout.vector_offset = kNeighborsOffset + layout.max_neighbors * sizeof(uint32_t);
  size_t vector_area = 0;
  if (!checked_mul(dimensions, quantized ? 1 : sizeof(float), &vector_area)) return std::nullopt;
  if (!checked_add(layout.vector_offset, vector_area, &layout.metadata_offset)) {
    return std::nullopt;
  }
  size_t used = 0;
  if (!checked_add(layout.metadata_offset, quantized ? 5 : 6, &used)) return std::nullopt;
  if (!checked_add(used, kNodeAlignment - 1, &used)) return std::nullopt;
  layout.node_size = used / kNodeAlignment * kNodeAlignment;
  if (layout.node_size > kMaxNodeSize) return std::nullopt;
  return layout;
}

// The layouts that segment files written so far depend on.
static_assert(compute_node_layout(128, 16, false)->vector_offset == 132);
static_assert(compute_node_layout(128, 16, false)->metadata_offset == 644);
static_assert(compute_node_layout(128, 16, false)->node_size == 704);
static_assert(compute_node_layout(128, 16, true)->metadata_offset == 260);
static_assert(compute_node_layout(128, 16, true)->node_size == 320);
static_assert(compute_node_layout(1, 1, false)->node_size == 64);
static_assert(!compute_node_layout(4, kMaxM + 1, false).has_value());
static_assert(compute_node_layout(4, kMaxM, false).has_value());
static_assert(!compute_node_layout(std::numeric_limits<size_t>::max() / 2, 16, false));

}  // namespace vellox::hnsw
