import numpy as np
import pytest
import vellox

from test_filters import evaluate

NAN = float("nan")


def clustered(n, d, seed=0, clusters=20):
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, d)).astype(np.float32)
    return (centers[rng.integers(0, clusters, n)] + 0.3 * rng.standard_normal((n, d))).astype(np.float32)


N = 20_000
D = 16


@pytest.fixture(scope="module")
def corpus():
    """20 000 clustered vectors whose metadata gives filters of every size:
    g (i % 100), a tenth-sized bucket, a tag string, one lone record."""
    vectors = clustered(N, D, seed=3)
    metadata = [
        {"g": i % 100, "tenth": i % 10 == 3, "tag": f"t{i % 7}", **({"lone": "yes"} if i == 12_345 else {})}
        for i in range(N)
    ]
    db = vellox.open(":memory:", dimensions=D)
    db.set(ids=[str(i) for i in range(N)], vectors=vectors, metadatas=metadata)
    deleted = [str(i) for i in range(0, N, 50)]  # every 50th record is gone
    db.delete(deleted)
    live = np.ones(N, dtype=bool)
    live[::50] = False
    return db, vectors, metadata, live


def exact_top_k(vectors, metadata, live, f, query, k):
    keep = [i for i in range(len(vectors)) if live[i] and evaluate(f, metadata[i])]
    if not keep:
        return [], []
    d = np.sqrt(((vectors[keep].astype(np.float64) - query.astype(np.float64)) ** 2).sum(1))
    order = np.argsort(d, kind="stable")[:k]
    return [str(keep[i]) for i in order], [d[i] for i in order]


def check_hits(hits, metadata, live, f):
    ids = [h["id"] for h in hits]
    assert len(set(ids)) == len(ids), "an id twice"
    assert all(live[int(i)] and evaluate(f, metadata[int(i)]) for i in ids)
    distances = [h["distance"] for h in hits]
    assert distances == sorted(distances)
    return ids


# (filter, answered exactly): small known matching sets are scored directly,
# so their lists equal the plain-Python top-k; the others walk the graph.
CASES = [
    ({"g": 7}, True),  # 1 %, from the index
    ({"g": {"$in": [1, 2, 3, 4, 5, 6, 7]}}, True),  # 7 %, still small enough at k=10, ef=100
    ({"lone": "yes"}, True),  # one record among 20 000, from the index
    ({"$or": [{"lone": "yes"}, {"x": {"$contains": "\0"}}]}, False),  # the same, record by record
    ({"tag": {"$contains": "5"}, "g": {"$lt": 3}}, True),  # candidates confirmed one by one
    ({"tenth": True}, False),  # 10 %: the filtered walk
    ({"g": {"$gte": 50}}, False),  # 50 %: post-filtering
    ({"tag": {"$ne": "t1"}}, False),  # the record form of a wide filter
    ({"g": {"$gt": NAN}}, True),  # NaN selects nothing
    ({"$or": [{"g": {"$lte": NAN}}, {"x": {"$contains": "\0"}}]}, True),
    ({"nowhere": 1}, True),
]


@pytest.mark.parametrize("f, is_exact", CASES, ids=[repr(c[0]) for c in CASES])
def test_filtered_hits_are_live_matching_and_ordered(corpus, f, is_exact):
    db, vectors, metadata, live = corpus
    rng = np.random.default_rng(1)
    recall = []
    for qi in rng.integers(0, N, 12):
        query = vectors[qi] + 0.05
        hits = db.search(query, k=10, filter=f)
        ids = check_hits(hits, metadata, live, f)
        truth, distances = exact_top_k(vectors, metadata, live, f, query, 10)
        if is_exact:
            assert ids == truth
            np.testing.assert_allclose([h["distance"] for h in hits], distances, rtol=1e-4)
        else:
            assert len(ids) == len(truth)
            recall.append(len(set(ids) & set(truth)) / max(1, len(truth)))
    if recall:
        assert np.mean(recall) >= 0.9


def test_batch_search_shares_the_filter_and_equals_single_searches(corpus):
    db, vectors, metadata, live = corpus
    queries = vectors[:6] + 0.01
    for f in ({"g": 3}, {"tenth": True}, {"$not": {"tenth": True}}):
        batch = db.search_batch(queries, k=5, filter=f)
        assert [[h["id"] for h in hits] for hits in batch] == [
            [h["id"] for h in db.search(q, k=5, filter=f)] for q in queries
        ]


def test_filters_combine_with_max_distance_and_ef(corpus):
    db, vectors, metadata, live = corpus
    query = vectors[7]
    hits = db.search(query, k=10, ef=10, filter={"g": 7}, max_distance=0.0)
    assert [h["id"] for h in hits] == ["7"]
    assert db.search(query, k=10, filter={"g": 7}, max_distance=NAN) == []


