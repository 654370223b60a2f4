#!/usr/bin/env python3
"""Segments benchmark: reopening with mapped segment files against a
rebuild, search speed while a background merge runs, and batched ingestion
against one batch.

Measured:
  - reopen of an n-record persistent store: open() with its segment files
    mapped, then the first search; and the same after the segments
    directory is removed, so the open rebuilds the graph from the records;
  - search rate (one thread, k = 10, default ef) over the same segments
    while a background merge of them runs and after it has finished;
  - batched ingestion as users write it: m records in batches of 5 000 into
    a persistent store, flush(), then default queries; the same records as
    one batch; the latency right after the last batch (merges may still be
    running) and for an in-memory store that is never flushed;
  - small writes: many small batches into a persistent store, flushed once
    at the end or after every batch: time, merge work (process CPU time),
    frozen segments over time and default-query latency against one batch.

Writes bench/results/segments.md.

Usage:
  python bench/segments.py                      # 200 000 x 128 reopen, 100 000 ingest
  python bench/segments.py --n 50000 --m 20000  # quicker
  python bench/segments.py --parts small        # appends the small-writes tables
"""
from __future__ import annotations

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np
import vellox

from common import RESULTS_DIR, exact_top_k, provenance, recall, write_results

RESULTS = RESULTS_DIR / "segments.md"
BATCH = 5_000
K = 10


def data(n: int, dim: int, seed: int) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


def ids(start: int, count: int) -> list[str]:
    return ["r%d" % i for i in range(start, start + count)]


def query_ms(db, queries: np.ndarray) -> tuple[float, float]:
    """Median and mean latency in ms of one default search per query."""
    times = []
    for q in queries:
        t = time.perf_counter()
        db.search(q, k=K)
        times.append((time.perf_counter() - t) * 1e3)
    return statistics.median(times), statistics.fmean(times)


def search_recall(db, base: np.ndarray, queries: np.ndarray) -> float:
    found = [[int(h["id"][1:]) for h in db.search(q, k=K)] for q in queries]
    return recall(found, exact_top_k(base, queries, K))


def cpu_seconds() -> float:
    t = os.times()
    return t.user + t.system


def wait_until_idle(step: float = 0.5) -> float:
    """Waits until this process stops using CPU (a background merge ended);
    returns the seconds waited."""
    start = time.perf_counter()
    while True:
        before = cpu_seconds()
        time.sleep(step)
        if cpu_seconds() - before < 0.05 * step:
            return time.perf_counter() - start


def bench_reopen(n: int, dim: int, tmp: Path) -> list[str]:
    base = data(n, dim, 1)
    queries = data(200, dim, 2)
    path = str(tmp / "reopen")
    db = vellox.open(path, dimensions=dim)
    t = time.perf_counter()
    db.set(ids=ids(0, n), vectors=base)
    db.flush()
    build_s = time.perf_counter() - t
    expected = [[h["id"] for h in db.search(q, k=K)] for q in queries[:20]]
    db.close()
    seg_bytes = sum(f.stat().st_size for f in Path(path + ".segments").iterdir())

    def reopen() -> tuple[float, float, dict]:
        t0 = time.perf_counter()
        d = vellox.open(path)
        t1 = time.perf_counter()
        d.search(queries[0], k=K)
        t2 = time.perf_counter()
        info = d.info()
        got = [[h["id"] for h in d.search(q, k=K)] for q in queries[:20]]
        assert got == expected or info["mutable_segment_vectors"] == n
        d.close()
        return (t1 - t0) * 1e3, (t2 - t1) * 1e3, info

    # Drop the files from the page cache's favour: time the warm and the
    # first (after a flush of dirty pages) alike, median of three.
    subprocess.run(["sync"], check=False)
    mapped = [reopen() for _ in range(3)]
    mapped_open = statistics.median(m[0] for m in mapped)
    mapped_first = statistics.median(m[1] for m in mapped)
    info = mapped[0][2]
    assert info["mutable_segment_vectors"] == 0 and info["frozen_segment_count"] >= 1
    shutil.rmtree(path + ".segments")
    rebuild_open, rebuild_first, rinfo = reopen()
    assert rinfo["mutable_segment_vectors"] == n
    ratio = (rebuild_open + rebuild_first) / (mapped_open + mapped_first)
    return [
        f"## Reopen: {n} × {dim}, one flushed batch (built and flushed in {build_s:.1f} s)",
        "",
        "| case | open ms | first search ms | open + first search ms |",
        "|---|---:|---:|---:|",
        f"| segment files mapped ({info['frozen_segment_count']} segment, "
        f"{seg_bytes / 1e6:.0f} MB on disk; median of 3) | {mapped_open:.1f} | "
        f"{mapped_first:.1f} | {mapped_open + mapped_first:.1f} |",
        f"| segments directory removed: graph rebuilt at open | {rebuild_open:.1f} | "
        f"{rebuild_first:.1f} | {rebuild_open + rebuild_first:.1f} |",
        "",
        f"Mapped reopen is **{ratio:.0f} ×** faster than a rebuild (goal: ≥ 10 ×). "
        "The same 20 queries give the same top 10 after the mapped reopen.",
        "",
    ]


