#!/usr/bin/env python3
"""Persistence benchmark: durable single writes, batch ingest with flush,
reopen times and bytes on disk, with chromadb's persistent client doing the
same ingest in the same run.

Measured:
  - raw append + fsync of a record-sized byte run to a file (the physical
    limit of a durable write on this machine);
  - a single set on an in-memory store of n records, and a durable single
    set on a persistent store of n records built the same way (one log
    append + fsync each, the fsync overlapping the in-memory work);
  - writing n records with metadata in batches of 5 000, then flush (where
    the time goes: batch calls, which build the graphs, and the flush);
    chromadb PersistentClient.add of the same batches;
  - reopen with nothing to replay (the metadata index is read back), with
    one log entry (the index is rebuilt from the records) and with 9 999
    single-record log entries to replay (an open that replays also
    checkpoints what it replayed); the first search after each reopen (it
    builds the graph);
  - bytes on disk per record after flush, by file.

Writes bench/results/persistence.md.

Usage:
  python bench/persistence.py            # 100 000 x 128
  python bench/persistence.py --n 20000  # quicker
Peer: pip install chromadb (the bench extra).
"""
from __future__ import annotations

import argparse
import os
import platform
import shutil
import statistics
import tempfile
import time

import numpy as np
import vellox

from common import RESULTS_DIR, write_results

BATCH = 5_000
REPLAY_ENTRIES = 9_999
REOPENS = 7


def ids_for(n):
    return [f"id-{i:07d}" for i in range(n)]  # 10 bytes each


def metadata_for(n):
    # About 30 bytes of compact JSON each.
    return [{"cat": f"c{i % 50:02d}", "year": 2000 + i % 25, "ok": i % 2 == 0} for i in range(n)]


def median_us(samples):
    return statistics.median(samples) * 1e6


def durable_and_raw(directory, db, vectors, metas, record_bytes, rounds):
    """Durable single sets interleaved with raw append + fsync of the same
    size, so both see the same disk load (fsync latency on a shared disk
    drifts over seconds)."""
    path = os.path.join(directory, "raw.bin")
    payload = os.urandom(record_bytes)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    raw, durable = [], []
    try:
        for i in range(rounds):
            t = time.perf_counter()
            os.write(fd, payload)
            os.fsync(fd)
            raw.append(time.perf_counter() - t)
            t = time.perf_counter()
            db.set(f"d-{i:05d}", vectors[i % len(vectors)], metas[i % len(metas)])
            durable.append(time.perf_counter() - t)
    finally:
        os.close(fd)
    return median_us(raw), median_us(durable)


def single_sets(db, vectors, metas, rounds, prefix):
    samples = []
    for i in range(rounds):
        v = vectors[i % len(vectors)]
        t = time.perf_counter()
        db.set(f"{prefix}{i:05d}", v, metas[i % len(metas)])
        samples.append(time.perf_counter() - t)
    return median_us(samples)


def vellox_ingest(path, vectors, ids, metas):
    """Batches of BATCH, then flush. The in-memory store of the single-set
    comparison is built the same way, so both sets meet the same graphs."""
    db = vellox.open(path, dimensions=vectors.shape[1])
    t0 = time.perf_counter()
    for s in range(0, len(ids), BATCH):
        db.set(ids=ids[s:s + BATCH], vectors=vectors[s:s + BATCH], metadatas=metas[s:s + BATCH])
    t1 = time.perf_counter()
    db.flush()
    t2 = time.perf_counter()
    return db, t1 - t0, t2 - t1


def chroma_ingest(directory, vectors, ids, metas):
    import chromadb

    client = chromadb.PersistentClient(path=directory)
    col = client.create_collection("bench", metadata={"hnsw:space": "l2"})
    t0 = time.perf_counter()
    for s in range(0, len(ids), BATCH):
        col.add(ids=ids[s:s + BATCH], embeddings=vectors[s:s + BATCH], metadatas=metas[s:s + BATCH])
    return time.perf_counter() - t0


