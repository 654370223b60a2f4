#!/usr/bin/env python3
"""Sparse vector benchmark: vellox's sparse_search against a SciPy CSR
matrix-vector product with argpartition (exact), side by side in one run,
k = 10; and, on the real set, hybrid_sparse_search against the sum of the
sparse and the dense search it fuses.

Data:
  - real: the WordNet definitions of bench/real_embeddings.py as BM25 term
    weights over their lowercase word tokens (k1 = 1.2, b = 0.75; about ten
    non-zeros each), queried with the held-out example sentences (each
    query term weighted 1); the dense side of the hybrid search is the
    cached MiniLM embeddings of the same texts (run bench/real_embeddings.py
    first to make them).
  - synthetic: SPLADE-like vectors, about 100 distinct non-zeros per record
    drawn Zipf-distributed (s = 1.1) from a 30 000-term vocabulary, uniform
    weights in (0, 1]; queries alike with 30 non-zeros.

Both sides answer the same queries one per call on one thread. The top-10
sets are compared query by query (a set differing only among records tied
at the 10th score counts as identical). Memory per non-zero: the growth of
this process's resident memory while the records are written, against the
CSR matrix's data, indices and row pointers (sparse-only stores; the
real set's records also hold dense vectors and their graph).

Writes bench/results/sparse.md and bench/results/sparse.png.

Usage:
  python bench/sparse.py                           # real set, 100 000 and 1 000 000 synthetic
  python bench/sparse.py --sizes 100000 --queries 200
"""
from __future__ import annotations

import argparse
import math
import re
import sys
import time
from collections import Counter
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
import real_embeddings  # noqa: E402

K = 10
VOCABULARY = 30_000
TOKEN = re.compile(r"[a-z0-9]+")


def synthetic(n: int, draws: int, seed: int):
    """CSR parts (indptr, indices, data) of n rows of the distinct dimensions
    among `draws` Zipf-distributed ones (160 draws give about 98), sorted
    within each row."""
    rng = np.random.default_rng(seed)
    ranks = np.arange(1, VOCABULARY + 1, dtype=np.float64)
    p = ranks ** -1.1
    p /= p.sum()
    permutation = rng.permutation(VOCABULARY).astype(np.int32)  # frequent terms anywhere
    indptr = [0]
    indices, data = [], []
    for start in range(0, n, 50_000):
        rows = min(50_000, n - start)
        draw = permutation[rng.choice(VOCABULARY, size=(rows, draws), p=p)]
        draw.sort(axis=1)
        keep = np.ones_like(draw, dtype=bool)
        keep[:, 1:] = draw[:, 1:] != draw[:, :-1]
        counts = keep.sum(1)
        indices.append(draw[keep])
        data.append(rng.uniform(0.0, 1.0, counts.sum()).astype(np.float32) + np.float32(1e-3))
        indptr.extend((indptr[-1] + np.cumsum(counts)).tolist())
    return (np.asarray(indptr, dtype=np.int64), np.concatenate(indices).astype(np.int32),
            np.concatenate(data))


def bm25_rows(texts: list[str], vocabulary: dict[str, int], df: Counter | None, k1=1.2,
              b=0.75):
    """CSR parts of BM25 document weights (df given) or of query terms
    weighted 1 (df None); terms outside the vocabulary are dropped."""
    tokenized = [TOKEN.findall(t.lower()) for t in texts]
    n = len(texts)
    average = sum(len(t) for t in tokenized) / max(1, n)
    indptr, indices, data = [0], [], []
    for tokens in tokenized:
        counts = Counter(w for w in tokens if w in vocabulary)
        row = sorted((vocabulary[w], c) for w, c in counts.items())
        for dim, tf in row:
            if df is None:
                weight = 1.0
            else:
                word_df = df[dim]
                idf = math.log(1.0 + (n - word_df + 0.5) / (word_df + 0.5))
                weight = idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * len(tokens) / average))
            indices.append(dim)
            data.append(weight)
        indptr.append(len(indices))
    return (np.asarray(indptr, dtype=np.int64), np.asarray(indices, dtype=np.int32),
            np.asarray(data, dtype=np.float32))


