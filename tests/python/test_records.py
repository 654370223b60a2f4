import threading

import numpy as np
import pytest
import vellox

V = [0.1, 0.2, 0.3]


def test_set_call_forms(db):
    assert db.set("a", V) == 1
    assert db.set([{"id": "b", "vector": V}, {"id": "c", "vector": V, "metadata": {"k": 1}}]) == 2
    assert db.set(ids=["d", "e"], vectors=[V, V], metadatas=[{"n": 1}]) == 2
    assert db.set(ids=["f"], vectors=np.ones((1, 3), dtype=np.float32), metadatas=[]) == 1
    assert db.get("d")["metadata"] == {"n": 1}
    assert db.get("e")["metadata"] == {}
    assert db.get("f") == {"id": "f", "vector": [1.0, 1.0, 1.0], "metadata": {}}
    assert len(db) == 6


def test_documents_go_through_the_embedding_function():
    calls = []

    def embed(texts):
        calls.append(list(texts))
        return np.array([[len(t), 0, 1] for t in texts], dtype=np.float32)

    db = vellox.open(":memory:", dimensions=3, embedding_fn=embed)
    assert db.set(ids=["a", "b"], documents=["x", "yy"], metadatas=[{"m": 1}]) == 2
    assert db.set("c", document="zzz") == 1
    assert db.set([{"id": "d", "document": "dddd"}, {"id": "e", "vector": V}]) == 2
    assert calls == [["x", "yy"], ["zzz"], ["dddd"]]
    assert db.get("b")["vector"] == [2.0, 0.0, 1.0]
    assert db.get("a")["metadata"] == {"m": 1}
    assert db.embedding_fn is embed


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.set(ids=["a", "b"], vectors=[V]), "ids and vectors must have same length: 2 vs 1"),
        (lambda db: db.set(ids=["a"], documents=["x", "y"]), "ids and documents must have same length: 1 vs 2"),
        (lambda db: db.set(ids=["a"], documents=["x"], vectors=[V]), "Cannot provide both vectors and documents"),
        (lambda db: db.set(5), "First argument must be a string (id) or list of dicts"),
        (lambda db: db.set(), "set() requires either (id, vector) or a list of items or (ids=, vectors=)"),
        (lambda db: db.set("a", V, document="d"), "Cannot provide both vector and document"),
        (lambda db: db.set("a"), "vector or document required when id is a string"),
        (
            lambda db: db.set("a", document="d"),
            "No embedding function configured. Pass embedding_fn to open() or provide vectors directly.",
        ),
        (
            lambda db: db.set([{"id": "a", "document": "d"}]),
            "No embedding function configured. Pass embedding_fn to open() or provide vectors directly.",
        ),
        (lambda db: db.set([5]), "Item at index 0 must be a dict"),
        (lambda db: db.set([{"id": "a", "vector": V}, {"vector": V}]), "Item at index 1 missing 'id' field"),
        (lambda db: db.set([{"id": "a"}]), "Item 'a' must have either 'vector' or 'document' field"),
        (lambda db: db.set([{"id": "a", "document": 5}]), "Item 'a': 'document' must be a string"),
        (
            lambda db: db.set([{"id": "a", "document": "d", "vector": V}]),
            "Item 'a': cannot have both 'vector' and 'document' - use one or the other",
        ),
        (lambda db: db.set([{"id": "a", "vector": V, "text": 5}]), "Item 'a': 'text' must be a string"),
        (
            lambda db: db.set([{"id": "a", "vector": V, "text": "t", "metadata": {"text": "x"}}]),
            "Item 'a': cannot have both 'text' field and 'metadata.text' - use one or the other",
        ),
        (lambda db: db.set("a", [1, 2]), "Vector dimension mismatch: store expects 3, got 2"),
        (lambda db: db.update("a"), "update() requires at least one of vector, metadata, or text"),
        (lambda db: db.update("missing", metadata={}), "Vector with ID 'missing' not found"),
        (
            lambda db: db.update("a", text="t", metadata={"text": "x"}),
            "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other",
        ),
    ],
)
def test_record_errors_write_nothing(db, call, message):
    with pytest.raises(ValueError) as info:
        call(db)
    assert str(info.value) == message
    assert len(db) == 0


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda db: db.get(3), "id"),
        (lambda db: db.exists(None), "id"),
        (lambda db: 3 in db, "id"),
        (lambda db: db.get_batch("ab"), "ids"),
        (lambda db: db.set("a", "abc"), "vector"),
        (lambda db: db.set("a", V, metadata=[1]), "metadata"),
        (lambda db: db.set(ids="a", vectors=[V]), "ids"),
        (lambda db: db.set(ids=["a"], vectors=5), "vectors"),
        (lambda db: db.update("a", text=5), "text"),
        (lambda db: db.delete(5), "ids"),
    ],
)
def test_wrong_types_name_the_argument(db, call, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        call(db)


def test_get_update_delete_and_membership(db):
    db.set("a", V, {"k": 1})
    db.set("b", V)
    assert db.get("missing") is None
    first, missing, again = db.get_batch(["a", "missing", "a"])
    assert missing is None and first == again and first["metadata"] == {"k": 1}

    db.update("a", metadata={"k": 2})
    assert db.get("a")["metadata"] == {"k": 2}
    assert list(db.ids()) == ["a", "b"]  # metadata-only update keeps the slot
    db.update("a", vector=[1, 1, 1])
    assert db.get("a") == {"id": "a", "vector": [1.0, 1.0, 1.0], "metadata": {"k": 2}}
    assert list(db.ids()) == ["b", "a"]  # a new vector moves the record to a new slot
    db.update("b", text="t")
    assert db.get("b")["metadata"] == {"text": "t"}
    assert list(db.ids()) == ["b", "a"]  # so does a text-only update: no tombstone is left

    assert "a" in db and db.exists("a")
    assert db.delete("a") == 1
    assert db.delete("a") == 0
    assert "a" not in db
    assert db.delete(["b", "zz", "b"]) == 1
    assert db.is_empty() and not db and len(db) == 0
    assert db.info()["deleted_count"] == 3  # one replaced, two deleted


def test_items_with_text_keep_it_in_metadata(db):
    assert db.set([{"id": "a", "vector": V, "text": "hi"}, {"id": "b", "vector": V}]) == 2
    assert db.get("a")["metadata"] == {"text": "hi"}


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf"), 1e300])
def test_non_finite_vectors_are_refused_before_anything_is_written(db, bad):
    with pytest.raises(RuntimeError, match=r"^Segment insert failed: Vector contains invalid values \(NaN or Infinity\)$"):
        db.set("a", [1.0, bad, 0.0])
    with pytest.raises(RuntimeError, match=r"^Segment parallel build failed: Vector contains invalid values"):
        db.set(ids=["x", "y"], vectors=[V, [bad, 0, 0]])
    assert len(db) == 0
    db.set("ok", V)
    with pytest.raises(RuntimeError, match="invalid values"):
        db.update("ok", vector=[bad, 0, 0])
    assert db.get("ok")["vector"] == pytest.approx(V)
    assert db.info()["deleted_count"] == 0


def write_list(db, form, ids, vectors, metadatas):
    if form == "columns":
        db.set(ids=ids, vectors=vectors, metadatas=metadatas)
    else:  # items with text are written one at a time
        db.set([{"id": i, "vector": v, "metadata": m, "text": "t"}
                for i, v, m in zip(ids, vectors, metadatas)])


@pytest.mark.parametrize(
    "bad_id, bad_vector, bad_metadata, error, message",
    [
        ("bad", [1, 2], {}, ValueError, "^Vector 2 dimension mismatch: expected 3, got 2$"),
        ("bad", [1, float("nan"), 3], {}, RuntimeError, "invalid values"),
        ("x" * 65537, V, {}, RuntimeError, "^ID length 65537 exceeds maximum 65536$"),
        ("bad", V, {"k": "m" * 16777216}, RuntimeError,
         r"^Metadata length \d+ exceeds maximum 16777216$"),
    ],
)
@pytest.mark.parametrize("form", ["columns", "items with text"])
@pytest.mark.parametrize("first_batch", [True, False])
def test_a_refused_batch_writes_none_of_its_items(db, first_batch, form, bad_id, bad_vector,
                                                  bad_metadata, error, message):
    if not first_batch:
        db.set("a", V, {"v": 1})
    before = list(db)
    with pytest.raises(error, match=message):
        write_list(db, form, ["a", "new", bad_id], [[1, 1, 1], V, bad_vector],
                   [{"v": 2}, {}, bad_metadata])
    assert list(db) == before
    assert db.count({"v": 2}) == 0


def test_batch_replaces_live_ids_first(db):
    db.set("a", V)
    assert db.set(ids=["b", "a"], vectors=[V, [1, 1, 1]]) == 2
    assert list(db.ids()) == ["a", "b"]
    assert db.get("a")["vector"] == [1.0, 1.0, 1.0]


def test_iterators_snapshot_ids_and_skip_deleted(db):
    for name in "abc":
        db.set(name, V)
    ids = db.ids()
    records = iter(db)
    db.delete("b")
    db.set("d", V)
    assert list(ids) == ["a", "c"]
    assert [r["id"] for r in records] == ["a", "c"]
    assert [r["id"] for r in db.items()] == ["a", "c", "d"]
    assert list(ids) == []


def test_ef_search_property(db):
    db.ef_search = 0
    assert db.ef_search == 0
    assert db.info()["hnsw_ef_search"] == 0
    with pytest.raises(TypeError):
        db.ef_search = "x"
    with pytest.raises(AttributeError):
        del db.ef_search


def test_threads_write_and_read_without_losing_writes():
    db = vellox.open(":memory:", dimensions=8)
    errors = []

    def writer(t):
        try:
            for i in range(200):
                db.set(f"{t}-{i}", np.full(8, i, dtype=np.float32), {"t": t})
                if i % 20 == 0:
                    db.set(ids=[f"{t}-b{i}-{j}" for j in range(5)], vectors=np.ones((5, 8), dtype=np.float32))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    def reader():
        try:
            for _ in range(200):
                db.get_batch(["0-1", "1-1"])
                db.search(np.zeros(8, dtype=np.float32), k=3)
                len(db)
                list(db.ids())[:5]
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(db) == 4 * (200 + 10 * 5)
    assert db.get("3-199")["metadata"] == {"t": 3}


def test_cycle_through_the_embedding_function_is_collected():
    import gc
    import weakref

    class Embed:
        def __call__(self, texts):
            return [[1.0, 0.0, 0.0] for _ in texts]

    embed = Embed()
    embed.db = vellox.open(":memory:", dimensions=3, embedding_fn=embed)
    alive = weakref.ref(embed)
    del embed
    gc.collect()
    assert alive() is None
