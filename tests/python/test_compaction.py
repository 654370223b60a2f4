import os

import numpy as np
import pytest
import vellox

DIM = 8


def vectors(n, seed=0):
    return np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)


def state(db):
    return {r["id"]: (r["vector"], r["metadata"]) for r in db.items()}


def answers(db, queries, **kwargs):
    """Ids and distances of every query's hits, and what each filter selects."""
    hits = [[(h["id"], round(h["distance"], 4)) for h in db.search(q, k=10, **kwargs)]
            for q in queries]
    filters = [{"group": 1}, {"n": {"$gte": 150}}, {"$not": {"group": 0}}]
    return hits, [db.count(f) for f in filters], sorted(
        h["id"] for h in db.search(queries[0], k=500, filter={"group": 2}))


def fill(db, n=300):
    db.set(ids=[f"r{i}" for i in range(n)], vectors=vectors(n),
           metadatas=[{"group": i % 3, "n": i} for i in range(n)])


def churn(db, n=300):
    """Deletes a third of the records and replaces another third."""
    db.delete([f"r{i}" for i in range(0, n, 3)])
    for i in range(1, n, 3):
        db.set(f"r{i}", vectors(1, seed=1000 + i)[0], {"group": i % 3, "n": i, "v": 2})


@pytest.mark.parametrize(
    "steps, removed, ids",
    [
        # One deleted in the middle: the later records move down one slot.
        ([("set", "a"), ("set", "b"), ("set", "c"), ("delete", "b")], 1, ["a", "c"]),
        # Each superseded version of a record is a slot removed.
        ([("set", "a"), ("set", "a"), ("set", "a"), ("set", "a")], 3, ["a"]),
        ([("set", "a"), ("set", "b"), ("delete", "a"), ("delete", "b")], 2, []),
        ([("set", "a"), ("set", "b")], 0, ["a", "b"]),
    ],
)
def test_compact_counts_the_slots_it_removes(steps, removed, ids):
    db = vellox.open(":memory:", dimensions=3)
    for i, (op, key) in enumerate(steps):
        if op == "set":
            db.set(key, [i, 1, 0], {"i": i})
        else:
            db.delete(key)
    before = state(db)
    assert db.compact() == removed
    assert list(db.ids()) == ids and state(db) == before
    assert db.info()["deleted_count"] == 0 and db.compact() == 0
    assert [h["id"] for h in db.search([0, 1, 0], k=5)] == sorted(ids, key=lambda k: before[k][0])
    db.set("z", [9, 9, 9])
    assert list(db.ids()) == ids + ["z"]


@pytest.mark.parametrize("quantization", [False, True])
def test_compaction_keeps_records_filters_and_answers_across_reopen(tmp_path, quantization):
    path = str(tmp_path / "db")
    db = vellox.open(path, dimensions=DIM, quantization=quantization)
    fill(db)
    db.flush()
    churn(db)
    queries = vectors(5, seed=99)
    expected_state, expected_answers = state(db), answers(db, queries)
    assert db.info()["deleted_count"] == 200
    assert db.compact() == 200
    assert state(db) == expected_state and answers(db, queries) == expected_answers
    info = db.info()
    assert (info["deleted_count"], info["vector_count"]) == (0, 200)
    db.close()

    db = vellox.open(path)
    assert state(db) == expected_state and answers(db, queries) == expected_answers
    assert db.info()["deleted_count"] == 0
    db.close()


