#!/usr/bin/env python3
"""Graph edges: vellox's edge store against NetworkX on the same graphs.

Two graphs:
  * power-law: a preferential-attachment graph (NetworkX's Barabasi-Albert
    generator, 200 000 nodes, 5 edges per new node, seed 42; about 1 000 000
    edges), each edge directed from the newer node to the older one;
  * WordNet: the noun synsets of Debian's wordnet-base data files
    (/usr/share/wordnet/data.noun), an edge "hypernym" from each synset to
    each of its (instance) hypernyms and "hyponym" for the reverse links.

Each library runs in its own process (so its memory is its own) and does,
through its ordinary Python calls:
  * add_edges: the graph added in batches of 10 000 prepared edges (vellox
    `add_edges(list of dicts)` into an in-memory store, NetworkX
    `DiGraph.add_edges_from(list of (u, v, {"edge_type": t}))`); only the add
    calls are timed; memory is the growth of the resident set over the load;
  * 1-, 2- and 3-hop traversal from the same random nodes (vellox
    `traverse(s, "outgoing", d)`, NetworkX `single_source_shortest_path_length
    (G, s, cutoff=d)`);
  * shortest path between random pairs (vellox `shortest_path(a, b,
    max_depth=100)`, NetworkX `shortest_path(G, a, b)`; unreachable pairs
    included);
  * 2-hop subgraph (vellox `subgraph(s, 2)`, NetworkX the nodes within 2 hops,
    then `G.subgraph(nodes).edges`).
Answers are compared: the same node sets, paths of the same length (each
checked to be a path of the graph), the same edge sets. Rates are the best
of 3 rounds.

Writes bench/results/edges.md and edges.png.
Usage: python bench/edges.py [--quick]
"""
from __future__ import annotations

import argparse
import gc
import hashlib
import json
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from common import RESULTS_DIR, Worker, cpu_name, emit, lib_version, pyplot, rss_kib, \
    save_figure, write_results

WORDNET = Path("/usr/share/wordnet/data.noun")
BATCH = 10_000
ROUNDS = 3


def powerlaw_edges(nodes: int, per_node: int, seed: int):
    import networkx as nx
    g = nx.barabasi_albert_graph(nodes, per_node, seed=seed)
    # The generator attaches each new node to older ones: direct new -> old.
    return [(f"n{max(u, v)}", f"n{min(u, v)}", "link") for u, v in g.edges()]


def wordnet_edges():
    if not WORDNET.exists():
        raise SystemExit(f"{WORDNET} is missing: install Debian's wordnet-base")
    edges = []
    for line in WORDNET.read_text(encoding="latin-1").splitlines():
        if line.startswith("  "):
            continue  # the licence header
        fields = line.split(" | ")[0].split()
        words = int(fields[3], 16)
        at = 4 + 2 * words
        for i in range(int(fields[at])):
            symbol, target, pos = fields[at + 1 + 4 * i: at + 4 + 4 * i]
            if pos != "n":
                continue
            if symbol in ("@", "@i"):
                edges.append((fields[0], target, "hypernym"))
            elif symbol in ("~", "~i"):
                edges.append((fields[0], target, "hyponym"))
    return edges


def digest(items) -> str:
    return hashlib.sha1("\n".join(sorted(map(str, items))).encode()).hexdigest()[:16]


# ---------------------------------------------------------------- workers

class VelloxGraph:
    def __init__(self):
        import vellox
        self.db = vellox.open(":memory:", dimensions=2)

    def prepare(self, batch):
        return [{"from_id": u, "to_id": v, "edge_type": t} for u, v, t in batch]

    def add(self, prepared):
        self.db.add_edges(prepared)

    def reach(self, s, depth):
        return self.db.traverse(s, "outgoing", depth)

    def path(self, a, b):
        return self.db.shortest_path(a, b, max_depth=100)

    def has_edge(self, a, b):
        return bool(self.db.get_edges(a, "outgoing")) and b in self.db.neighbors(a)

    def subgraph(self, s):
        return [(e["from_id"], e["to_id"]) for e in self.db.subgraph(s, 2)["edges"]]


