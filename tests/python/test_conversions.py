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


class Clears:
    """A number whose conversion empties every container in `victims`."""

    def __init__(self, victims):
        self.victims = victims

    def _clear(self):
        for victim in self.victims:
            victim.clear()

    def __index__(self):
        self._clear()
        return 7

    def __float__(self):
        self._clear()
        return 0.5


def nested(levels):
    """A dict holding lists: `levels` containers in all, one inside the other."""
    value = "leaf"
    for _ in range(levels - 1):
        value = [value]
    return {"v": value}


def nested_dicts(levels):
    value = {}
    for _ in range(levels - 1):
        value = {"d": value}
    return value


def list_containing_itself(victims):
    loop = []
    loop.append(loop)
    return V, {"loop": loop}


def dict_containing_itself(victims):
    loop = {}
    loop["loop"] = loop
    return V, loop


def index_clears_its_list(victims):
    items = [Clears(victims)] + [[i] for i in range(50)]
    victims.append(items)
    return V, {"items": items}


def float_clears_its_vector(victims):
    # Long enough that clearing it hands its item array back to the system.
    vector = [Clears(victims)] + [0.5] * 5_000_000
    victims.append(vector)
    return vector, {}


def value_clears_its_dict(victims):
    metadata = {"a": [Clears(victims)] + [[i] for i in range(50)], "b": [1, 2]}
    victims.append(metadata)
    return V, metadata


HOSTILE = [
    pytest.param(list_containing_itself, "refused", id="list-contains-itself"),
    pytest.param(dict_containing_itself, "refused", id="dict-contains-itself"),
    pytest.param(lambda victims: (V, nested(200_000)), "refused", id="list-200000-deep"),
    pytest.param(lambda victims: (V, nested_dicts(65)), "refused", id="dict-65-deep"),
    pytest.param(lambda victims: (V, nested(65)), "refused", id="list-65-deep"),
    pytest.param(lambda victims: (V, nested(64)), "kept", id="64-deep"),
    pytest.param(lambda victims: (V, nested_dicts(64)), "kept", id="dicts-64-deep"),
    pytest.param(index_clears_its_list, "either", id="index-clears-its-list"),
    pytest.param(float_clears_its_vector, "either", id="float-clears-its-vector"),
    pytest.param(value_clears_its_dict, "either", id="value-clears-its-dict"),
]


def write_single(db, vector, metadata, victims, embedded):
    db.set("x", vector, metadata)


def write_items(db, vector, metadata, victims, embedded):
    item = {"id": "x", "vector": vector, "metadata": metadata}
    batch = [item]
    victims += [item, batch]
    db.set(batch)


def write_parallel_lists(db, vector, metadata, victims, embedded):
    vectors, metadatas = [vector], [metadata]
    victims += [vectors, metadatas]
    db.set(ids=["x"], vectors=vectors, metadatas=metadatas)


def write_documents(db, vector, metadata, victims, embedded):
    rows, metadatas = [vector], [metadata]
    victims += [rows, metadatas]
    embedded.append(rows)
    db.set(ids=["x"], documents=["text"], metadatas=metadatas)


def write_update(db, vector, metadata, victims, embedded):
    db.update("x", vector=vector, metadata=metadata)


@pytest.mark.parametrize("write", [write_single, write_items, write_parallel_lists, write_documents, write_update])
@pytest.mark.parametrize("make, outcome", HOSTILE)
def test_hostile_values_never_crash(make, outcome, write):
    embedded = []
    db = vellox.open(":memory:", dimensions=3, embedding_fn=lambda texts: embedded.pop())
    db.set("x", [1, 1, 1], {"old": 1})
    before = db.get("x")
    victims = []
    vector, metadata = make(victims)

    if outcome == "refused":
        with pytest.raises(ValueError, match="^Metadata nesting depth exceeds maximum 64$"):
            write(db, vector, metadata, victims, embedded)
        assert db.get("x") == before
    elif outcome == "kept":
        write(db, vector, metadata, victims, embedded)
        expected = make([])[1]
        assert db.get("x")["metadata"] == expected
        assert db.get_batch(["x"])[0]["metadata"] == expected
        assert [hit["metadata"] for hit in db.search(V, k=1)] == [expected]
        assert [record["metadata"] for record in db.items()] == [expected]
        assert [record["metadata"] for record in db] == [expected]
    else:
        try:
            write(db, vector, metadata, victims, embedded)
        except (ValueError, TypeError):
            pass

    # Whatever happened, the store stays whole and usable.
    db.set("after", V, {"n": 1})
    assert {hit["id"] for hit in db.search(V, k=5)} == {"x", "after"}
    assert [record["id"] for record in db.items()] == list(db.ids())
    assert len(db) == 2
