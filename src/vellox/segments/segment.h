// The two kinds of segment. The mutable segment takes new vectors one by one
// and maps its node ids to store slots through `slots`; a frozen segment is
// immutable, its node slot words already hold store slots, and it is shared
// (reference counted) so that work started on it can outlive its place in the
// manager's list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vellox/common/fs.h"
#include "vellox/hnsw/hnsw_index.h"
#include "vellox/segments/segment_config.h"

namespace vellox {

// The first slot of a segment whose node i stands for that slot plus i for
// every node, as records written one after another give; none otherwise.
// Searches map such a segment's nodes to slots by an addition instead of a
// read of a per-node array, which a filtered walk does for every neighbour
// it looks at.
std::optional<uint32_t> first_of_consecutive(std::span<const uint32_t> slots, size_t nodes);

struct MutableSegment {
  hnsw::HNSWIndex index;
  std::vector<uint32_t> slots;  // slots[node id] = store slot
  uint64_t id = 0;
  size_t capacity = 0;
  // first_of_consecutive(slots, index.len()), kept up to date by inserts.
  std::optional<uint32_t> consecutive_from;

  static Result<MutableSegment> create(const SegmentConfig& config);
  // Wraps a graph built elsewhere; holds at least 100000 nodes before it is
  // full.
  static MutableSegment from_index(hnsw::HNSWIndex index, std::vector<uint32_t> slots);

  Result<uint32_t> insert_with_slot(std::span<const float> vector, uint32_t slot);
  bool is_full() const { return index.len() >= capacity; }
  uint32_t slot_of(uint32_t node_id) const {
    return node_id < slots.size() ? slots[node_id] : node_id;
  }
};

struct FrozenSegment {
  hnsw::HNSWIndex index;
  // slots[node id] = store slot, the node slot words again in one compact
  // array: a pass over all nodes (the exact scoring of a segment whose
  // records are mostly deleted) tests each node's slot without touching its
  // record.
  std::vector<uint32_t> slots;
  uint64_t id = 0;
  std::optional<uint32_t> consecutive_from;  // first_of_consecutive(slots, index.len())

  uint32_t slot_of(uint32_t node_id) const { return slots[node_id]; }

  // Freezes `index`, whose node i stands for slots[i]; nodes past the end
  // of `slots` keep their slot words. Writes the slot words, and trains an
  // untrained quantized graph.
  static FrozenSegment create(hnsw::HNSWIndex index, std::span<const uint32_t> slots, uint64_t id);

  // Writes the segment file at `path` (segment_file.h describes it) through
  // a synced temporary file renamed into place.
  Status save(FileSystem& fs, const std::string& path) const;
  // Opens a segment file with its node records mapped read-only. Every
  // header value, size, neighbour id and the entry point are checked, so a
  // damaged file is an error, never a crash.
  static Result<FrozenSegment> load_mmap(FileSystem& fs, const std::string& path);
};

using SharedFrozenSegment = std::shared_ptr<const FrozenSegment>;

}  // namespace vellox
