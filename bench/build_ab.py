#!/usr/bin/env python3
"""Bulk-build time, side by side: vellox builds (one or more build dirs, each
put on PYTHONPATH in its own process) against hnswlib with the same threads.

Each measurement runs in a fresh process that loads the data, then times one
call: vellox `open(':memory:', dimensions=d, m=16, ef_construction=100,
metric=...)` + one `set(ids=, vectors=)` (the same options as bench/ann.py),
hnswlib `init_index` + `add_items(data, num_threads=THREADS)`. Rounds rotate
the order of the contenders so that load from other processes hits all of
them alike; the table gives every round and the medians, and each vellox
build's ratio to hnswlib taken round by round.

Usage:
  python bench/build_ab.py --build old=OLD_BUILD/python --build new=build/py/python
  python bench/build_ab.py --build new=build/py/python --n 116697 --dim 384 --metric cosine
  python bench/build_ab.py --base vectors.npy --metric cosine --build new=build/py/python
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
M = 16
EF_CONSTRUCTION = 100


def worker(lib: str, data: str, metric: str, threads: int) -> int:
    base = np.load(data)
    n, dim = base.shape
    if lib == "vellox":
        import vellox
        ids = [str(i) for i in range(n)]
        t = time.perf_counter()
        db = vellox.open(":memory:", dimensions=dim, m=M, ef_construction=EF_CONSTRUCTION,
                         metric=metric)
        db.set(ids=ids, vectors=base)
        seconds = time.perf_counter() - t
    else:
        import hnswlib
        labels = np.arange(n, dtype=np.int64)
        t = time.perf_counter()
        index = hnswlib.Index(space="cosine" if metric == "cosine" else "l2", dim=dim)
        index.init_index(max_elements=n, ef_construction=EF_CONSTRUCTION, M=M, random_seed=100)
        index.add_items(base, labels, num_threads=threads)
        seconds = time.perf_counter() - t
    print(json.dumps({"s": seconds}), flush=True)
    return 0


def run_one(name: str, path: str | None, data: str, metric: str, threads: int) -> float:
    env = dict(os.environ)
    if path is not None:
        env["PYTHONPATH"] = os.path.abspath(path)
    out = subprocess.run([sys.executable, __file__, "--worker", "vellox" if path else "hnswlib",
                          "--data", data, "--metric", metric, "--threads", str(threads)],
                         env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{name} failed:\n{out.stderr}")
    return json.loads(out.stdout.splitlines()[-1])["s"]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", default=[],
                    help="NAME=PYTHONPATH of a vellox build (repeat for A/B)")
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--metric", default="l2", choices=("l2", "cosine"))
    ap.add_argument("--base", help=".npy file of base vectors instead of generated ones")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--no-hnswlib", action="store_true")
    ap.add_argument("--worker")
    ap.add_argument("--data")
    args = ap.parse_args()
    if args.worker:
        return worker(args.worker, args.data, args.metric, args.threads)

    with tempfile.TemporaryDirectory() as tmp:
        if args.base:
            base = np.ascontiguousarray(np.load(args.base), dtype=np.float32)
            desc = f"{args.base}: {base.shape[0]:,} x {base.shape[1]}"
        else:
            sys.path.insert(0, str(HERE))
            from common import clustered
            base, _ = clustered(args.n, 1, args.dim, args.seed)
            desc = f"bench/ann.py clustered data, {args.n:,} x {args.dim}, seed {args.seed}"
        if args.metric == "cosine":
            base /= np.maximum(np.linalg.norm(base, axis=1, keepdims=True), 1e-30)
        data = os.path.join(tmp, "base.npy")
        np.save(data, base)
        contenders = [(b.split("=", 1)[0], b.split("=", 1)[1]) for b in args.build]
        if not args.no_hnswlib:
            contenders.append(("hnswlib", None))
        times: dict[str, list[float]] = {name: [] for name, _ in contenders}
        for r in range(args.rounds):
            order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
            for name, path in order:
                times[name].append(run_one(name, path, data, args.metric, args.threads))
            print(f"round {r + 1}: " + "  ".join(f"{k} {v[-1]:.2f}s" for k, v in times.items()),
                  flush=True)
        print(f"\n{desc}, metric {args.metric}, M {M}, ef_construction {EF_CONSTRUCTION}, "
              f"{args.threads} threads, {args.rounds} rounds (rotating order)")
        for name, v in times.items():
            line = f"{name:>10}: median {statistics.median(v):.2f}s  ({', '.join(f'{x:.2f}' for x in v)})"
            if name != "hnswlib" and "hnswlib" in times:
                ratios = [a / b for a, b in zip(v, times["hnswlib"])]
                line += f"  ratio to hnswlib per round: median {statistics.median(ratios):.3f}"
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
