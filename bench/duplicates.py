#!/usr/bin/env python3
"""Copies of one vector: result counts and recall, vellox against hnswlib.

Two data sets, every index with M = 16, ef_construction = 100, L2:

  * copies: 1 000 (and 5 000) copies of one random vector; a query for that
    vector with k = 50 must return 50 results, for the index built in one
    batch and built one vector at a time;
  * copies then random: 2 000 copies of one random vector followed by 2 000
    random vectors (d = 32, standard normal), written one by one and in one
    batch; recall@10 at ef = 100 over 200 random queries, for three seeds.

Recall is counted by distance: a result is right when its distance is at
most the 10th smallest true distance, since any copy is as right as another
(the recall by id against a stable argsort, as a naive check would count it,
is given too; the two differ only where copies are among the true top 10).

Each library runs in its own process. With --baseline DIR the vellox module
built in DIR (another commit) runs as a third column.

Writes bench/results/duplicates.md.

Usage:
  python bench/duplicates.py
  python bench/duplicates.py --baseline /path/to/other/build/py/python
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import time

import numpy as np

from common import RESULTS_DIR, write_results

RESULTS = RESULTS_DIR / "duplicates.md"
M, EF_CONSTRUCTION, DIM = 16, 100, 32
COPY_COUNTS = (1_000, 5_000)
COPY_EFS = (50, 100, 200)
SEEDS = (0, 1, 2)
BLOB, RANDOM, QUERIES, EF = 2_000, 2_000, 200, 100


class Index:
    """The same few calls over vellox and hnswlib."""

    def __init__(self, lib: str, dim: int, capacity: int):
        self.lib = lib
        if lib == "hnswlib":
            import hnswlib
            self.index = hnswlib.Index(space="l2", dim=dim)
            self.index.init_index(max_elements=capacity, M=M, ef_construction=EF_CONSTRUCTION)
        else:
            import vellox
            self.db = vellox.open(":memory:", dimensions=dim, m=M,
                                  ef_construction=EF_CONSTRUCTION, metric="l2")

    def add(self, vectors: np.ndarray, one_by_one: bool) -> None:
        if self.lib == "hnswlib":
            if one_by_one:
                for i, v in enumerate(vectors):
                    self.index.add_items(v[None], [i])
            else:
                self.index.add_items(vectors, np.arange(len(vectors)), num_threads=2)
        elif one_by_one:
            for i, v in enumerate(vectors):
                self.db.set(str(i), v)
        else:
            self.db.set(ids=[str(i) for i in range(len(vectors))], vectors=vectors)

    def search(self, query: np.ndarray, k: int, ef: int) -> list[int]:
        if self.lib == "hnswlib":
            self.index.set_ef(ef)
            return self.index.knn_query(query, k=k)[0][0].tolist()
        return [int(h["id"]) for h in self.db.search(query, k=k, ef=ef)]


def worker(lib: str) -> None:
    module = lib
    out: dict = {"copies": {}, "recall": {}}
    if lib == "hnswlib":
        import hnswlib
        from importlib.metadata import version
        out["file"], out["version"] = hnswlib.__file__, version("hnswlib")
    else:
        import vellox
        out["file"], out["version"] = vellox.__file__, getattr(vellox, "__version__", "")
        module = "vellox"

    rng = np.random.default_rng(0)
    vector = rng.standard_normal(DIM).astype(np.float32)
    for copies in COPY_COUNTS:
        data = np.tile(vector, (copies, 1))
        for one_by_one in (False, True):
            index = Index(module, DIM, copies)
            index.add(data, one_by_one)
            key = f"{copies:,} copies, {'one by one' if one_by_one else 'batch'}"
            out["copies"][key] = [len(set(index.search(vector, 50, ef))) for ef in COPY_EFS]

    for seed in SEEDS:
        rng = np.random.default_rng(seed)
        copied = rng.standard_normal(DIM).astype(np.float32)
        data = np.vstack([np.tile(copied, (BLOB, 1)),
                          rng.standard_normal((RANDOM, DIM)).astype(np.float32)])
        queries = rng.standard_normal((QUERIES, DIM)).astype(np.float32)
        distances = ((queries[:, None, :].astype(np.float64) - data[None]) ** 2).sum(-1)
        order = np.argsort(distances, axis=1, kind="stable")[:, :10]
        kth = distances[np.arange(QUERIES), order[:, 9]]
        for one_by_one in (True, False):
            index = Index(module, DIM, len(data))
            t0 = time.perf_counter()
            index.add(data, one_by_one)
            build_s = time.perf_counter() - t0
            by_distance = by_id = 0
            for q in range(QUERIES):
                hits = index.search(queries[q], 10, EF)
                by_distance += int((distances[q, hits] <= kth[q]).sum())
                by_id += len(set(hits) & set(order[q].tolist()))
            key = f"seed {seed}, {'one by one' if one_by_one else 'batch'}"
            out["recall"][key] = [by_distance / (10 * QUERIES), by_id / (10 * QUERIES), build_s]
    print(json.dumps(out))


def run(lib: str, pythonpath: str | None) -> dict:
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    stdout = subprocess.run([sys.executable, __file__, "--worker", lib], env=env, check=True,
                            capture_output=True, text=True).stdout
    return json.loads(stdout.strip().splitlines()[-1])


def answered_by(copies: int, ef: int) -> str:
    # The store's choice between its graphs and an exact scan (search.cc):
    # exact when live^2 <= 16 * beam * nodes, the beam being max(ef, k = 50).
    return "exact scan" if copies * copies <= 16 * max(ef, 50) * copies else "graph"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", help="PYTHONPATH of another vellox build to compare")
    parser.add_argument("--baseline-label", default="vellox baseline")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker)
        return

    start = time.time()
    columns = [("vellox", "vellox", None), ("hnswlib", "hnswlib", None)]
    if args.baseline:
        columns.insert(1, (args.baseline_label, "vellox-baseline", args.baseline))
    found = {label: run(lib, path) for label, lib, path in columns}
    labels = [label for label, _, _ in columns]

    lines = [
        "# Copies of one vector: vellox and hnswlib",
        "",
        f"Machine: {platform.processor() or platform.machine()}, {os.cpu_count()} logical CPUs "
        f"(shared), Python {platform.python_version()}, NumPy {np.__version__}, hnswlib "
        f"{found['hnswlib']['version']}."
        + (f" `{args.baseline_label}` is the module in `{args.baseline}`." if args.baseline
           else "")
        + f" Run time {(time.time() - start) / 60:.1f} min.",
        "",
        "Reproduce: `python bench/duplicates.py"
        + (f" --baseline <build>/python --baseline-label '{args.baseline_label}'`"
           if args.baseline else "`") + ".",
        "",
        f"Every index: L2, M = {M}, ef_construction = {EF_CONSTRUCTION}. hnswlib one by one: "
        "`add_items` of one row per call; batch: `add_items(num_threads=2)`. vellox one by one: "
        "`db.set(id, vector)`; batch: one `db.set(ids=, vectors=)`.",
        "",
        "## Result count for k = 50, query = the copied vector",
        "",
        f"d = {DIM}. Columns: results returned at ef = " + ", ".join(map(str, COPY_EFS))
        + ". The store answers from its graphs or, when few records are live for the beam, "
        "from an exact scan (last column, for this build).",
        "",
        "| data, build | " + " | ".join(labels) + " | this build answers from |",
        "|---|" + "---|" * len(labels) + "---|",
    ]
    for key in found["vellox"]["copies"]:
        copies = int(key.split()[0].replace(",", ""))
        row = [" / ".join(map(str, found[label]["copies"][key])) for label in labels]
        lines.append(f"| {key} | " + " | ".join(row) + " | "
                     + " / ".join(answered_by(copies, ef) for ef in COPY_EFS) + " |")
    lines += [
        "",
        f"## Recall@10 at ef = {EF}: {BLOB:,} copies, then {RANDOM:,} random vectors",
        "",
        f"d = {DIM}, standard normal; {QUERIES} standard normal queries; the store answers "
        "from its graphs. Recall by distance (by id in brackets); build seconds.",
        "",
        "| data, build | " + " | ".join(f"{label} recall | {label} build s" for label in labels)
        + " |",
        "|---|" + "---:|---:|" * len(labels),
    ]
    for key in found["vellox"]["recall"]:
        cells = []
        for label in labels:
            by_distance, by_id, build_s = found[label]["recall"][key]
            cells += [f"{by_distance:.3f} ({by_id:.3f})", f"{build_s:.2f}"]
        lines.append(f"| {key} | " + " | ".join(cells) + " |")
    write_results(RESULTS, lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
