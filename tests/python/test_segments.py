"""Segments on disk and background merges: reopening maps the saved graphs,
optimize merges them, a killed process reopens consistent, and merges never
stop writers or searchers."""

import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import vellox

DIM = 16


def batch(start, count):
    rng = np.random.default_rng(start)
    ids = ["k%d" % j for j in range(start, start + count)]
    return ids, rng.standard_normal((count, DIM)).astype(np.float32)


def top_ids(db, queries, k=10):
    # A wide beam: graphs rebuilt by a merge answer exactly alike.
    return [[hit["id"] for hit in db.search(q, k=k, ef=1000)] for q in queries]


@pytest.mark.parametrize("changes", ["none", "deletes_and_replaces"])
def test_reopen_maps_the_saved_segments_and_answers_alike(tmp_path, changes):
    path = str(tmp_path / "db")
    db = vellox.open(path, dimensions=DIM)
    for start in range(0, 3000, 1000):
        db.set(ids=batch(start, 1000)[0], vectors=batch(start, 1000)[1])
    if changes == "deletes_and_replaces":
        db.delete(["k%d" % j for j in range(0, 3000, 7)])
        db.set("k1", np.ones(DIM, dtype=np.float32))
        db.update("k2", metadata={"changed": True})
    db.flush()
    queries = batch(10**6, 20)[1]
    before = top_ids(db, queries)
    info = db.info()
    db.close()

    reopened = vellox.open(path)
    after = reopened.info()
    # Mapped, not rebuilt: frozen segments are back (merged, when the merge
    # the flush started finished before the close) and nothing had to be
    # inserted again; a rebuild would give one mutable segment.
    assert 1 <= after["frozen_segment_count"] <= info["frozen_segment_count"]
    assert after["mutable_segment_vectors"] == 0
    assert after["vector_count"] == info["vector_count"]
    assert top_ids(reopened, queries) == before


def test_a_bulk_built_graph_renumbered_for_locality_keeps_every_vector(tmp_path):
    # Large enough for the built graph's nodes to be renumbered: every record
    # still reads back bit for bit, before and after a reopen, and a wide
    # beam finds the exact nearest records.
    path = str(tmp_path / "db")
    ids, vectors = batch(0, 10_000)
    queries = batch(10**6, 20)[1]

    def check(db):
        got = np.array([db.get(i)["vector"] for i in ids], dtype=np.float32)
        assert got.tobytes() == vectors.tobytes()
        found = 0
        for q in queries:
            exact = np.argsort(((vectors - q) ** 2).sum(axis=1))[:10]
            hits = {hit["id"] for hit in db.search(q, k=10, ef=500)}
            found += sum(ids[j] in hits for j in exact)
        assert found >= 0.99 * 10 * len(queries)

    db = vellox.open(path, dimensions=DIM, metric="l2")
    db.set(ids=ids, vectors=vectors)
    check(db)
    db.close()
    reopened = vellox.open(path)
    check(reopened)
    reopened.close()


def test_a_store_filled_in_batches_reopens_with_one_graph(tmp_path):
    """Closing waits for the running merge, then merges what is left beside it
    (the mutable segment included), so queries after a reopen walk one graph."""
    path = str(tmp_path / "db")
    db = vellox.open(path, dimensions=DIM)
    for start in range(0, 3000, 500):
        db.set(ids=batch(start, 500)[0], vectors=batch(start, 500)[1])
    db.set("single", np.ones(DIM, dtype=np.float32))
    db.close()
    db = vellox.open(path)
    info = db.info()
    assert (info["frozen_segment_count"], info["mutable_segment_vectors"]) == (1, 0)
    assert len(db) == 3001
    ids, vectors = batch(2500, 500)
    assert [h["id"] for h in db.search(vectors[7], k=1)] == [ids[7]]


def test_optimize_merges_every_segment_into_one(tmp_path):
    db = vellox.open(":memory:", dimensions=DIM)
    for start in range(0, 1500, 500):
        db.set(ids=batch(start, 500)[0], vectors=batch(start, 500)[1])
    db.set("single", np.ones(DIM, dtype=np.float32))
    assert db.optimize() == 1501
    info = db.info()
    assert (info["frozen_segment_count"], info["mutable_segment_vectors"]) == (1, 0)
    assert db.optimize() == 0
    ids, vectors = batch(500, 500)
    assert [h["id"] for h in db.search(vectors[3], k=1)] == [ids[3]]


