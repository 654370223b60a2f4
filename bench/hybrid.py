#!/usr/bin/env python3
"""Keyword and hybrid search on real sentences: vellox's search_text and
search_hybrid against SQLite FTS5 with bm25() (Python's own sqlite3) and
bm25s, on the same texts in one run.

Data: the WordNet definitions and MiniLM vectors that bench/real_embeddings.py
caches (about 117 000 texts, 384 dimensions, cosine); each record's text is its
definition. Queries: the held-out example sentences, each with the definition
of its own synset as the one relevant answer (sentences whose synset has no
definition in the base, or that belong to several synsets, are left out).

Quality: recall@10 and MRR@10 of the relevant definition for keyword only,
dense only and hybrid (alpha 0.5 and a small sweep), and for the two peers.
Every keyword engine gets the same query: the sentence's word tokens, OR-ed.

Speed, one query per call on one thread, the engines taking turns (rotating
order, several rounds) so that outside load hits all alike: keyword p50/p99,
dense p50 and hybrid p50; indexing time of the whole corpus (vellox: records
with text into a persistent store in lists of 2,000, then flush; also the same
records without text, as one batch, to show what the text costs); keyword latency on a
persistent store right after writes (one write with text, then one query).

Writes bench/results/hybrid.md and bench/results/hybrid.png.

Usage:
  PYTHONPATH=build/dev/python python3 bench/hybrid.py               # everything
  PYTHONPATH=build/dev/python python3 bench/hybrid.py --limit 5000  # a slice
"""
from __future__ import annotations

import argparse
import re
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import RESULTS_DIR, cpu_name, lib_version, pyplot, save_figure, write_results  # noqa: E402
from real_embeddings import (BASE_FILE, POS_FILES, QUERY_FILE, QUOTED, WORDNET_DIR,  # noqa: E402
                             cache_dir)

import vellox  # noqa: E402

WORD = re.compile(r"\w+")
K = 10
ALPHAS = (0.3, 0.5, 0.7)


