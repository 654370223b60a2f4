import math

import numpy as np
import pytest
import vellox


def clustered(n, d, seed=0, clusters=20):
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, d)).astype(np.float32)
    return (centers[rng.integers(0, clusters, n)] + 0.2 * rng.standard_normal((n, d))).astype(np.float32)


@pytest.fixture
def filled():
    db = vellox.open(":memory:", dimensions=3)
    db.set(ids=[f"r{i}" for i in range(20)], vectors=[[i, 0, 0] for i in range(20)])
    return db


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.search([0, 0, 0], k=0), "k must be greater than 0"),
        (lambda db: db.search([0, 0, 0], k=10, ef=5), "ef (5) must be >= k (10)"),
        (lambda db: db.search([0, 0, 0], k=5, max_distance=-0.1), "max_distance must be non-negative"),
        (lambda db: db.search([0, 0, 0, 0], k=1), "Query vector dimension (4) does not match database dimension (3)"),
        (
            lambda db: db.search("text", k=1),
            "String query requires an embedding function. Pass embedding_fn to open() or provide a vector query.",
        ),
        (lambda db: db.search_batch([[0, 0, 0]], k=0), "k must be greater than 0"),
        (lambda db: db.search_batch([[0, 0, 0]], k=3, ef=2), "ef (2) must be >= k (3)"),
        (lambda db: db.search_batch(np.zeros((4, 6), dtype=np.float32)[::2, ::2], k=1), "2D array must be contiguous"),
        (lambda db: db.search_batch("abc", k=1), "queries must be a 2D numpy array or list of lists"),
        (
            lambda db: db.search_batch([[0, 0, 0], [0, 0, 0, 0], [0, 0]], k=1),
            "Query dimension mismatch: expected 3, got 4",
        ),
    ],
)
def test_search_validation(filled, call, message):
    with pytest.raises(ValueError) as info:
        call(filled)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda db: db.search([0, 0, 0], k="1"), "k"),
        (lambda db: db.search([0, 0, 0], k=1, ef=2.5), "ef"),
        (lambda db: db.search([0, 0, 0], k=1, max_distance="x"), "max_distance"),
        (lambda db: db.search([0, 0, 0], k=1, rerank=1), "rerank"),
        (lambda db: db.search_batch([[0, 0, 0]], k=None), "k"),
    ],
)
def test_search_wrong_types(filled, call, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        call(filled)


def test_k_and_ef_rules(filled):
    assert [h["id"] for h in filled.search([0, 0, 0], k=3, ef=3)] == ["r0", "r1", "r2"]
    assert len(filled.search([0, 0, 0], k=100)) == 20
    filled.ef_search = 0  # k becomes the beam width
    assert [h["id"] for h in filled.search([19, 0, 0], k=2)] == ["r19", "r18"]
    assert filled.search_batch([], k=1) == []


def test_max_distance(filled):
    assert [h["id"] for h in filled.search([3, 0, 0], k=5, max_distance=0.0)] == ["r3"]
    assert [h["id"] for h in filled.search([3, 0, 0], k=5, max_distance=1.0)] == ["r3", "r2", "r4"]
    assert filled.search([3, 0, 0], k=5, max_distance=float("nan")) == []


def test_max_distance_drops_nan_and_keeps_non_negative_dot_products():
    cos = vellox.open(":memory:", dimensions=2, metric="cosine")
    cos.set(ids=["zero", "x"], vectors=[[0, 0], [1, 0]])
    assert [h["id"] for h in cos.search([1, 0], k=2)] == ["x", "zero"]
    assert math.isnan(cos.search([1, 0], k=2)[1]["distance"])
    assert [h["id"] for h in cos.search([1, 0], k=2, max_distance=5.0)] == ["x"]

    ip = vellox.open(":memory:", dimensions=2, metric="ip")
    ip.set(ids=["pos", "neg"], vectors=[[1, 0], [-1, 0]])
    hits = ip.search([1, 0], k=2, max_distance=0.0)
    assert [h["id"] for h in hits] == ["pos"] and hits[0]["distance"] == -1.0


def test_deleted_and_replaced_records_never_take_result_places():
    data = clustered(2000, 16, seed=1)
    db = vellox.open(":memory:", dimensions=16)
    ids = [str(i) for i in range(len(data))]
    db.set(ids=ids, vectors=data)
    query = data[0]
    nearest = [h["id"] for h in db.search(query, k=10)]
    db.delete(nearest[:3])
    hits = db.search(query, k=5)
    assert len(hits) == 5 and not set(nearest[:3]) & {h["id"] for h in hits}
    # re-setting every record with the same vector leaves a dead twin of each
    db.set(ids=ids, vectors=data)
    assert all(len(db.search(q, k=10)) == 10 for q in data[:20])
    assert len(db.search(query, k=1)) == 1
    db.delete(ids)
    assert db.search(query, k=5) == []


@pytest.mark.parametrize("one_by_one", [False, True])
def test_copies_of_one_vector_fill_the_result_list(one_by_one):
    vector = np.arange(16, dtype=np.float32)
    db = vellox.open(":memory:", dimensions=16)
    if one_by_one:
        for i in range(2000):
            db.set(str(i), vector)
    else:
        db.set(ids=[str(i) for i in range(2000)], vectors=np.tile(vector, (2000, 1)))
    hits = db.search(vector, k=50)
    assert len({h["id"] for h in hits}) == 50 and {h["distance"] for h in hits} == {0.0}


def exact_ids(data, live, query, k):
    """Ids of the k nearest live rows (numpy, float64)."""
    rows = np.flatnonzero(live)
    distances = ((data[rows].astype(np.float64) - query) ** 2).sum(1)
    return [str(i) for i in rows[np.argsort(distances, kind="stable")[:k]]]


@pytest.mark.parametrize("k", [3, 7, 50])
def test_store_with_a_handful_of_live_records_answers_exactly(k):
    data = clustered(3000, 8, seed=6)
    db = vellox.open(":memory:", dimensions=8)
    db.set(ids=[str(i) for i in range(len(data))], vectors=data)
    live = np.zeros(len(data), dtype=bool)
    live[[5, 400, 1234, 1999, 2000, 2500, 2999]] = True
    db.delete([str(i) for i in np.flatnonzero(~live)])
    for query in data[:40:4]:
        assert [h["id"] for h in db.search(query, k=k)] == exact_ids(data, live, query, k)


def test_one_mostly_deleted_segment_among_full_ones_answers_exactly():
    data = clustered(6000, 4, seed=7)
    db = vellox.open(":memory:", dimensions=4)
    for part in range(4):  # the first batch builds the graph, later ones are frozen segments
        rows = range(part * 1500, part * 1500 + 1500)
        db.set(ids=[str(i) for i in rows], vectors=data[part * 1500 : part * 1500 + 1500])
    # Background merges may already have joined some of them.
    assert 1 <= db.info()["frozen_segment_count"] <= 3
    live = np.ones(len(data), dtype=bool)
    live[3000:4500] = False
    live[[3001, 3700, 4499]] = True
    db.delete([str(i) for i in np.flatnonzero(~live)])
    for query in np.concatenate([data[[3001, 3700, 4499]], data[:600:60]]):
        assert [h["id"] for h in db.search(query, k=10)] == exact_ids(data, live, query, 10)


def test_recall_against_exact_search():
    points = clustered(5100, 32, seed=2)
    data, queries = points[:5000], points[5000:]
    db = vellox.open(":memory:", dimensions=32)
    db.set(ids=[str(i) for i in range(len(data))], vectors=data)
    recall = []
    for q in queries:
        exact = set(np.argsort(((data - q) ** 2).sum(1), kind="stable")[:10].astype(str))
        found = {h["id"] for h in db.search(q, k=10, ef=100)}
        recall.append(len(exact & found) / 10)
    assert np.mean(recall) >= 0.95


@pytest.mark.parametrize("order", ["C", "F"])
def test_search_batch_matches_single_searches(order):
    data = clustered(500, 8, seed=4)
    db = vellox.open(":memory:", dimensions=8)
    db.set(ids=[str(i) for i in range(len(data))], vectors=data)
    queries = np.array(data[:6], order=order)
    batch = db.search_batch(queries, k=4)
    assert batch == [db.search(q, k=4) for q in data[:6]]
    assert db.search_batch([list(map(float, q)) for q in data[:2]], k=4) == batch[:2]


def test_narrow_ef_construction_without_m_still_builds():
    db = vellox.open(":memory:", dimensions=4, ef_construction=8)
    db.set("a", [1, 2, 3, 4])
    db.set(ids=["b", "c"], vectors=[[1, 1, 1, 1], [2, 2, 2, 2]])
    assert db.search([1, 2, 3, 4], k=1)[0]["id"] == "a"
    assert db.info()["hnsw_ef_construction"] == 8


def test_second_batch_becomes_a_frozen_segment():
    db = vellox.open(":memory:", dimensions=2)
    db.set(ids=[str(i) for i in range(10)], vectors=[[i, 0] for i in range(10)])
    assert (db.info()["mutable_segment_vectors"], db.info()["frozen_segment_count"]) == (10, 0)
    db.set(ids=[f"b{i}" for i in range(5)], vectors=[[i, 1] for i in range(5)])
    assert (db.info()["mutable_segment_vectors"], db.info()["frozen_segment_count"]) == (10, 1)
    assert db.search([4, 1], k=1)[0]["id"] == "b4"


def test_debug_search_timing(filled):
    timing = filled._debug_search_timing([0, 0, 0], 5, n_iterations=10)
    assert set(timing) == {
        "search_per_call_us",
        "hnsw_per_call_us",
        "hnsw_tight_per_call_us",
        "overhead_per_call_us",
        "gil_overhead_per_call_us",
        "n_iterations",
    }
    assert timing["n_iterations"] == 10.0
    assert math.isnan(filled._debug_search_timing([0, 0, 0], 5, n_iterations=0)["search_per_call_us"])


def test_huge_k_is_capped_by_the_candidates(filled):
    assert len(filled.search([0, 0, 0], k=2**63)) == 20
    assert len(filled.search_batch([[0, 0, 0]], k=2**64 - 1)[0]) == 20


def test_batch_search_over_many_frozen_segments():
    # Each later batch becomes a frozen segment; from four on they are searched
    # in parallel inside the batch search's own parallel loop.
    # (large enough that the store searches its graphs rather than scanning;
    # the frozen ones small enough, 750 in all, that no background merge
    # joins them)
    data = clustered(1850, 8, seed=5)
    db = vellox.open(":memory:", dimensions=8)
    for start, stop in [(0, 1100)] + [(1100 + p * 150, 1250 + p * 150) for p in range(5)]:
        db.set(ids=[str(i) for i in range(start, stop)], vectors=data[start:stop])
    assert db.info()["frozen_segment_count"] == 5
    queries = np.ascontiguousarray(data[::148])
    batch = db.search_batch(queries, k=5)
    assert batch == [db.search(q, k=5) for q in queries]
    assert all(hits[0]["id"] == str(i * 148) for i, hits in enumerate(batch))


def search_one(db, query, **kwargs):
    return db.search(query, **kwargs)


def search_in_batch(db, query, **kwargs):
    return db.search_batch([query], **kwargs)[0]


@pytest.mark.parametrize("search", [search_one, search_in_batch])
@pytest.mark.parametrize(
    "metric, query, distance, score",
    [("l2", [3.0, 5.0], 5.0, 1.0 / 6.0), ("cosine", [2.0, 0.0], 1.0, 0.0), ("ip", [1.0, 2.0], -2.0, 2.0)],
)
def test_result_dicts_hold_id_distance_score_and_metadata_in_order(search, metric, query, distance, score):
    db = vellox.open(":memory:", dimensions=2, metric=metric)
    db.set("a", [0.0, 1.0], {"tags": ["x", {"n": 1}], "v": None})
    db.set("b", [0.0, 1.0])
    hits = search(db, query, k=2)
    assert [list(h) for h in hits] == [["id", "distance", "score", "metadata"]] * 2
    assert sorted(h["id"] for h in hits) == ["a", "b"]
    for h in hits:
        assert type(h["distance"]) is float and type(h["score"]) is float
        assert math.isclose(h["distance"], distance, rel_tol=1e-6, abs_tol=1e-6)
        assert math.isclose(h["score"], score, rel_tol=1e-6, abs_tol=1e-6)
    by_id = {h["id"]: h["metadata"] for h in hits}
    assert by_id == {"a": {"tags": ["x", {"n": 1}], "v": None}, "b": {}}
    # Every result owns its metadata: changing one changes nothing stored.
    by_id["a"]["tags"][1]["n"] = 2
    by_id["b"]["k"] = 1
    again = {h["id"]: h["metadata"] for h in search(db, query, k=2)}
    assert again == {"a": {"tags": ["x", {"n": 1}], "v": None}, "b": {}}


def test_records_without_metadata_get_an_empty_dict_each():
    db = vellox.open(":memory:", dimensions=2)
    db.set(ids=["a", "b", "c"], vectors=[[0, 0], [1, 0], [2, 0]])
    for hits in db.search_batch([[0, 0], [2, 0]], k=3) + [db.search([1, 0], k=3)]:
        assert [h["metadata"] for h in hits] == [{}, {}, {}]
        assert len({id(h["metadata"]) for h in hits}) == 3


@pytest.mark.parametrize("enabled", [True, False])
def test_search_batch_leaves_the_garbage_collector_as_it_found_it(enabled):
    import gc

    db = vellox.open(":memory:", dimensions=2)
    db.set(ids=[str(i) for i in range(200)], vectors=[[i, 1] for i in range(200)])
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        assert len(db.search_batch([[i, 1] for i in range(50)], k=5)) == 50
        assert gc.isenabled() is enabled
        with pytest.raises(ValueError, match="Query dimension mismatch"):
            db.search_batch([[0, 1], [0, 1, 2]], k=1)
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()
