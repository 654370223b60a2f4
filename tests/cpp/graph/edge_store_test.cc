// The edge store: its invariants under writes, its one-hop lookups, its
// bytes and its multi-hop queries.
#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_bytes.h"
#include "vellox/graph/edge_store.h"

namespace vellox {
namespace {

using Ids = std::vector<std::string>;
constexpr auto kOut = EdgeDirection::Outgoing;
constexpr auto kIn = EdgeDirection::Incoming;
constexpr auto kBoth = EdgeDirection::Both;
constexpr std::nullopt_t kAnyType = std::nullopt;

Edge edge(std::string from, std::string to, std::string type = "t", float weight = 1.0f) {
  return Edge{std::move(from), std::move(to), std::move(type), weight, std::nullopt};
}

EdgeStore graph(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  EdgeStore store;
  for (auto [from, to] : pairs) store.add_edge(edge(from, to));
  return store;
}

Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The incoming side must mirror the outgoing side exactly.
void expect_mirrored(const EdgeStore& store) {
  size_t incoming = 0;
  for (const std::string& id : store.node_ids()) {
    for (const Edge& e : store.get_edges(id, kIn, kAnyType)) {
      ++incoming;
      auto out = store.get_edge(e.from_id, e.to_id, e.edge_type);
      ASSERT_TRUE(out) << e.from_id << "->" << e.to_id;
      EXPECT_EQ(*out, e);
    }
  }
  EXPECT_EQ(incoming, store.edge_count());
  EXPECT_EQ(store.all_edges().size(), store.edge_count());
}

TEST(EdgeStoreTest, SameTripleUpdatesInPlaceAndTypesAreDistinct) {
  EdgeStore store;
  EXPECT_EQ(store.add_edges({edge("a", "b", "t", 1), edge("a", "c"), edge("a", "b", "u")}), 3u);
  Edge updated = edge("a", "b", "t", 2);
  updated.metadata = Json{{"k", 1}};
  EXPECT_EQ(store.add_edges({updated}), 0u);
  EXPECT_EQ(store.edge_count(), 3u);
  EXPECT_EQ(store.get_edge("a", "b", "t"), updated);
  // The update kept its place in both lists.
  EXPECT_EQ(store.neighbors("a", kOut, kAnyType), (Ids{"b", "c", "b"}));
  EXPECT_EQ(store.get_edges("b", kIn, "t").at(0), updated);

  EXPECT_TRUE(store.remove_edge("a", "b", "t"));
  EXPECT_FALSE(store.remove_edge("a", "b", "t"));
  EXPECT_TRUE(store.get_edge("a", "b", "u"));
  EXPECT_EQ(sorted(store.edge_types()), (Ids{"t", "u"}));
  EXPECT_TRUE(store.remove_edge("a", "b", "u"));
  EXPECT_EQ(store.edge_types(), (Ids{"t"}));
  expect_mirrored(store);
}

TEST(EdgeStoreTest, RemovalMovesTheLastRecordIntoThePlace) {
  EdgeStore store = graph({{"a", "b"}, {"a", "c"}, {"a", "d"}});
  EXPECT_TRUE(store.remove_edge("a", "b", "t"));
  EXPECT_EQ(store.neighbors("a", kOut, kAnyType), (Ids{"d", "c"}));
  // The moved record is still found and removable where it went.
  EXPECT_TRUE(store.remove_edge("a", "d", "t"));
  EXPECT_EQ(store.neighbors("a", kOut, kAnyType), (Ids{"c"}));
  expect_mirrored(store);
}

TEST(EdgeStoreTest, SelfLoopIsOneEdge) {
  EdgeStore store = graph({{"a", "a"}, {"a", "b"}, {"c", "a"}});
  EXPECT_EQ(store.get_edges("a", kBoth, kAnyType).size(), 3u);
  EXPECT_EQ(store.node_degree("a", kBoth, kAnyType), 3u);
  EXPECT_EQ(store.node_degree("a", kOut, kAnyType), 2u);
  EXPECT_EQ(store.node_degree("a", kIn, kAnyType), 2u);
  EXPECT_EQ(store.neighbors("a", kBoth, kAnyType), (Ids{"a", "b", "a", "c"}));
  EXPECT_EQ(store.edges_involving("a").size(), 3u);
  store.remove_all_for("a");
  EXPECT_EQ(store.edge_count(), 0u);
  EXPECT_EQ(sorted(store.node_ids()), (Ids{"b", "c"}));
  expect_mirrored(store);
}

TEST(EdgeStoreTest, EmptiedListsStayListedUntilReload) {
  EdgeStore store = graph({{"a", "b"}});
  ASSERT_TRUE(store.remove_edge("a", "b", "t"));
  EXPECT_EQ(sorted(store.node_ids()), (Ids{"a", "b"}));
  EXPECT_EQ(store.node_degree("a", kBoth, kAnyType), 0u);
  auto bytes = store.to_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hex(*bytes), "00");
  auto reloaded = EdgeStore::from_bytes(*bytes);
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->node_ids().empty());
}

