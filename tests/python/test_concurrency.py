import threading
import time

import numpy as np
import pytest
import vellox


def test_other_threads_run_while_a_call_waits_for_a_batch_write():
    # A batch of this size builds a graph of its own for a second or so.
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((10_000, 32)).astype(np.float32)
    ids = [f"b{i}" for i in range(len(vectors))]
    for _ in range(5):
        inside = threading.Event()

        def embed(texts):
            inside.set()
            return vectors

        db = vellox.open(":memory:", dimensions=32, embedding_fn=embed)
        db.set(ids=["s0", "s1"], vectors=vectors[:2])
        events = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                events.append("tick")
                time.sleep(0.0005)

        batch = threading.Thread(target=db.set, kwargs={"ids": ids, "documents": ids})
        ticker = threading.Thread(target=tick)
        ticker.start()
        batch.start()
        inside.wait()
        time.sleep(0.05)  # a head start: by now the batch most likely holds the store
        batch_was_running = batch.is_alive()
        events.append("len called")
        count = len(db)
        events.append("len returned")
        stop.set()
        ticker.join()
        batch.join()
        # The observation counts only when len() had to wait for the batch.
        if batch_was_running and count == 2 + len(ids):
            break
    else:
        pytest.fail("len() never ran while the batch held the store")
    waiting = events[events.index("len called") + 1 : events.index("len returned")]
    # A tick can slip in at a thread switch just before the call or just
    # after it returns; several mean the ticker kept running while len()
    # waited.
    assert waiting.count("tick") >= 5


def test_a_batch_stores_only_the_values_it_checked():
    rows, dims = 200, 16
    clean = np.random.default_rng(3).standard_normal((rows, dims)).astype(np.float32)
    poisoned = clean.copy()
    poisoned[::7, ::3] = np.nan
    shared = clean.copy()
    ids = [f"r{i}" for i in range(rows)]
    db = vellox.open(":memory:", dimensions=dims)
    db.set(ids=ids, vectors=clean)  # so the batches below replace records one by one
    stop = threading.Event()

    def scribble():
        while not stop.is_set():
            np.copyto(shared, poisoned)
            np.copyto(shared, clean)

    writer = threading.Thread(target=scribble)
    writer.start()
    refusals = []
    try:
        for _ in range(60):
            try:
                assert db.set(ids=ids, vectors=shared) == rows
            except RuntimeError as error:
                refusals.append(str(error))
    finally:
        stop.set()
        writer.join()
    assert all("invalid values (NaN or Infinity)" in text for text in refusals)
    stored = np.array([record["vector"] for record in db.items()], dtype=np.float32)
    assert stored.shape == (rows, dims)
    assert np.isfinite(stored).all()

    assert db.set(ids=ids, vectors=clean) == rows
    assert db.get("r5")["vector"] == pytest.approx(clean[5].tolist())
    assert db.search(clean[5], k=1)[0]["id"] == "r5"
