#!/usr/bin/env python3
"""A persistent store under a long run of replacements and deletes.

Starts from the first --n real 384-d vectors of bench/real_embeddings.py in one
persistent store, then runs --ops operations in rounds of --round: four in five
replace a random live record with another real vector, one in five deletes a
random live record and writes a new id in its place (so the store keeps --n
live records). New vectors are drawn from the real vectors no live record
holds, so the live records never hold duplicates (which would lower any
graph's recall as the run goes on). Each round writes its replacements as one batch, its deletes as
one call and its new ids as one batch, then flushes; a flush compacts first
when more than a quarter of the slots are dead.

After every flush it records:
  * the bytes of the database's files (main file, vectors file, segments
    directory, log, records snapshot);
  * the process's resident memory less what it held before the store was
    opened, right after the flush, and its peak during the flush (sampled
    every 10 ms);
  * the flush's time, and whether it compacted;
  * single-query latency (k = 10, default ef) and recall@10 against an exact
    search over the live records.

The reference for "live data" is the same number of records written once:
the files and the memory of the store right after its first bulk write and
flush. Goals: files <= 2 x that after every compacting flush; memory during
a compaction <= 2 x that; flush time and query latency flat over the run.

Writes bench/results/churn.md and churn.png.

Usage:
  PYTHONPATH=build/dev/python python bench/churn.py              # 1 000 000 operations
  PYTHONPATH=build/dev/python python bench/churn.py --ops 100000 --n 20000 --round 5000
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from ann import real_paths  # noqa: E402
from common import (  # noqa: E402
    RESULTS_DIR, cpu_name, exact_top_k, pyplot, rss_kib, save_figure, write_results)

K = 10


def file_bytes(directory: Path) -> dict[str, int]:
    """Bytes of the database's files by kind."""
    kinds = {"main": 0, "vectors": 0, "segments": 0, "log": 0}
    for path in directory.rglob("*"):
        if not path.is_file():
            continue
        name = str(path.relative_to(directory))
        size = path.stat().st_size
        if name.startswith("db.segments"):
            kinds["segments"] += size
        elif ".vecs" in name:
            kinds["vectors"] += size
        elif name.endswith(".vell"):
            kinds["main"] += size
        else:
            kinds["log"] += size
    return kinds


class PeakSampler:
    """Highest resident memory seen while it runs, sampled every 10 ms."""

    def __init__(self):
        self.peak = rss_kib()[0]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.01):
            self.peak = max(self.peak, rss_kib()[0])

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_kib()[0])


def query_figures(db, queries, live_rows, base):
    """Median and 95th percentile latency in ms, and recall@10: the share of hits
    no farther than the exact 10th neighbour (replacements reuse real vectors,
    so the live records hold duplicates, and ties must not count as misses)."""
    latencies = []
    found = []
    for q in queries:
        t0 = time.perf_counter()
        hits = db.search(q, k=K)
        latencies.append((time.perf_counter() - t0) * 1e3)
        found.append([h["distance"] for h in hits])
    live = base[live_rows]
    truth = exact_top_k(live, queries, K)
    kth = [float(np.linalg.norm(live[t[-1]].astype(np.float64) - q))
           for t, q in zip(truth, queries)]
    recall = statistics.mean(
        sum(d <= limit * (1 + 1e-5) + 1e-6 for d in f) / K for f, limit in zip(found, kth))
    latencies.sort()
    return statistics.median(latencies), latencies[int(0.95 * (len(latencies) - 1))], recall


