"""Multi-vector databases: documents and queries as token embeddings, ranked
by exact late-interaction (MaxSim) scores checked against NumPy."""

import numpy as np
import pytest

import vellox
from sigkill_rounds import CrashRounds

DIM = 8
SMALL = {"repetitions": 2, "partition_bits": 2, "d_proj": None}


def maxsim(query, document):
    return float((np.asarray(query, np.float32) @ np.asarray(document, np.float32).T)
                 .max(axis=1).sum())


def documents(count, seed=0, dim=DIM):
    rng = np.random.default_rng(seed)
    return {f"d{i}": rng.standard_normal((int(rng.integers(1, 5)), dim)).astype(np.float32)
            for i in range(count)}


def fill(db, docs):
    return db.set([{"id": key, "vectors": tokens, "metadata": {"n": i}}
                   for i, (key, tokens) in enumerate(docs.items())])


def exact_top(query, docs, k):
    scores = sorted(((maxsim(query, tokens), key) for key, tokens in docs.items()), reverse=True)
    return [(key, -score) for score, key in scores[:k]]


def assert_matches_exact(results, query, docs, k):
    expected = exact_top(query, docs, k)
    assert [r["id"] for r in results] == [key for key, _ in expected]
    for result, (_, distance) in zip(results, expected):
        assert result["distance"] == pytest.approx(distance, rel=1e-5, abs=1e-5)


@pytest.mark.parametrize("multi_vector, message", [
    (1, "multi_vector must be True, False, or dict"),
    ("yes", "multi_vector must be True, False, or dict"),
    ({"d_proj": 300}, "must be between 0 and 255"),
    ({"d_proj": 16}, "d_proj (16) cannot exceed token_dim (8)"),
])
def test_open_refuses_bad_configurations(multi_vector, message):
    with pytest.raises((ValueError, RuntimeError), match=message.replace("(", r"\(")
                       .replace(")", r"\)")):
        vellox.open(":memory:", dimensions=DIM, multi_vector=multi_vector)


def test_open_refuses_quantization_and_existing_single_vector_databases(tmp_path):
    with pytest.raises(ValueError, match="Multi-vector stores don't support quantization yet"):
        vellox.open(":memory:", dimensions=16, multi_vector=True, quantization=True)
    path = str(tmp_path / "single")
    vellox.open(path, dimensions=DIM).close()
    with pytest.raises(ValueError, match="Cannot open existing single-vector database"):
        vellox.open(path, dimensions=DIM, multi_vector=SMALL)


def test_small_store_is_ranked_by_exact_maxsim():
    db = vellox.open(":memory:", dimensions=DIM, multi_vector=SMALL)
    assert db.is_multi_vector and db.dimensions == DIM
    docs = documents(10)
    assert fill(db, docs) == 10
    query = np.random.default_rng(1).standard_normal((3, DIM)).astype(np.float32)
    assert_matches_exact(db.search(query, k=4), query, docs, 4)
    # A list of lists is the same query.
    assert_matches_exact(db.search(query.tolist(), k=4, rerank_factor=3), query, docs, 4)
    approx = db.search(query, k=4, rerank=False)
    assert len(approx) == 4 and {r["id"] for r in approx} <= set(docs)
    assert [r["distance"] for r in approx] == sorted(r["distance"] for r in approx)


def test_large_store_reranks_graph_candidates_by_maxsim():
    # Past the exhaustive limit, candidates come from the encodings' graph.
    db = vellox.open(":memory:", dimensions=4, multi_vector=SMALL)
    docs = documents(5100, seed=2, dim=4)
    fill(db, docs)
    query = np.random.default_rng(3).standard_normal((2, 4)).astype(np.float32)
    # Enough candidates to cover every document: the exact answer.
    assert_matches_exact(db.search(query, k=5, rerank_factor=2000), query, docs, 5)
    # Fewer candidates: whatever is returned carries its exact score.
    for result in db.search(query, k=5):
        assert result["distance"] == pytest.approx(-maxsim(query, docs[result["id"]]),
                                                   rel=1e-5, abs=1e-5)


