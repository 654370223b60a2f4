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

// Graphs of at least this many nodes are renumbered for locality when they
// are built in bulk, frozen or merged: single-thread searches on 100 000 x
// 128 ran about 30 % faster, on 10 000 x 128 about 10 % (bench/cpp/
// reorder_bench.cc), for a renumbering that costs about 2 % of the build.
inline constexpr size_t kLocalityOrderMinNodes = 8192;

// Renumbers the nodes of a graph built or grown in memory breadth-first from
// its entry point (node_order.h), moving slots[node] with them, when the
// graph is large enough for that to pay and holds float vectors or trained
// codes; leaves it as it is otherwise. Searches return the same slots at
// the same distances either way. REQUIRES: slots.size() == index.len().
void order_for_locality(hnsw::HNSWIndex& index, std::vector<uint32_t>& slots);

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

  enum class NodeOrder {
    Keep,      // node ids stay as they are (a graph mapped from its file)
    Locality,  // renumbered by order_for_locality (a graph built in memory)
  };

  // Freezes `index`, whose node i stands for slots[i]; nodes past the end
  // of `slots` keep their slot words. Writes the slot words, trains an
  // untrained quantized graph, then orders the nodes as asked.
  static FrozenSegment create(hnsw::HNSWIndex index, std::span<const uint32_t> slots, uint64_t id,
                              NodeOrder order);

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
