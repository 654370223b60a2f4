"""Store-level A/B of two vellox builds.

    python bench/store_ab.py N DIM QUERIES EF ROUNDS BUILD_A_PYTHONPATH BUILD_B_PYTHONPATH

Each build runs in its own worker process, which builds an in-memory L2 store
from the same generated vectors (bench/ann.py's generator, seed 42) with one
bulk set(); then the workers take turns searching the same queries (one per
call, k=10, fixed ef), rotating which goes first. Prints each build's time,
median queries per second and recall@10 against exact results."""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))



def worker(data_dir: str, ef: int) -> None:
    import vellox
    base = np.load(f"{data_dir}/base.npy")
    queries = np.load(f"{data_dir}/queries.npy")
    ids = [str(i) for i in range(base.shape[0])]
    db = vellox.open(":memory:", dimensions=base.shape[1], metric="l2")
    start = time.perf_counter()
    db.set(ids=ids, vectors=base)
    print(json.dumps({"build": time.perf_counter() - start}), flush=True)
    for _ in sys.stdin:
        start = time.perf_counter()
        hits = [[int(h["id"]) for h in db.search(q, k=10, ef=ef)] for q in queries]
        print(json.dumps({"seconds": time.perf_counter() - start, "hits": hits}), flush=True)


def main() -> None:
    n, dim, nq, ef, rounds = (int(x) for x in sys.argv[1:6])
    builds = sys.argv[6:8]
    data_dir = os.path.join(tempfile.gettempdir(), "vellox_store_ab_%d_%d_%d" % (n, dim, nq))
    from common import clustered, exact_top_k
    if not os.path.exists(data_dir + "/truth.npy"):
        os.makedirs(data_dir, exist_ok=True)
        base, queries = clustered(n, nq, dim, 42)
        np.save(data_dir + "/base.npy", base)
        np.save(data_dir + "/queries.npy", queries)
        np.save(data_dir + "/truth.npy", exact_top_k(base, queries, 10))
    truth = np.load(data_dir + "/truth.npy").tolist()
    workers = []
    for build in builds:
        env = dict(os.environ, PYTHONPATH=build)
        workers.append(subprocess.Popen(
            [sys.executable, __file__, "--worker", data_dir, str(ef)], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    for build, w in zip(builds, workers):
        print(f"{build}: build {json.loads(w.stdout.readline())['build']:.2f} s", flush=True)
    seconds = [[] for _ in builds]
    recall = [0.0] * len(builds)
    for r in range(rounds):
        for k in range(len(builds)):
            i = (r + k) % len(builds)
            workers[i].stdin.write("go\n")
            workers[i].stdin.flush()
            out = json.loads(workers[i].stdout.readline())
            seconds[i].append(out["seconds"])
            recall[i] = float(np.mean([len(set(h) & set(t)) / 10
                                       for h, t in zip(out["hits"], truth)]))
    for i, build in enumerate(builds):
        s = sorted(seconds[i])
        print(f"{build}: median {nq / s[len(s) // 2]:.0f} queries/s "
              f"(min {nq / s[-1]:.0f}, max {nq / s[0]:.0f}), recall@10 {recall[i]:.4f}")
    for w in workers:
        w.stdin.close()
        w.wait()


if __name__ == "__main__":
    if sys.argv[1] == "--worker":
        worker(sys.argv[2], int(sys.argv[3]))
    else:
        main()
