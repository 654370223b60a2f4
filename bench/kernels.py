#!/usr/bin/env python3
"""Kernel and exact-search benchmark.

Builds the C++ benchmarks, times every distance-kernel build, then times one
exact k=10 L2 search over 100 000 x 128 random float32 vectors with vellox's
brute_force_search, NumPy and faiss-cpu IndexFlatL2 (one thread) in the same
run, on identical data, and writes bench/results/kernels.md.

Usage: python bench/kernels.py [--rounds N] [--queries N] [--kernel-repetitions N]
                               [--skip-build]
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
from pathlib import Path

# One thread for every library that would otherwise spread out.
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402

from common import RESULTS_DIR, ROOT, write_results  # noqa: E402

BUILD = ROOT / "build" / "bench"
BIN = BUILD / "bench" / "cpp"
RESULTS = RESULTS_DIR / "kernels.md"

N, DIM, K = 100_000, 128, 10
SEED = 20240601
DIMS = (128, 384, 768, 1536)


def build() -> None:
    subprocess.run(
        ["cmake", "-S", ".", "-B", str(BUILD), "-G", "Ninja", "-DVELLOX_BUILD_BENCH=ON",
         "-DVELLOX_BUILD_PYTHON=OFF", "-DCMAKE_BUILD_TYPE=Release"],
        cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD)], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)


def kernel_table(repetitions: int) -> dict[tuple[str, str, int], float]:
    """Median ns per vector keyed by (kernel, build, dim): per call for the
    single-pair kernels, per call divided by the block size for the batched."""
    out = subprocess.run(
        [str(BIN / "kernels_bench"), "--benchmark_format=json",
         f"--benchmark_repetitions={repetitions}", "--benchmark_min_time=0.2",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    table = {}
    for b in json.loads(out)["benchmarks"]:
        # Aggregates exist only with two or more repetitions.
        if repetitions > 1 and b.get("aggregate_name") != "median":
            continue
        kernel, build_name, dim = b["run_name"].split("/")
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        table[(kernel, build_name, int(dim))] = b["cpu_time"] * scale / b.get("vectors", 1)
    return table


def write_matrix(path: Path, m: np.ndarray) -> None:
    with open(path, "wb") as f:
        np.array(m.shape, dtype="<u8").tofile(f)
        np.ascontiguousarray(m, dtype="<f4").tofile(f)


def numpy_search(base: np.ndarray, q: np.ndarray) -> np.ndarray:
    d = ((base - q) ** 2).sum(axis=1)
    top = np.argpartition(d, K)[:K]
    return top[np.argsort(d[top], kind="stable")]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15,
                    help="rounds over all queries, libraries interleaved per query")
    ap.add_argument("--queries", type=int, default=10)
    ap.add_argument("--kernel-repetitions", type=int, default=7)
    ap.add_argument("--skip-build", action="store_true")
    ap.add_argument("--skip-kernels", action="store_true",
                    help="exact search only; leaves the results file alone")
    ap.add_argument("--baseline-binary",
                    help="an exact_search_bench built from another revision; timed "
                         "in the same samples as a fourth contender")
    ap.add_argument("--baseline-label",
                    help="how the results name the baseline (default: its path)")
    args = ap.parse_args()

    import faiss  # imported late so a missing peer fails after the build

    if not args.skip_build:
        print("building ...", flush=True)
        build()

    kernels = {}
    if not args.skip_kernels:
        print("kernel micro-benchmarks ...", flush=True)
        kernels = kernel_table(args.kernel_repetitions)

    rng = np.random.default_rng(SEED)
    base = rng.standard_normal((N, DIM), dtype=np.float32)
    queries = rng.standard_normal((args.queries, DIM), dtype=np.float32)
    data_dir = BUILD / "data"
    data_dir.mkdir(parents=True, exist_ok=True)
    base_path, query_path = data_dir / "base.bin", data_dir / "queries.bin"
    write_matrix(base_path, base)
    write_matrix(query_path, queries)

    faiss.omp_set_num_threads(1)
    index = faiss.IndexFlatL2(DIM)
    index.add(base)

    def start(binary: str) -> subprocess.Popen:
        return subprocess.Popen([binary, str(base_path), str(query_path), str(K)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(p: subprocess.Popen, qi: int) -> dict:
        p.stdin.write(f"{qi}\n")
        p.stdin.flush()
        return json.loads(p.stdout.readline())

    proc = start(str(BIN / "exact_search_bench"))
    build_name = json.loads(proc.stdout.readline())["build"]
    baseline = start(args.baseline_binary) if args.baseline_binary else None
    if baseline:
        baseline.stdout.readline()

    def vellox_search(qi: int) -> dict:
        return ask(proc, qi)

    def faiss_search(qi: int):
        return index.search(queries[qi:qi + 1], K)

    med = statistics.median
    vellox_slots, vellox_dist = [None] * args.queries, [None] * args.queries
    faiss_ids, faiss_dist = [None] * args.queries, [None] * args.queries
    numpy_ids = [None] * args.queries

    # Warm-up, and the answers to compare.
    for qi in range(args.queries):
        res = vellox_search(qi)
        vellox_slots[qi], vellox_dist[qi] = res["slots"], res["distances"]
        D, I = faiss_search(qi)
        faiss_ids[qi], faiss_dist[qi] = I[0], D[0]
        numpy_ids[qi] = numpy_search(base, queries[qi])

    # Every sample is one query searched by each library right after one
    # another, in a rotating order, so load changes hit all of them alike.
    vellox_t: list[float] = []
    numpy_t: list[float] = []
    faiss_t: list[float] = []
    baseline_t: list[float] = []
    faiss_batch_t: list[float] = []
    paired_faiss: list[float] = []  # vellox time / faiss time, same sample
    for r in range(args.rounds):
        print(f"exact search round {r + 1}/{args.rounds} ...", flush=True)
        for qi in range(args.queries):
            sample = {}
            order = ("vellox", "faiss", "numpy") + (("baseline",) if baseline else ())
            rot = (r + qi) % len(order)
            for lib in order[rot:] + order[:rot]:
                if lib == "vellox":
                    sample[lib] = vellox_search(qi)["ns"] / 1e6
                elif lib == "baseline":
                    sample[lib] = ask(baseline, qi)["ns"] / 1e6
                elif lib == "faiss":
                    t0 = time.perf_counter_ns()
                    faiss_search(qi)
                    sample[lib] = (time.perf_counter_ns() - t0) / 1e6
                else:
                    t0 = time.perf_counter_ns()
                    numpy_search(base, queries[qi])
                    sample[lib] = (time.perf_counter_ns() - t0) / 1e6
            vellox_t.append(sample["vellox"])
            faiss_t.append(sample["faiss"])
            numpy_t.append(sample["numpy"])
            paired_faiss.append(sample["vellox"] / sample["faiss"])
            if baseline:
                baseline_t.append(sample["vellox"] / sample["baseline"])
        t0 = time.perf_counter_ns()
        index.search(queries, K)
        faiss_batch_t.append((time.perf_counter_ns() - t0) / 1e6 / args.queries)
    for p in (proc, baseline):
        if p:
            p.stdin.close()
            p.wait()
    if baseline:
        print(f"baseline: median paired vellox/baseline time = {med(baseline_t):.3f} "
              f"over {len(baseline_t)} samples")

    v_ms, np_ms, f_ms = med(vellox_t), med(numpy_t), med(faiss_t)
    fb_ms = med(faiss_batch_t)
    paired = med(paired_faiss)
    q1, _, q3 = statistics.quantiles(paired_faiss, n=4)
    if q3 <= 1.0:
        verdict = "met"
    elif q1 > 1.0:
        verdict = "not met"
    else:
        verdict = "a tie within this run's noise"
    samples = len(vellox_t)

    same_order = sum(list(vellox_slots[q]) == [int(i) for i in faiss_ids[q]]
                     for q in range(args.queries))
    same_set = sum(set(vellox_slots[q]) == {int(i) for i in faiss_ids[q]}
                   for q in range(args.queries))
    np_same = sum(list(vellox_slots[q]) == [int(i) for i in numpy_ids[q]]
                  for q in range(args.queries))
    max_rel = max(
        abs(vellox_dist[q][i] ** 2 - float(faiss_dist[q][i])) / float(faiss_dist[q][i])
        for q in range(args.queries) for i in range(K)
        if vellox_slots[q][i] == int(faiss_ids[q][i]))
    agree_note = (f"top-{K} ids: vellox = faiss in identical order for {same_order}/"
                  f"{args.queries} queries (same set for {same_set}/{args.queries}); "
                  f"vellox = NumPy in identical order for {np_same}/{args.queries}. "
                  f"Largest relative difference of squared distances vs faiss: {max_rel:.2e}.")
    print(agree_note)

    cpu = "unknown"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass

    builds = sorted({b for (_, b, _) in kernels},
                    key=lambda b: ["portable", "avx2", "avx512", "neon", "sve"].index(b)
                    if b in ("portable", "avx2", "avx512", "neon", "sve") else 99)
    lines = [
        "# Distance kernels and exact search",
        "",
        f"Machine: {cpu}, {os.cpu_count()} logical CPUs (shared), Python "
        f"{platform.python_version()}, NumPy {np.__version__}, faiss-cpu "
        f"{faiss.__version__}. Load average at the end of the run: "
        + ", ".join(f"{x:.2f}" for x in os.getloadavg()) + ".",
        "",
        "## ns per distance",
        "",
        "Single-pair kernels: one call on a fixed pair of L1-resident vectors. Batched "
        "kernels (`_many`): one call scores 16 cache-resident vectors against a query; "
        "the figure is the time per call divided by 16. Google Benchmark, median of "
        f"{args.kernel_repetitions} repetitions, CPU time.",
        "",
        "| kernel | build | " + " | ".join(f"d={d}" for d in DIMS) + " |",
        "|---|---|" + "---:|" * len(DIMS),
    ]
    for kernel in ("l2_squared", "l2_squared_many", "dot", "dot_many"):
        for b in builds:
            if (kernel, b, DIMS[0]) not in kernels:
                continue
            cells = [f"{kernels[(kernel, b, d)]:.1f}" for d in DIMS]
            lines.append(f"| {kernel} | {b} | " + " | ".join(cells) + " |")
    lines += [
        "",
        f"## Exact search, k={K}, {N:,} x {DIM} float32 (L2)",
        "",
        f"Standard-normal data, seed {SEED}; {args.queries} queries, one query per call, "
        f"{samples} samples per library ({args.rounds} rounds over the queries). In each "
        "sample the three libraries search the same query one right after another "
        "(rotating order), so load from other processes hits them alike; figures are "
        f"medians over the samples. vellox runs `brute_force_search` with the "
        f"`{build_name}` kernel build, timed in C++ (no Python overhead); NumPy computes "
        "`((base - q) ** 2).sum(1)` then `argpartition`; faiss runs `IndexFlatL2.search` "
        "with `omp_set_num_threads(1)`, timed around the Python call.",
        "",
        "| library | ms per query | vellox speed relative to it |",
        "|---|---:|---:|",
        f"| vellox | {v_ms:.3f} | 1.00 |",
        f"| NumPy | {np_ms:.3f} | {np_ms / v_ms:.2f}x |",
        f"| faiss IndexFlatL2, 1 thread | {f_ms:.3f} | {f_ms / v_ms:.2f}x |",
        f"| faiss IndexFlatL2, 1 thread, all {args.queries} queries in one call "
        f"(per query) | {fb_ms:.3f} | {fb_ms / v_ms:.2f}x |",
        "",
        "A ratio above 1 means vellox is faster. Per-sample ratio vellox time / faiss "
        f"time (same query, same moment): median {paired:.2f}, interquartile range "
        f"{q1:.2f} to {q3:.2f}.",
        "",
        agree_note,
        "",
    ]
    if baseline:
        bq1, _, bq3 = statistics.quantiles(baseline_t, n=4)
        lines += [
            f"Paired against {args.baseline_label or args.baseline_binary} (another build of exact_search_bench, "
            "timed in the same samples): per-sample ratio vellox time / baseline time "
            f"median {med(baseline_t):.2f}, interquartile range {bq1:.2f} to {bq3:.2f}.",
            "",
        ]
    lines += [
        "Goal (exact scan at least as fast as faiss single-threaded flat search, one "
        f"query per call): **{verdict}** (median paired vellox/faiss time "
        f"{paired:.2f}; met when the upper quartile is at most 1, not met when the "
        "lower quartile is above 1). Both scans stream 51 MB per query and are bound "
        "by memory bandwidth, which other processes on a shared machine also use, so "
        "the verdict can change between runs.",
        "",
    ]
    print("\n".join(lines))
    if not args.skip_kernels:
        write_results(RESULTS, lines,
                      measured=f"the C++ benchmarks built in `{BUILD.relative_to(ROOT)}`")
    return 0


if __name__ == "__main__":
    sys.exit(main())