def real_set(queries: int):
    base_texts = (common_cache() / "wordnet-base.txt").read_text().splitlines()
    query_texts = (common_cache() / "wordnet-queries.txt").read_text().splitlines()[:queries]
    vocabulary: dict[str, int] = {}
    df: Counter = Counter()
    for text in base_texts:
        words = set(TOKEN.findall(text.lower()))
        for w in words:
            df[vocabulary.setdefault(w, len(vocabulary))] += 1
    base = bm25_rows(base_texts, vocabulary, df)
    query = bm25_rows(query_texts, vocabulary, None)
    dense_base = np.load(common_cache() / real_embeddings.BASE_FILE)
    dense_queries = np.load(common_cache() / real_embeddings.QUERY_FILE)[:queries]
    return base, query, len(vocabulary), dense_base, dense_queries


def common_cache() -> Path:
    return real_embeddings.cache_dir()


def rows(parts):
    indptr, indices, data = parts
    for i in range(len(indptr) - 1):
        yield indices[indptr[i]:indptr[i + 1]], data[indptr[i]:indptr[i + 1]]


def same_top(found_ids: list[int], found_scores: list[float], truth_scores: np.ndarray) -> bool:
    """Whether a top-k list is an exact answer: its scores are the k best,
    so it differs from any other exact answer only among ties."""
    best = np.sort(truth_scores)[::-1][:len(found_ids)]
    mine = np.sort(np.asarray(found_scores, dtype=np.float64))[::-1]
    return len(mine) == len(best) and np.allclose(mine, best, rtol=1e-5, atol=1e-6) and all(
        math.isclose(truth_scores[i], s, rel_tol=1e-5, abs_tol=1e-6)
        for i, s in zip(found_ids, found_scores))


