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

namespace {

EdgeDirection reversed(EdgeDirection direction) {
  switch (direction) {
    case EdgeDirection::Outgoing:
      return EdgeDirection::Incoming;
    case EdgeDirection::Incoming:
      return EdgeDirection::Outgoing;
    case EdgeDirection::Both:
      break;
  }
  return EdgeDirection::Both;
}

}  // namespace

// A breadth-first search from both ends, each step growing the smaller
// frontier by one level, finds the length L of the shortest paths while
// visiting far fewer nodes than a search from the start alone. A search
// from the start alone would return the path whose sequence of neighbour
// positions (the place of each next node in the current node's neighbour
// list) is smallest in lexicographic order among the shortest paths: that is
// the path it discovers first. The same path is then walked from the start,
// taking at each node the first neighbour that is still on a shortest path:
//   - up to the forward level m where the searches met, a node is on one
//     when it is one level further from the start and a node of the next
//     level on one is among its neighbours (marked back from the meeting);
//   - past m, when its distance to the target (known from the backward
//     search, which covered every node that close) is one less.
std::optional<std::vector<std::string>> EdgeStore::shortest_path(
    std::string_view from_id, std::string_view to_id, EdgeDirection direction, size_t max_depth,
    std::optional<std::string_view> edge_type) const {
  if (from_id == to_id) return std::vector<std::string>{std::string(from_id)};
  const NodeIndex start = find_node(from_id);
  const NodeIndex target = find_node(to_id);
  if (start == kNoNode || target == kNoNode || max_depth == 0) return std::nullopt;
  const TypeFilter filter = type_filter(edge_type);
  const EdgeDirection backward = reversed(direction);
  // The level of each node reached (its hops from the start, or to the
  // target), kept in the parent slot.
  VisitMarks& from_start = VisitMarks::for_query(nodes_.size(), 0);
  VisitMarks& to_target = VisitMarks::for_query(nodes_.size(), 1);
  from_start.mark(start);
  from_start.set_parent(start, 0);
  to_target.mark(target);
  to_target.set_parent(target, 0);
  std::vector<std::vector<NodeIndex>> forward_levels{{start}};
  std::vector<NodeIndex> backward_frontier{target};
  size_t forward_depth = 0;
  size_t backward_depth = 0;
  size_t length = 0;
  std::vector<NodeIndex> met;
  while (met.empty() && forward_depth + backward_depth < max_depth &&
         !forward_levels.back().empty() && !backward_frontier.empty()) {
    const bool forward = forward_levels.back().size() <= backward_frontier.size();
    VisitMarks& own = forward ? from_start : to_target;
    const VisitMarks& other = forward ? to_target : from_start;
    const uint32_t level = static_cast<uint32_t>(forward ? ++forward_depth : ++backward_depth);
    std::vector<NodeIndex> next;
    for (NodeIndex node : forward ? forward_levels.back() : backward_frontier) {
      for_each_neighbor(node, forward ? direction : backward, filter, [&](NodeIndex peer) {
        if (!own.mark(peer)) return;
        own.set_parent(peer, level);
        next.push_back(peer);
      });
    }
    for (NodeIndex node : next) {
      if (!other.marked(node)) continue;
      const size_t through = level + other.parent(node);
      if (met.empty() || through < length) met.clear();
      if (met.empty() || through == length) {
        length = through;
        met.push_back(node);
      }
    }
    if (forward) {
      forward_levels.push_back(std::move(next));
    } else {
      backward_frontier = std::move(next);
    }
  }
  if (met.empty()) return std::nullopt;

  const size_t meeting_level = from_start.parent(met.front());
  VisitMarks& on_path = VisitMarks::for_query(nodes_.size(), 2);
  for (NodeIndex node : met) on_path.mark(node);
  for (size_t level = meeting_level; level-- > 0;) {
    for (NodeIndex node : forward_levels[level]) {
      bool leads_on = false;
      for_each_neighbor(node, direction, filter, [&](NodeIndex peer) {
        leads_on = leads_on || (on_path.marked(peer) && from_start.parent(peer) == level + 1);
      });
      if (leads_on) on_path.mark(node);
    }
  }
  std::vector<std::string> path{names_[start]};
  NodeIndex current = start;
  for (size_t step = 1; step <= length; ++step) {
    NodeIndex chosen = kNoNode;
    for_each_neighbor(current, direction, filter, [&](NodeIndex peer) {
      if (chosen != kNoNode) return;
      const bool on_shortest =
          step <= meeting_level
              ? on_path.marked(peer) && from_start.marked(peer) && from_start.parent(peer) == step
              : to_target.marked(peer) && to_target.parent(peer) == length - step;
      if (on_shortest) chosen = peer;
    });
    current = chosen;
    path.push_back(names_[current]);
  }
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