def bench_search_during_merge(dim: int) -> list[str]:
    # Four frozen segments of 25 000 and a small mutable one: the fourth
    # batch leaves a merge of them running.
    db = vellox.open(":memory:", dimensions=dim)
    base = data(101_000, dim, 3)
    queries = data(2000, dim, 4)
    db.set(ids=ids(0, 1000), vectors=base[:1000])
    wait_until_idle()
    starts = list(range(1000, 101_000, 25_000))
    for s in starts[:-1]:
        db.set(ids=ids(s, 25_000), vectors=base[s:s + 25_000])
        wait_until_idle()  # the merge this batch started has finished
    s = starts[-1]
    db.set(ids=ids(s, 25_000), vectors=base[s:s + 25_000])  # applies it, starts the next
    layout = db.info()["frozen_segment_count"]
    t = time.perf_counter()
    done = 0
    cpu_before = cpu_seconds()
    while done < len(queries):
        db.search(queries[done], k=K)
        done += 1
        if time.perf_counter() - t > 3.0:
            break
    during_s = time.perf_counter() - t
    merge_busy = (cpu_seconds() - cpu_before) / during_s
    during_qps = done / during_s
    idle_wait = wait_until_idle()
    assert db.info()["frozen_segment_count"] == layout  # nothing applied: no write since
    t = time.perf_counter()
    for q in queries[:done]:
        db.search(q, k=K)
    after_qps = done / (time.perf_counter() - t)
    return [
        f"## Search rate during a background merge ({layout} frozen segments, "
        f"101 000 × {dim}, one thread, k = {K}, default ef)",
        "",
        "| case | queries/s |",
        "|---|---:|",
        f"| while the merge runs (process busy {merge_busy:.1f} cores; merge ended "
        f"{idle_wait:.0f} s later) | {during_qps:.0f} |",
        f"| same segments, merge finished | {after_qps:.0f} |",
        "",
        f"During the merge: **{during_qps / after_qps:.2f} ×** the rate without it. "
        "Searches take no lock the merge holds; the merge competes for the cores only.",
        "",
    ]


def ingest(path: str | None, base: np.ndarray, batch: int, flush: bool):
    db = vellox.open(path or ":memory:", dimensions=base.shape[1])
    t = time.perf_counter()
    for s in range(0, len(base), batch):
        db.set(ids=ids(s, min(batch, len(base) - s)), vectors=base[s:s + batch])
    write_s = time.perf_counter() - t
    return db, write_s


