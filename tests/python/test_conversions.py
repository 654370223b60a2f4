import numpy as np
import pytest
import vellox

V = [0.0, 0.0, 1.0]


@pytest.mark.parametrize(
    "given, returned",
    [
        ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
        ({"x": True, "y": False}, {"x": True, "y": False}),
        ({"x": np.bool_(True)}, {"x": True}),
        ({"x": 2**70}, {"x": float(2**70)}),
        ({"x": 2**64 - 1}, {"x": float(2**64 - 1)}),
        ({"x": -(2**63)}, {"x": -(2**63)}),
        ({"x": float("nan"), "y": float("inf")}, {"x": None, "y": None}),
        ({"x": np.int64(7), "y": np.float32(0.5)}, {"x": 7, "y": 0.5}),
        ({"n": None, "l": [1, "a", [True]], "d": {"z": {}}}, {"d": {"z": {}}, "l": [1, "a", [True]], "n": None}),
    ],
)
def test_metadata_round_trip(db, given, returned):
    db.set("a", V, given)
    metadata = db.get("a")["metadata"]
    assert metadata == returned
    assert list(metadata) == sorted(metadata)
    for key, value in returned.items():
        assert type(metadata[key]) is type(value)


@pytest.mark.parametrize(
    "metadata, error, message",
    [
        ({"x": (1, 2)}, ValueError, "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict"),
        ({"x": {1, 2}}, ValueError, "Unsupported type 'set' for metadata"),
        ({"x": b"raw"}, ValueError, "Unsupported type 'bytes' for metadata"),
        ({1: "a"}, TypeError, "'int' object cannot be converted to 'str'"),
    ],
)
def test_unconvertible_metadata(db, metadata, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        db.set("a", V, metadata)
    assert len(db) == 0


def test_vector_inputs(db):
    db.set("list", [1, 2, 3])
    db.set("tuple", (1, 2, 3))
    db.set("f64", np.array([1, 2, 3], dtype=np.float64))
    db.set("f32", np.array([1, 2, 3], dtype=np.float32))
    db.set("strided", np.arange(6, dtype=np.float32)[::2])
    assert {tuple(r["vector"]) for r in db.items()} == {(1.0, 2.0, 3.0), (0.0, 2.0, 4.0)}


def test_query_conversion(db):
    db.set("a", [1, 2, 3])
    assert db.search(np.array([1, 2, 3], dtype=np.float64), k=1)[0]["id"] == "a"
    with pytest.raises(ValueError, match="^Invalid numpy array: The given array is not contiguous$"):
        db.search(np.arange(6, dtype=np.float32)[::2], k=1)
    with pytest.raises(ValueError, match=r"^query must be a list of floats or 1D numpy array \(dtype=float32\)$"):
        db.search(["a", "b", "c"], k=1)


@pytest.mark.parametrize(
    "returned, message",
    [
        (lambda n: np.zeros((n - 1, 3), dtype=np.float32), "embedding_fn returned 2 vectors for 3 documents"),
        (lambda n: [[0, 0, 1]] * (n - 1), "embedding_fn returned 2 vectors for 3 documents"),
        (lambda n: np.zeros((3, n), dtype=np.float32).T[:, :], "embedding_fn returned non-contiguous array"),
        (lambda n: "nope", "embedding_fn must return a 2D numpy array or list of lists of floats"),
    ],
)
def test_embedding_function_results_are_checked(returned, message):
    def embed(texts):
        result = returned(len(texts))
        if message.endswith("non-contiguous array"):
            result = np.zeros((6, 6), dtype=np.float32)[::2, ::2]
        return result

    db = vellox.open(":memory:", dimensions=3, embedding_fn=embed)
    with pytest.raises(ValueError, match=f"^{message}$"):
        db.set(ids=["a", "b", "c"], documents=["x", "y", "z"])


def test_fortran_ordered_embeddings_use_logical_rows():
    rows = np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float32)
    db = vellox.open(":memory:", dimensions=3, embedding_fn=lambda texts: np.asfortranarray(rows))
    db.set(ids=["a", "b"], documents=["x", "y"])
    assert db.get("b")["vector"] == [4.0, 5.0, 6.0]


def test_embedding_function_exceptions_propagate():
    def embed(texts):
        raise KeyError("boom")

    db = vellox.open(":memory:", dimensions=3, embedding_fn=embed)
    with pytest.raises(KeyError):
        db.set("a", document="x")


@pytest.mark.parametrize(
    "metric, vector, query, distance, score",
    [
        ("l2", [0, 0, 1], [0, 0, 1], 0.0, 1.0),
        ("l2", [0, 3, 4], [0, 0, 0], 5.0, 1 / 6),
        ("cosine", [1, 0, 0], [1, 1, 0], 1 - 2**-0.5, 2**-0.5),
        ("ip", [1, 2, 3], [1, 1, 1], -6.0, 6.0),
    ],
)
def test_result_dicts_and_scores(metric, vector, query, distance, score):
    db = vellox.open(":memory:", dimensions=3, metric=metric)
    db.set("a", vector, {"m": 1})
    (hit,) = db.search(query, k=1)
    assert list(hit) == ["id", "distance", "score", "metadata"]
    assert hit["id"] == "a" and hit["metadata"] == {"m": 1}
    assert hit["distance"] == pytest.approx(distance, abs=1e-6)
    assert hit["score"] == pytest.approx(score, abs=1e-6)


def test_store_errors_map_by_message(db):
    db.set("a", V)
    with pytest.raises(ValueError, match="not found"):
        db.update("zz", vector=V)
    with pytest.raises(RuntimeError):
        db.set("b", [float("nan"), 0, 0])
