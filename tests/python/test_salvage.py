"""`python -m vellox check` and `recover`: what a user runs when open refuses a damaged
database. Neither changes the damaged files; recover keeps everything that verifies."""

import hashlib
import os
import subprocess
import sys

import pytest
import vellox


def run(*args):
    result = subprocess.run([sys.executable, "-m", "vellox", *args], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def digest(folder):
    return {name: hashlib.sha256(open(os.path.join(folder, name), "rb").read()).hexdigest()
            for name in sorted(os.listdir(folder)) if os.path.isfile(os.path.join(folder, name))}


def build(path):
    """Flushed records, then single writes in the log. Returns the records after each logged
    write, so a test can name the state the log held up to any entry."""
    db = vellox.open(path, dimensions=3)
    db.set(ids=[f"b{i}" for i in range(20)], vectors=[[i, 1, 2] for i in range(20)])
    db.flush()
    states = []
    for i in range(6):
        db.set(f"s{i}", [i, 2, 3], {"i": i})
        states.append({item["id"]: item["metadata"] for item in db.items()})
    db.delete(["b1", "s1"])
    states.append({item["id"]: item["metadata"] for item in db.items()})
    db.close()
    return states


def records(path):
    db = vellox.open(path)
    try:
        return {item["id"]: item["metadata"] for item in db.items()}
    finally:
        db.close()


@pytest.mark.parametrize("compacted", [False, True])
def test_a_sound_database_checks_clean_and_recovers_whole(tmp_path, compacted):
    path = str(tmp_path / "db")
    states = build(path)
    if compacted:
        # Its vectors now live in the next generation's vectors file.
        db = vellox.open(path)
        db.delete([f"b{i}" for i in range(2, 12)])
        db.close()
        states.append(records(path))
        assert "db.vecs.1" in os.listdir(tmp_path)
    code, out = run("check", path)
    assert code == 0 and "damaged" not in out, out
    code, out = run("recover", path, str(tmp_path / "copy"))
    assert code == 0, out
    assert records(str(tmp_path / "copy")) == states[-1]


def write_and_die(path, script):
    """Runs `script` on the database opened as `db` in a child that exits without closing it,
    so its single writes stay in the log."""
    child = f"import os, vellox\ndb = vellox.open({path!r}, dimensions=3)\n{script}\nos._exit(0)\n"
    subprocess.run([sys.executable, "-c", child], check=True)


def test_a_damaged_log_is_reported_and_recovery_keeps_the_entries_before_it(tmp_path):
    folder = tmp_path / "src"
    folder.mkdir()
    path = str(folder / "db")
    states = build(path)
    write_and_die(path, "for i in range(6): db.set(f't{i}', [i, 5, 5])")
    expected = [states[-1]]
    for i in range(6):
        expected.append({**expected[-1], f"t{i}": {}})
    wal = folder / "db.wal"
    data = bytearray(wal.read_bytes())
    data[len(data) // 2] ^= 0x04
    wal.write_bytes(bytes(data))
    before = digest(folder)

    with pytest.raises(RuntimeError, match="damaged at offset"):
        vellox.open(path)
    code, out = run("check", path)
    assert code == 1 and "damaged" in out and "db.wal" in out, out
    code, out = run("recover", path, str(tmp_path / "new"))
    assert code == 0 and "left out" in out, out
    assert digest(folder) == before
    # Exactly a state the log passed through, short of its last write.
    assert records(str(tmp_path / "new")) in expected[:-1]


def test_recovery_without_a_readable_main_file_keeps_the_logged_writes(tmp_path):
    path = str(tmp_path / "db")
    write_and_die(path, "db.set('a', [1, 2, 3], {'k': 1}); db.set('b', [4, 5, 6])")
    (tmp_path / "db.vell").write_bytes(b"not a database" * 400)
    code, out = run("check", path)
    assert code == 1 and "db.vell" in out, out
    code, out = run("recover", path, str(tmp_path / "new"))
    assert code == 0, out
    assert records(str(tmp_path / "new")) == {"a": {"k": 1}, "b": {}}


def test_recover_refuses_to_overwrite_a_database(tmp_path):
    build(str(tmp_path / "db"))
    build(str(tmp_path / "other"))
    code, out = run("recover", str(tmp_path / "db"), str(tmp_path / "other"))
    assert code == 2 and "exists already" in out, out


# A reopen checkpoints the log it finds into the records snapshot, which
# leaves the log empty: only its meta file still says how far it got.
@pytest.mark.parametrize("reopened", [False, True], ids=["entries-in-log", "log-emptied"])
def test_a_lost_records_snapshot_is_reported_missing(tmp_path, reopened):
    path = str(tmp_path / "db")
    states = build(path)
    # Enough single writes for a log checkpoint into the records snapshot,
    # then a few more that stay in the log.
    write_and_die(path, "for i in range(10003): db.set(f'c{i}', [i, 1, 1])")
    if reopened:
        write_and_die(path, "pass")
        assert os.path.getsize(path + ".wal") == 0
    os.remove(path + ".records")
    with pytest.raises(RuntimeError, match="records snapshot"):
        vellox.open(path)
    code, out = run("check", path)
    assert code == 1 and "missing" in out and "db.records" in out, out
    code, out = run("recover", path, str(tmp_path / "new"))
    assert code == 0 and "missing records snapshot" in out, out
    assert set(states[-1]) <= set(records(str(tmp_path / "new")))


def test_a_damaged_records_snapshot_older_than_the_main_file_is_stale(tmp_path):
    path = str(tmp_path / "db")
    build(path)
    write_and_die(path, "for i in range(10000): db.set(f'c{i}', [i, 1, 1])")
    old_snapshot = (tmp_path / "db.records").read_bytes()
    expected = records(path)  # the close rewrites the main file and drops the snapshot
    # Left behind by a crash after that rewrite, then damaged: open sets it
    # aside by its trailer, so check must not call the database unsound.
    damaged = bytearray(old_snapshot)
    damaged[len(damaged) // 2] ^= 0x10
    (tmp_path / "db.records").write_bytes(bytes(damaged))
    code, out = run("check", path)
    assert code == 0 and "stale" in out, out
    assert records(path) == expected


def test_one_damaged_vector_leaves_out_only_its_record(tmp_path):
    path = str(tmp_path / "db")
    states = build(path)
    vecs = tmp_path / "db.vecs"
    data = bytearray(vecs.read_bytes())
    data[0:4] = b"\xff\xff\xff\x7f"  # a NaN in slot 0's first component
    vecs.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match="non-finite"):
        vellox.open(path)
    code, out = run("recover", path, str(tmp_path / "new"))
    assert code == 0 and "db.vecs is damaged" in out, out
    recovered = records(str(tmp_path / "new"))
    lost = set(states[-1]) - set(recovered)
    assert len(lost) == 1 and recovered == {k: v for k, v in states[-1].items() if k not in lost}


def test_a_damaged_records_snapshot_is_reported_once_as_damaged(tmp_path):
    path = str(tmp_path / "db")
    states = build(path)
    write_and_die(path, "for i in range(10003): db.set(f'c{i}', [i, 1, 1])")
    snapshot = tmp_path / "db.records"
    data = bytearray(snapshot.read_bytes())
    data[len(data) // 2] ^= 0x10
    snapshot.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match="damaged"):
        vellox.open(path)
    code, out = run("check", path)
    lines = [line.split()[0] for line in out.splitlines() if "db.records" in line]
    assert code == 1 and lines == ["damaged"], out
    code, out = run("recover", path, str(tmp_path / "new"))
    assert code == 0 and out.count("left out: records written between") == 1, out
    assert set(states[-1]) <= set(records(str(tmp_path / "new")))