class NetworkxGraph:
    def __init__(self):
        import networkx as nx
        self.nx = nx
        self.g = nx.DiGraph()

    def prepare(self, batch):
        return [(u, v, {"edge_type": t}) for u, v, t in batch]

    def add(self, prepared):
        self.g.add_edges_from(prepared)

    def reach(self, s, depth):
        if s not in self.g:
            return []
        found = self.nx.single_source_shortest_path_length(self.g, s, cutoff=depth)
        return [n for n in found if n != s]

    def path(self, a, b):
        try:
            return self.nx.shortest_path(self.g, a, b)
        except (self.nx.NetworkXNoPath, self.nx.NodeNotFound):
            return None

    def has_edge(self, a, b):
        return self.g.has_edge(a, b)

    def subgraph(self, s):
        if s not in self.g:
            return []
        nodes = self.nx.single_source_shortest_path_length(self.g, s, cutoff=2)
        return list(self.g.subgraph(nodes).edges())


def best_rate(count: int, run) -> float:
    best = float("inf")
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - t0)
    return count / best


def worker(name: str, data: str, queries: str) -> None:
    edges = json.loads(Path(data).read_text())
    q = json.loads(Path(queries).read_text())
    graph = VelloxGraph() if name == "vellox" else NetworkxGraph()
    gc.collect()
    rss_before = rss_kib()[0]
    add_seconds = 0.0
    for start in range(0, len(edges), BATCH):
        prepared = graph.prepare(edges[start:start + BATCH])
        t0 = time.perf_counter()
        graph.add(prepared)
        add_seconds += time.perf_counter() - t0
        del prepared
    gc.collect()
    out = {"add_rate": len(edges) / add_seconds,
           "bytes_per_edge": (rss_kib()[0] - rss_before) * 1024 / len(edges)}
    for depth in (1, 2, 3):
        answers = [graph.reach(s, depth) for s in q["starts"]]
        out[f"hop{depth}_rate"] = best_rate(
            len(q["starts"]), lambda: [graph.reach(s, depth) for s in q["starts"]])
        out[f"hop{depth}_answer"] = digest(digest(a) for a in answers)
        out[f"hop{depth}_reached"] = sum(len(a) for a in answers) / len(answers)
    paths = [graph.path(a, b) for a, b in q["pairs"]]
    # Equally short paths may differ: each must be a path of the graph.
    valid = all(p is None or all(graph.has_edge(x, y) for x, y in zip(p, p[1:])) for p in paths)
    out["path_rate"] = best_rate(len(q["pairs"]), lambda: [graph.path(a, b) for a, b in q["pairs"]])
    out["path_answer"] = digest(None if p is None else (p[0], p[-1], len(p)) for p in paths)
    out["path_valid"] = valid
    out["path_found"] = sum(p is not None for p in paths)
    subs = [graph.subgraph(s) for s in q["sub_starts"]]
    out["sub_rate"] = best_rate(len(q["sub_starts"]),
                                lambda: [graph.subgraph(s) for s in q["sub_starts"]])
    out["sub_answer"] = digest(digest(s) for s in subs)
    out["sub_edges"] = sum(len(s) for s in subs) / len(subs)
    emit(out)


# ---------------------------------------------------------------- main

OPS = [("add_rate", "add_edges (edges/s)"), ("hop1_rate", "1-hop traverse (queries/s)"),
       ("hop2_rate", "2-hop traverse (queries/s)"), ("hop3_rate", "3-hop traverse (queries/s)"),
       ("path_rate", "shortest_path (queries/s)"), ("sub_rate", "2-hop subgraph (queries/s)")]


def run_graph(label: str, edges, n_queries: int, seed: int, work: Path) -> dict:
    rng = np.random.default_rng(seed)
    nodes = sorted({u for u, _, _ in edges} | {v for _, v, _ in edges})
    pick = lambda n: [nodes[i] for i in rng.integers(0, len(nodes), n)]  # noqa: E731
    queries = {"starts": pick(n_queries), "pairs": list(zip(pick(n_queries), pick(n_queries))),
               "sub_starts": pick(n_queries)}
    data, qfile = work / f"{label}.json", work / f"{label}-queries.json"
    data.write_text(json.dumps(edges))
    qfile.write_text(json.dumps(queries))
    results = {}
    for lib in ("vellox", "networkx"):
        w = Worker(lib, __file__, [str(data), str(qfile)])
        results[lib] = w.ask()
        w.close()
        print(label, lib, json.dumps(results[lib]), file=sys.stderr)
    results["nodes"], results["edges"] = len(nodes), len(edges)
    return results


