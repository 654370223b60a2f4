"""A first tour of vellox: write records, read them back and search them."""

import time

import numpy as np
import vellox

rng = np.random.default_rng(42)
n, dim = 20_000, 64
vectors = rng.standard_normal((n, dim), dtype=np.float32)

db = vellox.open(":memory:", dimensions=dim, metric="cosine")

started = time.perf_counter()
db.set(ids=[f"doc-{i}" for i in range(n)], vectors=vectors,
       metadatas=[{"group": i % 10, "title": f"Document {i}"} for i in range(n)])
print(f"wrote {len(db)} records in {time.perf_counter() - started:.3f} s")

db.set("note", vectors[7] + 0.01, {"kind": "note", "tags": ["draft"]})
print("get:", {k: v for k, v in db.get("note").items() if k != "vector"})

started = time.perf_counter()
hits = db.search(vectors[7], k=3)
print(f"search took {(time.perf_counter() - started) * 1e3:.2f} ms")
for hit in hits:
    print(f"  {hit['id']:>10}  distance={hit['distance']:.4f}  score={hit['score']:.4f}")

# Filters narrow a search, a count or a delete by metadata.
started = time.perf_counter()
hits = db.search(vectors[7], k=3, filter={"group": {"$in": [3, 7]}, "title": {"$contains": "7"}})
print(f"filtered search took {(time.perf_counter() - started) * 1e3:.2f} ms:",
      [hit["id"] for hit in hits])
print("group 7:", db.count({"group": 7}), "records")

db.update("note", metadata={"kind": "note", "tags": ["final"]})
print("deleted:", db.delete(["doc-1", "doc-2", "missing"]))
print("deleted by filter:", db.delete_by_filter({"group": 9, "title": {"$contains": "99"}}))
print("info:", {k: db.info()[k] for k in ("vector_count", "deleted_count", "dimensions", "metric")})
