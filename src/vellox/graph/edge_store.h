// A graph of typed, weighted, directed edges between ids, held in memory
// with both directions indexed: the edges leaving and the edges entering a
// node are each found by one hash lookup.
//
// Ids and types are interned to small numbers. Every edge has one record in
// its source's outgoing list and one in its target's incoming list, and an
// entry in a table from (source, target, type) to the two records'
// positions, so that finding, updating and removing one edge cost a hash
// lookup whatever the degree of its nodes. Adding, removing and loading are
// therefore linear in the edges touched, hubs included.
//
// List order: a new edge goes to the end of both lists; a removal moves the
// last record into the freed place. Lookups and traversals list a node's
// edges in list order, and nodes in the order they were first named.
//
// A node stays listed by node_ids() while it has lists, even emptied ones
// (remove_edge keeps them); only remove_all_for() drops a node's lists, and
// the bytes hold edges only, so emptied lists are gone after a reload.
//
// Not thread-safe: the owning store's lock serializes writers and readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vellox/common/result.h"
#include "vellox/graph/edge.h"

namespace vellox {

class EdgeStore {
 public:
  EdgeStore() = default;
  EdgeStore(EdgeStore&&) noexcept = default;
  EdgeStore& operator=(EdgeStore&&) noexcept = default;

  // Inserts the edge, or replaces the weight and metadata of the edge with
  // its (from, to, type) in place.
  void add_edge(Edge edge);
  // add_edge() for each in order; returns how many edges were new.
  size_t add_edges(std::vector<Edge> edges);
  // False, changing nothing, when the edge does not exist.
  bool remove_edge(std::string_view from_id, std::string_view to_id, std::string_view edge_type);
  // Removes every edge that touches the node, and its lists.
  void remove_all_for(std::string_view id);

  bool contains_edge(std::string_view from_id, std::string_view to_id,
                     std::string_view edge_type) const;
  std::optional<Edge> get_edge(std::string_view from_id, std::string_view to_id,
                               std::string_view edge_type) const;
  // The node's edges of the type (any type without one): Outgoing, Incoming,
  // or Both (outgoing, then incoming but for self-loops, listed once).
  std::vector<Edge> get_edges(std::string_view id, EdgeDirection direction,
                              std::optional<std::string_view> edge_type) const;
  // The peers of those records; Both lists the outgoing peers, then the
  // incoming ones, without removing repeats (a self-loop's node twice).
  std::vector<std::string> neighbors(std::string_view id, EdgeDirection direction,
                                     std::optional<std::string_view> edge_type) const;
  // The length get_edges() would have, counted in place.
  size_t node_degree(std::string_view id, EdgeDirection direction,
                     std::optional<std::string_view> edge_type) const;
  // Distinct types of the edges held.
  std::vector<std::string> edge_types() const;
  // Nodes that have lists.
  std::vector<std::string> node_ids() const;
  // Every edge touching the node once: its outgoing edges, then its
  // incoming ones but for self-loops.
  std::vector<EdgeTriple> edges_involving(std::string_view id) const;
  std::vector<Edge> all_edges() const;
  size_t edge_count() const { return edge_count_; }

  // Graph queries (edge_traversal.cc), breadth-first with an explicit queue,
  // so no graph depth can exhaust the stack. Nodes come in discovery order;
  // max_depth 0 reaches nothing.
  //
  // The nodes within max_depth hops of the start, start excluded.
  std::vector<std::string> traverse(std::string_view start_id, EdgeDirection direction,
                                    size_t max_depth,
                                    std::optional<std::string_view> edge_type) const;
  // traverse(), each node with its depth and the edge that reached it.
  std::vector<TraversalHit> traverse_edges(std::string_view start_id, EdgeDirection direction,
                                           size_t max_depth,
                                           std::optional<std::string_view> edge_type) const;
  // True for equal ids; otherwise whether `to_id` is within max_depth hops.
  bool has_path(std::string_view from_id, std::string_view to_id, EdgeDirection direction,
                size_t max_depth, std::optional<std::string_view> edge_type) const;
  // A path with the fewest hops (the first discovered among equals), both
  // ends included; [from_id] for equal ids.
  std::optional<std::vector<std::string>> shortest_path(
      std::string_view from_id, std::string_view to_id, EdgeDirection direction, size_t max_depth,
      std::optional<std::string_view> edge_type) const;
  // The node, the nodes traverse() reaches from it, and every edge of the
  // type between two of them (whatever its direction), each once.
  Subgraph subgraph(std::string_view id, size_t max_depth, EdgeDirection direction,
                    std::optional<std::string_view> edge_type) const;
  // The given ids and their one-hop neighbours, each once, in first-seen
  // order.
  std::vector<std::string> expand(std::span<const std::string> ids, EdgeDirection direction,
                                  std::optional<std::string_view> edge_type) const;