// Removing a hub and re-adding its edges, after a node number was reused,
// keeps both directions in step.
TEST(EdgeStoreTest, RemoveAllForKeepsPeersConsistent) {
  const auto n = [](int i) { return fmt::format("n{}", i); };
  EdgeStore store;
  for (int i = 0; i < 50; ++i) {
    store.add_edge(edge("hub", n(i)));
    store.add_edge(edge(n(i), "hub", "back"));
    store.add_edge(edge(n(i), n((i + 1) % 50)));
  }
  store.remove_all_for("hub");
  EXPECT_EQ(store.edge_count(), 50u);
  EXPECT_EQ(store.node_degree("n7", kBoth, kAnyType), 2u);
  store.add_edge(edge("new", "n3"));
  store.remove_all_for("n3");
  EXPECT_EQ(store.edge_count(), 48u);
  EXPECT_EQ(store.neighbors("n2", kOut, kAnyType), Ids{});
  expect_mirrored(store);
}

TEST(EdgeStoreBytesTest, EncodesOneEdgeExactly) {
  auto bytes = graph({{"a", "b"}}).to_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hex(*bytes), "01 01 61 01 62 01 74 00 00 80 3F 00");
  auto empty = EdgeStore().to_bytes();
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex(*empty), "00");
}

TEST(EdgeStoreBytesTest, RoundTripsAndCollapsesDuplicates) {
  EdgeStore store;
  Edge annotated = edge("", "x", "cites", -0.5f);
  annotated.metadata = Json{{"page", 3}, {"why", "é"}};
  store.add_edges({annotated, edge("x", "x"), edge("y", "x", "t", 2)});
  auto bytes = store.to_bytes();
  ASSERT_TRUE(bytes);
  auto loaded = EdgeStore::from_bytes(*bytes);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->all_edges(), store.all_edges());

  // Two tuples of one edge: the last one's weight stays.
  auto twice = EdgeStore::from_bytes(
      from_hex("02 01 61 01 62 01 74 00 00 80 3F 00 01 61 01 62 01 74 00 00 00 40 00"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->edge_count(), 1u);
  EXPECT_EQ(twice->get_edge("a", "b", "t")->weight, 2.0f);
}

TEST(EdgeStoreBytesTest, MetadataThatIsNotJsonLoadsAsNone) {
  const struct {
    const char* text;
    std::optional<Json> expected;
  } cases[] = {
      {"null", Json(nullptr)}, {" {\"a\":1}\r\n\t", Json{{"a", 1}}},
      {"{", std::nullopt},     {"1 x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    std::string blob =
        fmt::format("01 01 61 01 62 01 74 00 00 80 3F 01 {:02X} {}", text.size(), hex_of(text));
    auto loaded = EdgeStore::from_bytes(from_hex(blob));
    ASSERT_TRUE(loaded) << c.text;
    EXPECT_EQ(loaded->get_edge("a", "b", "t")->metadata, c.expected) << c.text;
  }
  // Nesting beyond the metadata limit is not parsed at all.
  const std::string deep(200, '[');
  auto loaded = EdgeStore::from_bytes(
      from_hex(fmt::format("01 01 61 01 62 01 74 00 00 80 3F 01 C8 01 {}", hex_of(deep))));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->get_edge("a", "b", "t")->metadata);
}

TEST(EdgeStoreBytesTest, DamagedBytesFailAsCorruption) {
  const char* damaged[] = {
      "",                                        // no count
      "01 01 61 01 62",                          // ends inside an edge
      "05 01 61 01 62 01 74 00 00 80 3F 00",     // count beyond the bytes
      "01 01 61 01 62 01 74 00 00 80 3F 02",     // metadata tag neither 0 nor 1
      "01 01 FF 01 62 01 74 00 00 80 3F 00",     // id not UTF-8
      "01 01 61 01 62 01 74 00 00 80 3F 00 00",  // bytes after the last edge
      "FF FF FF FF FF FF FF FF FF FF FF",        // varint too long
  };
  for (const char* blob : damaged) {
    auto loaded = EdgeStore::from_bytes(from_hex(blob));
    ASSERT_FALSE(loaded) << blob;
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Corruption) << blob;
  }
}