def run(name: str, base, query, dims: int, dense_base=None, dense_queries=None) -> dict:
    import scipy.sparse
    import vellox
    n = len(base[0]) - 1
    nnz = int(base[0][-1])
    csr = scipy.sparse.csr_matrix((base[2], base[1], base[0]), shape=(n, dims))
    csr_bytes = csr.data.nbytes + csr.indices.nbytes + csr.indptr.nbytes

    rss_before = common.rss_kib()[0]
    db = vellox.open(":memory:", dimensions=dense_base.shape[1] if dense_base is not None else 1)
    start = time.perf_counter()
    if dense_base is None:
        for i, (idx, val) in enumerate(rows(base)):
            db.set_sparse(str(i), idx, val)
    else:
        for i, (idx, val) in enumerate(rows(base)):
            db.set_hybrid_sparse(str(i), dense_base[i], idx, val)
    build = time.perf_counter() - start
    # With dense vectors the growth is mostly their graph: only sparse-only
    # stores report memory.
    rss_grown = (common.rss_kib()[0] - rss_before) * 1024 if dense_base is None else None

    queries = [(q_idx.tolist(), q_val.tolist()) for q_idx, q_val in rows(query)]
    # SciPy: the product over every row, then the top 10.
    scipy_top = []
    start = time.perf_counter()
    for q_idx, q_val in queries:
        q = np.zeros(dims, dtype=np.float32)
        q[q_idx] = q_val
        scores = csr @ q
        top = np.argpartition(scores, -K)[-K:]
        scipy_top.append(top[np.argsort(-scores[top])])
    scipy_s = time.perf_counter() - start
    start = time.perf_counter()
    found = [db.sparse_search(q_idx, q_val, k=K) for q_idx, q_val in queries]
    vellox_s = time.perf_counter() - start

    identical = 0
    for (q_idx, q_val), hits in zip(queries, found):
        q = np.zeros(dims, dtype=np.float32)
        q[q_idx] = q_val
        truth = csr @ q
        # Records sharing no dimension are never returned: compare with the
        # records that score at all.
        shared = csr[:, q_idx].getnnz(axis=1) > 0
        truth = np.where(shared, truth.astype(np.float64), -np.inf)
        ids = [int(h["id"]) for h in hits]
        expected = min(K, int(shared.sum()))
        if len(ids) == expected and same_top(ids, [h["score"] for h in hits], truth):
            identical += 1
    result = {
        "name": name, "n": n, "nnz": nnz, "queries": len(queries),
        "vellox_qps": len(queries) / vellox_s, "scipy_qps": len(queries) / scipy_s,
        "identical": identical, "build_s": build,
        "vellox_bytes_per_nnz": rss_grown / nnz if rss_grown is not None else None, "csr_bytes_per_nnz": csr_bytes / nnz,
    }
    if dense_base is not None:
        def timed(call):
            start = time.perf_counter()
            for i, (q_idx, q_val) in enumerate(queries):
                call(i, q_idx, q_val)
            return (time.perf_counter() - start) / len(queries) * 1e3

        db.search(dense_queries[0], k=K)  # builds nothing; warms the graph
        result["dense_ms"] = timed(lambda i, a, b: db.search(dense_queries[i], k=4 * K))
        result["sparse_ms"] = timed(lambda i, a, b: db.sparse_search(a, b, k=4 * K))
        result["hybrid_ms"] = timed(
            lambda i, a, b: db.hybrid_sparse_search(dense_queries[i], a, b, k=K))
    db.close()
    return result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--queries", type=int, default=500)
    parser.add_argument("--no-real", action="store_true")
    args = parser.parse_args()
    results = []
    if not args.no_real:
        base, query, dims, dense_base, dense_queries = real_set(args.queries)
        results.append(run("WordNet BM25", base, query, dims, dense_base, dense_queries))
        print(results[-1], flush=True)
    for size in [int(s) for s in args.sizes.split(",") if s]:
        base = synthetic(size, 160, seed=1)
        query = synthetic(args.queries, 40, seed=2)
        results.append(run(f"SPLADE-like {size:,}", base, query, VOCABULARY))
        print(results[-1], flush=True)
        del base

    lines = ["# Sparse search: vellox against a SciPy CSR product", "",
             f"Machine: {common.cpu_name()}; one query per call, one thread, k = {K}.", "",
             "| data | records | non-zeros (per record) | vellox q/s | SciPy q/s | ratio "
             "| identical top-10 | vellox bytes/nz | CSR bytes/nz | write s |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        memory = r["vellox_bytes_per_nnz"]
        lines.append(
            f"| {r['name']} | {r['n']:,} | {r['nnz']:,} ({r['nnz'] / r['n']:.1f}) | "
            f"{r['vellox_qps']:,.0f} | {r['scipy_qps']:,.0f} | "
            f"{r['vellox_qps'] / r['scipy_qps']:.1f} x | {r['identical']}/{r['queries']} | "
            f"{'-' if memory is None else f'{memory:.1f}'} | {r['csr_bytes_per_nnz']:.1f} | "
            f"{r['build_s']:.1f} |")
    hybrid = [r for r in results if "hybrid_ms" in r]
    if hybrid:
        lines += ["", "Hybrid search on the real set (dense: MiniLM embeddings of the same texts; "
                  "each side fetches 4k = 40):", "",
                  "| data | dense ms | sparse ms | hybrid ms | hybrid / (dense + sparse) |",
                  "|---|---:|---:|---:|---:|"]
        for r in hybrid:
            lines.append(f"| {r['name']} | {r['dense_ms']:.3f} | {r['sparse_ms']:.3f} | "
                         f"{r['hybrid_ms']:.3f} | "
                         f"{r['hybrid_ms'] / (r['dense_ms'] + r['sparse_ms']):.2f} |")
    plt = common.pyplot()
    fig, ax = plt.subplots(figsize=(7, 3.5))
    names = [r["name"] for r in results]
    x = np.arange(len(names))
    ax.bar(x - 0.2, [r["vellox_qps"] for r in results], 0.4, label="vellox sparse_search")
    ax.bar(x + 0.2, [r["scipy_qps"] for r in results], 0.4, label="SciPy CSR @ q + argpartition")
    ax.set_xticks(x, names)
    ax.set_yscale("log")
    ax.set_ylabel("queries/s (k = 10)")
    ax.legend(fontsize=8)
    common.save_figure(fig, common.RESULTS_DIR / "sparse.png", 110)
    lines += ["", "![queries per second](sparse.png)"]
    common.write_results(common.RESULTS_DIR / "sparse.md", lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
