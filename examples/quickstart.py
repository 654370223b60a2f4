"""A first tour of vellox: build a database on disk, close it, reopen it and
search it."""

import os
import tempfile
import time

import numpy as np
import vellox

rng = np.random.default_rng(42)
n, dim = 20_000, 64
vectors = rng.standard_normal((n, dim), dtype=np.float32)
path = os.path.join(tempfile.mkdtemp(prefix="vellox-"), "quickstart")

db = vellox.open(path, dimensions=dim, metric="cosine")

started = time.perf_counter()
db.set(ids=[f"doc-{i}" for i in range(n)], vectors=vectors,
       metadatas=[{"group": i % 10, "title": f"Document {i}"} for i in range(n)])
db.flush()  # a batch is durable once flushed
print(f"wrote and flushed {len(db)} records in {time.perf_counter() - started:.3f} s")

# Single writes are durable when they return.
db.set("note", vectors[7] + 0.01, {"kind": "note", "tags": ["draft"]})
db.update("note", metadata={"kind": "note", "tags": ["final"]})
print("deleted:", db.delete(["doc-1", "doc-2", "missing"]))
print("log entries since the flush:", db.info()["wal_entries"])
db.close()

sizes = {name: os.path.getsize(os.path.join(os.path.dirname(path), name))
         for name in sorted(os.listdir(os.path.dirname(path)))}
print("files:", sizes)

started = time.perf_counter()
db = vellox.open(path)
print(f"reopened {len(db)} records in {(time.perf_counter() - started) * 1e3:.1f} ms "
      f"(metric {db.info()['metric']})")
print("get:", {k: v for k, v in db.get("note").items() if k != "vector"})

started = time.perf_counter()
hits = db.search(vectors[7], k=3)
print(f"first search (builds the graph) took {(time.perf_counter() - started) * 1e3:.1f} ms")
started = time.perf_counter()
hits = db.search(vectors[7], k=3)
print(f"next search took {(time.perf_counter() - started) * 1e3:.2f} ms")
for hit in hits:
    print(f"  {hit['id']:>10}  distance={hit['distance']:.4f}  score={hit['score']:.4f}")

# Filters narrow a search, a count or a delete by metadata.
started = time.perf_counter()
hits = db.search(vectors[7], k=3, filter={"group": {"$in": [3, 7]}, "title": {"$contains": "7"}})
print(f"filtered search took {(time.perf_counter() - started) * 1e3:.2f} ms:",
      [hit["id"] for hit in hits])
print("group 7:", db.count({"group": 7}), "records")
print("deleted by filter:", db.delete_by_filter({"group": 9, "title": {"$contains": "99"}}))
print("info:", {k: db.info()[k] for k in ("vector_count", "deleted_count", "dimensions", "metric",
                                           "is_persistent")})
db.close()
