"""Persistent databases: reopening, lifecycle, locking, damaged files, and a
child process killed at random moments."""

import os
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import vellox


def snapshot(db):
    return {item["id"]: (item["vector"], item["metadata"]) for item in db.items()}


def exact_answers(db, query):
    # k at least the live count: every record comes back, so a rebuilt graph
    # cannot change the answer.
    return [(hit["id"], round(hit["distance"], 5)) for hit in db.search(query, k=len(db) + 3)]


FILTERS = [{}, {"even": True}, {"n": {"$gte": 10}}, {"tag": {"$in": ["t1", "t2"]}},
           {"$not": {"n": {"$lt": 20}}}, {"tag": {"$ne": "t0"}}]


def filter_answers(db, query):
    # Counting never selects records without metadata, search treats them as
    # an empty object: both must answer alike before and after a reopen.
    return [(db.count(f), [h["id"] for h in db.search(query, k=len(db) + 3, filter=f)])
            for f in FILTERS]


def fill(db, rng, count, start=0, dims=4):
    for i in range(start, start + count):
        meta = {"n": i, "even": i % 2 == 0, "tag": "t%d" % (i % 3)} if i % 4 else None
        db.set("r%d" % i, rng.standard_normal(dims).astype(np.float32), meta)


@pytest.mark.parametrize("ending", ["close", "with", "flush_then_drop", "drop_without_flush"])
def test_reopen_gives_back_records_metadata_and_answers(tmp_path, ending):
    path = str(tmp_path / "db")
    rng = np.random.default_rng(1)
    db = vellox.open(path, dimensions=4, metric="cosine", m=8)
    fill(db, rng, 40)
    db.update("r1", metadata={"n": 100})
    db.update("r2", vector=[1, 2, 3, 4])
    db.delete(["r3", "r5", "missing"])
    query = [0.1, 0.2, -0.3, 0.4]
    before, answers = snapshot(db), exact_answers(db, query)
    filtered = filter_answers(db, query)
    if ending == "close":
        db.close()
        assert len(db) == 0 and db.info()["is_persistent"] is False
    elif ending == "with":
        with db as same:
            assert same is db
        del db, same
    elif ending == "flush_then_drop":
        db.flush()
        assert db.info()["wal_entries"] == 0
        del db
    else:
        assert db.info()["wal_entries"] > 0
        del db
    reopened = vellox.open(path, metric="l2", m=32)  # stored settings win
    assert snapshot(reopened) == before
    assert exact_answers(reopened, query) == answers
    assert filter_answers(reopened, query) == filtered
    info = reopened.info()
    assert info["metric"] == "Cosine" and info["hnsw_m"] == 8 and info["is_persistent"] is True


def test_batches_are_durable_after_flush(tmp_path):
    path = str(tmp_path / "db")
    db = vellox.open(path, dimensions=3)
    db.set(ids=["a", "b"], vectors=np.ones((2, 3), dtype=np.float32))
    db.flush()
    db.set(ids=["c"], vectors=np.ones((1, 3), dtype=np.float32))
    del db  # the unflushed batch is not acknowledged
    assert sorted(vellox.open(path).ids()) == ["a", "b"]


def test_with_block_flushes_even_when_the_block_raises(tmp_path):
    path = str(tmp_path / "db")
    with pytest.raises(KeyError):
        with vellox.open(path, dimensions=3) as db:
            db.set(ids=["a"], vectors=np.ones((1, 3), dtype=np.float32))
            raise KeyError("boom")
    db.close()
    assert list(vellox.open(path).ids()) == ["a"]


def test_a_locked_database_cannot_be_opened_twice(tmp_path):
    path = str(tmp_path / "db")
    db = vellox.open(path, dimensions=3)
    for spelling in (path, path + ".vell"):
        with pytest.raises(RuntimeError, match="^Database is locked by another process$"):
            vellox.open(spelling)
    db.close()
    vellox.open(path).close()


def test_both_spellings_reach_one_database(tmp_path):
    path = str(tmp_path / "db")
    with vellox.open(path, dimensions=3) as db:
        db.set("a", [1, 2, 3])
    db.close()
    with vellox.open(path + ".vell") as db:
        assert "a" in db
        db.set("b", [1, 2, 3])
    db.close()
    assert not os.path.exists(path + ".vell.wal")
    open(path + ".vell.wal", "wb").close()
    with pytest.raises(RuntimeError, match="Database files exist under both"):
        vellox.open(path)


@pytest.mark.parametrize("metric,quantization", [("dot", False), ("l2", True)])
def test_new_database_settings_survive_a_crash_before_any_flush(tmp_path, metric, quantization):
    path = str(tmp_path / "db")
    code = (
        "import os, vellox\n"
        "db = vellox.open(%r, dimensions=5, metric=%r, m=32, quantization=%r)\n"
        "db.set('a', [1, 2, 3, 4, 5])\n"
        "os._exit(0)\n" % (path, metric, quantization)
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=os.environ.copy())
    info = vellox.open(path).info()
    expected_metric = {"dot": "InnerProduct", "l2": "L2"}[metric]
    assert (info["metric"], info["hnsw_m"], info["quantization"], info["dimensions"]) == (
        expected_metric,
        32,
        quantization,
        5,
    )
    assert info["vector_count"] == 1


