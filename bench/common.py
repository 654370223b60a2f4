"""Helpers shared by the benchmark scripts: generated data, exact ground truth,
recall and recall/QPS curves, the machine, worker processes, plots, and the
provenance lines (commit and command) every results file starts with."""
from __future__ import annotations

import json
import math
import os
import platform
import subprocess
import sys
from importlib.util import find_spec
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
RESULTS_DIR = ROOT / "bench" / "results"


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


def exact_top_k(base: np.ndarray, queries: np.ndarray, k: int,
                metric: str = "l2") -> np.ndarray:
    """Exact top-k, blockwise: float32 matrix products pick k + 32 candidates,
    which are then ranked by float64 distances computed directly (L2, or
    1 - cosine similarity)."""
    extra = min(base.shape[0], k + 32)
    if metric == "cosine":
        inv_norms = 1.0 / np.maximum(np.linalg.norm(base.astype(np.float64), axis=1), 1e-300)
        scale = inv_norms.astype(np.float32)
        offset = np.zeros(base.shape[0], dtype=np.float32)
    else:
        scale = np.full(base.shape[0], 2.0, dtype=np.float32)
        offset = (base.astype(np.float64) ** 2).sum(1).astype(np.float32)
    out = np.empty((queries.shape[0], k), dtype=np.int64)
    block = max(1, min(256, 50_000_000 // max(1, base.shape[0])))
    for start in range(0, queries.shape[0], block):
        q = queries[start:start + block]
        d = offset[None, :] - scale[None, :] * (q @ base.T)
        cand = np.argpartition(d, extra - 1, axis=1)[:, :extra]
        for i in range(q.shape[0]):
            b = base[cand[i]].astype(np.float64)
            qi = q[i].astype(np.float64)
            if metric == "cosine":
                exact = 1.0 - (b @ qi) / np.maximum(
                    np.linalg.norm(b, axis=1) * np.linalg.norm(qi), 1e-300)
            else:
                diff = b - qi
                exact = (diff * diff).sum(1)
            order = np.lexsort((cand[i], exact))[:k]
            out[start + i] = cand[i][order]
    return out


def recall(found: list, truth: np.ndarray) -> float:
    """Mean recall@k of result lists against the rows of `truth` (k columns);
    only the first k results of each list count."""
    k = truth.shape[1]
    hits = sum(len(set(f[:k]) & set(t)) for f, t in zip(found, truth.tolist()))
    return hits / (k * len(found))


# ---------------------------------------------------------------- recall/QPS curves

def qps_at(curve: list[tuple[float, float]], target: float) -> float | None:
    """QPS at `target` recall on a curve of (recall, qps) points in ef order,
    interpolating log(QPS) linearly in recall between the two points around the
    first crossing. None when the curve never reaches the target."""
    for (r0, q0), (r1, q1) in zip(curve, curve[1:]):
        if r0 >= target:
            return q0
        if r0 < target <= r1:
            w = (target - r0) / (r1 - r0)
            return math.exp(math.log(q0) + w * (math.log(q1) - math.log(q0)))
    if curve and curve[0][0] >= target:
        return curve[0][1]
    return None


def fmt_qps(curve: list[tuple[float, float]], target: float) -> str:
    q = qps_at(curve, target)
    if q is None:
        return "not reached"
    # The lowest ef already beats the target: its QPS is a lower bound.
    return (">= " if curve[0][0] > target else "") + f"{q:,.0f}"


def ef_at(points: list[tuple[int, float]], target: float) -> int | None:
    """The ef at which a sweep of (ef, recall) points in ef order reaches
    `target` recall: ef interpolated linearly in recall between the two points
    around the first crossing and rounded up. None when never reached."""
    for (e0, r0), (e1, r1) in zip(points, points[1:]):
        if r0 >= target:
            return e0
        if r0 < target <= r1:
            return math.ceil(e0 + (target - r0) / (r1 - r0) * (e1 - e0))
    if points and points[-1][1] >= target:
        return points[-1][0]
    return None


# ---------------------------------------------------------------- machine and libraries

def cpu_name() -> str:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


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


def lib_version(lib: str) -> str:
    """The version of a library named as the benchmarks name it ("faiss-sq8":
    faiss); empty when unknown."""
    module = lib.split("-")[0]
    try:
        import importlib
        found = getattr(importlib.import_module(module), "__version__", "")
        if found:
            return found
        from importlib.metadata import version
        return version(module)
    except Exception:  # noqa: BLE001 - a missing version only blanks a label
        return ""


# ---------------------------------------------------------------- worker processes

def emit(obj: dict) -> None:
    """A worker's answer: one JSON line on stdout."""
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Worker:
    """A worker process, `script --worker name ARGS...`: it answers each JSON
    command line on its stdin with one JSON line (and may start with one
    unasked, such as its build figures), and stops at {"cmd": "quit"}."""

    def __init__(self, name: str, script: str, args: list[str]):
        self.name = name
        self.proc = subprocess.Popen(
            [sys.executable, str(Path(script).resolve()), "--worker", name, *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, cmd: dict | None = None) -> dict:
        """Sends `cmd` (none: only reads the next answer) and returns the answer."""
        if cmd is not None:
            self.proc.stdin.write(json.dumps(cmd) + "\n")
            self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"{self.name} worker died")
        return json.loads(line)

    def close(self) -> None:
        try:
            self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.wait()


# ---------------------------------------------------------------- plots

def pyplot():
    """matplotlib's pyplot, drawing into files only."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def plot_recall_qps(ax, curves: dict, style: dict, targets, legend_size=None) -> None:
    """Recall@10 against QPS (log scale), one line per library, a dotted line
    at each target recall."""
    for lib, pts in curves.items():
        marker, width = style.get(lib, ("x-", 1.4))
        ax.plot([p[0] for p in pts], [p[1] for p in pts], marker, lw=width, ms=4, label=lib)
    for t in targets:
        ax.axvline(t, color="grey", lw=0.6, ls=":")
    ax.set_yscale("log")
    ax.set_xlabel("recall@10")
    ax.grid(True, which="both", lw=0.3, alpha=0.6)
    ax.legend(fontsize=legend_size)


def save_figure(fig, path: Path, dpi: int) -> None:
    fig.tight_layout()
    fig.savefig(path, dpi=dpi)
    pyplot().close(fig)


# ---------------------------------------------------------------- provenance

def git_commit() -> str:
    """This checkout's HEAD, marked when its sources have uncommitted changes."""
    try:
        sha = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, text=True,
                             capture_output=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no", "--",
                                "src", "python", "bench/cpp", "CMakeLists.txt", "pyproject.toml"],
                               cwd=ROOT, text=True, capture_output=True).stdout.strip()
        return sha + (" (checkout has uncommitted source changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def _shown_path(p: str) -> str:
    resolved = Path(p).resolve()
    return os.path.relpath(resolved, ROOT) if resolved.is_relative_to(ROOT) else p


def command_line() -> str:
    """How this script was run, from the checkout's root, with the PYTHONPATH
    that chose the vellox module."""
    script = _shown_path(sys.argv[0])
    args = " ".join(a if a and " " not in a else repr(a) for a in sys.argv[1:])
    command = f"python {script} {args}".strip()
    pythonpath = os.environ.get("PYTHONPATH", "")
    if pythonpath:
        shown = os.pathsep.join(_shown_path(p) for p in pythonpath.split(os.pathsep) if p)
        command = f"PYTHONPATH={shown} {command}"
    return command


def provenance(commit: str | None = None, measured: str | None = None) -> list[str]:
    """The lines that open every results file: the commit measured (`commit`
    when the module was built elsewhere), the command, and what it measured
    (by default the vellox module that command loads)."""
    if measured is None:
        found = find_spec("vellox")
        measured = f"vellox from `{_shown_path(found.origin)}`" if found and found.origin \
            else "no vellox module found"
    return [f"Commit: {commit or git_commit()}. Command: `{command_line()}` ({measured}).", ""]


def write_results(path: Path | str, lines: list[str], commit: str | None = None,
                  measured: str | None = None) -> Path:
    """Writes a results file: its title line, the provenance lines, the rest."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    title, rest = (lines[:1], lines[1:]) if lines and lines[0].startswith("# ") else ([], lines)
    if title and rest and rest[0] == "":
        rest = rest[1:]
    head = title + [""] if title else []
    path.write_text("\n".join(head + provenance(commit, measured) + rest) + "\n")
    return path