def run(args) -> tuple[list[dict], int, int]:
    import vellox

    base_path, query_path = real_paths()
    base = np.load(base_path)
    queries = np.load(query_path)[:args.queries]
    rng = np.random.default_rng(args.seed)
    directory = Path(tempfile.mkdtemp(prefix="vellox-churn-", dir=args.dir))
    rss0 = rss_kib()[0]

    live_ids = [f"d{i}" for i in range(args.n)]
    live_rows = list(range(args.n))
    db = vellox.open(str(directory / "db"), dimensions=base.shape[1])
    t0 = time.perf_counter()
    db.set(ids=live_ids, vectors=base[:args.n])
    db.flush()
    print(f"initial {args.n:,} records: {time.perf_counter() - t0:.1f} s", flush=True)
    fresh_files = sum(file_bytes(directory).values())
    fresh_memory = rss_kib()[0] - rss0

    # Rows of `base` that no live record holds.
    unused = list(range(args.n, base.shape[0]))

    def swap_row(i: int) -> int:
        """Gives live record i an unused row, and its old row back to the unused."""
        j = int(rng.integers(0, len(unused)))
        unused[j], live_rows[i] = live_rows[i], unused[j]
        return live_rows[i]

    rows = []
    done = 0
    fresh = 0
    while done < args.ops:
        count = min(args.round, args.ops - done)
        deletes = count // 5
        replaces = count - deletes
        picked = rng.choice(len(live_ids), size=replaces + deletes, replace=False)
        replaced, gone = picked[:replaces], picked[replaces:]
        new_rows = [swap_row(i) for i in replaced]
        gone_ids = [live_ids[i] for i in gone]
        added_rows = [swap_row(i) for i in gone]
        added = [f"f{fresh + j}" for j in range(deletes)]
        fresh += deletes
        for i, key in zip(gone, added):
            live_ids[i] = key
        t0 = time.perf_counter()
        db.set(ids=[live_ids[i] for i in replaced], vectors=base[new_rows])
        db.delete(gone_ids)
        db.set(ids=added, vectors=base[added_rows])
        write_s = time.perf_counter() - t0
        done += count

        dead_before = db.info()["deleted_count"]
        with PeakSampler() as sampler:
            t0 = time.perf_counter()
            db.flush()
            flush_s = time.perf_counter() - t0
        memory = (rss_kib()[0] - rss0) * 1024
        info = db.info()
        files = file_bytes(directory)
        p50, p95, recall = query_figures(db, queries, live_rows, base)
        row = {
            "ops": done, "live": info["vector_count"], "dead_before": dead_before,
            "compacted": info["deleted_count"] < dead_before, "write_s": write_s,
            "flush_s": flush_s, "files": sum(files.values()), **files,
            "memory": memory, "peak": (sampler.peak - rss0) * 1024,
            "p50_ms": p50, "p95_ms": p95, "recall": recall,
            "segments_count": info["frozen_segment_count"],
        }
        rows.append(row)
        print(f"{done:>9,} ops: flush {flush_s:5.1f} s{' (compacted)' if row['compacted'] else ''}"
              f", files {row['files'] / 1e6:6.1f} MB, memory {row['memory'] / 1e6:6.1f} MB "
              f"(peak {row['peak'] / 1e6:6.1f}), query {p50:.2f} ms, recall {recall:.3f}",
              flush=True)
    db.close()
    return rows, fresh_files, fresh_memory * 1024


def plot(path: Path, rows: list[dict], fresh_files: int, fresh_memory: int) -> None:
    ops = [r["ops"] / 1e6 for r in rows]
    compacted = [r["ops"] / 1e6 for r in rows if r["compacted"]]
    fig, axes = pyplot().subplots(4, 1, figsize=(8, 10), sharex=True)
    panels = [
        ("files (MB)", [("files", 1e-6)], fresh_files / 1e6),
        ("memory (MB)", [("memory", 1e-6), ("peak", 1e-6)], fresh_memory / 1e6),
        ("flush (s)", [("flush_s", 1)], None),
        ("query (ms)", [("p50_ms", 1), ("p95_ms", 1)], None),
    ]
    for ax, (label, series, reference) in zip(axes, panels):
        for key, scale in series:
            ax.plot(ops, [r[key] * scale for r in rows], marker=".", label=key)
        if reference:
            ax.axhline(reference, color="grey", linestyle=":", label="records written once")
            ax.axhline(2 * reference, color="red", linestyle=":", label="2 x that")
        for x in compacted:
            ax.axvline(x, color="green", alpha=0.15)
        ax.set_ylabel(label)
        ax.legend(loc="upper right", fontsize=7)
    axes[-1].set_xlabel("operations (millions); green: flushes that compacted")
    save_figure(fig, path, dpi=110)


