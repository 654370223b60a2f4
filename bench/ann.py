#!/usr/bin/env python3
"""Approximate nearest-neighbour benchmark: vellox against hnswlib, faiss-cpu
(IndexHNSWFlat) and usearch, side by side in one run.

Every library gets the same graph parameters (M = 16, ef_construction = 100,
L2), builds its index from one batch with the same number of threads, and is
then searched one query per call on one thread through its ordinary Python
call, for a sweep of ef. Each library lives in its own fresh worker process so
its resident-memory growth can be read from /proc; search passes are
interleaved across the workers (rotating order, several rounds) so load from
other processes hits every library alike.

Writes bench/results/ann.md and bench/results/ann.png.

Usage:
  python bench/ann.py                        # 100 000 x 128 clustered, 1 000 queries
  python bench/ann.py --quick                # 20 000 x 128, 500 queries, fewer rounds
  python bench/ann.py --n 50000 --dim 96 --queries 2000 --seed 7
  python bench/ann.py --base sift_base.fvecs --query-file sift_query.fvecs
  python bench/ann.py --base vectors.npy     # queries: held-out rows of the file

Peers: pip install ".[bench]"  (hnswlib, faiss-cpu, usearch, matplotlib).
"""
from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from recall_curve import fmt_qps, qps_at

ROOT = Path(__file__).resolve().parent.parent
RESULTS_DIR = ROOT / "bench" / "results"
K = 10
M = 16
EF_CONSTRUCTION = 100
DEFAULT_EFS = (10, 16, 24, 32, 48, 64, 96, 128, 192, 256)
LIBS = ("vellox", "hnswlib", "faiss", "usearch")
TARGETS = (0.90, 0.95, 0.99)


# ---------------------------------------------------------------- data

