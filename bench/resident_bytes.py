#!/usr/bin/env python3
"""Resident bytes per vector: vellox beside hnswlib, in memory and reopened.

Each case runs in a fresh process and reads its resident set (VmRSS) before
and after; the growth divided by the number of vectors is printed.

  memory    vellox: one `set(ids=, vectors=)` batch into ":memory:";
            hnswlib: init_index + add_items.
  reopened  vellox: a file store written with the same batch and closed is
            opened again, then answers the searches; hnswlib: save_index,
            then load_index and the same searches.

Usage: PYTHONPATH=build/py/python python3 bench/resident_bytes.py [--n 100000]
       [--dim 128] [--m 16] [--searches 1000] [--libs vellox,hnswlib]
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

from common import rss_kib


def data(n: int, dim: int, searches: int):
    rng = np.random.default_rng(7)
    base = rng.standard_normal((n, dim), dtype=np.float32)
    queries = rng.standard_normal((searches, dim), dtype=np.float32)
    return base, queries


def run_case(args) -> dict:
    base, queries = data(args.n, args.dim, args.searches)
    ids = [f"id{i}" for i in range(args.n)]
    path = args.path
    if args.lib == "vellox":
        import vellox
        if args.case == "reopened":
            db = vellox.open(path, dimensions=args.dim, m=args.m, metric="l2")
            db.set(ids=ids, vectors=base)
            db.close()
            del db
        gc.collect()
        before = rss_kib()[0]
        if args.case == "memory":
            db = vellox.open(":memory:", dimensions=args.dim, m=args.m, metric="l2")
            db.set(ids=ids, vectors=base)
        else:
            db = vellox.open(path, dimensions=args.dim, m=args.m, metric="l2")
            for q in queries:
                db.search(q, k=10)
    else:
        import hnswlib
        labels = np.arange(args.n)
        if args.case == "reopened":
            index = hnswlib.Index(space="l2", dim=args.dim)
            index.init_index(max_elements=args.n, ef_construction=200, M=args.m)
            index.add_items(base, labels)
            index.save_index(path)
            del index
        gc.collect()
        before = rss_kib()[0]
        index = hnswlib.Index(space="l2", dim=args.dim)
        if args.case == "memory":
            index.init_index(max_elements=args.n, ef_construction=200, M=args.m)
            index.add_items(base, labels)
        else:
            index.load_index(path, max_elements=args.n)
            for q in queries:
                index.knn_query(q, k=10)
    gc.collect()
    after = rss_kib()[0]
    return {"lib": args.lib, "case": args.case,
            "bytes_per_vector": (after - before) * 1024 / args.n}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--m", type=int, default=16)
    parser.add_argument("--searches", type=int, default=1000)
    parser.add_argument("--libs", default="vellox,hnswlib")
    parser.add_argument("--lib", help=argparse.SUPPRESS)
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.lib:
        print(json.dumps(run_case(args)))
        return
    results = {}
    for case in ("memory", "reopened"):
        for lib in args.libs.split(","):
            with tempfile.TemporaryDirectory() as tmp:
                out = subprocess.run(
                    [sys.executable, __file__, "--lib", lib, "--case", case,
                     "--path", os.path.join(tmp, "store" if lib == "vellox" else "index.bin"),
                     "--n", str(args.n), "--dim", str(args.dim), "--m", str(args.m),
                     "--searches", str(args.searches)],
                    check=True, capture_output=True, text=True).stdout
            results[(lib, case)] = json.loads(out.strip().splitlines()[-1])["bytes_per_vector"]
            print(f"{case:9s} {lib:8s} {results[(lib, case)]:8,.0f} bytes/vector", flush=True)
    if "vellox" in args.libs and "hnswlib" in args.libs:
        for case in ("memory", "reopened"):
            print(f"{case:9s} vellox / hnswlib: "
                  f"{results[('vellox', case)] / results[('hnswlib', case)]:.2f}")


if __name__ == "__main__":
    main()