def write_report(args, rows, fresh_files, fresh_memory, elapsed):
    out = RESULTS_DIR / "churn.md"
    plot(out.with_suffix(".png"), rows, fresh_files, fresh_memory)
    compacting = [r for r in rows if r["compacted"]]
    worst_files = max(r["files"] for r in compacting) / fresh_files if compacting else None
    worst_peak = max(r["peak"] for r in compacting) / fresh_memory if compacting else None
    half = len(rows) // 2
    first, second = rows[:half] or rows, rows[half:] or rows

    def mean(rs, key):
        return statistics.mean(r[key] for r in rs)

    lines = [
        "# Churn: replacements and deletes on a persistent store",
        "",
        f"{cpu_name()}, {os.cpu_count()} cores; {elapsed / 60:.1f} min.",
        "",
        f"{args.n:,} real 384-d vectors (WordNet glosses, all-MiniLM-L6-v2), then "
        f"{args.ops:,} operations in rounds of {args.round:,} (4/5 replacements, 1/5 deletes "
        "each followed by a new id), a flush after each round. \"Written once\" is the same "
        f"number of records after one bulk write and flush: {fresh_files / 1e6:.1f} MB of files, "
        f"{fresh_memory / 1e6:.1f} MB of memory.",
        "",
        "![churn](churn.png)",
        "",
        "| goal | measured |",
        "|---|---|",
        f"| files <= 2 x written once, after every compacting flush | "
        f"{worst_files:.2f} x at worst |" if worst_files else "| files | no flush compacted |",
        f"| memory during compaction <= 2 x written once | {worst_peak:.2f} x at worst (peak "
        f"resident memory during the compacting flush) |" if worst_peak else "| memory | - |",
        f"| flush time flat | first half {mean(first, 'flush_s'):.1f} s, second half "
        f"{mean(second, 'flush_s'):.1f} s on average |",
        f"| query latency flat | median {mean(first, 'p50_ms'):.2f} ms then "
        f"{mean(second, 'p50_ms'):.2f} ms; recall@10 {mean(first, 'recall'):.3f} then "
        f"{mean(second, 'recall'):.3f} |",
        "",
        "| ops | live | dead before flush | compacted | write s | flush s | files MB | "
        "vectors MB | segments MB | memory MB | peak MB | p50 ms | p95 ms | recall@10 |",
        "|---:|---:|---:|:-:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(
            f"| {r['ops']:,} | {r['live']:,} | {r['dead_before']:,} | "
            f"{'yes' if r['compacted'] else ''} | {r['write_s']:.1f} | {r['flush_s']:.1f} | "
            f"{r['files'] / 1e6:.1f} | {r['vectors'] / 1e6:.1f} | {r['segments'] / 1e6:.1f} | "
            f"{r['memory'] / 1e6:.1f} | {r['peak'] / 1e6:.1f} | {r['p50_ms']:.2f} | "
            f"{r['p95_ms']:.2f} | {r['recall']:.3f} |")
    write_results(out, lines)
    print(f"wrote {out}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=100_000, help="live records")
    parser.add_argument("--ops", type=int, default=1_000_000)
    parser.add_argument("--round", type=int, default=50_000, help="operations per flush")
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dir", default=None, help="where the database goes (a temp dir)")
    args = parser.parse_args()
    t0 = time.perf_counter()
    rows, fresh_files, fresh_memory = run(args)
    write_report(args, rows, fresh_files, fresh_memory, time.perf_counter() - t0)


if __name__ == "__main__":
    main()