def clustered(n: int, nq: int, dim: int, seed: int, clusters: int = 100,
              spread: float = 0.25) -> tuple[np.ndarray, np.ndarray]:
    """Points around `clusters` uniform centres in [-1, 1]^dim with Gaussian
    spread; queries are drawn from the same mixture (not from the base)."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-1.0, 1.0, (clusters, dim)).astype(np.float32)

    def draw(count: int) -> np.ndarray:
        out = np.empty((count, dim), dtype=np.float32)
        for start in range(0, count, 50_000):
            stop = min(count, start + 50_000)
            c = rng.integers(0, clusters, stop - start)
            out[start:stop] = centres[c] + rng.normal(0.0, spread, (stop - start, dim)
                                                      ).astype(np.float32)
        return out

    return draw(n), draw(nq)


def read_vectors(path: str) -> np.ndarray:
    if path.endswith(".npy"):
        a = np.load(path)
    elif path.endswith(".fvecs"):
        raw = np.fromfile(path, dtype="<i4")
        if raw.size == 0:
            raise SystemExit(f"{path}: empty file")
        dim = int(raw[0])
        if raw.size % (dim + 1):
            raise SystemExit(f"{path}: not an .fvecs file (size does not divide)")
        rows = raw.reshape(-1, dim + 1)
        if not (rows[:, 0] == dim).all():
            raise SystemExit(f"{path}: rows of differing dimensions")
        a = rows[:, 1:].view("<f4")
    else:
        raise SystemExit(f"{path}: expected a .npy or .fvecs file")
    if a.ndim != 2:
        raise SystemExit(f"{path}: expected a 2-D array, got shape {a.shape}")
    return np.ascontiguousarray(a, dtype=np.float32)


def exact_top_k(base: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    """Exact L2 top-k, blockwise: float32 matrix products pick k + 32
    candidates, which are then ranked by float64 distances computed directly."""
    extra = min(base.shape[0], k + 32)
    norms = (base.astype(np.float64) ** 2).sum(1).astype(np.float32)
    out = np.empty((queries.shape[0], k), dtype=np.int64)
    block = max(1, min(256, 50_000_000 // max(1, base.shape[0])))
    for start in range(0, queries.shape[0], block):
        q = queries[start:start + block]
        d = norms[None, :] - 2.0 * (q @ base.T)
        cand = np.argpartition(d, extra - 1, axis=1)[:, :extra]
        for i in range(q.shape[0]):
            diff = base[cand[i]].astype(np.float64) - q[i].astype(np.float64)
            exact = (diff * diff).sum(1)
            order = np.lexsort((cand[i], exact))[:k]
            out[start + i] = cand[i][order]
    return out


# ---------------------------------------------------------------- worker

def rss_kib() -> tuple[int, int]:
    """(VmRSS, VmHWM) of this process in KiB."""
    rss = hwm = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return rss, hwm


def worker(lib: str, data_dir: str, threads: int) -> int:
    base = np.load(os.path.join(data_dir, "base.npy"))
    queries = np.load(os.path.join(data_dir, "queries.npy"))
    truth = np.load(os.path.join(data_dir, "truth.npy"))[:, :K]
    n, dim = base.shape
    qs = [queries[i] for i in range(queries.shape[0])]  # contiguous 1-D rows
    extra: dict = {}

    # Import and build every input before the first reading, so only the
    # index itself (and whatever its build leaves behind) is counted.
    if lib == "vellox":
        import vellox
        ids = [str(i) for i in range(n)]
        extra["version"] = getattr(vellox, "__version__", "")
    elif lib == "hnswlib":
        import hnswlib
        labels = np.arange(n, dtype=np.int64)
        extra["version"] = getattr(hnswlib, "__version__", "")
    elif lib == "faiss":
        import faiss
        extra["version"] = faiss.__version__
    elif lib == "usearch":
        import usearch
        from usearch.index import Index
        keys = np.arange(n, dtype=np.uint64)
        extra["version"] = usearch.__version__
    else:
        raise SystemExit(f"unknown library {lib}")
    if not extra["version"]:
        try:
            from importlib.metadata import version
            extra["version"] = version(lib)
        except Exception:  # noqa: BLE001 - a missing version only blanks a label
            pass
    gc.collect()
    rss0, _ = rss_kib()

    t0 = time.perf_counter()
    if lib == "vellox":
        db = vellox.open(":memory:", dimensions=dim, m=M, ef_construction=EF_CONSTRUCTION,
                         metric="l2")
        db.set(ids=ids, vectors=base)  # one batch: parallel build on all cores
    elif lib == "hnswlib":
        index = hnswlib.Index(space="l2", dim=dim)
        index.init_index(max_elements=n, ef_construction=EF_CONSTRUCTION, M=M, random_seed=100)
        index.add_items(base, labels, num_threads=threads)
    elif lib == "faiss":
        faiss.omp_set_num_threads(threads)
        index = faiss.IndexHNSWFlat(dim, M)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        index.add(base)
    else:
        index = Index(ndim=dim, metric="l2sq", dtype="f32", connectivity=M,
                      expansion_add=EF_CONSTRUCTION)
        index.add(keys, base, threads=threads)
    build_s = time.perf_counter() - t0
    gc.collect()
    rss1, hwm1 = rss_kib()
    # The same reading once the C allocator has handed its free pages back.
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    rss_trim, _ = rss_kib()

    # Search settings: one thread, one query per call.
    if lib == "vellox":
        info = db.info()
        extra["vector_bytes"] = info.get("vector_bytes")
        extra["graph_bytes"] = info.get("graph_bytes")
    elif lib == "hnswlib":
        index.set_num_threads(1)
    elif lib == "faiss":
        faiss.omp_set_num_threads(1)
    else:
        extra["memory_usage"] = int(index.memory_usage)

    def emit(obj: dict) -> None:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    emit({"lib": lib, "build_s": build_s, "rss_before_kib": rss0, "rss_after_kib": rss1,
          "hwm_after_kib": hwm1, "rss_trimmed_kib": rss_trim, "pid": os.getpid(), **extra})

    def one_pass(ef: int) -> tuple[float, list]:
        """Seconds for all queries, one call each; raw results."""
        if lib == "vellox":
            search = db.search
            t = time.perf_counter()
            res = [search(q, k=K, ef=ef) for q in qs]
            t = time.perf_counter() - t
            return t, [[int(r["id"]) for r in x] for x in res]
        if lib == "hnswlib":
            index.set_ef(ef)
            search = index.knn_query
            t = time.perf_counter()
            res = [search(q, k=K) for q in qs]
            t = time.perf_counter() - t
            return t, [x[0][0].tolist() for x in res]
        if lib == "faiss":
            index.hnsw.efSearch = ef
            search = index.search
            t = time.perf_counter()
            res = [search(q[None], K) for q in qs]
            t = time.perf_counter() - t
            return t, [x[1][0].tolist() for x in res]
        index.expansion_search = ef
        search = index.search
        t = time.perf_counter()
        res = [search(q, K, threads=1) for q in qs]
        t = time.perf_counter() - t
        return t, [x.keys.tolist() for x in res]

    def recall(found: list) -> float:
        hits = sum(len(set(f[:K]) & set(t)) for f, t in zip(found, truth.tolist()))
        return hits / (K * len(found))

    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd["cmd"] == "search":
            t, found = one_pass(cmd["ef"])
            emit({"seconds": t, "recall": recall(found)})
        elif cmd["cmd"] == "timing" and lib == "vellox":
            # Python call vs the C++ store search vs the graph search alone, at
            # the store's default ef (the one _debug_search_timing uses). Every
            # query once per pass (a repeated query would find its nodes in
            # cache); median over passes of the per-pass means.
            keys = ("search_per_call_us", "hnsw_per_call_us", "hnsw_tight_per_call_us")
            passes: dict[str, list[float]] = {key: [] for key in keys}
            passes["python_search_per_call_us"] = []
            search = db.search
            for _ in range(cmd["passes"]):
                acc = dict.fromkeys(keys, 0.0)
                py = 0.0

                def python_loop() -> float:
                    t = time.perf_counter()
                    for q in qs:
                        search(q, k=K)
                    return time.perf_counter() - t

                def cpp_loop() -> None:
                    for q in qs:
                        r = db._debug_search_timing(q, K, 1)
                        for key in keys:
                            acc[key] += r[key] / len(qs)

                # Whole loops over all queries, in alternating order per pass.
                if len(passes["python_search_per_call_us"]) % 2:
                    cpp_loop()
                    py = python_loop()
                else:
                    py = python_loop()
                    cpp_loop()
                for key in keys:
                    passes[key].append(acc[key])
                passes["python_search_per_call_us"].append(py / len(qs) * 1e6)
            out = {key: statistics.median(v) for key, v in passes.items()}
            out["default_ef"] = db.info().get("hnsw_ef_search")
            emit(out)
        elif cmd["cmd"] == "quit":
            break
    return 0


class Worker:
    """One library in its own process: `script --worker lib` builds the index, prints the build
    figures as a JSON line, then answers one JSON command per line."""

    def __init__(self, lib: str, data_dir: str, threads: int, script: str = __file__):
        self.lib = lib
        env = dict(os.environ)
        self.proc = subprocess.Popen(
            [sys.executable, str(Path(script).resolve()), "--worker", lib,
             "--data-dir", data_dir, "--build-threads", str(threads)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"{lib} worker failed during the build")
        self.build = json.loads(line)

    def ask(self, cmd: dict) -> dict:
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"{self.lib} worker died")
        return json.loads(line)

    def close(self) -> None:
        try:
            self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.wait()


# ---------------------------------------------------------------- analysis

def cpu_name() -> str:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def git_commit() -> str:
    try:
        sha = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, text=True,
                             capture_output=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no", "--",
                                "src", "python", "CMakeLists.txt", "pyproject.toml"],
                               cwd=ROOT, text=True, capture_output=True).stdout.strip()
        return sha + (" (checkout has uncommitted source changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def plot(path: Path, curves: dict, title: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7.5, 5))
    style = {"vellox": ("o-", 2.2), "hnswlib": ("s--", 1.4), "faiss": ("^--", 1.4),
             "usearch": ("d--", 1.4)}
    for lib, pts in curves.items():
        marker, width = style.get(lib, ("x-", 1.4))
        ax.plot([p[0] for p in pts], [p[1] for p in pts], marker, lw=width, ms=4, label=lib)
    for t in TARGETS:
        ax.axvline(t, color="grey", lw=0.6, ls=":")
    ax.set_yscale("log")
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per second (1 thread, one query per call)")
    ax.set_title(title, fontsize=10)
    ax.grid(True, which="both", lw=0.3, alpha=0.6)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


# ---------------------------------------------------------------- main

def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=100_000, help="generated base vectors")
    ap.add_argument("--dim", type=int, default=128, help="generated dimensions")
    ap.add_argument("--queries", type=int, default=1_000, help="queries")
    ap.add_argument("--seed", type=int, default=42, help="generator seed")
    ap.add_argument("--base", help=".npy or .fvecs file of base vectors (instead of generated)")
    ap.add_argument("--query-file", help=".npy or .fvecs queries; default: held-out rows of --base")
    ap.add_argument("--efs", default=",".join(map(str, DEFAULT_EFS)), help="ef sweep")
    ap.add_argument("--rounds", type=int, default=7,
                    help="interleaved search rounds (table: median QPS over rounds)")
    ap.add_argument("--build-rounds", type=int, default=3,
                    help="fresh builds per library (table: fastest)")
    ap.add_argument("--build-threads", type=int, default=2,
                    help="build threads for the peers (vellox's pool always uses all cores)")
    ap.add_argument("--libs", default=",".join(LIBS))
    ap.add_argument("--quick", action="store_true",
                    help="20 000 vectors, 500 queries, 3 rounds, 1 build round")
    ap.add_argument("--out", default=str(RESULTS_DIR / "ann"),
                    help="output path prefix (.md and .png are added)")
    ap.add_argument("--vellox-commit",
                    help="commit the installed vellox was built from, for the report "
                         "(default: this checkout's HEAD, marked if its sources differ)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--data-dir", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        return worker(args.worker, args.data_dir, args.build_threads)

    if args.quick:
        args.n, args.queries, args.rounds, args.build_rounds = 20_000, 500, 3, 1
    efs = [int(x) for x in args.efs.split(",")]
    libs = [x for x in args.libs.split(",") if x]
    command = "python bench/ann.py " + " ".join(
        a if " " not in a else repr(a) for a in sys.argv[1:])
    t_start = time.time()
    load_start = os.getloadavg()

    # Data.
    if args.base:
        base = read_vectors(args.base)
        if args.query_file:
            queries = read_vectors(args.query_file)[:args.queries]
            data_desc = f"`{args.base}` ({base.shape[0]:,} x {base.shape[1]}), queries from " \
                        f"`{args.query_file}` (first {queries.shape[0]:,})"
        else:
            rng = np.random.default_rng(args.seed)
            perm = rng.permutation(base.shape[0])
            queries = base[perm[:args.queries]]
            base = np.ascontiguousarray(base[np.sort(perm[args.queries:])])
            data_desc = f"`{args.base}`: {queries.shape[0]:,} rows held out as queries " \
                        f"(seed {args.seed}), {base.shape[0]:,} x {base.shape[1]} indexed"
        if queries.shape[1] != base.shape[1]:
            raise SystemExit("queries and base differ in dimensions")
    else:
        base, queries = clustered(args.n, args.queries, args.dim, args.seed)
        data_desc = (f"generated: {args.n:,} x {args.dim} float32 around 100 uniform centres "
                     f"in [-1, 1]^d, Gaussian spread 0.25, seed {args.seed}; "
                     f"{args.queries:,} queries from the same mixture")
    n, dim = base.shape
    nq = queries.shape[0]
    print(f"data: {n} x {dim}, {nq} queries; exact ground truth ...", flush=True)
    t = time.perf_counter()
    truth = exact_top_k(base, queries, K)
    print(f"  ground truth in {time.perf_counter() - t:.1f} s", flush=True)

    tmp = tempfile.TemporaryDirectory(prefix="vellox-ann-")
    np.save(os.path.join(tmp.name, "base.npy"), base)
    np.save(os.path.join(tmp.name, "queries.npy"), queries)
    np.save(os.path.join(tmp.name, "truth.npy"), truth)
    del base

    # Builds: fresh process per build, rotating library order per round; the
    # last round's processes are kept for the searches.
    builds: dict[str, list[dict]] = {lib: [] for lib in libs}
    workers: dict[str, Worker] = {}
    for r in range(args.build_rounds):
        order = libs[r % len(libs):] + libs[:r % len(libs)]
        for lib in order:
            if lib in workers:
                workers.pop(lib).close()
            print(f"build round {r + 1}/{args.build_rounds}: {lib} ...", flush=True)
            w = Worker(lib, tmp.name, args.build_threads)
            b = w.build
            builds[lib].append(b)
            print(f"  {b['build_s']:.2f} s, RSS +"
                  f"{(b['rss_after_kib'] - b['rss_before_kib']) / 1024:.1f} MiB", flush=True)
            workers[lib] = w

    # Searches, interleaved: per round, per ef, every library in rotating order.
    qps: dict[tuple[str, int], list[float]] = {}
    rec: dict[tuple[str, int], list[float]] = {}
    for lib in libs:  # warm-up pass per library
        workers[lib].ask({"cmd": "search", "ef": efs[len(efs) // 2]})
    for r in range(args.rounds):
        print(f"search round {r + 1}/{args.rounds} (load {os.getloadavg()[0]:.2f}) ...",
              flush=True)
        for i, ef in enumerate(efs):
            rot = (r + i) % len(libs)
            for lib in libs[rot:] + libs[:rot]:
                res = workers[lib].ask({"cmd": "search", "ef": ef})
                qps.setdefault((lib, ef), []).append(nq / res["seconds"])
                rec.setdefault((lib, ef), []).append(res["recall"])

    timing = None
    if "vellox" in workers:
        print("vellox call timing ...", flush=True)
        timing = workers["vellox"].ask({"cmd": "timing", "passes": 5})
    for w in workers.values():
        w.close()
    tmp.cleanup()
    load_end = os.getloadavg()
    elapsed = time.time() - t_start

    # ------------------------------------------------------------ report
    med = statistics.median
    curves = {lib: [(med(rec[(lib, ef)]), med(qps[(lib, ef)])) for ef in efs] for lib in libs}
    best_curves = {lib: [(med(rec[(lib, ef)]), max(qps[(lib, ef)])) for ef in efs]
                   for lib in libs}
    versions = {lib: builds[lib][-1].get("version", "") for lib in libs}

    def mem_per_vector(b: dict) -> float:
        return (b["rss_after_kib"] - b["rss_before_kib"]) * 1024 / n

    lines = [
        "# Approximate nearest neighbours: vellox and peers",
        "",
        f"Machine: {cpu_name()}, {os.cpu_count()} logical CPUs (shared with other work), "
        f"Linux {platform.release()}, Python {platform.python_version()}, NumPy "
        f"{np.__version__}. Versions: " + ", ".join(
            f"{lib} {versions[lib] or '?'}" for lib in libs) + f". vellox built from commit "
        f"{args.vellox_commit or git_commit()}.",
        f"Load average (1, 5, 15 min) at the start: "
        + ", ".join(f"{x:.2f}" for x in load_start) + "; at the end: "
        + ", ".join(f"{x:.2f}" for x in load_end) + f". Run time {elapsed / 60:.1f} min.",
        "",
        "Reproduce: `" + command.strip() + "` (after `pip install \".[bench]\"`; "
        "`make bench` runs the default).",
        "",
        f"Data: {data_desc}. Ground truth: exact L2 top-{K} (NumPy, blockwise; float64 "
        "distances for the final ranking).",
        "",
        f"Every index: L2, M = {M}, ef_construction = {EF_CONSTRUCTION}, built from one "
        f"batch of all {n:,} vectors. Build threads: hnswlib `add_items(num_threads="
        f"{args.build_threads})`, faiss `omp_set_num_threads({args.build_threads})` + "
        f"`IndexHNSWFlat`, usearch `add(threads={args.build_threads})`, vellox one "
        f"`set(ids=, vectors=)` batch on its worker pool, which uses all "
        f"{os.cpu_count()} cores. Searches: one query per call on one thread through "
        "each library's ordinary Python call: vellox `db.search(q, k=10, ef=ef)`, "
        "hnswlib `set_ef(ef)` + `knn_query(q, k=10)` after `set_num_threads(1)`, faiss "
        "`hnsw.efSearch = ef` + `index.search(q[None], 10)` after `omp_set_num_threads(1)`, "
        "usearch `expansion_search = ef` + `index.search(q, 10, threads=1)`. The time is "
        "the wall time of the Python loop over all queries, results included (vellox "
        "returns a list of dicts, the peers NumPy arrays).",
        "",
        f"Noise control: each library runs in its own process; the {args.rounds} search "
        f"rounds visit every ef for every library with the library order rotating, so "
        "other load falls on all alike. QPS columns: median and best over the rounds; "
        "every ratio below uses the medians unless marked. Build time: fastest of "
        f"{args.build_rounds} fresh builds per library (fresh process each, rotating order).",
        "",
        "## Recall and queries per second",
        "",
    ]
    for lib in libs:
        lines += [f"### {lib}", "", "| ef | recall@10 | QPS (median) | QPS (best) | us/query |",
                  "|---:|---:|---:|---:|---:|"]
        for ef in efs:
            q_med = med(qps[(lib, ef)])
            lines.append(f"| {ef} | {med(rec[(lib, ef)]):.4f} | {q_med:,.0f} | "
                         f"{max(qps[(lib, ef)]):,.0f} | {1e6 / q_med:.1f} |")
        lines.append("")

    lines += ["## Build time and memory", "",
              "Memory: growth of the worker process's resident set (VmRSS from "
              "/proc/self/status) from just before the build (data, ids and libraries "
              "already loaded) to just after it, divided by the number of vectors. It "
              "counts the index plus whatever the build leaves allocated or the allocator "
              "keeps; the raw float32 vector alone is "
              f"{4 * dim} bytes. \"after malloc_trim\": the same after glibc's `malloc_trim(0)` "
              "returned free heap pages to the system (what the index really holds, "
              "closer to a long-running process). Peak: VmHWM after the build minus the "
              "same starting RSS. Memory figures come from the last build round's process; "
              "the goal is judged on the plain RSS growth.",
              "",
              "| library | build s (fastest) | all builds s | vectors/s | RSS bytes/vector | "
              "after malloc_trim | peak bytes/vector |",
              "|---|---:|---|---:|---:|---:|---:|"]
    build_best = {lib: min(b["build_s"] for b in builds[lib]) for lib in libs}
    mem = {lib: mem_per_vector(builds[lib][-1]) for lib in libs}
    for lib in libs:
        b = builds[lib][-1]
        peak = (b["hwm_after_kib"] - b["rss_before_kib"]) * 1024 / n
        lines.append(f"| {lib} | {build_best[lib]:.2f} | "
                     + ", ".join(f"{x['build_s']:.2f}" for x in builds[lib])
                     + f" | {n / build_best[lib]:,.0f} | {mem[lib]:,.0f} | "
                     f"{(b['rss_trimmed_kib'] - b['rss_before_kib']) * 1024 / n:,.0f} | "
                     f"{peak:,.0f} |")
    own = []
    if "vellox" in libs:
        vb = builds["vellox"][-1]
        if vb.get("vector_bytes") is not None:
            own.append(f"vellox's own count (`info()`): vector_bytes + graph_bytes = "
                       f"{(vb['vector_bytes'] + vb['graph_bytes']) / n:,.0f} bytes/vector")
    if "usearch" in libs and builds["usearch"][-1].get("memory_usage"):
        own.append(f"usearch `memory_usage`: "
                   f"{builds['usearch'][-1]['memory_usage'] / n:,.0f} bytes/vector")
    if own:
        lines += ["", "For comparison, the libraries' own accounting: " + "; ".join(own) + "."]
    lines.append("")

    goals = []
    if "vellox" in libs:
        peers = [lib for lib in libs if lib != "vellox"]
        lines += ["## vellox / peer", "",
                  "QPS of each library interpolated on its (median recall, median QPS) "
                  "curve at the target recall (log-QPS linear in recall between the two "
                  "sweep points around the first crossing); ratio = vellox QPS / peer QPS, "
                  "above 1 means vellox is faster. In brackets: the same from the best-round "
                  "QPS. \">=\": the curve's lowest ef (the smallest allowed is k = 10) "
                  "already exceeds the target recall, so its QPS there is used, a lower "
                  "bound of the QPS at the target.", "",
                  "| recall@10 | vellox QPS | " + " | ".join(f"{p} QPS | vellox / {p}"
                                                             for p in peers) + " |",
                  "|---:|---:|" + "---:|---:|" * len(peers)]
        for target in TARGETS:
            v = qps_at(curves["vellox"], target)
            vb_ = qps_at(best_curves["vellox"], target)
            cells = [f"{target:.2f}", fmt_qps(curves["vellox"], target)]
            for p in peers:
                q = qps_at(curves[p], target)
                qb = qps_at(best_curves[p], target)
                cells.append(fmt_qps(curves[p], target))
                if v and q:
                    cells.append(f"{v / q:.2f} ({vb_ / qb:.2f})")
                else:
                    cells.append("-")
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")

        def verdict(ok: bool | None) -> str:
            return "n/a" if ok is None else ("**met**" if ok else "**not met**")

        v95 = qps_at(curves["vellox"], 0.95)
        for p in ("hnswlib", "faiss"):
            if p in libs:
                q95 = qps_at(curves[p], 0.95)
                ok = None if not (v95 and q95) else v95 >= q95
                goals.append(f"- QPS at recall@10 = 0.95 at least {p}'s: {verdict(ok)}"
                             + (f" (vellox {v95:,.0f} vs {q95:,.0f}, ratio {v95 / q95:.2f})"
                                if v95 and q95 else ""))
        if "hnswlib" in libs:
            rb = build_best["vellox"] / build_best["hnswlib"]
            goals.append(f"- build time at most 1.2 x hnswlib's: {verdict(rb <= 1.2)} "
                         f"({build_best['vellox']:.2f} s vs {build_best['hnswlib']:.2f} s, "
                         f"ratio {rb:.2f})")
            rm = mem["vellox"] / mem["hnswlib"]
            goals.append(f"- memory per vector at most 1.2 x hnswlib's: {verdict(rm <= 1.2)} "
                         f"({mem['vellox']:,.0f} vs {mem['hnswlib']:,.0f} bytes/vector RSS "
                         f"growth, ratio {rm:.2f})")
        lines += ["## Goals", "", *goals, ""]

    if timing:
        py = timing["python_search_per_call_us"]
        full = timing["search_per_call_us"]
        graph = timing["hnsw_per_call_us"]
        tight = timing["hnsw_tight_per_call_us"]
        lines += [
            "## Where vellox's search time goes",
            "",
            f"At the store's default ef ({timing.get('default_ef')}): mean over all "
            f"{nq:,} queries, each searched once per pass, median of 5 passes. C++ "
            "figures from `_debug_search_timing(q, 10, 1)` (whole microseconds per loop, "
            "truncated, so up to 1 us low); Python figure: a loop of `db.search(q, k=10)` over "
            "all queries timed with `time.perf_counter`; the two loops alternate in order "
            "from pass to pass. Differences of a few us are within noise on a shared "
            "machine.",
            "",
            "| step | us per call | share of the Python call |",
            "|---|---:|---:|",
            f"| Python `db.search(q, k=10)` | {py:.1f} | 100 % |",
            f"| C++ store search (lock, ef rules, graph, result list) | {full:.1f} | "
            f"{100 * full / py:.0f} % |",
            f"| graph search per call (lock + GIL release each call) | {graph:.1f} | "
            f"{100 * graph / py:.0f} % |",
            f"| graph search in a tight loop | {tight:.1f} | {100 * tight / py:.0f} % |",
            "",
            f"Binding cost (argument parsing, query conversion, GIL hand-off, building the "
            f"result dicts) = Python call - C++ store search = {py - full:.1f} us per call. "
            "Both of these meet each query's graph nodes cold. Within one "
            "`_debug_search_timing` call the two graph rows run right after the full "
            "search of the same query and find its nodes in cache, so the gap between the "
            f"store search and the graph rows ({full - graph:.1f} us) is mostly cache "
            "warmth, not orchestration work.",
            "",
        ]

    lines += ["## Plot", "", "![recall against QPS](ann.png)", ""]
    out_md = Path(args.out + ".md")
    out_png = Path(args.out + ".png")
    out_md.parent.mkdir(parents=True, exist_ok=True)
    out_md.write_text("\n".join(lines))
    plot(out_png, curves, f"{n:,} x {dim}, {nq:,} queries, k = {K}, M = {M}, "
                          f"ef_construction = {EF_CONSTRUCTION} (median QPS of {args.rounds} "
                          "rounds)")
    print("\n".join(lines))
    print(f"wrote {out_md} and {out_png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