def test_small_stores_answer_exactly_and_records_without_metadata_read_as_empty():
    db = vellox.open(":memory:", dimensions=2)
    db.set("plain", [0.0, 0.0])
    db.set(ids=["a", "b", "c"], vectors=[[1, 0], [2, 0], [3, 0]], metadatas=[{"x": 5}, {"x": 5.0}, {"x": 6}])
    assert [h["id"] for h in db.search([0, 0], k=10, filter={"x": {"$ne": 5}})] == ["plain", "b", "c"]
    assert [h["id"] for h in db.search([0, 0], k=10, filter={"x": 5})] == ["a"]
    assert [h["id"] for h in db.search([0, 0], k=10, filter={"x": {"$gte": 5}})] == ["a", "b", "c"]
    db.delete("a")
    assert db.search([0, 0], k=10, filter={"x": 5}) == []
    assert [h["id"] for h in db.search([0, 0], k=1, filter={"$not": {"x": 6}})] == ["plain"]
    assert db.count({"$not": {"x": 6}}) == 2  # counting reads {} for "plain" too: it was given as {}


def test_many_frozen_segments_are_searched_with_the_filter():
    db = vellox.open(":memory:", dimensions=4)
    vectors = clustered(6 * 300, 4, seed=9)
    for part in range(6):  # each batch into existing graphs becomes a frozen segment
        rows = range(part * 300, (part + 1) * 300)
        db.set(ids=[str(i) for i in rows], vectors=vectors[part * 300:(part + 1) * 300],
               metadatas=[{"part": part, "odd": i % 2} for i in rows])
    assert db.info()["frozen_segment_count"] >= 4
    metadata = [{"part": i // 300, "odd": i % 2} for i in range(len(vectors))]
    live = np.ones(len(vectors), dtype=bool)
    for f in ({"part": 4}, {"odd": 1}, {"$or": [{"part": 0}, {"odd": {"$ne": 1}}]}):
        for qi in (5, 905, 1705):
            hits = db.search(vectors[qi], k=10, filter=f)
            ids = check_hits(hits, metadata, live, f)
            truth, _ = exact_top_k(vectors, metadata, live, f, vectors[qi], 10)
            assert len(set(ids) & set(truth)) >= 9


def test_a_repeated_filter_sees_every_write_and_tells_operands_apart():
    """A filter searched with again reuses its matching set until the next
    write; filters that differ only in an operand's kind never share one."""
    db = vellox.open(":memory:", dimensions=2)
    db.set(ids=["a", "b", "f", "n", "s"], vectors=[[1, 0], [2, 0], [3, 0], [4, 0], [5, 0]],
           metadatas=[{"x": 5}, {"x": 6}, {"x": 5.0}, {"x": None}, {"x": "5"}])

    def found(f):
        return [h["id"] for h in db.search([0, 0], k=10, filter=f)]

    f = {"x": 5}
    assert found(f) == ["a"]
    db.set("d", [0.5, 0], {"x": 5})
    assert found(f) == ["d", "a"]
    db.update("a", metadata={"x": 6})
    assert found(f) == ["d"]
    db.delete("d")
    assert found(f) == []
    db.set("b", [2, 0], {"x": 5})  # replaces b
    assert found(f) == ["b"]
    assert [[h["id"] for h in hits] for hits in db.search_batch([[0, 0]], k=10, filter=f)] == [["b"]]

    assert found({"x": {"$lt": NAN}}) == [] and found({"x": None}) == ["n"]
    assert found({"x": 5.0}) == ["f"] and found({"x": "5"}) == ["s"]
    assert found({"x": {"$in": [5]}}) == ["b"] and found({"x": {"$in": [5, 6]}}) == ["a", "b"]
    assert found({"x": {"$lt": 6}}) == ["b", "f"] and found({"x": {"$lte": 6}}) == ["a", "b", "f"]


@pytest.mark.parametrize("quantization", [None, "sq8"])
def test_every_matching_record_comes_back_when_k_reaches_the_matching_count(quantization):
    """A sparse graph (m = 4) does not reach every node from the entry point;
    a filtered answer short of min(k, matching live records) is topped up
    exactly, as an unfiltered one is."""
    n = 2_000
    vectors = np.random.default_rng(11).standard_normal((n, 32)).astype(np.float32)
    db = vellox.open(":memory:", dimensions=32, m=4, quantization=quantization)
    db.set(ids=[str(i) for i in range(n)], vectors=vectors,
           metadatas=[{"even": i % 2 == 0} for i in range(n)])
    db.delete([str(i) for i in range(0, n, 40)])  # 50 gone, all of them even
    live = n - 50
    for f, matching in (({"$not": {"zz": 1}}, live), ({"even": False}, n // 2),
                        ({"even": True}, n // 2 - 50)):
        for k in (matching, matching + 7):
            for qi in (1, 999):
                hits = db.search(vectors[qi], k=k, filter=f)
                assert len(hits) == matching
                assert len({h["id"] for h in hits}) == matching
                distances = [h["distance"] for h in hits]
                assert distances == sorted(distances)
