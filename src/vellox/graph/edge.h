// The values the edge store hands out: edges, traversal hits and subgraphs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellox/common/json.h"

namespace vellox {

// Which of a node's edges a lookup follows.
enum class EdgeDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

// A typed, weighted, directed edge. At most one edge exists per (from_id,
// to_id, edge_type); the ids need not name records.
struct Edge {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  float weight = 1.0f;
  std::optional<Json> metadata;
  friend bool operator==(const Edge&, const Edge&) = default;
};

// What identifies an edge.
struct EdgeTriple {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  friend bool operator==(const EdgeTriple&, const EdgeTriple&) = default;
};

// A node reached by a traversal: its hop distance from the start and the
// edge through which it was first reached.
struct TraversalHit {
  std::string id;
  size_t depth = 0;
  Edge edge;
};

// The nodes within a hop limit of a node, and every edge between them.
struct Subgraph {
  std::vector<std::string> node_ids;
  std::vector<Edge> edges;
};

}  // namespace vellox
