#include "vellox/store/vector_pool.h"

#include <algorithm>

#include "vellox/common/check.h"

namespace vellox {

uint32_t VectorPool::open_chunk(size_t capacity) {
  VELLOX_CHECK(chunks_.size() < kNoChunk);
  Chunk& chunk = chunks_.emplace_back();
  chunk.floats.reserve(capacity * dimensions_);
  return static_cast<uint32_t>(chunks_.size() - 1);
}

VectorPool::Copy VectorPool::add(std::span<const float> vector) {
  VELLOX_CHECK(vector.size() == dimensions_);
  if (dimensions_ == 0) return {nullptr, kNoChunk};
  if (chunks_.empty() || !has_room(chunks_.back(), 1)) {
    open_chunk(std::clamp(in_use_, kMinChunk, kMaxChunk));
  }
  const auto index = static_cast<uint32_t>(chunks_.size() - 1);
  Chunk& chunk = chunks_.back();
  const float* at = chunk.floats.data() + chunk.floats.size();
  chunk.floats.insert(chunk.floats.end(), vector.begin(), vector.end());
  ++chunk.in_use;
  ++in_use_;
  return {at, index};
}

void VectorPool::reserve(size_t count) {
  if (dimensions_ == 0 || count == 0) return;
  if (!chunks_.empty() && has_room(chunks_.back(), count)) return;
  open_chunk(count);
}

uint32_t VectorPool::adopt(std::vector<float, AlignedAllocator<float>> arena, size_t count) {
  VELLOX_CHECK(arena.size() == count * dimensions_);
  VELLOX_CHECK(chunks_.size() < kNoChunk);
  // Later copies fill its spare capacity, if any, without moving it.
  chunks_.push_back(Chunk{std::move(arena), count});
  in_use_ += count;
  return static_cast<uint32_t>(chunks_.size() - 1);
}

void VectorPool::release(uint32_t index) {
  if (index == kNoChunk) return;
  Chunk& chunk = chunks_[index];
  VELLOX_CHECK(chunk.in_use > 0);
  --chunk.in_use;
  --in_use_;
  if (chunk.in_use > 0) return;
  const bool filling = index + 1 == chunks_.size();
  if (filling && chunk.floats.capacity() <= kMinChunk * dimensions_) {
    // No slot points into it any more: refill it from the start, so that
    // single writes, each shared with a graph at once, reuse one chunk.
    chunk.floats.clear();
    return;
  }
  std::vector<float, AlignedAllocator<float>>().swap(chunk.floats);
}

}  // namespace vellox
