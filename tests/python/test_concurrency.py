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

