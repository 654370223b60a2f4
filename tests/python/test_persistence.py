"""Persistent databases: reopening, lifecycle, locking, damaged files, and a
child process killed at random moments."""

import gc
import os
import subprocess
import sys
import warnings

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
        with pytest.raises(RuntimeError, match="^Database is locked by another process: .*db.vell"):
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
    # A directory where the main file's replacement is written: the flush
    # cannot rewrite the main file.
    blocker = path + ".vell.tmp"
    os.mkdir(blocker)
    with pytest.raises(RuntimeError):
        db.close()
    os.rmdir(blocker)
    assert len(db) == 0  # closed: an empty in-memory database
    reopened = vellox.open(path)  # the lock was released
    assert sorted(reopened.ids()) == ["a", "b"]  # "b" is in the log
    reopened.close()


def damage(path, how):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        if how == "truncate":
            data = data[: len(data) // 2]
        elif how == "foreign":
            data = bytearray(b"some other program's file\n")
        elif how == "nan":
            data[4:8] = np.float32("nan").tobytes()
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
        (".vell", "foreign", "^.*db.vell is not a vellox database$"),
        (".vecs", "nan", "^Vectors file .*db.vecs is corrupt: slot 0 holds a non-finite value$"),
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


TOO_LARGE = r"""
import resource, signal, sys, numpy as np, vellox
db = vellox.open(sys.argv[1], dimensions=1)
db.set(ids=[f"r{i}" for i in range(200)], vectors=np.ones((200, 1), dtype=np.float32),
       metadatas=[{"text": "x" * 2000}] * 200)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))  # the main file needs more
try:
    db.flush()
except RuntimeError as error:
    print(error)
"""


def test_a_failed_file_operation_names_the_file_the_operation_and_the_os_error(tmp_path):
    path = str(tmp_path / "db")
    db = vellox.open(path, dimensions=3)
    db.set("a", [1, 2, 3])
    os.mkdir(path + ".vell.tmp")  # where the new main file is written
    with pytest.raises(RuntimeError, match=f"^open {path}.vell.tmp: Is a directory$"):
        db.flush()
    os.rmdir(path + ".vell.tmp")
    db.close()
    assert list(vellox.open(path).ids()) == ["a"]

    run = run_script(TOO_LARGE, str(tmp_path / "big"))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == (f"Failed to replace {tmp_path}/big.vell: "
                                  f"write {tmp_path}/big.vell.tmp: File too large")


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


def test_a_damaged_log_entry_is_reported_and_the_log_left_as_it_is(tmp_path):
    path = str(tmp_path / "db")
    db = vellox.open(path, dimensions=3)
    for id in ["a", "b", "c"]:
        db.set(id, [1, 2, 3])
    del db
    damage(path + ".wal", "flip")
    damaged = open(path + ".wal", "rb").read()
    with pytest.raises(RuntimeError, match=r"Write-ahead log .*db\.wal is damaged at offset \d+"):
        vellox.open(path)
    assert open(path + ".wal", "rb").read() == damaged


def test_sigkill_at_random_moments_loses_no_acknowledged_write(tmp_path):
    rounds = CrashRounds(str(tmp_path / "db"), seed=7)
    for _ in range(24):
        rounds.run_round()


def test_a_relative_path_is_resolved_once_at_open(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    monkeypatch.chdir(tmp_path / "a")
    db = vellox.open("db", dimensions=3)
    monkeypatch.chdir(tmp_path / "b")
    db.set("single", [1, 2, 3])
    db.set(ids=["batch"], vectors=np.ones((1, 3), dtype=np.float32))
    db.flush()
    db.set("late", [3, 2, 1])
    db.close()
    assert list((tmp_path / "b").iterdir()) == []
    with vellox.open(str(tmp_path / "a" / "db")) as again:
        assert sorted(again.ids()) == ["batch", "late", "single"]


def test_a_link_to_the_main_file_opens_its_target(tmp_path):
    real = str(tmp_path / "real")
    db = vellox.open(real, dimensions=3)
    db.set("logged", [1, 2, 3])
    with pytest.warns(ResourceWarning):
        del db  # "logged" stays in the log only
        gc.collect()
    link = tmp_path / "link.vell"
    link.symlink_to(tmp_path / "real.vell")
    db = vellox.open(str(tmp_path / "link"))
    assert list(db.ids()) == ["logged"]
    db.set("b", [1, 2, 3])
    db.flush()
    assert link.is_symlink()  # the flush replaced the target, not the link
    other = subprocess.run([sys.executable, "-c", "import sys, vellox; vellox.open(sys.argv[1])", real],
                           capture_output=True, text=True, timeout=120)
    assert "Database is locked by another process" in other.stderr
    db.close()
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("link")) == ["link.vell"]
    with vellox.open(real) as again:
        assert sorted(again.ids()) == ["b", "logged"]


def test_side_files_named_after_a_link_are_not_passed_over(tmp_path):
    # Written by a version that named side files after the link it was opened through.
    vellox.open(str(tmp_path / "real"), dimensions=3).close()
    (tmp_path / "link.vell").symlink_to(tmp_path / "real.vell")
    (tmp_path / "link.wal").write_bytes(b"entries")
    with pytest.raises(RuntimeError, match=r"database files are named after the link"):
        vellox.open(str(tmp_path / "link"))
    assert (tmp_path / "link.wal").read_bytes() == b"entries"


def test_a_link_to_a_missing_main_file_is_refused(tmp_path):
    (tmp_path / "db.vell").symlink_to(tmp_path / "elsewhere.vell")
    with pytest.raises(RuntimeError, match=r"db\.vell is a symbolic link to a missing file$"):
        vellox.open(str(tmp_path / "db"), dimensions=3)
    assert [p.name for p in tmp_path.iterdir()] == ["db.vell"]


def test_a_main_file_with_two_names_is_refused(tmp_path):
    path = str(tmp_path / "db")
    vellox.open(path, dimensions=3).close()
    os.link(path + ".vell", str(tmp_path / "other.vell"))
    for spelling in (path, str(tmp_path / "other")):
        with pytest.raises(RuntimeError, match=r"/(db|other)\.vell has 2 hard links"):
            vellox.open(spelling)


def run_script(script, *args):
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


FORKED = r"""
import os, sys, vellox
db = vellox.open(sys.argv[1], dimensions=3)
db.set("before", [1, 2, 3])
parent_closed, closed = os.pipe()
pid = os.fork()
if pid == 0:
    seen = set()
    for call in (lambda: db.set("child", [1, 1, 1]), lambda: len(db), lambda: db.ids(),
                 lambda: db.search([1, 2, 3], k=1), db.flush, db.close):
        try:
            call()
            seen.add("no error")
        except RuntimeError as error:
            seen.add(str(error))
    print(sorted(seen))
    del db
    # Once the parent has closed it, the child may open the database itself.
    os.read(parent_closed, 1)
    with vellox.open(sys.argv[1]) as own:
        own.set("child", [7, 8, 9])
    own.close()
    sys.exit(0)  # a normal exit: the child's exit hooks run too
db.set("after", [4, 5, 6])
db.close()
os.write(closed, b"x")
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_a_forked_child_cannot_use_or_release_its_parents_database(tmp_path):
    path = str(tmp_path / "db")
    run = run_script(FORKED, path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "['Database handle used after fork']"
    with vellox.open(path) as db:
        assert sorted(db.ids()) == ["after", "before", "child"]


UNCLOSED = r"""
import sys, numpy as np, vellox
db = vellox.open(sys.argv[1], dimensions=4)
db.set(ids=[f"b{i}" for i in range(5000)], vectors=np.ones((5000, 4), dtype=np.float32))
db.set("single", [1, 2, 3, 4])
"""


def test_databases_left_open_are_closed_at_a_normal_exit(tmp_path):
    path = str(tmp_path / "db")
    run = run_script(UNCLOSED, path)
    assert run.returncode == 0 and "Warning" not in run.stderr, run.stderr
    with vellox.open(path) as db:
        assert len(db) == 5001 and db.info()["wal_entries"] == 0


def test_dropping_an_unclosed_database_warns_and_a_closed_one_does_not(tmp_path):
    db = vellox.open(str(tmp_path / "a"), dimensions=3)
    with pytest.warns(ResourceWarning, match="unclosed vellox database '.*a'"):
        del db
        gc.collect()
    closed = vellox.open(str(tmp_path / "b"), dimensions=3)
    closed.close()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del closed
        gc.collect()
    assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []
