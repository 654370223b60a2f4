import os
import random

import numpy as np
import pytest
import vellox

from sigkill_rounds import CrashRounds, Violation


@pytest.fixture
def sdb():
    db = vellox.open(":memory:", dimensions=3)
    db.enable_sparse()
    return db


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("a", "12"), {}, TypeError, "'str' object cannot be converted to a sequence"),
    (("a", 5), {}, TypeError, "'int' object cannot be converted to a sequence"),
    (("a", [1, 2]), {}, ValueError,
     "values required when indices is a list. Use set_sparse(id, indices, values, metadata) "
     "or set_sparse(id, {dim: weight}, metadata)"),
    (("a", [1, 2], [0.5]), {}, ValueError, "indices and values must have the same length: 2 vs 1"),
    (("a", [-1], [0.5]), {}, OverflowError, None),
    (("a", [2 ** 32], [0.5]), {}, OverflowError, None),
    (("a", {1.5: 1.0}), {}, TypeError, None),
    (("a", {1: "x"}), {}, ValueError, None),
    (("a", [1, 2], [1.0, float("inf")]), {}, ValueError,
     "sparse vector weights must be finite, found inf"),
    (("a", {3: float("nan"), 1: -float("inf")}), {}, ValueError,
     "sparse vector weights must be finite, found -inf"),
    (("a", {3: float("nan")}), {}, ValueError, "sparse vector weights must be finite, found NaN"),
    (("a", {3: 1e39}), {}, ValueError, "sparse vector weights must be finite, found inf"),
    ((1, {3: 1.0}), {}, TypeError, "set_sparse() argument 'id' must be str, not int"),
])
def test_set_sparse_refuses_bad_input_and_stores_nothing(sdb, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        sdb.set_sparse(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message
    assert len(sdb) == 0 and sdb.sparse_search({3: 1.0, 1: 1.0, 2: 1.0}) == []


def test_accepted_forms_of_a_sparse_vector(sdb):
    sdb.set_sparse("dict", {7: 2, 1: "0.5"})  # anything float() takes
    sdb.set_sparse("lists", (7, 1, 1), np.array([3.0, 0.25, 9.0]))  # the first of a repeat wins
    sdb.set_sparse("zero", {7: 0.0})
    hits = sdb.sparse_search([1, 7], [2.0, 1.0], k=10)
    assert [(h["id"], h["score"]) for h in hits] == [("lists", 3.5), ("dict", 3.0), ("zero", 0.0)]
    assert list(hits[0]) == ["id", "score", "metadata"]


def test_search_arguments():
    db = vellox.open(":memory:", dimensions=3)
    assert not db.has_sparse()
    with pytest.raises(RuntimeError, match="Sparse index not enabled. Call enable_sparse"):
        db.sparse_search({1: 1.0})
    db.enable_sparse()
    db.enable_sparse()  # a second time changes nothing
    assert db.has_sparse()
    with pytest.raises(ValueError, match="k must be greater than 0"):
        db.sparse_search({1: 1.0}, k=0)
    with pytest.raises(ValueError, match="k must be greater than 0"):
        db.hybrid_sparse_search([1, 0, 0], {1: 1.0}, k=0)
    for alpha in (-0.1, 1.5, float("nan")):
        with pytest.raises(ValueError, match="alpha must be between 0.0 and 1.0, got"):
            db.hybrid_sparse_search([1, 0, 0], {1: 1.0}, alpha=alpha)
    with pytest.raises(TypeError, match="argument 'filter' must be dict, not list"):
        db.sparse_search({1: 1.0}, filter=[])
    with pytest.raises(ValueError):
        db.hybrid_sparse_search("text", {1: 1.0})


def test_ranking_matches_a_numpy_dot_product():
    rng = np.random.default_rng(3)
    vocabulary, n = 300, 400
    matrix = np.zeros((n, vocabulary), dtype=np.float32)
    db = vellox.open(":memory:", dimensions=2)
    for i in range(n):
        dims = rng.choice(vocabulary, size=12, replace=False)
        weights = rng.random(12, dtype=np.float32)
        matrix[i, dims] = weights
        db.set_hybrid_sparse("r%d" % i, [float(i), 1.0], dims.tolist(), weights.tolist())
    for _ in range(10):
        dims = rng.choice(vocabulary, size=20, replace=False)
        weights = rng.random(20, dtype=np.float32)
        query = np.zeros(vocabulary, dtype=np.float32)
        query[dims] = weights
        scores = matrix @ query
        hits = db.sparse_search(dims.tolist(), weights.tolist(), k=15)
        assert len(hits) == 15
        got = [int(h["id"][1:]) for h in hits]
        np.testing.assert_allclose([h["score"] for h in hits], scores[got], rtol=1e-5)
        # Best first, and nothing left out scores better than the last kept.
        assert all(a["score"] >= b["score"] for a, b in zip(hits, hits[1:]))
        assert np.sum(scores > hits[-1]["score"] * (1 + 1e-5)) <= 15


def test_only_records_sharing_a_dimension_are_returned_and_deletes_stay_gone(sdb):
    sdb.set_sparse("a", {1: 1.0})
    sdb.set_sparse("b", {2: 1.0})
    sdb.set_sparse("c", {1: 0.5, 2: 0.5})
    assert [h["id"] for h in sdb.sparse_search({1: 1.0}, k=10)] == ["a", "c"]
    sdb.delete(["a"])
    assert [h["id"] for h in sdb.sparse_search({1: 1.0}, k=10)] == ["c"]
    sdb.set_sparse("a", {3: 1.0})  # a new record under the old id
    assert [h["id"] for h in sdb.sparse_search({1: 1.0, 3: 2.0}, k=10)] == ["a", "c"]


def test_filters_give_the_best_matching_records(sdb):
    for i in range(60):
        sdb.set_sparse("r%d" % i, {1: float(i)}, metadata={"even": i % 2 == 0, "n": i,
                                                             "tag": "t%d" % (i % 3)})
    cases = [({"even": True}, lambda i: i % 2 == 0),
             ({"n": {"$lt": 10}}, lambda i: i < 10),
             ({"tag": {"$ne": "t0"}}, lambda i: i % 3 != 0),
             ({"$not": {"n": {"$gte": 5}}}, lambda i: i < 5)]
    for flt, wanted in cases:
        expected = sorted((i for i in range(60) if wanted(i)), reverse=True)[:4]
        hits = sdb.sparse_search({1: 1.0}, k=4, filter=flt)
        assert [h["id"] for h in hits] == ["r%d" % i for i in expected], flt
    # A filter matching only records far down the ranking still fills k.
    hits = sdb.sparse_search({1: 1.0}, k=3, filter={"n": {"$lt": 3}})
    assert [h["id"] for h in hits] == ["r2", "r1", "r0"]


def test_fusion_arithmetic():
    db = vellox.open(":memory:", dimensions=2)
    # Dense order (nearest to [0, 0]): d0, d1, d2; sparse order: d2, s0.
    db.set_hybrid_sparse("d0", [0.0, 0.1], {9: 0.1}, metadata={"m": 0})
    db.set_hybrid_sparse("d1", [0.0, 0.2], {8: 1.0})
    db.set_hybrid_sparse("d2", [0.0, 0.3], {9: 5.0}, metadata={"m": 2})
    db.set("s0", [5.0, 5.0])
    db.set_sparse("s0", {9: 1.0})

    def f32(x):
        return float(np.float32(x))

    def share(weight, rank):
        return f32(np.float32(weight) / (np.float32(rank) + np.float32(60) + np.float32(1)))

    alpha = 0.25
    hits = db.hybrid_sparse_search([0.0, 0.0], {9: 1.0}, k=10, alpha=alpha)
    dense_rank = {"d0": 0, "d1": 1, "d2": 2, "s0": 3}
    sparse_rank = {"d2": 0, "s0": 1, "d0": 2}
    expected = {}
    for key, rank in dense_rank.items():
        expected[key] = share(alpha, rank)
    for key, rank in sparse_rank.items():
        expected[key] = f32(np.float32(expected[key]) + np.float32(share(1 - alpha, rank)))
    assert {h["id"]: h["score"] for h in hits} == expected
    assert [h["id"] for h in hits] == sorted(expected, key=lambda key: -expected[key])
    assert hits[0]["metadata"] == {"m": 2}
    # alpha 1 is the dense ranking alone, alpha 0 the sparse ranking alone.
    assert [h["id"] for h in db.hybrid_sparse_search([0.0, 0.0], {9: 1.0}, k=2, alpha=1.0)] == [
        "d0", "d1"]
    assert [h["id"] for h in db.hybrid_sparse_search([0.0, 0.0], {9: 1.0}, k=10, alpha=0.0)] == [
        "d2", "s0", "d0"]
    # A store without a sparse index still searches the dense side alone.
    plain = vellox.open(":memory:", dimensions=2)
    plain.set("x", [0.0, 0.0])
    assert [h["id"] for h in plain.hybrid_sparse_search([0, 0], {1: 1.0}, alpha=1.0)] == ["x"]


def test_set_sparse_on_a_record_keeps_its_vector_slot_and_metadata(sdb):
    sdb.set("a", [1.0, 2.0, 3.0], {"keep": 1})
    sdb.set_sparse("a", {4: 1.0})
    assert sdb.get("a") == {"id": "a", "vector": [1.0, 2.0, 3.0], "metadata": {"keep": 1}}
    assert sdb.count({"keep": 1}) == 1
    sdb.set_sparse("a", {4: 2.0}, metadata={"new": 2})
    assert sdb.get("a")["metadata"] == {"new": 2} and sdb.count({"keep": 1}) == 0
    assert sdb.sparse_search({4: 1.0}) == [{"id": "a", "score": 2.0, "metadata": {"new": 2}}]
    # A dense re-write moves the record; its sparse vector goes along.
    sdb.set("a", [0.0, 0.0, 1.0])
    sdb.update("a", vector=[0.0, 1.0, 1.0])
    assert [h["id"] for h in sdb.sparse_search({4: 1.0})] == ["a"]


def dense_ids(db, query, **kwargs):
    return sorted(h["id"] for h in db.search(query, k=len(db) + 5, **kwargs))


def test_a_sparse_only_record_is_never_a_dense_neighbour():
    db = vellox.open(":memory:", dimensions=2)
    db.set_sparse("first", {1: 1.0})  # before any graph exists
    for i in range(150):
        db.set("d%d" % i, [float(i), 1.0], {"even": i % 2 == 0})
    db.set_sparse("s", {1: 1.0}, metadata={"even": True})
    db.set_sparse("d3", {1: 1.0})  # a dense record stays one
    assert db.get("s")["vector"] == [0.0, 0.0]
    dense = sorted("d%d" % i for i in range(150))
    evens = sorted("d%d" % i for i in range(0, 150, 2))
    for _ in range(2):
        assert dense_ids(db, [0.0, 0.0]) == dense
        assert dense_ids(db, [0.0, 0.0], filter={"even": True}) == evens
        assert [h["id"] for h in db.hybrid_sparse_search([0.0, 0.0], {1: 1.0}, alpha=1.0)][:1] == [
            "d0"]
        db.delete(["d%d" % i for i in range(100, 150)])
        db.compact()
        dense = [d for d in dense if int(d[1:]) < 100]
        evens = [e for e in evens if int(e[1:]) < 100]
    # Written with a dense vector, it becomes an ordinary record.
    db.set("s", [0.0, 0.0])
    assert "s" in dense_ids(db, [0.0, 0.0])
    assert sorted(h["id"] for h in db.sparse_search({1: 1.0}, k=10)) == ["d3", "first", "s"]


def test_compaction_keeps_sparse_vectors(sdb):
    for i in range(20):
        sdb.set_sparse("r%d" % i, {1: float(i), 100 + i: 1.0})
    sdb.delete(["r%d" % i for i in range(0, 20, 2)])
    assert sdb.compact() > 0
    hits = sdb.sparse_search({1: 1.0}, k=3)
    assert [h["id"] for h in hits] == ["r19", "r17", "r15"]
    assert [h["id"] for h in sdb.sparse_search({105: 1.0, 106: 1.0})] == ["r5"]


def answers(db):
    return [sorted((h["id"], h["score"]) for h in db.sparse_search({d: 1.0}, k=100))
            for d in (0, 1, 2, 3)]


def test_sparse_vectors_survive_flush_reopen_and_the_log(tmp_path):
    path = str(tmp_path / "db")
    db = vellox.open(path, dimensions=3)
    db.set("a", [1, 0, 0], {"t": 1})
    db.set_sparse("a", {0: 1.0, 1: 2.0})
    db.set_hybrid_sparse("b", [0, 1, 0], {1: 0.5, 2: 1.5})
    db.set_sparse("c", {3: 1.0})
    db.flush()
    # After the flush: only in the log. A metadata update and a dense
    # re-write move records on replay; their sparse vectors must follow.
    db.update("a", metadata={"t": 2})
    db.set("b", [0, 2, 0])
    db.set_sparse("c", {3: 4.0})
    db.set_sparse("d", {0: 3.0})
    db.delete(["d"])
    db.update("c", metadata={"t": 3})  # c stays sparse-only through replay
    before = answers(db)
    del db  # dropped without closing: what it left in the log is replayed
    db = vellox.open(path)
    assert db.has_sparse()
    assert answers(db) == before
    assert db.get("a")["metadata"] == {"t": 2}
    assert dense_ids(db, [0, 0, 0]) == ["a", "b"]
    db.close()
    db = vellox.open(path)
    assert answers(db) == before
    assert dense_ids(db, [0, 0, 0]) == ["a", "b"]


SPARSE_CHILD = r"""
import random, sys, vellox
path, seed, start = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
db = vellox.open(path, dimensions=3)
out = sys.stdout
for i in range(start, start + 100000):
    op = rng.random()
    key = "k%d" % rng.randrange(20)
    out.write("B %d\n" % i); out.flush()
    if op < 0.3:
        db.set_sparse(key, {0: 1.0, 10 + i: float(i % 7)})
    elif op < 0.5:
        db.set_hybrid_sparse(key, [i, -i, 0.5], {0: 1.0, 10 + i: 1.0}, metadata={"i": i})
    elif op < 0.6:
        db.set(key, [i, i, 0.5])
    elif op < 0.75:
        if key in db:
            db.update(key, metadata={"u": i})
    elif op < 0.92:
        db.delete([key])
    elif op < 0.97:
        db.flush()
    else:
        db.compact()
    out.write("A %d\n" % i); out.flush()
"""


def sparse_model(state, seed, start, stop):
    rng = random.Random(seed)
    for i in range(start, stop):
        op = rng.random()
        key = "k%d" % rng.randrange(20)
        old = state.get(key)
        if op < 0.3:
            sparse = {0: 1.0, 10 + i: float(i % 7)}
            state[key] = (old[0], old[1], sparse) if old else ([0.0, 0.0, 0.0], {}, sparse)
        elif op < 0.5:
            state[key] = ([float(i), float(-i), 0.5], {"i": i}, {0: 1.0, 10 + i: 1.0})
        elif op < 0.6:
            state[key] = ([float(i), float(i), 0.5], {}, old[2] if old else None)
        elif op < 0.75:
            if old:
                state[key] = (old[0], {"u": i}, old[2])
        elif op < 0.92:
            state.pop(key, None)
    return state


class SparseCrashRounds(CrashRounds):
    child = SPARSE_CHILD

    def run_round(self):
        seed = self.rng.randrange(1 << 30)
        began, acked = self._kill_after_some_writes(seed)
        if began is None:
            raise Violation("child never started writing")
        done = self.next_op if acked is None else acked + 1
        allowed = [sparse_model(dict(self.state), seed, self.next_op, done)]
        if began >= done:
            allowed.append(sparse_model(dict(self.state), seed, self.next_op, began + 1))
        db = vellox.open(self.path)
        records = {item["id"]: (item["vector"], item["metadata"]) for item in db.items()}
        # Every sparse write holds dimension 0 and one of its own, so the
        # searches below show each record's whole sparse vector.
        own = {}
        for dim in [0] + list(range(10, 10 + began + 1)):
            for hit in db.sparse_search({dim: 1.0}, k=100):
                own.setdefault(hit["id"], {})[dim] = hit["score"]
        # Records created by set_sparse (zero vectors here) are never dense
        # neighbours.
        neighbours = dense_ids(db, [0.0, 0.0, 0.0]) if records else []
        db.close()
        if neighbours != sorted(k for k, (v, _) in records.items() if any(v)):
            raise Violation("round %d: a sparse-only record is a dense neighbour" % self.rounds)
        ok = False
        for model in allowed:
            with_sparse = {k: v[2] for k, v in model.items() if v[2]}
            if {k: (v[0], v[1]) for k, v in model.items()} == records and own == with_sparse:
                ok = True
                self.state = model
                break
        if not ok:
            raise Violation("round %d: writes %d..%d: the reopened records or their sparse "
                            "vectors are not an acknowledged state" % (self.rounds, self.next_op,
                                                                      began))
        self.next_op = began + 1
        self.rounds += 1


def test_sigkill_at_random_moments_loses_no_acknowledged_sparse_vector(tmp_path):
    rounds = SparseCrashRounds(str(tmp_path / "db"), seed=11)
    for _ in range(16):
        rounds.run_round()