def test_new_database_in_an_existing_directory_gets_its_settings(tmp_path):
    path = tmp_path / "dir"
    path.mkdir()
    db = vellox.open(str(path), dimensions=3, metric="cosine", m=12)
    assert db.info()["metric"] == "Cosine" and db.info()["hnsw_m"] == 12
    db.close()
    assert vellox.open(str(path)).info()["hnsw_m"] == 12


def test_compact_and_optimize_return_zero_for_now(tmp_path):
    db = vellox.open(str(tmp_path / "db"), dimensions=3)
    db.set("a", [1, 2, 3])
    db.delete(["a"])
    assert db.compact() == 0 and db.optimize() == 0


def test_write_time_limits_use_the_reader_messages(tmp_path):
    db = vellox.open(str(tmp_path / "db"), dimensions=3)
    with pytest.raises(RuntimeError, match="^ID length 65537 exceeds maximum 65536$"):
        db.set("x" * 65537, [1, 2, 3])
    assert len(db) == 0


def damage(path, how):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        if how == "truncate":
            data = data[: len(data) // 2]
        else:
            data[len(data) // 2] ^= 0x20
        f.seek(0)
        f.truncate()
        f.write(bytes(data))


@pytest.mark.parametrize(
    "suffix,how,message",
    [
        (".vell", "truncate", "Invalid or missing VellFooter"),
        (".vell", "flip", "Manifest CRC mismatch"),
        (".vecs", "truncate", "Vectors file"),
    ],
)
def test_damaged_files_give_a_clear_error(tmp_path, suffix, how, message):
    path = str(tmp_path / "db")
    with vellox.open(path, dimensions=8) as db:
        fill(db, np.random.default_rng(2), 300, dims=8)
    db.close()
    damage(path + suffix, how)
    with pytest.raises(RuntimeError, match=message):
        vellox.open(path)


def test_a_torn_log_tail_is_dropped_and_later_writes_are_kept(tmp_path):
    path = str(tmp_path / "db")
    db = vellox.open(path, dimensions=3)
    db.set("a", [1, 2, 3])
    db.set("b", [1, 2, 3])
    del db
    with open(path + ".wal", "r+b") as f:
        f.truncate(os.path.getsize(path + ".wal") - 5)
    db = vellox.open(path)
    assert sorted(db.ids()) == ["a"]
    db.set("c", [1, 2, 3])
    del db
    assert sorted(vellox.open(path).ids()) == ["a", "c"]


CHILD = r"""
import random, sys, vellox
path, seed, start = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
db = vellox.open(path, dimensions=3)
out = sys.stdout
for i in range(start, start + 100000):
    op = rng.random()
    key = "k%d" % rng.randrange(30)
    out.write("B %d\n" % i); out.flush()
    if op < 0.6:
        db.set(key, [i, -i, 0.5], {"i": i} if i % 3 else None)
    elif op < 0.75:
        if key in db:
            db.update(key, metadata={"u": i})
    elif op < 0.95:
        db.delete([key])
    else:
        db.flush()
    out.write("A %d\n" % i); out.flush()
"""


def replay(state, seed, start, stop):
    """The model: applies the child's operations start..stop-1 to `state`."""
    rng = random.Random(seed)
    for i in range(start, stop):
        op = rng.random()
        key = "k%d" % rng.randrange(30)
        if op < 0.6:
            state[key] = ([float(i), float(-i), 0.5], {"i": i} if i % 3 else {})
        elif op < 0.75:
            if key in state:
                state[key] = (state[key][0], {"u": i})
        elif op < 0.95:
            state.pop(key, None)
    return state


def test_sigkill_at_random_moments_loses_no_acknowledged_write(tmp_path):
    path = str(tmp_path / "db")
    rng = random.Random(7)
    state = {}
    next_op = 0
    for round_number in range(24):
        seed = rng.randrange(1 << 30)
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, path, str(seed), str(next_op)],
            stdout=subprocess.PIPE,
            text=True,
            env=os.environ.copy(),
        )
        # Kill once the child is writing, after a random number of writes.
        deadline = time.monotonic() + 10
        target = rng.randrange(1, 60)
        began = acked = None
        while time.monotonic() < deadline:
            line = child.stdout.readline()
            if not line:
                break
            kind, number = line.split()
            if kind == "B":
                began = int(number)
            else:
                acked = int(number)
            if began is not None and began - next_op >= target:
                break
        child.send_signal(signal.SIGKILL)
        rest = child.stdout.read()
        child.wait()
        for line in rest.splitlines():
            kind, number = line.split()
            if kind == "B":
                began = int(number)
            else:
                acked = int(number)
        assert began is not None, "child never started writing (round %d)" % round_number
        done = next_op if acked is None else acked + 1
        # The write in flight when the child died may or may not be there.
        allowed = [replay(dict(state), seed, next_op, done)]
        if began >= done:
            allowed.append(replay(dict(state), seed, next_op, began + 1))
        db = vellox.open(path)
        got = snapshot(db)
        db.close()
        assert got in allowed, "round %d: writes %d..%d" % (round_number, next_op, began)
        state = got
        next_op = began + 1
