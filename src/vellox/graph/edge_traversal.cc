// Multi-hop queries: breadth-first searches over node numbers with an
// explicit queue and per-thread visit marks, so a chain of any length costs
// heap, never stack. Ids are copied out only for the nodes reported.
#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "vellox/graph/edge_store.h"
#include "vellox/graph/visit_marks.h"

namespace vellox {

std::vector<std::string> EdgeStore::traverse(std::string_view start_id, EdgeDirection direction,
                                             size_t max_depth,
                                             std::optional<std::string_view> edge_type) const {
  std::vector<std::string> reached;
  const NodeIndex start = find_node(start_id);
  if (start == kNoNode || max_depth == 0) return reached;
  const TypeFilter filter = type_filter(edge_type);
  VisitMarks& visited = VisitMarks::for_query(nodes_.size());
  visited.mark(start);
  // The queue, consumed from `head`; each entry's depth is kept alongside.
  std::vector<std::pair<NodeIndex, size_t>> queue{{start, 0}};
  for (size_t head = 0; head < queue.size(); ++head) {
    const auto [current, depth] = queue[head];
    if (depth >= max_depth) continue;
    for_each_neighbor(current, direction, filter, [&](NodeIndex peer) {
      if (!visited.mark(peer)) return;
      reached.push_back(names_[peer]);
      queue.emplace_back(peer, depth + 1);
    });
  }
  return reached;
}

std::vector<TraversalHit> EdgeStore::traverse_edges(
    std::string_view start_id, EdgeDirection direction, size_t max_depth,
    std::optional<std::string_view> edge_type) const {
  std::vector<TraversalHit> hits;
  const NodeIndex start = find_node(start_id);
  if (start == kNoNode || max_depth == 0) return hits;
  const TypeFilter filter = type_filter(edge_type);
  VisitMarks& visited = VisitMarks::for_query(nodes_.size());
  visited.mark(start);
  std::vector<std::pair<NodeIndex, size_t>> queue{{start, 0}};
  for (size_t head = 0; head < queue.size(); ++head) {
    const auto [current, depth] = queue[head];
    if (depth >= max_depth) continue;
    for_each_edge(current, direction, filter, [&](Edge edge, NodeIndex peer) {
      if (!visited.mark(peer)) return;
      hits.push_back(TraversalHit{names_[peer], depth + 1, std::move(edge)});
      queue.emplace_back(peer, depth + 1);
    });
  }
  return hits;
}

bool EdgeStore::has_path(std::string_view from_id, std::string_view to_id, EdgeDirection direction,
                         size_t max_depth, std::optional<std::string_view> edge_type) const {
  if (from_id == to_id) return true;
  const NodeIndex start = find_node(from_id);
  const NodeIndex target = find_node(to_id);
  if (start == kNoNode || target == kNoNode || max_depth == 0) return false;
  const TypeFilter filter = type_filter(edge_type);
  VisitMarks& visited = VisitMarks::for_query(nodes_.size());
  visited.mark(start);
  std::vector<std::pair<NodeIndex, size_t>> queue{{start, 0}};
  bool found = false;
  for (size_t head = 0; head < queue.size() && !found; ++head) {
    const auto [current, depth] = queue[head];
    if (depth >= max_depth) continue;
    for_each_neighbor(current, direction, filter, [&](NodeIndex peer) {
      if (found || peer == target) {
        found = true;
        return;
      }
      if (visited.mark(peer)) queue.emplace_back(peer, depth + 1);
    });
  }
  return found;
}

std::optional<std::vector<std::string>> EdgeStore::shortest_path(
    std::string_view from_id, std::string_view to_id, EdgeDirection direction, size_t max_depth,
    std::optional<std::string_view> edge_type) const {
  if (from_id == to_id) return std::vector<std::string>{std::string(from_id)};
  const NodeIndex start = find_node(from_id);
  const NodeIndex target = find_node(to_id);
  if (start == kNoNode || target == kNoNode || max_depth == 0) return std::nullopt;
  const TypeFilter filter = type_filter(edge_type);
  // Each discovered node's parent; the start's is kNoNode, which no node
  // number equals, so every id (the empty one too) can be on a path.
  VisitMarks& parent = VisitMarks::for_query(nodes_.size());
  parent.mark(start);
  parent.set_parent(start, kNoNode);
  std::vector<std::pair<NodeIndex, size_t>> queue{{start, 0}};
  bool found = false;
  for (size_t head = 0; head < queue.size() && !found; ++head) {
    const auto [current, depth] = queue[head];
    if (depth >= max_depth) continue;
    for_each_neighbor(current, direction, filter, [&](NodeIndex peer) {
      if (found || !parent.mark(peer)) return;
      parent.set_parent(peer, current);
      if (peer == target) {
        found = true;
        return;
      }
      queue.emplace_back(peer, depth + 1);
    });
  }
  if (!found) return std::nullopt;
  std::vector<std::string> path;
  for (NodeIndex node = target; node != kNoNode; node = parent.parent(node)) {
    path.push_back(names_[node]);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

Subgraph EdgeStore::subgraph(std::string_view id, size_t max_depth, EdgeDirection direction,
                             std::optional<std::string_view> edge_type) const {
  Subgraph result;
  result.node_ids.emplace_back(id);
  const NodeIndex start = find_node(id);
  if (start == kNoNode) return result;
  const TypeFilter filter = type_filter(edge_type);
  std::vector<NodeIndex> members{start};
  VisitMarks& inside = VisitMarks::for_query(nodes_.size());
  inside.mark(start);
  std::vector<std::pair<NodeIndex, size_t>> queue{{start, 0}};
  for (size_t head = 0; head < queue.size(); ++head) {
    const auto [current, depth] = queue[head];
    if (depth >= max_depth) continue;
    for_each_neighbor(current, direction, filter, [&](NodeIndex peer) {
      if (!inside.mark(peer)) return;
      members.push_back(peer);
      queue.emplace_back(peer, depth + 1);
    });
  }
  // Every edge between two members is the outgoing record of its source, a
  // member too: one pass over the members' outgoing lists finds each once,
  // whichever direction reached them.
  for (NodeIndex member : members) {
    if (member != start) result.node_ids.push_back(names_[member]);
    for (const OutRecord& record : nodes_[member].out) {
      if (passes(filter, record.type) && inside.marked(record.peer)) {
        result.edges.push_back(out_edge(member, record));
      }
    }
  }
  return result;
}

std::vector<std::string> EdgeStore::expand(std::span<const std::string> ids,
                                           EdgeDirection direction,
                                           std::optional<std::string_view> edge_type) const {
  const TypeFilter filter = type_filter(edge_type);
  std::vector<std::string> expanded;
  absl::flat_hash_set<std::string_view> seen;
  const auto add = [&](std::string_view id) {
    if (seen.insert(id).second) expanded.emplace_back(id);
  };
  for (const std::string& id : ids) add(id);
  for (const std::string& id : ids) {
    const NodeIndex node = find_node(id);
    if (node == kNoNode) continue;
    for_each_neighbor(node, direction, filter, [&](NodeIndex peer) { add(names_[peer]); });
  }
  return expanded;
}

}  // namespace vellox
