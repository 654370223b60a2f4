"""Persistent databases: reopening, lifecycle, locking, damaged files, and a
child process killed at random moments."""

import os
import subprocess
import sys

import numpy as np
import pytest
import vellox
from sigkill_rounds import CrashRounds, snapshot


def exact_answers(db, query):
    # k at least the live count: every record comes back, so a rebuilt graph
    # cannot change the answer.
    return [(hit["id"], round(hit["distance"], 5)) for hit in db.search(query, k=len(db) + 3)]


FILTERS = [{}, {"even": True}, {"n": {"$gte": 10}}, {"tag": {"$in": ["t1", "t2"]}},
           {"$not": {"n": {"$lt": 20}}}, {"tag": {"$ne": "t0"}},
           # an integer never equals a float, after a reopen as before
           {"n": 10}, {"n": 10.0}, {"n": {"$in": [14, 15.0]}}, {"n": 2 ** 53},
           # k was a number first, then a string: the field's kind has a history
           {"k": 5}, {"k": "s"}, {"k": {"$gt": 1}}]


def filter_answers(db, query):
    # Counting never selects records without metadata, search treats them as
    # an empty object: both must answer alike before and after a reopen.
    return [(db.count(f), [h["id"] for h in db.search(query, k=len(db) + 3, filter=f)])
            for f in FILTERS]


def fill(db, rng, count, start=0, dims=4):
    for i in range(start, start + count):
        n = float(i) if i % 5 == 0 else i
        meta = {"n": n, "even": i % 2 == 0, "tag": "t%d" % (i % 3)} if i % 4 else None
        db.set("r%d" % i, rng.standard_normal(dims).astype(np.float32), meta)


@pytest.mark.parametrize("ending", ["close", "with", "flush_then_drop", "drop_without_flush"])
def test_reopen_gives_back_records_metadata_and_answers(tmp_path, ending):
    path = str(tmp_path / "db")
    rng = np.random.default_rng(1)
    db = vellox.open(path, dimensions=4, metric="cosine", m=8)
    db.set("k-first", [1, 0, 0, 0], {"k": 5})
    db.set("k-second", [0, 1, 0, 0], {"k": "s", "n": 2 ** 53 + 1})  # rounds to 2 ** 53
    db.set("k-first", [1, 0, 0, 1], {"k": 6, "n": 2 ** 53})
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


def test_close_releases_the_database_even_when_its_flush_fails(tmp_path):
    path = str(tmp_path / "db")
    db = vellox.open(path, dimensions=3)
    db.set("a", [1, 2, 3])
    db.flush()
    db.set("b", [4, 5, 6])
    # The segments directory replaced by a file: the flush cannot save them.
    segments = path + ".segments"
    os.rename(segments, segments + ".away")
    open(segments, "w").close()
    with pytest.raises(RuntimeError):
        db.close()
    os.remove(segments)
    os.rename(segments + ".away", segments)
    assert len(db) == 0  # closed: an empty in-memory database
    reopened = vellox.open(path)  # the lock was released
    assert sorted(reopened.ids()) == ["a", "b"]  # "b" is in the log
    reopened.close()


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


def test_sigkill_at_random_moments_loses_no_acknowledged_write(tmp_path):
    rounds = CrashRounds(str(tmp_path / "db"), seed=7)
    for _ in range(24):
        rounds.run_round()