// a -> b -> c, b -> a, a -> d (type x), d -> e
EdgeStore sample() {
  EdgeStore store = graph({{"a", "b"}, {"b", "c"}, {"b", "a"}});
  store.add_edge(edge("a", "d", "x"));
  store.add_edge(edge("d", "e"));
  return store;
}

TEST(EdgeTraversalTest, TraverseByDepthDirectionAndType) {
  const EdgeStore store = sample();
  const struct {
    const char* start;
    EdgeDirection direction;
    size_t depth;
    std::optional<std::string_view> type;
    Ids expected;
  } cases[] = {
      {"a", kOut, 0, kAnyType, {}},
      {"a", kOut, 1, kAnyType, {"b", "d"}},
      {"a", kOut, 2, kAnyType, {"b", "d", "c", "e"}},
      {"a", kOut, 9, "t", {"b", "c"}},
      {"a", kOut, 9, "x", {"d"}},
      {"a", kOut, 9, "none", {}},
      {"c", kIn, 9, kAnyType, {"b", "a"}},
      {"e", kBoth, 2, kAnyType, {"d", "a"}},
      {"zz", kBoth, 2, kAnyType, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.traverse(c.start, c.direction, c.depth, c.type), c.expected)
        << c.start << " depth " << c.depth;
  }
}

TEST(EdgeTraversalTest, TraverseEdgesReportsTheDiscoveringEdge) {
  const EdgeStore store = graph({{"a", "b"}, {"b", "c"}, {"c", "b"}});
  const auto hits = store.traverse_edges("c", kBoth, 2, kAnyType);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "b");
  EXPECT_EQ(hits[0].depth, 1u);
  EXPECT_EQ(hits[0].edge, edge("c", "b"));
  EXPECT_EQ(hits[1].id, "a");
  EXPECT_EQ(hits[1].depth, 2u);
  EXPECT_EQ(hits[1].edge, edge("a", "b"));
}

TEST(EdgeTraversalTest, PathsWithinTheHopLimit) {
  EdgeStore store = graph({{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}});
  EXPECT_EQ(store.shortest_path("a", "d", kOut, 10, kAnyType), (Ids{"a", "b", "d"}));
  EXPECT_EQ(store.shortest_path("a", "d", kOut, 1, kAnyType), std::nullopt);
  EXPECT_EQ(store.shortest_path("d", "a", kOut, 10, kAnyType), std::nullopt);
  EXPECT_EQ(store.shortest_path("d", "a", kIn, 10, kAnyType), (Ids{"d", "b", "a"}));
  EXPECT_EQ(store.shortest_path("q", "q", kOut, 0, kAnyType), (Ids{"q"}));
  EXPECT_TRUE(store.has_path("q", "q", kOut, 0, kAnyType));
  EXPECT_TRUE(store.has_path("a", "d", kOut, 2, kAnyType));
  EXPECT_FALSE(store.has_path("a", "d", kOut, 1, kAnyType));
  EXPECT_FALSE(store.has_path("a", "d", kOut, 10, "x"));
  store.add_edge(edge("a", "d"));
  EXPECT_EQ(store.shortest_path("a", "d", kOut, 10, kAnyType), (Ids{"a", "d"}));
}

// The path a breadth-first search from the start alone discovers first.
std::optional<Ids> first_discovered_path(const EdgeStore& store, const std::string& from,
                                         const std::string& to, EdgeDirection direction,
                                         size_t max_depth, std::optional<std::string_view> type) {
  if (from == to) return Ids{from};
  std::map<std::string, std::string> parent{{from, ""}};
  std::deque<std::pair<std::string, size_t>> queue{{from, 0}};
  while (!queue.empty()) {
    auto [current, depth] = queue.front();
    queue.pop_front();
    if (depth >= max_depth) continue;
    for (const std::string& peer : store.neighbors(current, direction, type)) {
      if (!parent.try_emplace(peer, current).second) continue;
      if (peer == to) {
        Ids path{to};
        while (path.back() != from) path.push_back(parent[path.back()]);
        std::reverse(path.begin(), path.end());
        return path;
      }
      queue.emplace_back(peer, depth + 1);
    }
  }
  return std::nullopt;
}

