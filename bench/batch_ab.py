#!/usr/bin/env python3
"""Two vellox builds side by side (and hnswlib beside them) on the calls
whose cost lies mostly outside the graph walk: search_batch on the worker
pool and search() one query per call.

Each build and hnswlib get a worker process of their own that builds its
index from the same vectors (clustered, as bench/ann.py makes them, or the
cached sentence embeddings with --real). Every round then asks each worker,
in rotating order, for one timed pass of each call; the table gives medians
over the rounds, so load from other processes hits every build alike.

  batch   db.search_batch(queries, k=10, ef=EF) over all batch queries;
          hnswlib: knn_query(queries, k=10, num_threads=2) at its own ef.
  single  [db.search(q, k=10, ef=EF) for q in queries]; hnswlib: knn_query
          one row per call on one thread.

Usage:
  python3 bench/batch_ab.py --build old=/work/main/build/py/python \\
      --build new=build/py/python [--n 100000] [--dim 128] [--rounds 7] \\
      [--ef 33] [--hnswlib-ef 45] [--batch-queries 10000] [--queries 2000]
  python3 bench/batch_ab.py --real --metric cosine ...   # ann.py --real data

With --metadata the vellox records carry a small metadata dict each, so the
cost of copying and converting metadata shows. Parallel builds differ from
run to run; with --from-file every build searches one graph (a file store
written once and reopened), so their answers are compared as well.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from common import Worker, emit
from common import recall as recall_of

HERE = Path(__file__).resolve().parent
K = 10


def worker(args) -> None:
    base = np.load(os.path.join(args.data_dir, "base.npy"))
    batch_queries = np.load(os.path.join(args.data_dir, "batch.npy"))
    queries = np.load(os.path.join(args.data_dir, "queries.npy"))
    n, dim = base.shape
    truth_file = os.path.join(args.data_dir, "truth.npy")
    truth = np.load(truth_file).tolist() if os.path.exists(truth_file) else None
    if truth is not None:
        truth = np.array(truth)
    if args.worker == "hnswlib":
        import hnswlib
        index = hnswlib.Index(space="cosine" if args.metric == "cosine" else "l2", dim=dim)
        index.init_index(max_elements=n, ef_construction=100, M=16, random_seed=100)
        index.add_items(base, np.arange(n), num_threads=2)
        index.set_num_threads(1)
    else:
        sys.path.insert(0, args.path)
        import vellox
        store_dir = os.path.join(args.data_dir, "store")
        store = os.path.join(store_dir, "db")  # the store's files: db.*
        if args.from_file and os.path.exists(store_dir):
            # A copy of its own: a store's files are locked by the process
            # that has them open.
            own = os.path.join(args.data_dir, f"store-{args.worker}")
            shutil.copytree(store_dir, own)
            db = vellox.open(os.path.join(own, "db"))
        else:
            if args.from_file:
                os.makedirs(store_dir)
            db = vellox.open(store if args.from_file else ":memory:", dimensions=dim,
                             metric=args.metric, m=16, ef_construction=100)
            ids = [str(i) for i in range(n)]
            if args.metadata:
                metadata = [{"group": i % 17, "name": f"item {i}"} for i in range(n)]
                db.set(ids=ids, vectors=base, metadatas=metadata)
            else:
                db.set(ids=ids, vectors=base)
            if args.from_file:
                db.close()
                print(json.dumps({"written": True}), flush=True)
                return

    emit({"ready": True})
    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd["cmd"] == "quit":
            break
        ef = cmd["ef"]
        if args.worker == "hnswlib":
            index.set_ef(ef)
            if cmd["cmd"] == "batch":
                t = time.perf_counter()
                res, _ = index.knn_query(batch_queries, k=K, num_threads=2)
                t = time.perf_counter() - t
                found = res.tolist()
            else:
                search = index.knn_query
                t = time.perf_counter()
                res = [search(q, k=K) for q in queries]
                t = time.perf_counter() - t
                found = [r[0][0].tolist() for r in res]
        else:
            if cmd["cmd"] == "batch":
                t = time.perf_counter()
                res = db.search_batch(batch_queries, k=K, ef=ef)
                t = time.perf_counter() - t
            else:
                search = db.search
                t = time.perf_counter()
                res = [search(q, k=K, ef=ef) for q in queries]
                t = time.perf_counter() - t
            # Every result dict whole (id, distance, score, metadata).
            found = res
        del res
        recall = None
        if cmd["cmd"] == "batch" and truth is not None:
            ids = found if args.worker == "hnswlib" else [[int(r["id"]) for r in x] for x in found]
            recall = recall_of(ids, truth)
        digest = hashlib.sha1(repr(found).encode()).hexdigest()
        del found  # nothing of a pass outlives it
        emit({"seconds": t, "digest": digest, "recall": recall})


def start_worker(name: str, path: str | None, args, data_dir: str) -> Worker:
    """A worker for one build (`path` on its sys.path) or hnswlib (no path);
    it answers once when its index is ready."""
    flags = ["--data-dir", data_dir, "--metric", args.metric]
    if path:
        flags += ["--path", path]
    if args.metadata:
        flags += ["--metadata"]
    if args.from_file:
        flags += ["--from-file"]
    worker = Worker(name, __file__, flags)
    worker.ask()
    return worker


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", action="append", default=[],
                   help="NAME=PYTHONPATH of a vellox build (repeatable)")
    p.add_argument("--n", type=int, default=100_000)
    p.add_argument("--dim", type=int, default=128)
    p.add_argument("--metric", default="l2", choices=("l2", "cosine"))
    p.add_argument("--real", action="store_true",
                   help="the sentence embeddings bench/real_embeddings.py cached")
    p.add_argument("--batch-queries", type=int, default=10_000)
    p.add_argument("--queries", type=int, default=2_000)
    p.add_argument("--ef", type=int, default=33, help="vellox ef")
    p.add_argument("--hnswlib-ef", type=int, default=45)
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--no-hnswlib", action="store_true")
    p.add_argument("--metadata", action="store_true")
    p.add_argument("--recall", action="store_true",
                   help="exact top 10 of the batch queries first; report each batch's recall@10")
    p.add_argument("--from-file", action="store_true",
                   help="the first build writes one file store, every build opens a copy of "
                        "it: the same graph for all, so their answers must be equal")
    p.add_argument("--seed", type=int, default=42, help="generator seed (bench/ann.py's)")
    # worker side
    p.add_argument("--worker")
    p.add_argument("--path")
    p.add_argument("--data-dir")
    args = p.parse_args()
    if args.worker:
        worker(args)
        return

    sys.path.insert(0, str(HERE))
    if args.real:
        from ann import read_vectors, real_paths  # noqa: PLC0415
        base_file, query_file = real_paths()
        base = read_vectors(str(base_file))[:args.n]
        held_out = read_vectors(str(query_file))
    else:
        from common import clustered  # noqa: PLC0415
        base, held_out = clustered(args.n, args.batch_queries, args.dim, args.seed)
    batch = held_out[:args.batch_queries]
    queries = held_out[:args.queries]
    builds = [b.split("=", 1) for b in args.build]
    with tempfile.TemporaryDirectory() as data_dir:
        np.save(os.path.join(data_dir, "base.npy"), np.ascontiguousarray(base))
        np.save(os.path.join(data_dir, "batch.npy"), np.ascontiguousarray(batch))
        np.save(os.path.join(data_dir, "queries.npy"), np.ascontiguousarray(queries))
        if args.recall:
            from common import exact_top_k  # noqa: PLC0415
            print("exact top 10 of the batch queries ...", flush=True)
            np.save(os.path.join(data_dir, "truth.npy"),
                    exact_top_k(base, batch, K, args.metric))
        workers = {}
        if args.from_file:  # one store, written once, opened by every build
            name, path = builds[0]
            start_worker(f"{name}-writer", path, args, data_dir).close()
        # Built one after another, so each build has the machine to itself.
        for name, path in builds:
            workers[name] = start_worker(name, path, args, data_dir)
        if not args.no_hnswlib:
            workers["hnswlib"] = start_worker("hnswlib", None, args, data_dir)
        names = list(workers)
        ef = {name: args.hnswlib_ef if name == "hnswlib" else args.ef for name in names}
        times: dict[tuple[str, str], list[float]] = {}
        recalls: dict[str, float] = {}
        digests = {}
        for name in names:  # warm-up
            for cmd in ("batch", "single"):
                digests[(name, cmd)] = workers[name].ask({"cmd": cmd, "ef": ef[name]})["digest"]
        for r in range(args.rounds):
            print(f"round {r + 1}/{args.rounds} (load {os.getloadavg()[0]:.2f})", flush=True)
            for cmd in ("batch", "single"):
                rot = r % len(names)
                for name in names[rot:] + names[:rot]:
                    res = workers[name].ask({"cmd": cmd, "ef": ef[name]})
                    times.setdefault((name, cmd), []).append(res["seconds"])
                    if res["recall"] is not None:
                        recalls[name] = res["recall"]
        for w in workers.values():
            w.close()

    vellox_names = [name for name, _ in builds]
    if len(vellox_names) > 1:
        for cmd in ("batch", "single"):
            same = all(digests[(n, cmd)] == digests[(vellox_names[0], cmd)] for n in vellox_names)
            print(f"{cmd}: every result equal across builds: {same}")
    nq = {"batch": len(batch), "single": len(queries)}
    print(f"\n{args.n:,} x {base.shape[1]} {args.metric}, vellox ef {args.ef}, "
          f"hnswlib ef {args.hnswlib_ef}, {args.rounds} rounds, metadata {args.metadata}")
    if recalls:
        print("batch recall@10: " + ", ".join(f"{n} {r:.4f}" for n, r in recalls.items()))
    print("| call | build | median s | QPS (median) | QPS (best) | vs first |")
    print("|---|---|---:|---:|---:|---:|")
    for cmd in ("batch", "single"):
        ref = statistics.median(times[(names[0], cmd)])
        for name in names:
            t = times[(name, cmd)]
            med = statistics.median(t)
            print(f"| {cmd} | {name} | {med:.4f} | {nq[cmd] / med:,.0f} | "
                  f"{nq[cmd] / min(t):,.0f} | {ref / med:.3f} |")


if __name__ == "__main__":
    main()
