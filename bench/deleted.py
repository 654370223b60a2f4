#!/usr/bin/env python3
"""Search time of stores whose records are mostly deleted.

An in-memory store never compacts, so its graphs keep every node of a deleted
record. This benchmark times one query per call (k = 10, the default ef of
100, one thread) on 50 000 x 32 clustered vectors:

  * nothing deleted;
  * all but 10 000, all but 1 000 and all but 10 records deleted;
  * the exact answer over the 10 live records, as a floor: NumPy over their
    vectors, and a vellox store that holds only those 10 records;
  * five segments of 10 000 records (the first batch builds the graph, each
    later batch is a frozen segment) with all but 10 records of one frozen
    segment deleted, against the same five segments with nothing deleted.

Each build runs in its own process. With --baseline DIR the same cases also
run against the module built in DIR (a build of another commit), and the
table shows both side by side. Search passes alternate between the builds.

Writes bench/results/deleted.md.

Usage:
  python bench/deleted.py
  python bench/deleted.py --baseline /path/to/other/build/py/python
  python bench/deleted.py --quick          # fewer queries and rounds
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time

import numpy as np

from common import RESULTS_DIR, clustered, write_results

RESULTS = RESULTS_DIR / "deleted.md"
N, DIM, K = 50_000, 32, 10
SEGMENT = 10_000
LIVE_COUNTS = (10_000, 1_000, 10)


def per_query_us(search, queries, rounds: int) -> list[float]:
    out = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        for q in queries:
            search(q)
        out.append((time.perf_counter() - t0) / len(queries) * 1e6)
    return out


def worker(n_queries: int, rounds: int) -> None:
    import vellox

    data, _ = clustered(N, 0, DIM, 1)
    queries = list(clustered(n_queries, 0, DIM, 2)[0])
    ids = [str(i) for i in range(N)]
    perm = np.random.default_rng(3).permutation(N)
    results: dict[str, list[float]] = {}

    def run(name, db):
        results[name] = per_query_us(lambda q: db.search(q, k=K), queries, rounds)

    db = vellox.open(":memory:", dimensions=DIM)
    db.set(ids=ids, vectors=data)
    run("nothing deleted", db)
    live = N
    for count in LIVE_COUNTS:
        db.delete([ids[i] for i in perm[count:live]])
        live = count
        assert len(db) == count
        run(f"all but {count:,} deleted", db)

    alive = np.sort(perm[:LIVE_COUNTS[-1]])
    small = vellox.open(":memory:", dimensions=DIM)
    small.set(ids=[ids[i] for i in alive], vectors=data[alive])
    run("store of the 10 live records only", small)
    live_vectors = data[alive]
    results["NumPy over the 10 live vectors"] = per_query_us(
        lambda q: np.argsort(((live_vectors - q) ** 2).sum(1))[:K], queries, rounds)

    segmented = vellox.open(":memory:", dimensions=DIM)
    for part in range(N // SEGMENT):
        rows = slice(part * SEGMENT, (part + 1) * SEGMENT)
        segmented.set(ids=ids[rows], vectors=data[rows])
    assert segmented.info()["frozen_segment_count"] == N // SEGMENT - 1
    run("5 segments, nothing deleted", segmented)
    dead = [ids[i] for i in range(2 * SEGMENT, 3 * SEGMENT) if i % 1000 != 7]
    segmented.delete(dead)
    run("5 segments, one with all but 10 deleted", segmented)

    print(json.dumps({"file": vellox.__file__, "results": results}))


def measure(pythonpath: str | None, n_queries: int, rounds: int) -> dict:
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    out = subprocess.run([sys.executable, __file__, "--worker", "--queries", str(n_queries),
                          "--rounds", str(rounds)], env=env, check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", help="PYTHONPATH of another vellox build to compare")
    parser.add_argument("--baseline-label", default="baseline")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--alternations", type=int, default=3)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.quick:
        args.queries, args.rounds, args.alternations = 50, 3, 2
    if args.worker:
        worker(args.queries, args.rounds)
        return

    builds = [("this build", None)]
    if args.baseline:
        builds.append((args.baseline_label, args.baseline))
    start = time.time()
    load0 = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    runs: dict[str, list[dict]] = {label: [] for label, _ in builds}
    for _ in range(args.alternations):  # alternate the builds so other load falls on both
        for label, path in builds:
            runs[label].append(measure(path, args.queries, args.rounds))
    passes = {label: {case: sum((r["results"][case] for r in rs), []) for case in rs[0]["results"]}
              for label, rs in runs.items()}

    labels = [label for label, _ in builds]
    lines = [
        "# Search on mostly deleted stores",
        "",
        f"Machine: {platform.processor() or platform.machine()}, {os.cpu_count()} logical CPUs "
        f"(shared), Python {platform.python_version()}, NumPy {np.__version__}."
        + (f" `{args.baseline_label}` is the module in `{args.baseline}`." if args.baseline
           else ""),
        f"Modules: " + ", ".join(f"{label}: `{runs[label][0]['file']}`" for label in labels) + ".",
        f"Run time {(time.time() - start) / 60:.1f} min; load average at the start: {load0}; at the end: "
        + ", ".join(f"{x:.2f}" for x in os.getloadavg()) + ".",
        "",
        "Reproduce: `python bench/deleted.py"
        + (f" --baseline <build>/python --baseline-label '{args.baseline_label}'`"
           if args.baseline else "`")
        + (" (with --quick)" if args.quick else "") + ".",
        "",
        f"Data: {N:,} x {DIM} float32 around 100 centres (spread 0.25), one batch; "
        f"{args.queries} queries from the same mixture; k = {K}, default ef (100), L2, one query "
        f"per call on one thread. Deleted records are chosen at random. Segmented store: "
        f"{N // SEGMENT} batches of {SEGMENT:,} (the first builds the graph, each later one "
        f"becomes a frozen segment); the third batch keeps 10 live records. Figures: us/query, "
        f"median and best of {args.alternations * args.rounds} passes over the queries (the "
        f"machine is shared: the best pass is the steadier figure).",
        "",
        "| case | " + " | ".join(f"{label}: median | best" for label in labels) + " |",
        "|---|" + "---:|---:|" * len(labels),
    ]
    for case in passes[labels[0]]:
        lines.append(f"| {case} | " + " | ".join(
            f"{statistics.median(passes[label][case]):,.1f} | {min(passes[label][case]):,.1f}"
            for label in labels) + " |")
    write_results(RESULTS, lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
