#!/usr/bin/env python3
"""Filtered nearest-neighbour benchmark: vellox's filter= search against
faiss-cpu (IndexHNSWFlat searched with an IDSelectorBitmap) and hnswlib
(knn_query with a filter function), side by side in one run.

Data: the clustered vectors of bench/ann.py (100 000 x 128 by default) with
one integer attribute per vector, drawn uniformly from 0..999. The filter
"attr < t" selects 50 %, 10 %, 1 % and 0.1 % of the vectors for t = 500, 100,
10 and 1; an unfiltered sweep runs beside them for reference. Ground truth:
the exact top-10 among the vectors that pass the filter.

Every library gets the same graph (L2, M = 16, ef_construction = 100, built
from one batch), lives in its own worker process, and is searched one query
per call on one thread for a sweep of ef; search passes are interleaved
across the workers (rotating order, several rounds) so outside load hits
every library alike. QPS at recall@10 = 0.95 is interpolated on each curve
as bench/ann.py does; a library whose curve never reaches 0.95 is reported
as such, with the best recall it reached.

Writes bench/results/filtered.md and bench/results/filtered.png.

Usage:
  python bench/filtered.py                  # 100 000 x 128, 300 queries, 3 rounds
  python bench/filtered.py --quick          # 20 000 x 128, 200 queries, 2 rounds
  python bench/filtered.py --libs vellox,faiss --efs 10,32,128

Peers: pip install ".[bench]"  (hnswlib, faiss-cpu, matplotlib). vellox is
imported as Python finds it: to measure this checkout, build it with `make dev`
and run with PYTHONPATH=build/py/python; the report names the module it loaded.
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (  # noqa: E402
    RESULTS_DIR, Worker, clustered, cpu_name, emit, exact_top_k, fmt_qps, lib_version,
    plot_recall_qps, pyplot, qps_at, recall, save_figure, write_results)

K = 10
M = 16
EF_CONSTRUCTION = 100
ATTR_VALUES = 1000
# Filter thresholds on the attribute: attr < t selects about t / 1000.
THRESHOLDS = (500, 100, 10, 1)
UNFILTERED = ATTR_VALUES  # attr < 1000 is every vector: searched without a filter
DEFAULT_EFS = (10, 16, 32, 64, 128, 256, 512)
LIBS = ("vellox", "faiss", "hnswlib")
TARGET = 0.95


def label(threshold: int) -> str:
    if threshold == UNFILTERED:
        return "unfiltered"
    return f"{100 * threshold / ATTR_VALUES:g} %"


# ---------------------------------------------------------------- worker

def worker(lib: str, data_dir: str, threads: int) -> int:
    base = np.load(os.path.join(data_dir, "base.npy"))
    queries = np.load(os.path.join(data_dir, "queries.npy"))
    attr = np.load(os.path.join(data_dir, "attr.npy"))
    truth = dict(np.load(os.path.join(data_dir, "truth.npz")))
    n, dim = base.shape
    qs = [queries[i] for i in range(queries.shape[0])]

    t0 = time.perf_counter()
    if lib == "vellox":
        import vellox
        db = vellox.open(":memory:", dimensions=dim, m=M, ef_construction=EF_CONSTRUCTION,
                         metric="l2")
        db.set(ids=[str(i) for i in range(n)], vectors=base,
               metadatas=[{"attr": int(a)} for a in attr])
        version = getattr(vellox, "__version__", "")
    elif lib == "faiss":
        import faiss
        faiss.omp_set_num_threads(threads)
        index = faiss.IndexHNSWFlat(dim, M)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        index.add(base)
        faiss.omp_set_num_threads(1)
        version = faiss.__version__
        selectors = {}
        for t in THRESHOLDS:
            bits = np.packbits(attr < t, bitorder="little")
            selectors[t] = (bits, faiss.IDSelectorBitmap(n, faiss.swig_ptr(bits)))
    elif lib == "hnswlib":
        import hnswlib
        index = hnswlib.Index(space="l2", dim=dim)
        index.init_index(max_elements=n, ef_construction=EF_CONSTRUCTION, M=M, random_seed=100)
        index.add_items(base, np.arange(n, dtype=np.int64), num_threads=threads)
        index.set_num_threads(1)
        version = getattr(hnswlib, "__version__", "")
        allowed = {t: set(np.nonzero(attr < t)[0].tolist()) for t in THRESHOLDS}
    else:
        raise SystemExit(f"unknown library {lib}")
    build_s = time.perf_counter() - t0
    version = version or lib_version(lib)

    emit({"lib": lib, "build_s": build_s, "version": version})

    def one_pass(t: int, ef: int) -> tuple[float, list]:
        if lib == "vellox":
            search = db.search
            f = None if t == UNFILTERED else {"attr": {"$lt": t}}
            start = time.perf_counter()
            res = [search(q, k=K, ef=ef, filter=f) for q in qs]
            seconds = time.perf_counter() - start
            return seconds, [[int(r["id"]) for r in hits] for hits in res]
        if lib == "faiss":
            params = faiss.SearchParametersHNSW(efSearch=ef)
            if t != UNFILTERED:
                params.sel = selectors[t][1]
            search = index.search
            start = time.perf_counter()
            res = [search(q[None], K, params=params) for q in qs]
            seconds = time.perf_counter() - start
            return seconds, [[i for i in labels[0].tolist() if i >= 0] for _, labels in res]
        index.set_ef(ef)
        knn = index.knn_query
        keep = None if t == UNFILTERED else allowed[t].__contains__
        res = []
        start = time.perf_counter()
        for q in qs:
            try:
                res.append(knn(q, k=K, filter=keep)[0][0].tolist())
            except RuntimeError:  # fewer than k matches found: nothing is returned
                res.append([])
        seconds = time.perf_counter() - start
        return seconds, res

    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd["cmd"] == "search":
            seconds, found = one_pass(cmd["t"], cmd["ef"])
            emit({"seconds": seconds, "recall": recall(found, truth[f"t{cmd['t']}"])})
        elif cmd["cmd"] == "quit":
            break
    return 0


# ---------------------------------------------------------------- report

def plot(path: Path, curves: dict, thresholds: list[int], title: str) -> None:
    cols = 3
    rows = (len(thresholds) + cols - 1) // cols
    fig, axes = pyplot().subplots(rows, cols, figsize=(5 * cols, 4 * rows), squeeze=False)
    style = {"vellox": ("o-", 2.2), "faiss": ("^--", 1.4), "hnswlib": ("s--", 1.4)}
    for ax, t in zip(axes.flat, thresholds):
        plot_recall_qps(ax, {lib: per_t[t] for lib, per_t in curves.items()}, style, [TARGET],
                        legend_size=8)
        ax.set_xlim(-0.02, 1.02)
        ax.set_title(f"attr < {t}: {label(t)}" if t != UNFILTERED else "unfiltered",
                     fontsize=10)
        ax.set_ylabel("queries per second")
    for ax in list(axes.flat)[len(thresholds):]:
        ax.axis("off")
    fig.suptitle(title, fontsize=10)
    save_figure(fig, path, dpi=110)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--efs", default=",".join(map(str, DEFAULT_EFS)))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--build-threads", type=int, default=2)
    ap.add_argument("--libs", default=",".join(LIBS))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out", default=str(RESULTS_DIR / "filtered"))
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--data-dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(args.worker, args.data_dir, args.build_threads)
    if args.quick:
        args.n, args.queries, args.rounds = 20_000, 200, 2
    efs = [int(x) for x in args.efs.split(",")]
    libs = [x for x in args.libs.split(",") if x]
    thresholds = [*THRESHOLDS, UNFILTERED]
    t_start = time.time()
    load_start = os.getloadavg()

    base, queries = clustered(args.n, args.queries, args.dim, args.seed)
    attr = np.random.default_rng(args.seed + 1).integers(0, ATTR_VALUES, args.n)
    n, dim = base.shape
    nq = queries.shape[0]
    print(f"data: {n} x {dim}, {nq} queries; exact filtered ground truth ...", flush=True)
    truth = {}
    matching = {}
    for t in thresholds:
        rows = np.nonzero(attr < t)[0]
        matching[t] = len(rows)
        truth[f"t{t}"] = rows[exact_top_k(np.ascontiguousarray(base[rows]), queries, K)]

    tmp = tempfile.TemporaryDirectory(prefix="vellox-filtered-")
    np.save(os.path.join(tmp.name, "base.npy"), base)
    np.save(os.path.join(tmp.name, "queries.npy"), queries)
    np.save(os.path.join(tmp.name, "attr.npy"), attr)
    np.savez(os.path.join(tmp.name, "truth.npz"), **truth)
    del base

    workers, builds = {}, {}
    for lib in libs:
        print(f"build: {lib} ...", flush=True)
        workers[lib] = Worker(lib, __file__, ["--data-dir", tmp.name,
                                              "--build-threads", str(args.build_threads)])
        builds[lib] = workers[lib].ask()
        print(f"  {builds[lib]['build_s']:.1f} s", flush=True)

    qps: dict[tuple, list[float]] = {}
    rec: dict[tuple, list[float]] = {}
    for lib in libs:  # warm-up
        workers[lib].ask({"cmd": "search", "t": UNFILTERED, "ef": efs[len(efs) // 2]})
    for r in range(args.rounds):
        print(f"search round {r + 1}/{args.rounds} (load {os.getloadavg()[0]:.2f}) ...",
              flush=True)
        for t in thresholds:
            for i, ef in enumerate(efs):
                rot = (r + i) % len(libs)
                for lib in libs[rot:] + libs[:rot]:
                    res = workers[lib].ask({"cmd": "search", "t": t, "ef": ef})
                    qps.setdefault((lib, t, ef), []).append(nq / res["seconds"])
                    rec.setdefault((lib, t, ef), []).append(res["recall"])
    for w in workers.values():
        w.close()
    tmp.cleanup()
    load_end = os.getloadavg()
    elapsed = time.time() - t_start

    med = statistics.median
    curves = {lib: {t: [(med(rec[(lib, t, ef)]), med(qps[(lib, t, ef)])) for ef in efs]
                    for t in thresholds} for lib in libs}
    versions = {lib: builds[lib].get("version", "") for lib in libs}

    def at_target(lib: str, t: int) -> float | None:
        return qps_at(curves[lib][t], TARGET)

    def best_recall(lib: str, t: int) -> float:
        return max(p[0] for p in curves[lib][t])

    def cell(lib: str, t: int) -> str:
        q = fmt_qps(curves[lib][t], TARGET)
        if q == "not reached":
            return f"not reached (best recall {best_recall(lib, t):.3f})"
        return q

    lines = [
        "# Filtered nearest neighbours: vellox and peers",
        "",
        f"Machine: {cpu_name()}, {os.cpu_count()} logical CPUs (shared with other work), "
        f"Linux {platform.release()}, Python {platform.python_version()}, NumPy "
        f"{np.__version__}. Versions: " + ", ".join(
            f"{lib} {versions[lib] or '?'}" for lib in libs)
        + ".",
        "Load average (1, 5, 15 min) at the start: "
        + ", ".join(f"{x:.2f}" for x in load_start) + "; at the end: "
        + ", ".join(f"{x:.2f}" for x in load_end) + f". Run time {elapsed / 60:.1f} min.",
        "",
        "Peers from `pip install \".[bench]\"`.",
        "",
        f"Data: the clustered vectors of `bench/ann.py` ({n:,} x {dim}, seed {args.seed}; "
        f"{nq:,} queries from the same mixture) and one integer attribute per vector, "
        f"uniform in 0..{ATTR_VALUES - 1}. Filter: `attr < t`; matching vectors: "
        + ", ".join(f"t = {t}: {matching[t]:,}" for t in THRESHOLDS)
        + ". Ground truth: exact L2 top-10 among the matching vectors.",
        "",
        f"Every index: L2, M = {M}, ef_construction = {EF_CONSTRUCTION}, one batch build. "
        "Searches: one query per call on one thread. vellox: "
        "`db.search(q, k=10, ef=ef, filter={\"attr\": {\"$lt\": t}})` (the filter dict is "
        "parsed inside every call; its matching set comes from the metadata index on the "
        "first call and from the store's cache of recent filters' sets on the next ones, "
        "until a write); faiss: "
        "`IndexHNSWFlat.search(q[None], 10, params=SearchParametersHNSW(efSearch=ef, "
        "sel=IDSelectorBitmap(...)))` with the bitmap built once per filter; hnswlib: "
        "`set_ef(ef)`, `knn_query(q, k=10, filter=allowed.__contains__)` (a Python set of "
        "the allowed labels; hnswlib raises when it finds fewer than k matches, counted as "
        "an empty answer). Time: the wall time of the Python loop over all queries. "
        f"QPS: median over {args.rounds} interleaved rounds.",
        "",
        "## QPS at recall@10 = 0.95",
        "",
        "Interpolated on each (median recall, median QPS) curve as in `bench/ann.py`; "
        "\">=\": the lowest ef already beats 0.95, so its QPS is a lower bound.",
        "",
        "| filter | matching | " + " | ".join(libs) + " | "
        + " | ".join(f"vellox / {p}" for p in libs if p != "vellox") + " |",
        "|---|---:|" + "---:|" * len(libs) + "---:|" * (len(libs) - 1),
    ]
    for t in thresholds:
        cells = [label(t), f"{matching[t]:,}"] + [cell(lib, t) for lib in libs]
        v = at_target("vellox", t) if "vellox" in libs else None
        for p in libs:
            if p == "vellox":
                continue
            q = at_target(p, t)
            cells.append(f"{v / q:.2f}" if v and q else ("peer never reaches 0.95"
                                                        if v and not q else "-"))
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")

    goals = []
    if "vellox" in libs:
        def verdict(ok: bool) -> str:
            return "**met**" if ok else "**not met**"

        reached = all(best_recall("vellox", t) >= TARGET for t in thresholds)
        goals.append(f"- vellox reaches recall@10 >= 0.95 at every selectivity: "
                     f"{verdict(reached)} (best: " + ", ".join(
                         f"{label(t)} {best_recall('vellox', t):.3f}" for t in thresholds) + ")")
        for t in THRESHOLDS[1:]:
            v = at_target("vellox", t)
            for p in libs:
                if p == "vellox":
                    continue
                q = at_target(p, t)
                ok = bool(v) and (q is None or v >= q)
                detail = (f"vellox {v:,.0f} vs {q:,.0f} QPS" if v and q else
                          f"vellox {v:,.0f} QPS, {p} never reaches 0.95" if v else "")
                goals.append(f"- {label(t)}: QPS at 0.95 at least {p}'s: {verdict(ok)} "
                             f"({detail})")
        v_rare = at_target("vellox", THRESHOLDS[-1])
        v_all = at_target("vellox", UNFILTERED)
        if v_rare and v_all:
            goals.append(f"- {label(THRESHOLDS[-1])}: a filtered query costs no more than an "
                         f"unfiltered one: {verdict(v_rare >= v_all)} ({v_rare:,.0f} vs "
                         f"{v_all:,.0f} QPS at 0.95)")
        goals.append(f"- {label(THRESHOLDS[0])}: figures only (post-filtering with a wide beam)")
        lines += ["## Goals", "", *goals, ""]

    lines += ["## Recall and QPS per ef", ""]
    for t in thresholds:
        lines += [f"### {label(t)} (attr < {t})" if t != UNFILTERED else "### unfiltered", "",
                  "| ef | " + " | ".join(f"{lib} recall | {lib} QPS" for lib in libs) + " |",
                  "|---:|" + "---:|---:|" * len(libs)]
        for ef in efs:
            cells = [str(ef)]
            for lib in libs:
                cells += [f"{med(rec[(lib, t, ef)]):.4f}", f"{med(qps[(lib, t, ef)]):,.0f}"]
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
    lines += ["## Plot", "", "![recall against QPS per filter](filtered.png)", ""]

    out_md = write_results(args.out + ".md", lines)
    out_png = Path(args.out + ".png")
    plot(out_png, curves, thresholds,
         f"{n:,} x {dim}, {nq:,} queries, k = {K}, M = {M}, ef_construction = "
         f"{EF_CONSTRUCTION} (median QPS of {args.rounds} rounds)")
    print("\n".join(lines))
    print(f"wrote {out_md} and {out_png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