  // The edges in the compact encoding (edge_store_bytes.cc): an edge count,
  // then per edge its source, target and type strings, the weight (f32) and
  // an optional metadata text. Fails when metadata cannot be serialized.
  Result<std::vector<std::byte>> to_bytes() const;
  // Loads such bytes; duplicate edges collapse into the last. Damaged or
  // truncated bytes fail with ErrorKind::Corruption; metadata text that is
  // not JSON loads as no metadata.
  static Result<EdgeStore> from_bytes(std::span<const std::byte> bytes);

 private:
  using NodeIndex = uint32_t;
  using TypeIndex = uint32_t;
  static constexpr NodeIndex kNoNode = UINT32_MAX;
  // A type filter that no record passes: the type was never interned.
  static constexpr TypeIndex kNoType = UINT32_MAX;

  struct OutRecord {
    NodeIndex peer;
    TypeIndex type;
    float weight;
    std::unique_ptr<Json> metadata;  // null: none
  };
  struct InRecord {
    NodeIndex peer;
    TypeIndex type;
    float weight;
  };
  struct Node {
    std::vector<OutRecord> out;
    std::vector<InRecord> in;
    bool listed = false;
  };
  struct EdgeKey {
    NodeIndex from;
    NodeIndex to;
    TypeIndex type;
    friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const EdgeKey& key) {
      return H::combine(std::move(h), key.from, key.to, key.type);
    }
  };
  // Where an edge's two records are.
  struct Positions {
    uint32_t out;
    uint32_t in;
  };
  // A type filter: nullopt keeps every type.
  using TypeFilter = std::optional<TypeIndex>;

  NodeIndex intern_node(std::string_view id);
  TypeIndex intern_type(std::string_view type);
  NodeIndex find_node(std::string_view id) const;
  TypeIndex find_type(std::string_view type) const;
  TypeFilter type_filter(std::optional<std::string_view> edge_type) const;
  static bool passes(TypeFilter filter, TypeIndex type) { return !filter || *filter == type; }
  // Removes the edge whose positions are `at`.
  void remove_at(const EdgeKey& key, Positions at);
  Edge out_edge(NodeIndex from, const OutRecord& record) const;
  Edge in_edge(NodeIndex to, const InRecord& record) const;
  // Calls visit(peer) for each neighbour in the order of neighbors().
  template <typename Visit>
  void for_each_neighbor(NodeIndex node, EdgeDirection direction, TypeFilter filter,
                         Visit&& visit) const;
  // Calls visit(edge, peer) for each edge in the order of get_edges().
  template <typename Visit>
  void for_each_edge(NodeIndex node, EdgeDirection direction, TypeFilter filter,
                     Visit&& visit) const;

  // names_[i] is node i's id (empty while i is on free_nodes_); a deque, so
  // that the views node_index_ keys on stay put.
  std::deque<std::string> names_;
  std::vector<Node> nodes_;
  absl::flat_hash_map<std::string_view, NodeIndex> node_index_;
  std::vector<NodeIndex> free_nodes_;
  std::deque<std::string> type_names_;  // a deque for the same reason
  absl::flat_hash_map<std::string_view, TypeIndex> type_index_;
  std::vector<size_t> type_edge_counts_;
  absl::flat_hash_map<EdgeKey, Positions> positions_;
  size_t edge_count_ = 0;
};

template <typename Visit>
inline void EdgeStore::for_each_neighbor(NodeIndex node, EdgeDirection direction, TypeFilter filter,
                                         Visit&& visit) const {
  if (direction != EdgeDirection::Incoming) {
    for (const OutRecord& record : nodes_[node].out) {
      if (passes(filter, record.type)) visit(record.peer);
    }
  }
  if (direction != EdgeDirection::Outgoing) {
    for (const InRecord& record : nodes_[node].in) {
      if (passes(filter, record.type)) visit(record.peer);
    }
  }
}

template <typename Visit>
inline void EdgeStore::for_each_edge(NodeIndex node, EdgeDirection direction, TypeFilter filter,
                                     Visit&& visit) const {
  if (direction != EdgeDirection::Incoming) {
    for (const OutRecord& record : nodes_[node].out) {
      if (passes(filter, record.type)) visit(out_edge(node, record), record.peer);
    }
  }
  if (direction != EdgeDirection::Outgoing) {
    for (const InRecord& record : nodes_[node].in) {
      // Both lists a self-loop once, from its outgoing record.
      if (direction == EdgeDirection::Both && record.peer == node) continue;
      if (passes(filter, record.type)) visit(in_edge(node, record), record.peer);
    }
  }
}

}  // namespace vellox