def dir_bytes(directory):
    total = 0
    for root, _, files in os.walk(directory):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


def database_files(path):
    directory, base = os.path.split(path)
    return [os.path.join(directory, name) for name in os.listdir(directory)
            if name.startswith(base + ".")]


def copy_files(names, directory):
    for name in names:
        target = os.path.join(directory, os.path.basename(name))
        if os.path.isdir(name):
            shutil.copytree(name, target)
        else:
            shutil.copy2(name, target)


def open_times(*paths):
    """Median open time of each path over REOPENS rounds, the paths taking
    turns within a round. Every open starts from the files as they were
    (an open that replays a log also checkpoints it, so the files are put
    back, untimed, before each one)."""
    saved = []
    for path in paths:
        keep = tempfile.mkdtemp(prefix="vellox-bench-files-")
        copy_files(database_files(path), keep)
        saved.append(keep)
    samples = [[] for _ in paths]
    for _ in range(REOPENS):
        for path, keep, out in zip(paths, saved, samples):
            for name in database_files(path):
                shutil.rmtree(name) if os.path.isdir(name) else os.remove(name)
            copy_files([os.path.join(keep, name) for name in os.listdir(keep)],
                       os.path.dirname(path))
            t = time.perf_counter()
            db = vellox.open(path)
            out.append(time.perf_counter() - t)
            del db
    for keep in saved:
        shutil.rmtree(keep)
    return [statistics.median(out) for out in samples]


