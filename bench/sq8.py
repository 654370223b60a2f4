#!/usr/bin/env python3
"""Scalar quantization benchmark: graph memory, recall@10 and queries per
second of a vellox store with SQ8 codes (re-scored with the full-precision
vectors) against a float vellox store and faiss-cpu IndexHNSWSQ (QT_8bit),
side by side in one run, at the same M.

For each data set (default: 100 000 x 128 and 100 000 x 256 clustered, as
bench/ann.py generates them) the three indexes are built from one batch and
searched one query per call on one thread for a sweep of ef; passes rotate
over the indexes for several rounds so other load falls on all alike.

Graph memory is what the graph itself holds: node records (neighbour lists
and the vector or its codes) + norms + code sums + upper-level lists.
vellox reports it in info(): a float store's graph_bytes leaves out the
float vectors its node records hold (they count as vector_bytes), so its
graph memory is graph_bytes + vector_bytes; a quantized store's graph_bytes
is all of it. faiss: codes + neighbour table + per-node levels and offsets.
Both vellox stores also keep the float vectors in their record table
(vector_bytes), which re-scoring reads.

Writes bench/results/sq8.md.

Usage:
  python bench/sq8.py                        # 100 000 x 128 and 100 000 x 256
  python bench/sq8.py --quick                # 20 000 x 128 and 20 000 x 256
  python bench/sq8.py --n 50000 --dims 128,384 --queries 500
"""
from __future__ import annotations

import argparse
import os
import platform
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import clustered, cpu_name, exact_top_k, recall, write_results  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results" / "sq8.md"
K = 10
M = 16
EF_CONSTRUCTION = 100
EFS = (16, 32, 64, 128)
RECALL_GOAL = 0.01
MEMORY_GOAL = 0.40


class VelloxIndex:
    def __init__(self, name: str, base: np.ndarray, quantized: bool):
        import vellox
        self.name = name
        options = {"quantization": "sq8"} if quantized else {}
        self.db = vellox.open(":memory:", dimensions=base.shape[1], m=M,
                              ef_construction=EF_CONSTRUCTION, **options)
        start = time.perf_counter()
        self.db.set(ids=[str(i) for i in range(base.shape[0])], vectors=base)
        self.build_s = time.perf_counter() - start
        info = self.db.info()
        self.info = info
        self.graph_bytes = info["graph_bytes"] + (0 if quantized else info["vector_bytes"])
        self.record_bytes = info["vector_bytes"]

    def run(self, queries: np.ndarray, ef: int) -> tuple[float, list[list[int]]]:
        search = self.db.search
        rows = [q for q in queries]
        start = time.perf_counter()
        found = [search(q, k=K, ef=ef) for q in rows]
        elapsed = time.perf_counter() - start
        return elapsed, [[int(h["id"]) for h in hits] for hits in found]


class FaissSQ:
    def __init__(self, base: np.ndarray, threads: int):
        import faiss
        self.faiss = faiss
        self.name = "faiss IndexHNSWSQ"
        faiss.omp_set_num_threads(threads)
        d = base.shape[1]
        self.index = faiss.IndexHNSWSQ(d, faiss.ScalarQuantizer.QT_8bit, M)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        start = time.perf_counter()
        self.index.train(base)
        self.index.add(base)
        self.build_s = time.perf_counter() - start
        hnsw = self.index.hnsw
        storage = faiss.downcast_index(self.index.storage)
        self.graph_bytes = (storage.codes.size() + hnsw.neighbors.size() * 4 +
                            hnsw.levels.size() * 4 + hnsw.offsets.size() * 8)
        self.record_bytes = 0
        faiss.omp_set_num_threads(1)

    def run(self, queries: np.ndarray, ef: int) -> tuple[float, list[list[int]]]:
        self.index.hnsw.efSearch = ef
        search = self.index.search
        rows = [q[None, :] for q in queries]
        start = time.perf_counter()
        found = [search(q, K)[1] for q in rows]
        elapsed = time.perf_counter() - start
        return elapsed, [f[0].tolist() for f in found]


def bench_dataset(n: int, dim: int, nq: int, seed: int, rounds: int, threads: int) -> dict:
    base, queries = clustered(n, nq, dim, seed)
    truth = exact_top_k(base, queries, K)
    indexes = [VelloxIndex("vellox float", base, False),
               VelloxIndex("vellox SQ8 + re-scoring", base, True),
               FaissSQ(base, threads)]
    qps: dict[tuple[str, int], list[float]] = {}
    rec: dict[tuple[str, int], float] = {}
    for r in range(rounds):
        for ef in EFS:
            order = indexes[r % len(indexes):] + indexes[:r % len(indexes)]
            for index in order:
                elapsed, found = index.run(queries, ef)
                qps.setdefault((index.name, ef), []).append(nq / elapsed)
                rec[(index.name, ef)] = recall(found, truth)
    return {"n": n, "dim": dim, "indexes": indexes, "qps": qps, "recall": rec}


