import math

import numpy as np
import pytest
import vellox

N = 3_000
D = 32
K = 10


def clustered(n, d, seed, clusters=25):
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-1, 1, (clusters, d)).astype(np.float32)
    return (centers[rng.integers(0, clusters, n)] + 0.25 * rng.standard_normal((n, d))).astype(np.float32)


@pytest.fixture(scope="module")
def corpus():
    vectors = clustered(N, D, seed=1)
    queries = clustered(40, D, seed=2)
    stores = {}
    for name, options in {"float": {}, "sq8": {"quantization": "sq8"}, "sq8-raw": {"quantization": "sq8", "rescore": False}}.items():
        db = vellox.open(":memory:", dimensions=D, **options)
        # Single writes across the training point, then a batch of the rest.
        for i in range(300):
            db.set(str(i), vectors[i], {"even": i % 2 == 0})
        db.set(ids=[str(i) for i in range(300, N)], vectors=vectors[300:],
               metadatas=[{"even": i % 2 == 0} for i in range(300, N)])
        db.delete([str(i) for i in range(0, N, 7)])
        stores[name] = db
    live = np.array([i % 7 != 0 for i in range(N)])
    return vectors, queries, live, stores


def exact(vectors, live, query, mask=None):
    keep = live if mask is None else live & mask
    ids = np.flatnonzero(keep)
    d = np.sqrt(((vectors[ids].astype(np.float64) - query) ** 2).sum(1))
    return ids[np.argsort(d, kind="stable")[:K]]


@pytest.mark.parametrize("filtered", [False, True])
def test_quantized_store_answers_with_live_records_at_exact_distances(corpus, filtered):
    vectors, queries, live, stores = corpus
    even = np.arange(N) % 2 == 0
    found = {"float": 0, "sq8": 0}
    for q in queries:
        truth = set(exact(vectors, live, q, even if filtered else None).tolist())
        for name in found:
            hits = stores[name].search(q, k=K, filter={"even": True} if filtered else None)
            ids = [int(h["id"]) for h in hits]
            assert all(live[i] and (not filtered or i % 2 == 0) for i in ids)
            distances = [h["distance"] for h in hits]
            assert distances == sorted(distances)
            want = np.sqrt(((vectors[ids].astype(np.float64) - q) ** 2).sum(1))
            np.testing.assert_allclose(distances, want, rtol=1e-5)
            found[name] += len(truth & set(ids))
    total = K * len(queries)
    assert found["sq8"] / total >= found["float"] / total - 0.02


def test_quantized_store_without_rescoring_reports_no_nan(corpus):
    vectors, _, live, stores = corpus
    db = stores["sq8-raw"]
    for i in range(1, 200, 11):
        if not live[i]:
            continue
        hits = db.search(vectors[i], k=3)
        assert all(not math.isnan(h["distance"]) and h["distance"] >= 0 for h in hits)


def test_quantized_store_reports_its_graph_memory(corpus):
    _, _, _, stores = corpus
    flt, sq8 = stores["float"].info(), stores["sq8"].info()
    assert sq8["quantization"] is True
    assert 0 < sq8["graph_bytes"] < flt["graph_bytes"] + flt["vector_bytes"]
    assert sq8["total_memory_bytes"] == sq8["graph_bytes"] + sq8["vector_bytes"]