def example_owners() -> dict[str, str]:
    """Example sentence -> the definition of its synset (None when several)."""
    owners: dict[str, str | None] = {}
    for name in POS_FILES:
        with open(WORDNET_DIR / name, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("  ") or " | " not in line:
                    continue
                gloss = line.split(" | ", 1)[1].strip()
                definition, _, rest = gloss.partition('; "')
                definition = definition.strip().rstrip(";").strip()
                for example in QUOTED.findall('"' + rest) if rest else []:
                    example = example.strip()
                    if example in owners and owners[example] != definition:
                        owners[example] = None
                    else:
                        owners.setdefault(example, definition)
    return owners


def load(limit: int | None, nq: int):
    cache = cache_dir()
    texts = (cache / "wordnet-base.txt").read_text(encoding="utf-8").split("\n")[:-1]
    vectors = np.load(cache / BASE_FILE, mmap_mode="r")
    queries = (cache / "wordnet-queries.txt").read_text(encoding="utf-8").split("\n")[:-1]
    query_vectors = np.load(cache / QUERY_FILE, mmap_mode="r")
    if limit:
        texts, vectors = texts[:limit], vectors[:limit]
    position = {text: i for i, text in enumerate(texts)}
    owners = example_owners()
    picked = [(q, position[owners[q]], i) for i, q in enumerate(queries)
              if owners.get(q) in position]
    picked = picked[:nq]
    return (texts, np.ascontiguousarray(vectors, dtype=np.float32),
            [q for q, _, _ in picked], [r for _, r, _ in picked],
            np.ascontiguousarray(query_vectors[[i for _, _, i in picked]], dtype=np.float32))


def keyword_query(sentence: str) -> list[str]:
    return WORD.findall(sentence.lower())


class Vellox:
    name = "vellox"

    def __init__(self, path: str):
        self.path = path

    def index(self, texts, vectors) -> float:
        start = time.perf_counter()
        self.db = vellox.open(self.path, dimensions=vectors.shape[1], metric="cosine")
        step = 2000
        for at in range(0, len(texts), step):
            self.db.set([{"id": str(i), "vector": vectors[i], "text": texts[i]}
                         for i in range(at, min(len(texts), at + step))])
        self.db.flush()
        return time.perf_counter() - start

    def keyword(self, tokens):
        return [int(h["id"]) for h in self.db.search_text(" ".join(tokens), K)]

    def dense(self, vector):
        return [int(h["id"]) for h in self.db.search(vector, K)]

    def hybrid(self, vector, tokens, alpha=0.5):
        return [int(h["id"]) for h in self.db.search_hybrid(vector, " ".join(tokens), k=K,
                                                            alpha=alpha)]


class Fts5:
    name = "SQLite FTS5"

    def index(self, texts, _vectors) -> float:
        start = time.perf_counter()
        self.db = sqlite3.connect(":memory:")
        self.db.execute("CREATE VIRTUAL TABLE t USING fts5(body)")
        self.db.executemany("INSERT INTO t(rowid, body) VALUES (?, ?)",
                            ((i, text) for i, text in enumerate(texts)))
        self.db.commit()
        return time.perf_counter() - start

    def keyword(self, tokens):
        if not tokens:
            return []
        match = " OR ".join('"%s"' % t for t in tokens)
        return [row[0] for row in self.db.execute(
            "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT ?", (match, K))]


class Bm25s:
    name = "bm25s"

    def index(self, texts, _vectors) -> float:
        import bm25s
        self.bm25s = bm25s
        start = time.perf_counter()
        self.retriever = bm25s.BM25()
        self.retriever.index(bm25s.tokenize(texts, stopwords=None, show_progress=False),
                             show_progress=False)
        return time.perf_counter() - start

    def keyword(self, tokens):
        if not tokens:
            return []
        query = self.bm25s.tokenize([" ".join(tokens)], stopwords=None, show_progress=False)
        if not query.vocab:
            return []
        found, _ = self.retriever.retrieve(query, k=K, show_progress=False, n_threads=1)
        return [int(i) for i in found[0]]


def quality(answers: list[list[int]], relevant: list[int]) -> tuple[float, float]:
    hits = mrr = 0.0
    for found, want in zip(answers, relevant):
        if want in found[:K]:
            hits += 1
            mrr += 1.0 / (found.index(want) + 1)
    return hits / len(relevant), mrr / len(relevant)


def timed(fn, *args) -> float:
    start = time.perf_counter()
    fn(*args)
    return (time.perf_counter() - start) * 1e6


def percentile(values: list[float], p: float) -> float:
    return float(np.percentile(np.asarray(values), p))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--limit", type=int, help="the first N definitions only")
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out", default=str(RESULTS_DIR / "hybrid"))
    args = ap.parse_args()

    texts, vectors, queries, relevant, query_vectors = load(args.limit, args.queries)
    tokens = [keyword_query(q) for q in queries]
    print(f"{len(texts):,} texts, {len(queries):,} queries", flush=True)
    workdir = Path(tempfile.mkdtemp(prefix="vellox-hybrid-"))
    try:
        ours = Vellox(str(workdir / "db"))
        engines = [ours, Fts5(), Bm25s()]
        index_seconds = {}
        for engine in engines:
            index_seconds[engine.name] = engine.index(texts, vectors)
            print(f"indexed {engine.name}: {index_seconds[engine.name]:.1f} s", flush=True)
        plain = vellox.open(str(workdir / "plain"), dimensions=vectors.shape[1], metric="cosine")
        start = time.perf_counter()
        plain.set(ids=[str(i) for i in range(len(texts))], vectors=vectors)
        plain.flush()
        index_seconds["vellox without text (one batch)"] = time.perf_counter() - start
        plain.close()

        # Quality.
        rows = []
        for engine in engines:
            rows.append((f"{engine.name} keyword", *quality(
                [engine.keyword(t) for t in tokens], relevant)))
        rows.append(("vellox dense", *quality([ours.dense(v) for v in query_vectors], relevant)))
        sweep = {}
        for alpha in ALPHAS:
            sweep[alpha] = quality([ours.hybrid(v, t, alpha) for v, t in
                                    zip(query_vectors, tokens)], relevant)
            rows.append((f"vellox hybrid alpha={alpha}", *sweep[alpha]))
        print("quality done", flush=True)

        # Latency: the engines take turns, in rotating order, query by query.
        calls = {f"{e.name} keyword": (lambda e: lambda i: e.keyword(tokens[i]))(e)
                 for e in engines}
        calls["vellox dense"] = lambda i: ours.dense(query_vectors[i])
        calls["vellox hybrid"] = lambda i: ours.hybrid(query_vectors[i], tokens[i])
        latencies = {name: [] for name in calls}
        names = list(calls)
        for r in range(args.rounds):
            for i in range(len(queries)):
                shift = (i + r) % len(names)
                for name in names[shift:] + names[:shift]:
                    latencies[name].append(timed(calls[name], i))
        # Right after writes: one write with text, then one keyword query.
        after_write = []
        for i in range(min(len(queries), 1000)):
            ours.db.set([{"id": str(len(texts) + i), "vector": query_vectors[i],
                          "text": queries[i]}])
            after_write.append(timed(ours.keyword, tokens[i]))
        ours.db.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    p50 = {name: percentile(v, 50) for name, v in latencies.items()}
    p99 = {name: percentile(v, 99) for name, v in latencies.items()}
    fts = p50["SQLite FTS5 keyword"]
    lines = [
        "# Keyword and hybrid search on real sentences",
        "",
        f"Data: {len(texts):,} WordNet definitions with their all-MiniLM-L6-v2 vectors "
        f"(384 dimensions, cosine); {len(queries):,} held-out example sentences as queries, "
        "each with its own synset's definition as the one relevant answer. Keyword queries "
        "are the sentence's word tokens, OR-ed, for every engine. Machine: "
        f"{cpu_name()}; one query per call on one thread, {args.rounds} rounds with the "
        "engines taking turns in rotating order. Peers: Python's sqlite3 "
        f"(SQLite {sqlite3.sqlite_version}) FTS5 with bm25(), bm25s {lib_version('bm25s')}.",
        "",
        "## Quality",
        "",
        "| retriever | recall@10 | MRR@10 |",
        "|---|---|---|",
        *[f"| {name} | {r:.3f} | {m:.3f} |" for name, r, m in rows],
        "",
        "## Latency (µs per query)",
        "",
        "| call | p50 | p99 | p50 / FTS5 keyword p50 |",
        "|---|---|---|---|",
        *[f"| {name} | {p50[name]:.0f} | {p99[name]:.0f} | {p50[name] / fts:.2f} |"
          for name in names],
        f"| vellox keyword, right after a write with text (persistent store) | "
        f"{percentile(after_write, 50):.0f} | {percentile(after_write, 99):.0f} | "
        f"{percentile(after_write, 50) / fts:.2f} |",
        "",
        f"Hybrid p50 against dense p50 + keyword p50: "
        f"{p50['vellox hybrid'] / (p50['vellox dense'] + p50['vellox keyword']):.2f} "
        "(goal ≤ 1.3).",
        "",
        "## Indexing the whole corpus",
        "",
        "| engine | seconds | / FTS5 |",
        "|---|---|---|",
        *[f"| {name} | {s:.1f} | {s / index_seconds['SQLite FTS5']:.2f} |"
          for name, s in index_seconds.items()],
        "",
        "vellox's time holds the vectors and their graph too: its records are written with "
        "their text in lists of 2,000 (each list logged in chunks, synced, then built as a "
        "batch) and flushed; the row without text is the same records as one batch.",
        "",
        "![keyword and hybrid search](hybrid.png)",
    ]
    out = Path(args.out)
    write_results(out.with_suffix(".md"), lines)

    plt = pyplot()
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    left.bar(range(len(names)), [p50[n] for n in names], color="tab:blue", label="p50")
    left.bar(range(len(names)), [p99[n] - p50[n] for n in names], bottom=[p50[n] for n in names],
             color="tab:orange", alpha=0.6, label="p99")
    left.set_xticks(range(len(names)), [n.replace(" ", "\n", 1) for n in names], fontsize=7)
    left.set_ylabel("µs per query")
    left.set_yscale("log")
    left.legend()
    left.set_title("latency, one query per call")
    labels = [name for name, _, _ in rows]
    right.barh(range(len(rows)), [r for _, r, _ in rows], color="tab:green")
    right.set_yticks(range(len(rows)), labels, fontsize=7)
    right.set_xlabel("recall@10 of the relevant definition")
    right.set_title("quality")
    fig.tight_layout()
    save_figure(fig, out.with_suffix(".png"), 110)
    print(out.with_suffix(".md").read_text())
    return 0


if __name__ == "__main__":
    sys.exit(main())
