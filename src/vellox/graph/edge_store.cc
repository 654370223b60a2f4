/*
 * Ids and types become small indices through intern_node and intern_type; add_edge appends an out
 * record to the source and an in record to the target, and stores both positions in positions_
 * under (from, to, type). remove_at keeps those positions correct after swap-and-pop, and reads
 * resolve names with find_node and find_type, so an unknown name yields an empty or false result.
 * Metadata lives only in out records; in_edge reaches it through positions_.
 */
#include "vellox/graph/edge_store.h"

#include <utility>

namespace vellox {

// A number freed by remove_all_for is reused before nodes_ grows; its Node was already reset
// there.
EdgeStore::NodeIndex EdgeStore::intern_node(std::string_view id) {
  if (auto it = node_index_.find(id); it != node_index_.end()) return it->second;
  NodeIndex index;
  if (!free_nodes_.empty()) {
    index = free_nodes_.back();
    free_nodes_.pop_back();
    names_[index] = std::string(id);
  } else {
    index = static_cast<NodeIndex>(nodes_.size());
    names_.emplace_back(id);
    nodes_.emplace_back();
  }
  // The key views names_[index], not the caller's id, and the deque keeps that string in place.
  node_index_.emplace(names_[index], index);
  return index;
}

// Types are never freed, so an index stays valid for type_names_ and type_edge_counts_ even at
// count 0.
EdgeStore::TypeIndex EdgeStore::intern_type(std::string_view type) {
  if (auto it = type_index_.find(type); it != type_index_.end()) return it->second;
  const auto index = static_cast<TypeIndex>(type_names_.size());
  type_names_.emplace_back(type);
  type_edge_counts_.push_back(0);
  type_index_.emplace(type_names_.back(), index);
  return index;
}

EdgeStore::NodeIndex EdgeStore::find_node(std::string_view id) const {
  auto it = node_index_.find(id);
  return it == node_index_.end() ? kNoNode : it->second;
}

EdgeStore::TypeIndex EdgeStore::find_type(std::string_view type) const {
  auto it = type_index_.find(type);
  return it == type_index_.end() ? kNoType : it->second;
}

// An unknown type maps to kNoType rather than nullopt, so a filter on it matches no record instead
// of every record.
EdgeStore::TypeFilter EdgeStore::type_filter(std::optional<std::string_view> edge_type) const {
  if (!edge_type) return std::nullopt;
  return find_type(*edge_type);
}

void EdgeStore::add_edge(Edge edge) {
  const NodeIndex from = intern_node(edge.from_id);
  const NodeIndex to = intern_node(edge.to_id);
  const TypeIndex type = intern_type(edge.edge_type);
  // Set on every add, including an update, so a node whose number came from free_nodes_ is listed
  // again.
  nodes_[from].listed = true;
  nodes_[to].listed = true;
  std::unique_ptr<Json> metadata;
  if (edge.metadata) metadata = std::make_unique<Json>(std::move(*edge.metadata));
  // try_emplace inserts a default Positions for a new key; it is filled in below once the list
  // sizes are known.
  auto [it, inserted] = positions_.try_emplace(EdgeKey{from, to, type});
  if (!inserted) {
    // Existing edge: the weight goes to both records so either direction reports it; metadata goes
    // only to the out record, and an absent one clears the old one.
    OutRecord& out = nodes_[from].out[it->second.out];
    out.weight = edge.weight;
    out.metadata = std::move(metadata);
    nodes_[to].in[it->second.in].weight = edge.weight;
    return;
  }
  std::vector<OutRecord>& out = nodes_[from].out;
  std::vector<InRecord>& in = nodes_[to].in;
  it->second = Positions{static_cast<uint32_t>(out.size()), static_cast<uint32_t>(in.size())};
  out.push_back(OutRecord{to, type, edge.weight, std::move(metadata)});
  in.push_back(InRecord{from, type, edge.weight});
  ++type_edge_counts_[type];
  ++edge_count_;
}

size_t EdgeStore::add_edges(std::vector<Edge> edges) {
  const size_t before = edge_count_;
  positions_.reserve(positions_.size() + edges.size());
  for (Edge& edge : edges) add_edge(std::move(edge));
  return edge_count_ - before;
}

// Swap-and-pop on each list, rewriting the moved edge's stored position. Example: out is [e0, e1,
// e2] and e0 goes, so e2 moves to 0.
void EdgeStore::remove_at(const EdgeKey& key, Positions at) {
  std::vector<OutRecord>& out = nodes_[key.from].out;
  if (at.out + 1 != out.size()) {
    out[at.out] = std::move(out.back());
    positions_.find(EdgeKey{key.from, out[at.out].peer, out[at.out].type})->second.out = at.out;
  }
  out.pop_back();
  std::vector<InRecord>& in = nodes_[key.to].in;
  if (at.in + 1 != in.size()) {
    in[at.in] = in.back();
    positions_.find(EdgeKey{in[at.in].peer, key.to, in[at.in].type})->second.in = at.in;
  }
  in.pop_back();
  // Erased last, after any moved edge's entry was updated; when the removed record was already
  // last, nothing moves.
  positions_.erase(key);
  --type_edge_counts_[key.type];
  --edge_count_;
}

bool EdgeStore::remove_edge(std::string_view from_id, std::string_view to_id,
                            std::string_view edge_type) {
  // An unknown name gives kNoNode or kNoType, which interned keys do not use, so the lookup misses
  // without interning anything.
  const EdgeKey key{find_node(from_id), find_node(to_id), find_type(edge_type)};
  auto it = positions_.find(key);
  if (it == positions_.end()) return false;
  remove_at(key, it->second);
  return true;
}

void EdgeStore::remove_all_for(std::string_view id) {
  const NodeIndex node = find_node(id);
  if (node == kNoNode) return;
  // Taking records from the back moves nothing within this node's lists.
  while (!nodes_[node].out.empty()) {
    const OutRecord& last = nodes_[node].out.back();
    const EdgeKey key{node, last.peer, last.type};
    // This can reorder a peer's incoming list; for a self-loop that is this node's own, which the
    // next loop drains from the back.
    remove_at(key, positions_.find(key)->second);
  }
  while (!nodes_[node].in.empty()) {
    const InRecord& last = nodes_[node].in.back();
    const EdgeKey key{last.peer, node, last.type};
    remove_at(key, positions_.find(key)->second);
  }
  // No edge names the node any more: its number is free for another id.
  nodes_[node] = Node();
  // Erased while names_[node] still holds the id; clearing it first would look up the wrong key.
  node_index_.erase(names_[node]);
  names_[node] = std::string();
  // intern_node takes freed numbers from the back, most recently freed first.
  free_nodes_.push_back(node);
}

bool EdgeStore::contains_edge(std::string_view from_id, std::string_view to_id,
                              std::string_view edge_type) const {
  return positions_.contains(EdgeKey{find_node(from_id), find_node(to_id), find_type(edge_type)});
}

Edge EdgeStore::out_edge(NodeIndex from, const OutRecord& record) const {
  Edge edge{names_[from], names_[record.peer], type_names_[record.type], record.weight,
            std::nullopt};
  if (record.metadata) edge.metadata = *record.metadata;
  return edge;
}

Edge EdgeStore::in_edge(NodeIndex to, const InRecord& record) const {
  // The metadata is kept once, with the outgoing record.
  const Positions at = positions_.find(EdgeKey{record.peer, to, record.type})->second;
  // positions_ gives the matching out record's index in the peer's list in one lookup, whatever
  // the peer's degree.
  return out_edge(record.peer, nodes_[record.peer].out[at.out]);
}

std::optional<Edge> EdgeStore::get_edge(std::string_view from_id, std::string_view to_id,
                                        std::string_view edge_type) const {
  const EdgeKey key{find_node(from_id), find_node(to_id), find_type(edge_type)};
  auto it = positions_.find(key);
  if (it == positions_.end()) return std::nullopt;
  return out_edge(key.from, nodes_[key.from].out[it->second.out]);
}

std::vector<Edge> EdgeStore::get_edges(std::string_view id, EdgeDirection direction,
                                       std::optional<std::string_view> edge_type) const {
  std::vector<Edge> edges;
  const NodeIndex node = find_node(id);
  if (node == kNoNode) return edges;
  for_each_edge(node, direction, type_filter(edge_type),
                [&](Edge edge, NodeIndex) { edges.push_back(std::move(edge)); });
  return edges;
}

std::vector<std::string> EdgeStore::neighbors(std::string_view id, EdgeDirection direction,
                                              std::optional<std::string_view> edge_type) const {
  std::vector<std::string> peers;
  const NodeIndex node = find_node(id);
  if (node == kNoNode) return peers;
  for_each_neighbor(node, direction, type_filter(edge_type),
                    [&](NodeIndex peer) { peers.push_back(names_[peer]); });
  return peers;
}

size_t EdgeStore::node_degree(std::string_view id, EdgeDirection direction,
                              std::optional<std::string_view> edge_type) const {
  const NodeIndex node = find_node(id);
  if (node == kNoNode) return 0;
  const TypeFilter filter = type_filter(edge_type);
  size_t degree = 0;
  for_each_neighbor(node, direction, filter, [&](NodeIndex) { ++degree; });
  // Example: a node whose only edge is a self-loop counts 2 here, once per list; the subtraction
  // leaves 1, as get_edges lists it.
  if (direction == EdgeDirection::Both) {
    // A self-loop has a record in both lists but is one edge.
    for (const InRecord& record : nodes_[node].in) {
      if (record.peer == node && passes(filter, record.type)) --degree;
    }
  }
  return degree;
}

std::vector<std::string> EdgeStore::edge_types() const {
  std::vector<std::string> types;
  // Types persist after their last edge goes, so only those with a nonzero count are listed.
  for (size_t i = 0; i < type_names_.size(); ++i) {
    if (type_edge_counts_[i] > 0) types.push_back(type_names_[i]);
  }
  return types;
}

std::vector<std::string> EdgeStore::node_ids() const {
  std::vector<std::string> ids;
  // Index order: ids in first-interned order, except that a reused number takes its old place.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].listed) ids.push_back(names_[i]);
  }
  return ids;
}

std::vector<EdgeTriple> EdgeStore::edges_involving(std::string_view id) const {
  std::vector<EdgeTriple> triples;
  const NodeIndex node = find_node(id);
  if (node == kNoNode) return triples;
  for (const OutRecord& record : nodes_[node].out) {
    triples.push_back({names_[node], names_[record.peer], type_names_[record.type]});
  }
  for (const InRecord& record : nodes_[node].in) {
    // A self-loop was already listed from the out list.
    if (record.peer == node) continue;
    triples.push_back({names_[record.peer], names_[node], type_names_[record.type]});
  }
  return triples;
}

std::vector<Edge> EdgeStore::all_edges() const {
  std::vector<Edge> edges;
  edges.reserve(edge_count_);
  for (size_t node = 0; node < nodes_.size(); ++node) {
    for (const OutRecord& record : nodes_[node].out) {
      edges.push_back(out_edge(static_cast<NodeIndex>(node), record));
    }
  }
  return edges;
}

}  // namespace vellox