def report(results: list[dict], args, started: float, load0: tuple) -> list[str]:
    import vellox
    import faiss
    lines = ["# Scalar quantization (SQ8): memory and recall against float storage and faiss", ""]
    lines.append(
        f"Machine: {cpu_name()}, {os.cpu_count()} logical CPUs (shared with other work), "
        f"Linux {platform.release()}, Python {platform.python_version()}, NumPy {np.__version__}. "
        f"faiss {faiss.__version__}.")
    load1 = os.getloadavg()
    lines.append(
        f"Load average (1, 5, 15 min) at the start: {', '.join(f'{x:.2f}' for x in load0)}; "
        f"at the end: {', '.join(f'{x:.2f}' for x in load1)}. "
        f"Run time {(time.time() - started) / 60:.1f} min.")
    lines.append("")
    lines.append(
        f"Data: bench/ann.py's generator, N x d float32 around 100 uniform centres in [-1, 1]^d, "
        f"Gaussian spread 0.25, seed {args.seed}; {args.queries:,} queries from the same mixture; "
        f"exact L2 top-{K} as ground truth. Every index: L2, M = {M}, ef_construction = "
        f"{EF_CONSTRUCTION}, built from one batch ({args.threads} build threads: vellox's worker "
        f"pool, faiss `omp_set_num_threads`). vellox SQ8: `vellox.open(':memory:', "
        f"quantization='sq8')` with the default re-scoring (oversample 3: the graph is asked for "
        f"3 k = 30 candidates with beam max(ef, 30), which are re-scored with the float vectors "
        f"of the record table; so below ef = 32 the SQ8 store searches a wider beam than the float store). faiss: `IndexHNSWSQ(d, QT_8bit, M)`, trained on the whole base, "
        f"`hnsw.efSearch = ef`, no re-scoring. Searches: one query per call on one thread "
        f"(`db.search(q, k=10, ef=ef)`, `index.search(q[None], 10)` after "
        f"`omp_set_num_threads(1)`), {args.rounds} rounds with the index order rotating; QPS is "
        f"the median over rounds.")
    lines.append("")
    lines.append(
        "Graph memory = node records (neighbour lists + vector or codes) + norms + code sums + "
        "upper-level lists, as info() reports it (float store: graph_bytes + vector_bytes, since "
        "its graph_bytes leaves out the float vectors its records hold; SQ8 store: graph_bytes); "
        "faiss: codes + neighbour table + levels + offsets. Record table = the float vectors "
        "both vellox stores keep besides their graphs (info()'s vector_bytes).")
    for result in results:
        n, dim = result["n"], result["dim"]
        idx = result["indexes"]
        flt, sq8 = idx[0], idx[1]
        lines += ["", f"## {n:,} x {dim}", ""]
        lines.append("| index | graph memory | bytes/vector | vs float graph | record table | "
                     "build (s) |")
        lines.append("|---|---:|---:|---:|---:|---:|")
        for index in idx:
            lines.append(
                f"| {index.name} | {index.graph_bytes / 2**20:,.1f} MiB | "
                f"{index.graph_bytes / n:,.0f} | {index.graph_bytes / flt.graph_bytes:.1%} | "
                f"{index.record_bytes / 2**20:,.1f} MiB | {index.build_s:.1f} |")
        lines += ["", "| ef | " + " | ".join(f"{i.name} recall@10 | QPS" for i in idx) +
                  " | SQ8 - float recall |",
                  "|---:|" + "---:|---:|" * len(idx) + "---:|"]
        for ef in EFS:
            cells = []
            for index in idx:
                cells.append(f"{result['recall'][(index.name, ef)]:.4f}")
                cells.append(f"{statistics.median(result['qps'][(index.name, ef)]):,.0f}")
            gap = result["recall"][(sq8.name, ef)] - result["recall"][(flt.name, ef)]
            lines.append(f"| {ef} | " + " | ".join(cells) + f" | {gap:+.4f} |")
        worst = min(result["recall"][(sq8.name, ef)] - result["recall"][(flt.name, ef)]
                    for ef in EFS)
        share = sq8.graph_bytes / flt.graph_bytes
        lines += ["",
                  f"Goals: SQ8 recall@10 within {RECALL_GOAL} of float at every ef: worst gap "
                  f"{worst:+.4f} ({'met' if worst >= -RECALL_GOAL else 'missed'}); SQ8 graph "
                  f"memory {share:.1%} of float's"
                  + (f" (goal at d >= 256: at most {MEMORY_GOAL:.0%}, "
                     f"{'met' if share <= MEMORY_GOAL else 'missed'})." if dim >= 256 else
                     " (no memory goal below d = 256).")]
    return lines


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dims", default="128,256")
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out", default=str(RESULTS))
    args = ap.parse_args()
    if args.quick:
        args.n, args.queries, args.rounds = 20_000, 300, 2
    started = time.time()
    load0 = os.getloadavg()
    results = []
    for dim in (int(x) for x in args.dims.split(",")):
        print(f"{args.n} x {dim} ...", flush=True)
        results.append(bench_dataset(args.n, dim, args.queries, args.seed, args.rounds,
                                     args.threads))
    lines = report(results, args, started, load0)
    write_results(args.out, lines)
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
