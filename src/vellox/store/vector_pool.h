// The record table's own copies of vectors, in chunks whose addresses never
// change: the table points at each copy, and a chunk is freed as soon as
// none of its copies is needed any more (their slots read the vectors a
// graph keeps instead). Copies written one after another sit one after
// another, so scans over them stream memory.
//
// Not thread-safe: the record table's owner serializes writers against all
// other access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vellox/common/aligned_allocator.h"

namespace vellox {

class VectorPool {
 public:
  // Stands for "no copy in the pool".
  static constexpr uint32_t kNoChunk = UINT32_MAX;

  struct Copy {
    const float* floats;
    uint32_t chunk;  // kNoChunk for a vector of no floats
  };

  // Copies `vector` into the pool. REQUIRES: set_dimensions() was given
  // vector.size() (or the pool holds no copy yet and the size is 0).
  Copy add(std::span<const float> vector);
  // Makes the next `count` copies land in one chunk, one after another.
  void reserve(size_t count);
  // Takes `arena` (count vectors, one after another) as one chunk; returns
  // the chunk, whose copies are then all in use.
  uint32_t adopt(std::vector<float, AlignedAllocator<float>> arena, size_t count);
  // One copy of `chunk` is no longer needed; a chunk left with none is
  // freed (the one being filled is kept for reuse while it is small).
  void release(uint32_t chunk);

  void set_dimensions(size_t dimensions) { dimensions_ = dimensions; }

 private:
  struct Chunk {
    // Reserved once, filled without regrowth, so copies never move.
    std::vector<float, AlignedAllocator<float>> floats;
    size_t in_use = 0;
  };

  // Capacity of a chunk opened without a reservation, in vectors: the copies
  // in use, kept within [kMinChunk, kMaxChunk].
  static constexpr size_t kMinChunk = 64;
  static constexpr size_t kMaxChunk = 16384;

  uint32_t open_chunk(size_t capacity);
  bool has_room(const Chunk& chunk, size_t count) const {
    return chunk.floats.capacity() - chunk.floats.size() >= count * dimensions_;
  }

  std::vector<Chunk> chunks_;  // freed chunks stay as empty entries
  size_t in_use_ = 0;
  size_t dimensions_ = 0;
};

}  // namespace vellox
