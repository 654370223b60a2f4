// Node orders for memory locality. A search walks from the entry point
// through neighbour lists, so records that are neighbours in the graph are
// read one after another; numbering the nodes breadth-first from the entry
// point puts most of a node's neighbours in records near its own, where they
// share pages and cache with the records read just before.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vellox/hnsw/node_storage.h"

namespace vellox::hnsw {

// A permutation of the storage's node ids, order[new id] = old id:
// breadth-first from `entry` over the level-0 lists, each list in its own
// order; nodes not reached from there start their own breadth-first walks,
// in ascending id order. Linear in nodes plus links.
std::vector<uint32_t> breadth_first_order(const NodeStorage& storage,
                                          std::optional<uint32_t> entry);

}  // namespace vellox::hnsw
