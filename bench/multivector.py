#!/usr/bin/env python3
"""Multi-vector search: recall@10 against exact MaxSim and queries per second
for each search mode, against exhaustive MaxSim in NumPy in the same run.

Data sets:
  synthetic  documents of 32 tokens and queries of 16 tokens, 128-d, drawn
             around topic centres (a query's tokens come from one document's
             topic), unit rows;
  real       the per-token outputs of the MiniLM forward pass of
             bench/real_embeddings.py (384-d, unit rows) over WordNet glosses
             (documents) and held-out example sentences (queries).

Modes: encodings only (rerank=False), and encodings re-ranked by MaxSim for
several rerank factors; each with and without pooling (pool_factor=2).
Ground truth: exact MaxSim over every document in NumPy, blockwise; its rate
is the NumPy exhaustive rate. Memory per document: the stored tokens and the
encoding (the graph's vector), from the store's own figures.

Usage:
  PYTHONPATH=build/py/python python3 bench/multivector.py [--docs 20000] [--real-docs 10000]
      [--queries 100] [--out bench/results/multivector]
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import pyplot, save_figure, write_results  # noqa: E402

import vellox  # noqa: E402

K = 10
FACTORS = [2, 5, 10, 20, 50]


def synthetic(docs: int, queries: int, seed: int = 7, dim: int = 128, doc_tokens: int = 32,
              query_tokens: int = 16, topics: int = 500):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((topics, dim)).astype(np.float32)

    def unit(x):
        return (x / np.linalg.norm(x, axis=-1, keepdims=True)).astype(np.float32)

    # A document's tokens spread over a few topics.
    doc_topics = rng.integers(0, topics, (docs, 4))
    picks = doc_topics[np.arange(docs)[:, None], rng.integers(0, 4, (docs, doc_tokens))]
    doc_sets = unit(centres[picks] + 0.6 * rng.standard_normal((docs, doc_tokens, dim)))
    source = rng.integers(0, docs, queries)
    qpicks = doc_topics[source[:, None], rng.integers(0, 4, (queries, query_tokens))]
    query_sets = unit(centres[qpicks] + 0.8 * rng.standard_normal((queries, query_tokens, dim)))
    return list(doc_sets), list(query_sets)


def real(docs: int, queries: int, seed: int = 42):
    from real_embeddings import MiniLM, read_glosses
    model = MiniLM()
    base_texts, pool = read_glosses()
    rng = np.random.default_rng(seed)
    base_texts = [base_texts[i] for i in np.sort(rng.choice(len(base_texts), docs, False))]
    query_texts = [pool[i] for i in np.sort(rng.choice(len(pool), queries, False))]
    t0 = time.time()
    doc_sets = model.token_embeddings(base_texts)
    query_sets = model.token_embeddings(query_texts)
    print(f"real: {docs} documents, {queries} queries embedded per token in "
          f"{time.time() - t0:.0f} s", flush=True)
    return doc_sets, query_sets


def exact_maxsim(doc_sets, query_sets, k: int):
    """Top-k ids per query by exact MaxSim, blockwise over the documents; and
    the exhaustive rate."""
    lengths = np.array([len(d) for d in doc_sets])
    flat = np.concatenate(doc_sets)
    starts = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    truth = []
    t0 = time.perf_counter()
    for q in query_sets:
        sims = q @ flat.T                                    # (q_tokens, all tokens)
        best = np.maximum.reduceat(sims, starts, axis=1)     # (q_tokens, docs)
        scores = best.sum(0)
        top = np.argpartition(-scores, k)[:k]
        truth.append(set(top[np.argsort(-scores[top])].tolist()))
    rate = len(query_sets) / (time.perf_counter() - t0)
    return truth, rate


def build(doc_sets, dim: int, pool_factor: int | None):
    config = {"pool_factor": pool_factor} if pool_factor else True
    db = vellox.open(":memory:", dimensions=dim, multi_vector=config)
    t0 = time.perf_counter()
    for start in range(0, len(doc_sets), 1000):
        db.set([{"id": str(i), "vectors": doc_sets[i]}
                for i in range(start, min(start + 1000, len(doc_sets)))])
    return db, time.perf_counter() - t0


def measure(db, query_sets, truth, **options):
    t0 = time.perf_counter()
    found = [db.search(q, k=K, **options) for q in query_sets]
    rate = len(query_sets) / (time.perf_counter() - t0)
    hits = sum(len({int(h["id"]) for h in f} & t) for f, t in zip(found, truth))
    return hits / (K * len(query_sets)), rate


def run_set(name, doc_sets, query_sets, lines, curves, factors):
    dim = doc_sets[0].shape[1]
    tokens = sum(len(d) for d in doc_sets)
    truth, numpy_rate = exact_maxsim(doc_sets, query_sets, K)
    print(f"{name}: NumPy exhaustive MaxSim {numpy_rate:.1f} q/s", flush=True)
    lines += [f"## {name}", "",
              f"{len(doc_sets):,} documents ({tokens / len(doc_sets):.1f} tokens on average, "
              f"{dim}-d), {len(query_sets)} queries "
              f"({sum(len(q) for q in query_sets) / len(query_sets):.1f} tokens on average), "
              f"k = {K}. NumPy exhaustive MaxSim: {numpy_rate:.1f} queries/s (recall 1 by "
              "definition).", "",
              "| pooling | mode | recall@10 | queries/s | × NumPy |", "|---|---|---|---|---|"]
    memory = []
    for pool in (None, 2):
        db, seconds = build(doc_sets, dim, pool)
        info = db.info()
        label = "none" if pool is None else f"pool_factor={pool}"
        kept = sum(len(d) if pool is None else -(-len(d) // pool) for d in doc_sets)
        memory.append((label, seconds, info, kept))
        curve = []
        rows = [("encodings only", {"rerank": False})] + [
            (f"re-rank, factor {f} ({K * f} candidates)", {"rerank_factor": f}) for f in factors]
        for mode, options in rows:
            r, qps = measure(db, query_sets, truth, **options)
            if "rerank_factor" in options:
                curve.append((r, qps))
            lines.append(f"| {label} | {mode} | {r:.3f} | {qps:.1f} | {qps / numpy_rate:.1f} |")
            print(f"  {label:14} {mode:36} recall {r:.3f} {qps:8.1f} q/s", flush=True)
        curves[f"{name}, {label}"] = curve
        db.close()
    lines += ["", "| pooling | build s | encoding bytes / doc | graph bytes / doc | "
              "token bytes / doc |", "|---|---|---|---|---|"]
    for label, seconds, info, kept in memory:
        n = info["vector_count"]
        bound = "" if label == "none" else "at most "
        lines.append(f"| {label} | {seconds:.1f} | {info['vector_bytes'] / n:,.0f} | "
                     f"{info['graph_bytes'] / n:,.0f} | {bound}{kept * dim * 4 / n:,.0f} |")
    lines.append("")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--docs", type=int, default=20_000)
    ap.add_argument("--real-docs", type=int, default=10_000)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--skip-real", action="store_true")
    ap.add_argument("--skip-synthetic", action="store_true")
    ap.add_argument("--factors", type=int, nargs="+", default=FACTORS, help="rerank factors")
    ap.add_argument("--out", default="bench/results/multivector")
    args = ap.parse_args()
    lines = ["# Multi-vector search", "",
             "Recall@10 against exact MaxSim and queries/s of each search mode (one query at a "
             "time, k = 10), beside exhaustive MaxSim in NumPy over the same token sets.", ""]
    curves: dict = {}
    if not args.skip_synthetic:
        run_set("synthetic", *synthetic(args.docs, args.queries),
                                           lines, curves, args.factors)
    if not args.skip_real:
        run_set("real (MiniLM tokens)",
                                      *real(args.real_docs, args.queries), lines, curves,
                                      args.factors)
    out = Path(args.out)
    write_results(out.with_suffix(".md"), lines)
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for label, curve in curves.items():
        ax.plot([r for r, _ in curve], [q for _, q in curve], marker="o", label=label)
    ax.set_xlabel("recall@10 against exact MaxSim")
    ax.set_ylabel("queries/s (log)")
    ax.set_yscale("log")
    ax.set_title(f"Re-rank factors {args.factors[0]} to {args.factors[-1]}")
    ax.legend(fontsize=8)
    save_figure(fig, out.with_suffix(".png"), 110)
    print(f"wrote {out.with_suffix('.md')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