def bench_ingest(m: int, dim: int, tmp: Path) -> list[str]:
    base = data(m, dim, 5)
    queries = data(500, dim, 6)
    rows = []

    def row(name, db, seconds):
        info = db.info()
        med, mean = query_ms(db, queries)
        rec = search_recall(db, base, queries[:100])
        rows.append((name, seconds, info["frozen_segment_count"],
                     info["mutable_segment_vectors"], med, mean, rec))
        return med

    one, s = ingest(str(tmp / "one"), base, m, False)
    t = time.perf_counter()
    one.flush()
    one_ms = row("one batch, flush()", one, s + time.perf_counter() - t)
    one.close()

    batched, s = ingest(str(tmp / "batched"), base, BATCH, False)
    running_ms = row("batches of 5 000, right after the last batch (merges may run)", batched, s)
    t = time.perf_counter()
    batched.flush()
    flush_s = time.perf_counter() - t
    flushed_ms = row(f"batches of 5 000, then flush() ({flush_s:.1f} s)", batched, s + flush_s)
    batched.close()

    memory, s = ingest(None, base, BATCH, False)
    memory_ms = row("batches of 5 000, in-memory store, no flush", memory, s)
    out = [
        f"## Batched ingestion: {m} × {dim} in batches of {BATCH}, then default queries "
        f"(k = {K}, one thread)",
        "",
        "| case | write s | frozen segments | mutable | median ms | mean ms | recall@10 |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for name, seconds, frozen, mutable, med, mean, rec in rows:
        out.append(f"| {name} | {seconds:.1f} | {frozen} | {mutable} | {med:.3f} | {mean:.3f} "
                   f"| {rec:.3f} |")
    out += [
        "",
        f"Batched then flushed: **{flushed_ms / one_ms:.2f} ×** the one-batch latency (goal: "
        f"≤ 1.5 ×); right after the last batch {running_ms / one_ms:.2f} ×; in memory without "
        f"flush {memory_ms / one_ms:.2f} ×.",
        "",
    ]
    return out


def bench_small_writes(batches: int, size: int, dim: int, tmp: Path) -> list[str]:
    base = data(batches * size, dim, 7)
    queries = data(200, dim, 8)
    rows, over_time = [], {}
    every = max(1, batches // 10)

    def run(name: str, flush_each: bool) -> None:
        db = vellox.open(str(tmp / f"small{len(rows)}"), dimensions=dim)
        cpu, t = cpu_seconds(), time.perf_counter()
        counts = []
        for b in range(batches):
            s = b * size
            db.set(ids=ids(s, size), vectors=base[s:s + size])
            if flush_each:
                db.flush()
            if (b + 1) % every == 0:
                counts.append(db.info()["frozen_segment_count"])
        write_s = time.perf_counter() - t
        if not flush_each:
            db.flush()
        settle_s = wait_until_idle()
        total_s = time.perf_counter() - t - settle_s
        over_time[name] = counts
        info = db.info()
        med, mean = query_ms(db, queries)
        rows.append((name, write_s, total_s, cpu_seconds() - cpu, info["frozen_segment_count"],
                     info["mutable_segment_vectors"], med, mean,
                     search_recall(db, base, queries[:100])))
        db.close()

    one, s = ingest(str(tmp / "small_one"), base, len(base), False)
    cpu, t = cpu_seconds(), time.perf_counter()
    one.flush()
    info = one.info()
    med, mean = query_ms(one, queries)
    rows.append(("one batch, flush()", s, s + time.perf_counter() - t, s + cpu_seconds() - cpu,
                 info["frozen_segment_count"], info["mutable_segment_vectors"], med, mean,
                 search_recall(one, base, queries[:100])))
    one.close()
    one_ms = med
    run(f"{batches} batches of {size}, then flush()", False)
    run(f"{batches} batches of {size}, flush() after each", True)

    out = [
        f"## Small writes: {batches} batches of {size} × {dim} into a persistent store "
        f"(k = {K}, one thread, default ef)",
        "",
        "Write s: the calls; total s: until the last merge ended (the process idle); "
        "CPU s: user + system of the process over the same span, merge threads included "
        "(the merge work).",
        "",
        "| case | write s | total s | CPU s | frozen segments | mutable | median ms | mean ms "
        "| recall@10 | vs one batch |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for name, write_s, total_s, cpu_s, frozen, mutable, m, mean, rec in rows:
        out.append(f"| {name} | {write_s:.1f} | {total_s:.1f} | {cpu_s:.1f} | {frozen} | "
                   f"{mutable} | {m:.3f} | {mean:.3f} | {rec:.3f} | {m / one_ms:.2f} × |")
    out += ["", f"Frozen segments every {every} batches (from info(), right after the batch):", ""]
    for name, counts in over_time.items():
        out.append(f"- {name}: {', '.join(str(c) for c in counts)}")
    out.append("")
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=200_000, help="records of the reopen store")
    parser.add_argument("--m", type=int, default=100_000, help="records of the ingestion test")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--batches", type=int, default=1000, help="small batches written")
    parser.add_argument("--batch-size", type=int, default=100, help="records per small batch")
    parser.add_argument("--parts", default="reopen,merge,ingest,small",
                        help="comma-separated subset of reopen, merge, ingest, small; a subset "
                        "appends its tables to the results file")
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    everything = parts >= {"reopen", "merge", "ingest", "small"}
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        lines = [
            f"{platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}; "
            "files in /tmp; standard normal vectors, L2, M = 16, ef_construction = 100.",
            "",
        ]
        if "reopen" in parts:
            lines += bench_reopen(args.n, args.dim, Path(tmp))
        if "merge" in parts:
            lines += bench_search_during_merge(args.dim)
        if "ingest" in parts:
            lines += bench_ingest(args.m, args.dim, Path(tmp))
        if "small" in parts:
            lines += bench_small_writes(args.batches, args.batch_size, args.dim, Path(tmp))
    if everything:
        write_results(RESULTS, ["# Segments benchmark", *lines])
    else:
        # A subset's tables follow the file's earlier ones, with their own provenance.
        previous = RESULTS.read_text() if RESULTS.exists() else ""
        RESULTS.write_text(previous + "\n".join(["", *provenance(), *lines]) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