// The search from both ends returns exactly the path a search from the
// start alone finds first, on random graphs with cycles, repeated peers,
// self-loops and two types.
TEST(EdgeTraversalTest, ShortestPathIsTheFirstOneDiscovered) {
  std::mt19937_64 rng(11);
  const auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 150; ++round) {
    const size_t nodes = 3 + below(30);
    EdgeStore store;
    for (size_t i = 0, edges = below(nodes * 3); i < edges; ++i) {
      store.add_edge(edge(fmt::format("v{}", below(nodes)), fmt::format("v{}", below(nodes)),
                          below(3) == 0 ? "u" : "t"));
    }
    for (int query = 0; query < 40; ++query) {
      const std::string from = fmt::format("v{}", below(nodes));
      const std::string to = fmt::format("v{}", below(nodes));
      const auto direction = static_cast<EdgeDirection>(below(3));
      const size_t depth = below(8);
      const std::optional<std::string_view> type =
          below(3) == 0 ? std::optional<std::string_view>("t") : std::nullopt;
      ASSERT_EQ(store.shortest_path(from, to, direction, depth, type),
                first_discovered_path(store, from, to, direction, depth, type))
          << "round " << round << " " << from << " -> " << to << " direction "
          << static_cast<int>(direction) << " depth " << depth;
    }
  }
}

// The empty id is an ordinary node: a path through it is not cut short.
TEST(EdgeTraversalTest, EmptyIdIsAnOrdinaryNodeOnAPath) {
  const EdgeStore store = graph({{"s", ""}, {"", "t"}});
  EXPECT_EQ(store.shortest_path("s", "t", kOut, 10, kAnyType), (Ids{"s", "", "t"}));
  EXPECT_EQ(store.shortest_path("", "t", kOut, 10, kAnyType), (Ids{"", "t"}));
}

TEST(EdgeTraversalTest, SubgraphHoldsEveryEdgeBetweenItsNodesOnce) {
  EdgeStore store = graph({{"a", "b"}, {"b", "a"}, {"b", "c"}, {"a", "a"}});
  Subgraph sub = store.subgraph("a", 1, kOut, kAnyType);
  EXPECT_EQ(sorted(sub.node_ids), (Ids{"a", "b"}));
  EXPECT_EQ(sub.edges.size(), 3u);
  // Reached against the edges, the same edges, each once.
  sub = store.subgraph("b", 1, kIn, kAnyType);
  EXPECT_EQ(sorted(sub.node_ids), (Ids{"a", "b"}));
  EXPECT_EQ(sub.edges.size(), 3u);
  sub = store.subgraph("a", 0, kOut, kAnyType);
  EXPECT_EQ(sub.node_ids, (Ids{"a"}));
  EXPECT_EQ(sub.edges, std::vector<Edge>{edge("a", "a")});
  sub = store.subgraph("nowhere", 3, kBoth, kAnyType);
  EXPECT_EQ(sub.node_ids, (Ids{"nowhere"}));
  EXPECT_TRUE(sub.edges.empty());
}

TEST(EdgeTraversalTest, ExpandAddsOneHopOnce) {
  const EdgeStore store = graph({{"a", "b"}, {"c", "b"}, {"b", "d"}});
  EXPECT_EQ(store.expand(Ids{"a", "a", "c", "zz"}, kOut, kAnyType), (Ids{"a", "c", "zz", "b"}));
  EXPECT_EQ(store.expand(Ids{"b"}, kBoth, kAnyType), (Ids{"b", "d", "a", "c"}));
}

// A chain far longer than any call stack could recurse through.
TEST(EdgeTraversalTest, LongChainIsWalkedIteratively) {
  constexpr size_t kHops = 100000;
  EdgeStore store;
  std::vector<Edge> chain;
  for (size_t i = 0; i < kHops; ++i) {
    chain.push_back(edge(std::to_string(i), std::to_string(i + 1)));
  }
  store.add_edges(std::move(chain));
  const std::string last = std::to_string(kHops);
  EXPECT_EQ(store.traverse("0", kOut, kHops + 5, kAnyType).size(), kHops);
  EXPECT_TRUE(store.has_path("0", last, kOut, kHops, kAnyType));
  EXPECT_FALSE(store.has_path("0", last, kOut, kHops - 1, kAnyType));
  auto path = store.shortest_path(last, "0", kIn, kHops, kAnyType);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->size(), kHops + 1);
  EXPECT_EQ(store.subgraph("0", kHops, kOut, kAnyType).edges.size(), kHops);
  EXPECT_EQ(store.traverse_edges(last, kIn, kHops, kAnyType).back().depth, kHops);
}

}  // namespace
}  // namespace vellox
