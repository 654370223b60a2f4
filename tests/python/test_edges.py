"""Edges between ids: writes, one-hop lookups, graph queries, their errors,
and their durability across reopen and SIGKILL."""

import re
import threading
import time

import pytest

import vellox
from sigkill_rounds import CrashRounds


def graph(db, *pairs, edge_type="t"):
    db.add_edges([{"from_id": a, "to_id": b, "edge_type": edge_type} for a, b in pairs])
    return db


@pytest.mark.parametrize("call, expected", [
    (lambda db: db.traverse("a"), ["b"]),
    (lambda db: db.traverse("a", max_depth=2), ["b", "c"]),
    (lambda db: db.traverse("a", max_depth=0), []),
    (lambda db: db.traverse("b", direction="incoming"), ["a"]),
    (lambda db: sorted(db.traverse("b", direction="both")), ["a", "c"]),
    (lambda db: db.has_path("a", "c", max_depth=1), False),
    (lambda db: db.has_path("a", "c"), True),
    (lambda db: db.has_path("c", "a"), False),
    (lambda db: db.shortest_path("c", "a", direction="incoming"), ["c", "b", "a"]),
    (lambda db: db.shortest_path("a", "zz"), None),
    (lambda db: db.neighbors("b", "both"), ["c", "a"]),
    (lambda db: db.node_degree("b"), 2),
    (lambda db: db.node_degree("b", "outgoing", "other"), 0),
    (lambda db: sorted(db.expand(["a"])), ["a", "b"]),
    (lambda db: db.get_edge("a", "c", "t"), None),
    (lambda db: db.remove_edge("a", "c", "t"), False),
    (lambda db: db.traverse_edges("a", max_depth=2), [
        {"id": "b", "depth": 1, "edge": {"from_id": "a", "to_id": "b", "edge_type": "t",
                                         "weight": 1.0, "metadata": None}},
        {"id": "c", "depth": 2, "edge": {"from_id": "b", "to_id": "c", "edge_type": "t",
                                         "weight": 1.0, "metadata": None}}]),
])
def test_queries_over_a_chain(call, expected):
    db = graph(vellox.open(":memory:", dimensions=2), ("a", "b"), ("b", "c"))
    assert call(db) == expected


def test_cycles_types_and_the_first_shortest_path():
    db = graph(vellox.open(":memory:", dimensions=2), ("a", "b"), ("b", "a"))
    assert db.traverse("a", max_depth=5) == ["b"]
    db = vellox.open(":memory:", dimensions=2)
    db.add_edge("a", "b", "x")
    db.add_edge("b", "c", "y")
    assert db.traverse("a", max_depth=2, edge_type="x") == ["b"]
    assert sorted(db.edge_types()) == ["x", "y"]
    db = graph(vellox.open(":memory:", dimensions=2), ("a", "b"), ("a", "c"), ("b", "d"), ("c", "d"))
    assert db.shortest_path("a", "d") == ["a", "b", "d"]
    db.add_edge("a", "d", "t")
    assert db.shortest_path("a", "d") == ["a", "d"]
    # The empty string is an id like any other.
    graph(db, ("d", ""), ("", "z"))
    assert db.shortest_path("a", "z") == ["a", "d", "", "z"]


def test_subgraph_holds_every_edge_between_its_nodes():
    db = graph(vellox.open(":memory:", dimensions=2), ("a", "b"), ("b", "a"), ("b", "c"))
    sub = db.subgraph("a", max_depth=1)
    assert sorted(sub["node_ids"]) == ["a", "b"]
    assert sorted((e["from_id"], e["to_id"]) for e in sub["edges"]) == [("a", "b"), ("b", "a")]
    assert db.subgraph("nowhere", 3) == {"node_ids": ["nowhere"], "edges": []}


def test_a_store_without_edges_answers_empty():
    db = vellox.open(":memory:", dimensions=2)
    assert db.has_path("x", "x") and db.shortest_path("x", "x") == ["x"]
    assert db.expand(["a", "a"]) == ["a", "a"]
    assert (db.traverse("x"), db.get_edges("x"), db.edge_types(), db.node_ids()) == ([], [], [], [])
    assert (db.edge_count(), db.node_degree("x"), db.remove_edge("a", "b", "t")) == (0, 0, False)
    assert db.add_edges([]) == 0