@pytest.mark.parametrize("items, error, message", [
    ([["d", [[1.0] * DIM]]], ValueError, "Item at index 0 must be a dict"),
    ([{"vectors": [[1.0] * DIM]}], ValueError, "Item at index 0 missing 'id' field"),
    ([{"id": "d"}], ValueError, r"Item 'd' missing 'vectors' field \(multi-vector store\)"),
    ([{"id": "d", "vectors": []}], ValueError, "Item 'd': 'vectors' must not be empty"),
    ([{"id": "d", "vectors": np.ones((2, DIM))}], ValueError,
     "multi-vector query must be a 2D numpy array or list of lists"),
    ([{"id": "d", "vectors": [[1.0] * (DIM - 1)]}], ValueError,
     "Token 0 has dimension 7 but expected 8"),
    ([{"id": "d", "vectors": [[float("nan")] * DIM]}], RuntimeError,
     r"Token 0 contains invalid values \(NaN or Infinity\)"),
])
def test_set_messages(items, error, message):
    db = vellox.open(":memory:", dimensions=DIM, multi_vector=SMALL)
    with pytest.raises(error, match=message):
        db.set(items)
    assert len(db) == 0


def test_a_failed_document_stops_the_list_and_single_vectors_are_refused():
    db = vellox.open(":memory:", dimensions=DIM, multi_vector=SMALL)
    good = [[1.0] * DIM]
    with pytest.raises(ValueError, match="Token 0 has dimension 2"):
        db.set([{"id": "a", "vectors": good}, {"id": "b", "vectors": [[1.0, 2.0]]},
                {"id": "c", "vectors": good}])
    assert list(db.ids()) == ["a"]
    for write in (lambda: db.set("x", [1.0] * 32),
                  lambda: db.set(ids=["x"], vectors=[[1.0] * 32]),
                  lambda: db.update("a", vector=[1.0] * 32),
                  lambda: db.set_sparse("a", {1: 1.0}),
                  lambda: db.set_sparse("new", {1: 1.0}),
                  lambda: db.set_hybrid_sparse("new", [1.0] * 32, {1: 1.0})):
        with pytest.raises(RuntimeError, match="This is a multi-vector store"):
            write()
    db.update("a", metadata={"kept": True})
    assert db.search(good, k=1)[0]["metadata"] == {"kept": True}


@pytest.mark.parametrize("query, options, error, message", [
    ([], {}, RuntimeError, "Cannot search with empty query tokens"),
    ([[1.0] * DIM], {"filter": {"n": 1}}, RuntimeError,
     "Metadata filters are not yet supported for multi-vector search"),
    ([[1.0] * DIM], {"max_distance": 1.0}, RuntimeError,
     "max_distance is not yet supported for multi-vector search"),
    ([[1.0] * 7], {}, ValueError, "Query token 0 has dimension 7 but expected 8"),
    (np.ones((2, DIM)), {}, ValueError,
     "multi-vector query must be a 2D numpy array or list of lists"),
    (np.ones((DIM, 2), np.float32).T, {}, ValueError, "2D array must be contiguous"),
    ([[1.0] * DIM], {"rerank_factor": 0}, ValueError, "rerank_factor must be at least 1"),
])
def test_search_messages(query, options, error, message):
    db = vellox.open(":memory:", dimensions=DIM, multi_vector=SMALL)
    fill(db, documents(3))
    with pytest.raises(error, match=message):
        db.search(query, k=2, **options)


def test_pooled_documents_persist_with_their_configuration(tmp_path):
    path = str(tmp_path / "m")
    config = dict(SMALL, pool_factor=2, seed=9)
    db = vellox.open(path, dimensions=DIM, multi_vector=config)
    docs = documents(12, seed=4)
    fill(db, docs)
    db.delete(["d3"])
    query = np.random.default_rng(5).standard_normal((2, DIM)).astype(np.float32)
    before = db.search(query, k=5)
    approx_before = db.search(query, k=5, rerank=False)
    db.close()
    # Reopened without the multi-vector argument: the stored configuration
    # rebuilds the encoder, and the token dimension is reported.
    db = vellox.open(path)
    assert db.is_multi_vector and db.dimensions == DIM and len(db) == 11
    assert db.search(query, k=5) == before
    assert db.search(query, k=5, rerank=False) == approx_before
    db.compact()
    db.flush()
    db.close()
    db = vellox.open(path)
    assert db.search(query, k=5) == before
    db.close()


def test_documents_survive_sigkill_with_their_own_tokens(tmp_path):
    rounds = CrashRounds(str(tmp_path / "db"), seed=13, multi=True)
    for _ in range(12):
        rounds.run_round()