CHILD = r"""
import sys, numpy as np, vellox
path, start = sys.argv[1], int(sys.argv[2])
db = vellox.open(path, dimensions=%d)
while True:
    rng = np.random.default_rng(start)
    ids = ["k%%d" %% j for j in range(start, start + 400)]
    db.set(ids=ids, vectors=rng.standard_normal((400, %d)).astype(np.float32))
    db.flush()
    start += 400
    print(start, flush=True)
""" % (DIM, DIM)


def test_a_process_killed_during_merges_and_saves_reopens_consistent(tmp_path):
    path = str(tmp_path / "db")
    rng = random.Random(5)
    acknowledged = 0
    for round_number in range(6):
        child = subprocess.Popen([sys.executable, "-c", CHILD, path, str(acknowledged)],
                                 stdout=subprocess.PIPE, text=True, env=os.environ.copy())
        # Let it get past a few flushes (each one saves segments, and the
        # batches keep background merges running), then kill it anywhere.
        for _ in range(rng.randrange(2, 5)):
            line = child.stdout.readline()
            if not line:
                break
            acknowledged = int(line)
        time.sleep(rng.random() * 0.3)
        child.send_signal(signal.SIGKILL)
        for line in child.stdout.read().splitlines():
            acknowledged = int(line)
        child.wait()

        db = vellox.open(path)
        count = len(db)
        # Every acknowledged batch is there and searchable; an unacknowledged
        # one is either wholly there or absent.
        assert count >= acknowledged and count % 400 == 0, round_number
        for start in range(0, count, 400):
            ids, vectors = batch(start, 400)
            for i in (0, 199, 399):
                assert [h["id"] for h in db.search(vectors[i], k=1)] == [ids[i]]
        db.close()
        acknowledged = count


def test_writers_and_searchers_keep_going_while_a_merge_runs(tmp_path):
    db = vellox.open(str(tmp_path / "db"), dimensions=DIM)
    ids, vectors = batch(0, 4000)
    db.set(ids=ids[:2000], vectors=vectors[:2000])
    errors = []
    done = threading.Event()

    def search_loop():
        try:
            while not done.is_set():
                assert [h["id"] for h in db.search(vectors[5], k=1)] == [ids[5]]
        except Exception as e:  # reported below
            errors.append(e)

    searchers = [threading.Thread(target=search_loop) for _ in range(3)]
    for t in searchers:
        t.start()
    try:
        # Batches become frozen segments and start background merges while
        # single writes and searches go on.
        for start in range(2000, 4000, 500):
            db.set(ids=ids[start:start + 500], vectors=vectors[start:start + 500])
            for j in range(start, start + 20):
                db.set("single%d" % j, vectors[j])
    finally:
        done.set()
        for t in searchers:
            t.join()
    assert not errors
    db.flush()
    assert len(db) == 4000 + 4 * 20
    assert [h["id"] for h in db.search(vectors[3999], k=1)] == ["k3999"]


@pytest.mark.parametrize("other", [{"dimensions": 8}, {"metric": "cosine"}, {"quantization": True}])
@pytest.mark.parametrize("swapped", ["directory", "one segment file"])
def test_segments_of_another_kind_of_store_are_rebuilt_not_searched(tmp_path, other, swapped):
    # Two stores written alike, so that their segment directories carry the
    # same generation and segment ids; only their kind differs.
    def write(path, **options):
        dims = options.setdefault("dimensions", DIM)
        db = vellox.open(path, **options)
        rng = np.random.default_rng(7)
        db.set(ids=["k%d" % j for j in range(600)],
               vectors=rng.standard_normal((600, dims)).astype(np.float32))
        db.flush()
        return db

    path, other_path = str(tmp_path / "db"), str(tmp_path / "other")
    db = write(path)
    queries = batch(10**6, 10)[1]
    before = top_ids(db, queries)
    db.close()
    write(other_path, **other).close()
    if swapped == "directory":
        shutil.rmtree(path + ".segments")
        shutil.copytree(other_path + ".segments", path + ".segments")
    else:
        name = next(f for f in os.listdir(path + ".segments") if f.startswith("segment_"))
        shutil.copy(os.path.join(other_path + ".segments", name),
                    os.path.join(path + ".segments", name))

    reopened = vellox.open(path)
    info = reopened.info()
    assert (info["frozen_segment_count"], info["mutable_segment_vectors"]) == (0, 600)
    assert top_ids(reopened, queries) == before