def first_search(path, query):
    db = vellox.open(path)
    t = time.perf_counter()
    db.search(query, k=10)
    return db, time.perf_counter() - t


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--skip-chroma", action="store_true")
    parser.add_argument("--out", default=str(RESULTS_DIR / "persistence.md"))
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    n, dim = args.n, args.dim
    vectors = rng.standard_normal((n, dim), dtype=np.float32)
    ids, metas = ids_for(n), metadata_for(n)
    extra = rng.standard_normal((max(args.rounds, REPLAY_ENTRIES), dim), dtype=np.float32)
    work = tempfile.mkdtemp(prefix="vellox-bench-")
    lines = []
    try:
        # A log entry of a single set: 20-byte header + id + vector + metadata.
        record_bytes = 20 + 4 + 10 + 1 + 4 + 4 * dim + 4 + 30
        mem, _, _ = vellox_ingest(":memory:", vectors, ids, metas)
        in_memory = single_sets(mem, extra, metas, args.rounds, "m-")
        del mem

        path = os.path.join(work, "db")
        db, batch_s, flush_s = vellox_ingest(path, vectors, ids, metas)
        sizes = {name: os.path.getsize(os.path.join(work, name))
                 for name in sorted(os.listdir(work)) if name.startswith("db")}
        raw, durable = durable_and_raw(work, db, extra, metas, record_bytes, args.rounds)
        db.close()
        del db

        query = vectors[3]
        # The same database with one more logged write: the stored metadata
        # index no longer describes the records, so its open rebuilds the
        # index from them. Opens of the two take turns.
        copy_dir = os.path.join(work, "rebuilt")
        os.mkdir(copy_dir)
        copy_files(database_files(path), copy_dir)
        copy = vellox.open(os.path.join(copy_dir, "db"))
        copy.set("one-more", extra[0], metas[0])
        del copy
        open_clean, open_rebuild = open_times(path, os.path.join(copy_dir, "db"))
        db, first_clean = first_search(path, query)
        for i in range(REPLAY_ENTRIES):
            db.set(f"r-{i:05d}", extra[i], metas[i % n])
        entries = db.info()["wal_entries"]
        del db  # no flush: the next open replays the log
        (open_replay,) = open_times(path)
        db, first_replay = first_search(path, query)
        db.close()
        del db

        chroma_s = chroma_bytes = None
        if not args.skip_chroma:
            chroma_dir = os.path.join(work, "chroma")
            chroma_s = chroma_ingest(chroma_dir, vectors, ids, metas)
            chroma_bytes = dir_bytes(chroma_dir)

        limit = 1.1 * raw + in_memory
        raw_record = 4 * dim + 10 + 30
        total_bytes = sum(v for k, v in sizes.items() if not k.endswith(".wal"))
        vellox_ingest_s = batch_s + flush_s
        lines += [
            "# Persistence benchmark",
            "",
            f"{platform.machine()}, {os.cpu_count()} cores, {platform.python_version()}; "
            f"files in {tempfile.gettempdir()}.",
            "",
            "## Durable single set",
            "",
            "| measure | median µs |",
            "|---|---:|",
            f"| raw append + fsync of {record_bytes} bytes (interleaved with the durable sets) | "
            f"{raw:.1f} |",
            f"| set on an in-memory store of {n} × {dim} (built the same way) | "
            f"{in_memory:.1f} |",
            f"| durable set on a persistent store of {n} × {dim} | {durable:.1f} |",
            f"| budget: 1.1 × raw + in-memory | {limit:.1f} |",
            f"| durable / budget | {durable / limit:.2f} |",
            "",
            f"## Ingest: {n} × {dim} with metadata, batches of {BATCH}, then flush",
            "",
            "| system | seconds | where the time goes |",
            "|---|---:|---|",
            f"| vellox | {vellox_ingest_s:.2f} | batch calls (records + graph builds, no log) "
            f"{batch_s:.2f} s; flush (vectors file + main file + log) {flush_s:.2f} s |",
        ]
        if chroma_s is not None:
            lines += [
                f"| chromadb PersistentClient | {chroma_s:.2f} | add() of the same batches |",
                "",
                f"vellox is **{chroma_s / vellox_ingest_s:.1f} ×** faster "
                f"(chromadb's directory: {chroma_bytes / n:.0f} bytes per record).",
            ]
        lines += [
            "",
            "## Reopen",
            "",
            f"| case | open ms (median of {REOPENS}) | first search ms (builds the graph) |",
            "|---|---:|---:|",
            f"| nothing to replay ({n + args.rounds} records; metadata index read back) | "
            f"{open_clean * 1e3:.1f} | {first_clean * 1e3:.1f} |",
            f"| the same with 1 log entry to replay (metadata index rebuilt from the records; "
            f"opens alternating with the row above) | {open_rebuild * 1e3:.1f} | – |",
            f"| {entries} single-record log entries to replay (index rebuilt) | "
            f"{open_replay * 1e3:.1f} | {first_replay * 1e3:.1f} |",
            "",
            f"Open time, metadata index rebuilt minus read back: "
            f"{(open_rebuild - open_clean) * 1e3:+.0f} ms. Graphs are not saved with the store "
            "yet: the first search after a reopen builds them from the records.",
            "",
            f"## Bytes on disk per record after flush (d = {dim}, 10-byte ids, ~30-byte metadata)",
            "",
            "| file | bytes | per record |",
            "|---|---:|---:|",
        ]
        for name, size in sizes.items():
            lines.append(f"| {name} | {size} | {size / n:.1f} |")
        lines += [
            f"| total | {total_bytes} | {total_bytes / n:.1f} |",
            "",
            f"Raw payload per record: 4·d + id + metadata = {raw_record} bytes; "
            f"ratio {total_bytes / n / raw_record:.2f}. The vectors file holds 4·d bytes per slot; "
            "the main file's manifest holds each id twice (id → slot and slot → id maps), the "
            "metadata JSON text, a few bytes of varint slot numbers and the metadata index "
            "(a Roaring bitmap per keyword term, boolean value and numeric key).",
            "",
        ]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join(lines))
    write_results(args.out, lines)


if __name__ == "__main__":
    main()