def test_writes_update_in_place_and_keep_metadata():
    db = vellox.open(":memory:", dimensions=2)
    first = {"from_id": "a", "to_id": "b", "edge_type": "t"}
    assert db.add_edges([first, dict(first, weight=2.0)]) == 1
    assert db.add_edges([dict(first, metadata={"page": [1, 2]})]) == 0
    assert db.get_edge("a", "b", "t") == {"from_id": "a", "to_id": "b", "edge_type": "t",
                                          "weight": 1.0, "metadata": {"page": [1, 2]}}
    db.add_edge("a", "b", "u", weight=0.1)
    assert db.get_edge("a", "b", "u")["weight"] == pytest.approx(0.1)
    assert db.edge_count() == 2
    assert db.remove_edge("a", "b", "t") and db.get_edge("a", "b", "u")
    # A self-loop is one edge, listed twice among the neighbours.
    db.add_edge("s", "s", "t")
    assert (db.node_degree("s"), len(db.get_edges("s")), db.neighbors("s", "both")) == (
        1, 1, ["s", "s"])


@pytest.mark.parametrize("call, error, message", [
    (lambda db: db.traverse("a", direction="Outgoing"), ValueError,
     "Invalid direction 'Outgoing'. Expected 'outgoing', 'incoming', or 'both'."),
    (lambda db: db.subgraph("a", 1, "up"), ValueError, "Invalid direction 'up'"),
    (lambda db: db.add_edges([{"to_id": "b", "edge_type": "t"}]), ValueError,
     "Edge dict missing 'from_id'"),
    (lambda db: db.add_edges([{"from_id": "a", "edge_type": "t"}]), ValueError,
     "Edge dict missing 'to_id'"),
    (lambda db: db.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "t"},
                              {"from_id": "a", "to_id": "b"}]), ValueError,
     "Edge dict missing 'edge_type'"),
    (lambda db: db.add_edges("ab"), TypeError, "argument 'edges'"),
    (lambda db: db.add_edges([("a", "b", "t")]), TypeError, "argument 'edges'"),
    (lambda db: db.add_edge("a", 2, "t"), TypeError, "argument 'to_id'"),
    (lambda db: db.add_edge("a", "b", "t", weight="heavy"), TypeError, "argument 'weight'"),
    (lambda db: db.add_edge("a", "b", "t", metadata={"f": object()}), ValueError, ""),
    (lambda db: db.expand("a"), TypeError, "argument 'ids'"),
    (lambda db: db.traverse("a", max_depth=-1), OverflowError, ""),
])
def test_bad_arguments_raise_and_write_nothing(call, error, message):
    db = vellox.open(":memory:", dimensions=2)
    with pytest.raises(error, match=re.escape(message) if message else None):
        call(db)
    assert db.edge_count() == 0


def test_edges_survive_close_and_reopen_and_go_with_deleted_records(tmp_path):
    path = str(tmp_path / "db")
    db = vellox.open(path, dimensions=2)
    db.set("a", [1, 0])
    db.set("b", [0, 1])
    graph(db, ("a", "b"), ("b", "a"), ("b", "external"))
    db.add_edge("topic", "b", "about", metadata={"w": 1})
    db.delete("a")
    db.set("c", [1, 1])
    db.delete(["c"])
    db.compact()
    db.close()
    db = vellox.open(path)
    assert sorted((e["from_id"], e["to_id"]) for e in db.get_edges("b")) == [
        ("b", "external"), ("topic", "b")]
    assert db.get_edge("topic", "b", "about")["metadata"] == {"w": 1}
    # Unflushed edge writes come back from the log.
    db.add_edge("b", "d", "t")
    db.remove_edge("b", "external", "t")
    with pytest.warns(ResourceWarning):
        del db  # dropped without a flush
    db = vellox.open(path)
    assert sorted(db.neighbors("b")) == ["d"]
    db.close()


def test_graph_queries_let_other_threads_run():
    db = vellox.open(":memory:", dimensions=2)
    db.add_edges([{"from_id": str(i), "to_id": str(i + 1), "edge_type": "t"}
                  for i in range(300000)])
    events = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            events.append("tick")
            time.sleep(0.0005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        events.append("called")
        assert db.has_path("0", "300000", max_depth=400000)
        events.append("returned")
    finally:
        stop.set()
        ticker.join()
    during = events[events.index("called") + 1 : events.index("returned")]
    # A tick or two can slip in at the thread switches around the call; many
    # mean the ticker kept running while the search walked the chain.
    assert during.count("tick") >= 5


def test_sigkill_at_random_moments_loses_no_acknowledged_edge_change(tmp_path):
    rounds = CrashRounds(str(tmp_path / "db"), seed=11, graph=True)
    for _ in range(16):
        rounds.run_round()