def report(graphs: dict, n_queries: int, seconds: float) -> list[str]:
    import networkx
    lines = ["# Graph edges: vellox and NetworkX", "",
             f"Machine: {cpu_name()}, 2 logical CPUs (shared with other work), Python "
             f"{sys.version.split()[0]}. Versions: vellox {lib_version('vellox')}, NetworkX "
             f"{networkx.__version__}. Run time {seconds / 60:.1f} min.", "",
             "Graphs: power-law = NetworkX's `barabasi_albert_graph(200000, 5, seed=42)`, each "
             "edge directed from the newer node to the older; WordNet = the noun synsets of "
             "Debian's wordnet-base (`data.noun`), `hypernym` edges to each (instance) hypernym "
             "and `hyponym` edges to each hyponym.", "",
             f"Calls: {n_queries} random start nodes, node pairs and subgraph centres per graph "
             "(seed 7), the same for both libraries; rates are the best of "
             f"{ROUNDS} rounds, each library in its own process. vellox is an in-memory store "
             "(`vellox.open(':memory:')`), NetworkX a `DiGraph`; both are called through their "
             "ordinary Python methods, results included. Memory: growth of the resident set "
             "while the graph was loaded, per edge.", ""]
    for label, r in graphs.items():
        v, n = r["vellox"], r["networkx"]
        lines += [f"## {label}: {r['nodes']:,} nodes, {r['edges']:,} edges", "",
                  "| operation | vellox | NetworkX | vellox / NetworkX | same answers |",
                  "|---|---:|---:|---:|---|"]
        for key, name in OPS:
            answer_key = key.replace("_rate", "_answer")
            same = "-" if answer_key not in v else ("yes" if v[answer_key] == n[answer_key]
                                                    else "**no**")
            if key == "path_rate":
                same = "yes (lengths; every path valid)" if (
                    v["path_answer"] == n["path_answer"] and v["path_valid"]) else "**no**"
            lines.append(f"| {name} | {v[key]:,.0f} | {n[key]:,.0f} | "
                         f"{v[key] / n[key]:.1f} x | {same} |")
        lines += ["", f"Memory per edge: vellox {v['bytes_per_edge']:.0f} bytes, NetworkX "
                  f"{n['bytes_per_edge']:.0f} bytes ({n['bytes_per_edge'] / v['bytes_per_edge']:.1f}"
                  " x vellox's).",
                  f"Average answer sizes: {v['hop1_reached']:.1f} / {v['hop2_reached']:.1f} / "
                  f"{v['hop3_reached']:.1f} nodes within 1 / 2 / 3 hops; {v['path_found']} of "
                  f"{n_queries} pairs connected; {v['sub_edges']:.1f} edges per subgraph.", ""]
    lines += ["![vellox / NetworkX rate per operation](edges.png)", ""]
    return lines


def plot(graphs: dict, path: Path) -> None:
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(8, 4))
    width = 0.8 / len(graphs)
    for i, (label, r) in enumerate(graphs.items()):
        ratios = [r["vellox"][k] / r["networkx"][k] for k, _ in OPS]
        ax.bar([j + i * width for j in range(len(OPS))], ratios, width, label=label)
    ax.axhline(3, color="grey", lw=0.8, ls=":", label="3 x")
    ax.axhline(1, color="black", lw=0.6)
    ax.set_xticks([j + width * (len(graphs) - 1) / 2 for j in range(len(OPS))])
    ax.set_xticklabels([name.split(" (")[0] for _, name in OPS], rotation=20, fontsize=8)
    ax.set_ylabel("vellox rate / NetworkX rate")
    ax.set_yscale("log")
    ax.legend(fontsize=8)
    save_figure(fig, path, 110)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", nargs=3)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    t0 = time.time()
    n_queries = 100 if args.quick else 1000
    nodes = 20_000 if args.quick else 200_000
    graphs = {}
    with tempfile.TemporaryDirectory() as tmp:
        graphs["power-law"] = run_graph("power-law", powerlaw_edges(nodes, 5, 42), n_queries, 7,
                                        Path(tmp))
        graphs["WordNet nouns"] = run_graph("WordNet nouns", wordnet_edges(), n_queries, 7,
                                            Path(tmp))
    lines = report(graphs, n_queries, time.time() - t0)
    if args.quick:
        print("\n".join(lines))
        return
    plot(graphs, RESULTS_DIR / "edges.png")
    print(write_results(RESULTS_DIR / "edges.md", lines))


if __name__ == "__main__":
    main()