def test_a_compacting_flush_leaves_only_live_data_in_the_files(tmp_path):
    path = str(tmp_path / "db")
    db = vellox.open(path, dimensions=DIM)
    for round in range(6):
        db.set(ids=[f"r{i}" for i in range(200)], vectors=vectors(200, seed=round))
        db.flush()
    assert db.info()["deleted_count"] == 0 and len(db) == 200
    vector_files = [n for n in os.listdir(tmp_path) if ".vecs" in n]
    assert len(vector_files) == 1
    assert os.path.getsize(tmp_path / vector_files[0]) == 200 * DIM * 4
    graph_nodes = sum(os.path.getsize(tmp_path / "db.segments" / n)
                      for n in os.listdir(tmp_path / "db.segments"))
    db.close()

    # The same 200 records written once take the same room.
    fresh = str(tmp_path / "fresh")
    once = vellox.open(fresh, dimensions=DIM)
    once.set(ids=[f"r{i}" for i in range(200)], vectors=vectors(200, seed=5))
    once.close()
    fresh_nodes = sum(os.path.getsize(tmp_path / "fresh.segments" / n)
                      for n in os.listdir(tmp_path / "fresh.segments"))
    assert graph_nodes < 1.5 * fresh_nodes
    reopened = vellox.open(path)
    assert list(reopened.ids()) == [f"r{i}" for i in range(200)]
    assert np.allclose([r["vector"] for r in reopened.items()], vectors(200, seed=5))


@pytest.mark.parametrize("deleted, compacts", [(25, False), (26, True)])
def test_flush_compacts_above_a_quarter_of_deleted_slots(tmp_path, deleted, compacts):
    db = vellox.open(str(tmp_path / "db"), dimensions=3)
    db.set(ids=[str(i) for i in range(100)], vectors=[[i, 0, 1] for i in range(100)])
    db.delete([str(i) for i in range(deleted)])
    db.flush()
    assert db.info()["deleted_count"] == (0 if compacts else deleted)


@pytest.mark.parametrize("persistent", [False, True])
def test_leaving_a_with_block_compacts(tmp_path, persistent):
    path = str(tmp_path / "db") if persistent else ":memory:"
    with vellox.open(path, dimensions=DIM) as db:
        fill(db, 100)
        db.delete([f"r{i}" for i in range(50)])
    assert db.info()["deleted_count"] == 0 and len(db) == 50
    if persistent:
        db.close()
        reopened = vellox.open(path)
        assert reopened.info()["deleted_count"] == 0 and len(reopened) == 50


# A compaction rebuilds one graph, so nothing is left to merge after it.
@pytest.mark.parametrize("deleted, merged", [(0, 600), (150, 0)])
def test_optimize_compacts_then_merges_into_one_segment(tmp_path, deleted, merged):
    db = vellox.open(str(tmp_path / "db"), dimensions=DIM)
    for round in range(4):
        db.set(ids=[f"b{round}-{i}" for i in range(150)], vectors=vectors(150, seed=round))
    db.delete([f"b0-{i}" for i in range(deleted)])
    expected = answers(db, vectors(3, seed=7))
    assert db.optimize() == merged
    info = db.info()
    assert (info["deleted_count"], info["frozen_segment_count"]) == (0, 1)
    assert answers(db, vectors(3, seed=7)) == expected


def test_many_compactions_in_a_row_reopen_with_every_record(tmp_path):
    path = str(tmp_path / "db")
    db = vellox.open(path, dimensions=DIM)
    model = {}
    rng = np.random.default_rng(3)
    for round in range(8):
        ids = [f"k{int(i)}" for i in rng.integers(0, 120, size=80)]
        vecs = rng.standard_normal((len(ids), DIM)).astype(np.float32)
        for key, v in zip(ids, vecs):
            db.set(key, v, {"round": round})
            model[key] = v
        gone = [f"k{int(i)}" for i in rng.integers(0, 120, size=30)]
        db.delete(gone)
        for key in gone:
            model.pop(key, None)
        if round % 2:
            db.compact()
        else:
            db.flush()
    db.close()
    reopened = vellox.open(path)
    got = state(reopened)
    assert sorted(got) == sorted(model)
    assert all(np.allclose(got[k][0], model[k]) for k in model)
    q = vectors(1, seed=11)[0]
    for hit in reopened.search(q, k=10):
        assert hit["distance"] == pytest.approx(
            float(np.linalg.norm(np.asarray(got[hit["id"]][0]) - q)), rel=1e-4)
