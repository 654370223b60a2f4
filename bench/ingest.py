#!/usr/bin/env python3
"""Filling a database in batches, as a new user would, on the real set.

The real 384-d vectors of bench/real_embeddings.py, each with one metadata
field ({"group": one of eight}), are written:
  * into vellox, in memory and persistent: in one bulk `set`, and in batches
    of 5 000 and of 500, then `close()`; the persistent stores are reopened
    and queried (latency at the default ef, recall@10 against exact search);
  * through Chroma's PersistentClient and LanceDB in batches of 5 000 (LanceDB
    then builds its vector index, which a search over this many rows needs);
  * as one 2-thread bulk build in vellox, hnswlib and FAISS HNSW (M = 16,
    ef_construction = 100, the same for all three).

The quantized case: ten real vectors scaled by 1 000 written first, then the
first 20 000 real vectors (one by one up to the 256th, then in batches), into an SQ8 store and a float store; recall@10 after
`optimize()` (and after a reopen) against exact search.

Every scenario runs in its own process. Writes bench/results/ingest.md and
ingest.png (per-batch latency over the run).

Usage:
  PYTHONPATH=build/dev/python python bench/ingest.py
  PYTHONPATH=build/dev/python python bench/ingest.py --n 20000 --skip-peers   # quick
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from ann import real_paths  # noqa: E402
from common import RESULTS_DIR, cpu_name, exact_top_k, pyplot, save_figure, write_results  # noqa: E402

K = 10
M = 16
EF_CONSTRUCTION = 100
OUTLIER_ROWS = 20_000


def load(n: int | None, nq: int):
    base_path, query_path = real_paths()
    base = np.load(base_path)
    if n:
        base = base[:n]
    queries = np.ascontiguousarray(np.load(query_path)[:nq])
    return np.ascontiguousarray(base), queries


def metadata(i: int) -> dict:
    return {"group": f"g{i % 8}"}


def queried(search, queries: np.ndarray, truth: np.ndarray) -> dict:
    latencies = []
    found = 0
    for q, want in zip(queries, truth):
        t0 = time.perf_counter()
        got = search(q)
        latencies.append((time.perf_counter() - t0) * 1e3)
        found += len(set(got) & set(int(x) for x in want))
    latencies.sort()
    return {"p50_ms": statistics.median(latencies),
            "p95_ms": latencies[int(0.95 * (len(latencies) - 1))],
            "recall": found / (K * len(queries))}


def vellox_search(db):
    return lambda q: [int(h["id"]) for h in db.search(q, k=K)]


def run_vellox(args, base, queries, truth) -> dict:
    """One vellox scenario: --mode memory|persistent, --batch 0 (bulk) or a size."""
    import vellox
    n = base.shape[0]
    ids = [str(i) for i in range(n)]
    metas = [metadata(i) for i in range(n)]
    folder = Path(tempfile.mkdtemp(prefix="vellox-ingest-", dir=args.dir))
    path = str(folder / "db") if args.mode == "persistent" else ":memory:"
    out: dict = {"batches": []}
    t0 = time.perf_counter()
    db = vellox.open(path, dimensions=base.shape[1], m=M, ef_construction=EF_CONSTRUCTION)
    step = args.batch or n
    for start in range(0, n, step):
        t = time.perf_counter()
        db.set(ids=ids[start:start + step], vectors=base[start:start + step],
               metadatas=metas[start:start + step])
        out["batches"].append(time.perf_counter() - t)
    out["writes_s"] = time.perf_counter() - t0
    if args.mode == "memory":
        # An in-memory store answers from what it holds; close() then drops it.
        out["query"] = queried(vellox_search(db), queries, truth)
    t = time.perf_counter()
    db.close()
    out["close_s"] = time.perf_counter() - t
    out["total_s"] = time.perf_counter() - t0
    if args.mode == "persistent":
        t = time.perf_counter()
        db = vellox.open(path)
        out["open_s"] = time.perf_counter() - t
        out["frozen_segments"] = db.info()["frozen_segment_count"]
        out["query"] = queried(vellox_search(db), queries, truth)
        db.close()
    shutil.rmtree(folder, ignore_errors=True)
    return out


def run_chroma(args, base, queries, truth) -> dict:
    import chromadb
    n = base.shape[0]
    folder = tempfile.mkdtemp(prefix="chroma-ingest-", dir=args.dir)
    out: dict = {"batches": []}
    t0 = time.perf_counter()
    client = chromadb.PersistentClient(path=folder)
    collection = client.create_collection(
        "bench", metadata={"hnsw:space": "l2", "hnsw:M": M,
                           "hnsw:construction_ef": EF_CONSTRUCTION})
    for start in range(0, n, args.batch):
        stop = min(n, start + args.batch)
        t = time.perf_counter()
        collection.add(ids=[str(i) for i in range(start, stop)], embeddings=base[start:stop],
                       metadatas=[metadata(i) for i in range(start, stop)])
        out["batches"].append(time.perf_counter() - t)
    out["writes_s"] = time.perf_counter() - t0
    del collection, client
    out["close_s"] = 0.0
    out["total_s"] = out["writes_s"]
    client = chromadb.PersistentClient(path=folder)
    collection = client.get_collection("bench")
    out["query"] = queried(
        lambda q: [int(x) for x in collection.query(query_embeddings=[q], n_results=K)["ids"][0]],
        queries, truth)
    shutil.rmtree(folder, ignore_errors=True)
    return out


def run_lancedb(args, base, queries, truth) -> dict:
    import lancedb
    import pyarrow as pa
    n, dim = base.shape
    folder = tempfile.mkdtemp(prefix="lance-ingest-", dir=args.dir)
    out: dict = {"batches": []}
    t0 = time.perf_counter()
    db = lancedb.connect(folder)
    table = None
    for start in range(0, n, args.batch):
        stop = min(n, start + args.batch)
        t = time.perf_counter()
        rows = pa.table({
            "id": pa.array([str(i) for i in range(start, stop)]),
            "vector": pa.FixedSizeListArray.from_arrays(pa.array(base[start:stop].ravel()), dim),
            "group": pa.array([metadata(i)["group"] for i in range(start, stop)]),
        })
        if table is None:
            table = db.create_table("bench", rows)
        else:
            table.add(rows)
        out["batches"].append(time.perf_counter() - t)
    out["writes_s"] = time.perf_counter() - t0
    t = time.perf_counter()
    table.create_index(metric="l2", vector_column_name="vector")
    out["index_s"] = time.perf_counter() - t
    out["close_s"] = 0.0
    out["total_s"] = time.perf_counter() - t0
    out["query"] = queried(
        lambda q: [int(x) for x in table.search(q).limit(K).to_arrow()["id"].to_pylist()],
        queries, truth)
    shutil.rmtree(folder, ignore_errors=True)
    return out


def run_bulk_build(args, base, queries, truth) -> dict:
    """One 2-thread bulk build: --lib vellox|hnswlib|faiss."""
    n, dim = base.shape
    if args.lib == "vellox":
        import vellox
        ids = [str(i) for i in range(n)]
        t = time.perf_counter()
        db = vellox.open(":memory:", dimensions=dim, m=M, ef_construction=EF_CONSTRUCTION)
        db.set(ids=ids, vectors=base)
        build_s = time.perf_counter() - t
        search = vellox_search(db)
    elif args.lib == "hnswlib":
        import hnswlib
        t = time.perf_counter()
        index = hnswlib.Index(space="l2", dim=dim)
        index.init_index(max_elements=n, ef_construction=EF_CONSTRUCTION, M=M, random_seed=100)
        index.add_items(base, np.arange(n), num_threads=2)
        build_s = time.perf_counter() - t
        index.set_ef(40)
        search = lambda q: [int(x) for x in index.knn_query(q, k=K)[0][0]]  # noqa: E731
    else:
        import faiss
        faiss.omp_set_num_threads(2)
        t = time.perf_counter()
        index = faiss.IndexHNSWFlat(dim, M)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        index.add(base)
        build_s = time.perf_counter() - t
        index.hnsw.efSearch = 40
        search = lambda q: [int(x) for x in index.search(q[None, :], K)[1][0]]  # noqa: E731
    return {"build_s": build_s, "query": queried(search, queries, truth)}


def run_outliers(args, base, queries, truth) -> dict:
    """Recall@10 of an SQ8 store and a float store whose first ten vectors are
    outliers, after optimize() and after a reopen."""
    import vellox
    rows = base[:OUTLIER_ROWS]
    data = np.concatenate([rows[:10] * 1000.0, rows]).astype(np.float32)
    want = exact_top_k(data, queries, K)
    ids = [str(i) for i in range(data.shape[0])]
    out = {}
    for name, options in (("float", {}), ("sq8", {"quantization": "sq8"})):
        folder = Path(tempfile.mkdtemp(prefix="vellox-outliers-", dir=args.dir))
        db = vellox.open(str(folder / "db"), dimensions=data.shape[1], **options)
        # One by one up to the 256th vector, on which a quantized graph trains.
        for i in range(256):
            db.set(ids[i], data[i])
        for start in range(256, data.shape[0], 5000):
            db.set(ids=ids[start:start + 5000], vectors=data[start:start + 5000])
        out[f"{name}_written"] = queried(vellox_search(db), queries, want)["recall"]
        db.optimize()
        out[f"{name}_optimized"] = queried(vellox_search(db), queries, want)["recall"]
        db.close()
        db = vellox.open(str(folder / "db"))
        out[f"{name}_reopened"] = queried(vellox_search(db), queries, want)["recall"]
        db.close()
        shutil.rmtree(folder, ignore_errors=True)
    return out


SCENARIOS = {"vellox": run_vellox, "chroma": run_chroma, "lancedb": run_lancedb,
             "build": run_bulk_build, "outliers": run_outliers}


def worker(args) -> None:
    base, queries = load(args.n, args.queries)
    truth = np.load(args.truth) if args.truth else exact_top_k(base, queries, K)
    result = SCENARIOS[args.worker](args, base, queries, truth)
    print(json.dumps(result), flush=True)


def spawn(args, truth_path: str, scenario: str, **options) -> dict:
    command = [sys.executable, __file__, "--worker", scenario, "--truth", truth_path,
               "--queries", str(args.queries), "--dir", args.dir or ""]
    if args.n:
        command += ["--n", str(args.n)]
    for key, value in options.items():
        command += [f"--{key}", str(value)]
    label = " ".join(f"{k}={v}" for k, v in options.items())
    print(f"{scenario} {label} ...", flush=True)
    out = subprocess.run(command, capture_output=True, text=True,
                         env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    if out.returncode != 0:
        raise SystemExit(f"{scenario} {label} failed:\n{out.stderr[-3000:]}")
    result = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"  {json.dumps({k: v for k, v in result.items() if k != 'batches'})}", flush=True)
    return result


def plot(path: Path, runs: dict) -> None:
    fig, ax = pyplot().subplots(figsize=(9, 4.5))
    for label, result in runs.items():
        batches = result.get("batches", [])
        if len(batches) < 2:
            continue
        ends = np.cumsum(batches)
        ax.plot(ends, np.array(batches) * 1e3, marker=".", linewidth=0.8, label=label)
    ax.set_yscale("log")
    ax.set_xlabel("time since the first batch (s)")
    ax.set_ylabel("batch call (ms)")
    ax.set_title("Per-batch latency while filling the real set")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    save_figure(fig, path, 110)


def report(args, n: int, runs: dict, builds: dict, outliers: dict, elapsed: float) -> list[str]:
    lines = [
        "# Filling a database in batches",
        "",
        f"On {cpu_name()} ({os.cpu_count()} cores), in {elapsed / 60:.0f} min.",
        f"{n:,} real 384-d MiniLM vectors (bench/real_embeddings.py), one metadata field each; "
        f"{args.queries} queries, recall@10 against exact search, latency of single queries "
        "at each engine's default search settings.",
        "",
        "## Batches, then close()",
        "",
        "| run | batches (s) | close (s) | total (s) | median batch (ms) | max batch (ms) "
        "| max / median | query p50 (ms) | recall@10 |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for label, r in runs.items():
        batches = r["batches"]
        median = statistics.median(batches)
        close = r["close_s"] + r.get("index_s", 0.0)
        lines.append(
            f"| {label} | {r['writes_s']:.1f} | {close:.1f} | {r['total_s']:.1f} | "
            f"{median * 1e3:.0f} | {max(batches) * 1e3:.0f} | "
            f"{max(batches) / median:.1f} | {r['query']['p50_ms']:.2f} | "
            f"{r['query']['recall']:.3f} |")
    lines += ["", "LanceDB's close column is its `create_index` (IVF-PQ, the default), "
              "without which its searches scan every row.", "", "## Goals", ""]

    def verdict(ok: bool) -> str:
        return "met" if ok else "NOT met"

    for mode in ("memory", "persistent"):
        bulk = runs[f"vellox {mode} bulk"]
        for size in (5000, 500):
            r = runs[f"vellox {mode} {size}"]
            ratio = r["total_s"] / bulk["total_s"]
            spread = max(r["batches"]) / statistics.median(r["batches"])
            latency = r["query"]["p50_ms"] / bulk["query"]["p50_ms"]
            recall = bulk["query"]["recall"] - r["query"]["recall"]
            line = (f"- {mode}, batches of {size}: total {ratio:.2f} x the bulk set "
                    f"(goal <= 1.3: {verdict(ratio <= 1.3)}); slowest batch {spread:.1f} x the "
                    f"median (goal <= 3: {verdict(spread <= 3)}); query latency {latency:.2f} x "
                    f"and recall {recall:+.3f} below the bulk-built store")
            if mode == "persistent":
                line += (" after reopen (goals <= 1.2 and <= 0.005: "
                         f"{verdict(latency <= 1.2 and recall <= 0.005)})")
            else:
                line += " right after the last batch, with merges still running"
            lines.append(line)
    persistent = runs["vellox persistent 5000"]["total_s"]
    for peer in ("chroma 5000", "lancedb 5000"):
        if peer in runs:
            speedup = runs[peer]["total_s"] / persistent
            lines.append(f"- persistent, batches of 5 000: vellox {speedup:.2f} x faster than "
                         f"{peer.split()[0]} (goal >= 2: {verdict(speedup >= 2)})")
    if builds:
        lines += ["", "## 2-thread bulk build", "", "| library | build (s) | vs hnswlib |"
                  " query p50 (ms) | recall@10 |", "|---|---:|---:|---:|---:|"]
        for lib, r in builds.items():
            lines.append(f"| {lib} | {r['build_s']:.1f} | "
                         f"{r['build_s'] / builds['hnswlib']['build_s']:.2f} | "
                         f"{r['query']['p50_ms']:.2f} | {r['query']['recall']:.3f} |")
        ratio = builds["vellox"]["build_s"] / builds["hnswlib"]["build_s"]
        lines += ["", f"- vellox's build {ratio:.2f} x hnswlib's (goal <= 1.15: "
                  f"{verdict(ratio <= 1.15)})"]
    if outliers:
        lines += ["", "## Ten x1 000 outliers written first (SQ8 against float)", "",
                  "| store | as written | after optimize() | after reopen |",
                  "|---|---:|---:|---:|"]
        for name in ("float", "sq8"):
            lines.append(f"| {name} | {outliers[f'{name}_written']:.3f} | "
                         f"{outliers[f'{name}_optimized']:.3f} | "
                         f"{outliers[f'{name}_reopened']:.3f} |")
        gap = outliers["float_optimized"] - outliers["sq8_optimized"]
        lines += ["", f"- SQ8 recall@10 after optimize() {gap:.3f} below float "
                  f"(goal <= 0.02: {verdict(gap <= 0.02)})"]
    lines += ["", "![per-batch latency](ingest.png)"]
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=0, help="first N real vectors (0: all)")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--dir", default=None, help="folder for the databases' files")
    parser.add_argument("--skip-peers", action="store_true")
    parser.add_argument("--out", default=str(RESULTS_DIR / "ingest"))
    parser.add_argument("--worker", choices=sorted(SCENARIOS), help=argparse.SUPPRESS)
    parser.add_argument("--truth", help=argparse.SUPPRESS)
    parser.add_argument("--mode", help=argparse.SUPPRESS)
    parser.add_argument("--batch", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--lib", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.dir == "":
        args.dir = None
    if args.worker:
        worker(args)
        return

    started = time.perf_counter()
    base, queries = load(args.n, args.queries)
    truth_path = os.path.join(tempfile.mkdtemp(prefix="ingest-truth-"), "truth.npy")
    np.save(truth_path, exact_top_k(base, queries, K))
    n = base.shape[0]
    del base

    runs: dict = {}
    for mode in ("memory", "persistent"):
        for size in (0, 5000, 500):
            label = f"vellox {mode} {size or 'bulk'}"
            runs[label] = spawn(args, truth_path, "vellox", mode=mode, batch=size)
    builds: dict = {}
    if not args.skip_peers:
        runs["chroma 5000"] = spawn(args, truth_path, "chroma", batch=5000)
        runs["lancedb 5000"] = spawn(args, truth_path, "lancedb", batch=5000)
        for lib in ("vellox", "hnswlib", "faiss"):
            builds[lib] = spawn(args, truth_path, "build", lib=lib)
    outliers = spawn(args, truth_path, "outliers")

    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    plot(out.with_suffix(".png"), runs)
    path = write_results(out.with_suffix(".md"),
                         report(args, n, runs, builds, outliers, time.perf_counter() - started))
    print(path.read_text())


if __name__ == "__main__":
    main()
