"""Rounds of a child process writing single records to a database and being
killed with SIGKILL at a random moment, then a reopen that must show exactly
the acknowledged writes (the write in flight may or may not be there), with
keyword search finding the text of every live record written with text and
never a deleted record. With `graph`, a share of the writes adds and removes
edges instead, and the edges must come back exactly too (a deleted record's
edges gone with it). With `multi`, the database is a multi-vector one and records are documents of two
tokens each: after the reopen every document must score with its own tokens.

Shared by the test suite (a few dozen rounds) and bench/crash_soak.py (as
many as asked for)."""

import os
import random
import signal
import subprocess
import sys
import time

import vellox

CHILD = r"""
import random, sys, vellox
path, seed, start, graph = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
multi = sys.argv[5] == "1"
rng = random.Random(seed)
db = (vellox.open(path, dimensions=4, multi_vector=MULTI_VECTOR) if multi
      else vellox.open(path, dimensions=3))
out = sys.stdout
for i in range(start, start + 100000):
    op = rng.random()
    key = "k%d" % rng.randrange(30)
    other = "k%d" % rng.randrange(30) if graph else None
    out.write("B %d\n" % i); out.flush()
    if graph and op < 0.2:
        db.add_edges([{"from_id": key, "to_id": other, "edge_type": "t", "weight": i},
                      {"from_id": key, "to_id": "x" + other, "edge_type": "u"}])
    elif graph and op < 0.3:
        db.remove_edge(key, other, "t")
    elif op < 0.6 and multi:
        db.set([dict({"id": key, "vectors": tokens(i)}, **({"metadata": {"i": i}} if i % 3 else {}))])
    elif op < 0.6 and i % 4 == 0:
        db.set([{"id": key, "vector": [i, -i, 0.5], "metadata": {"i": i}, "text": "w%d common" % i}])
    elif op < 0.6:
        db.set(key, [i, -i, 0.5], {"i": i} if i % 3 else None)
    elif op < 0.75:
        if key in db:
            db.update(key, metadata={"u": i})
    elif op < 0.95:
        db.delete([key])
    elif op < 0.98:
        db.flush()
    else:
        db.compact()
    out.write("A %d\n" % i); out.flush()
"""

# The multi-vector database of the rounds and the tokens of write i.
MULTI_VECTOR = {"repetitions": 2, "partition_bits": 2, "d_proj": None}


def tokens(i):
    return [[float(i), float(-i), 0.5, 1.0], [1.0, float(i % 7), -1.0, 0.25]]


TOKENS_SOURCE = "MULTI_VECTOR = %r\n\ndef tokens(i):\n    return %s\n" % (
    MULTI_VECTOR, "[[float(i), float(-i), 0.5, 1.0], [1.0, float(i % 7), -1.0, 0.25]]")
CHILD = CHILD.replace("import random, sys, vellox\n",
                      "import random, sys, vellox\n" + TOKENS_SOURCE, 1)


def maxsim(query, document):
    return sum(max(sum(a * b for a, b in zip(q, d)) for d in document) for q in query)


# Filters whose answers the reopened records decide: the metadata index
# (restored or rebuilt) must agree with them.
COUNTED = [{"i": {"$gte": 0}}, {"u": {"$gte": 0}}]


def snapshot(db):
    return {item["id"]: (item["vector"], item["metadata"]) for item in db.items()}


def edge_snapshot(db):
    """Every edge as (from, to, type) -> weight."""
    return {(e["from_id"], e["to_id"], e["edge_type"]): e["weight"]
            for node in db.node_ids() for e in db.get_edges(node, "outgoing")}


def replay(state, seed, start, stop, edges=None, multi=False):
    """The model: applies the child's operations start..stop-1 to `state`
    (and, for a graph round, to `edges`). A multi-vector record's value is
    its tokens."""
    rng = random.Random(seed)
    graph = edges is not None
    for i in range(start, stop):
        op = rng.random()
        key = "k%d" % rng.randrange(30)
        other = "k%d" % rng.randrange(30) if graph else None
        if graph and op < 0.2:
            edges[(key, other, "t")] = float(i)
            edges[(key, "x" + other, "u")] = 1.0
        elif graph and op < 0.3:
            edges.pop((key, other, "t"), None)
        elif op < 0.6 and i % 4 == 0 and not multi:
            state[key] = ([float(i), float(-i), 0.5], {"i": i, "text": "w%d common" % i})
        elif op < 0.6:
            value = tokens(i) if multi else [float(i), float(-i), 0.5]
            state[key] = (value, {"i": i} if i % 3 else {})
        elif op < 0.75:
            if key in state:
                state[key] = (state[key][0], {"u": i})
        elif op < 0.95:
            if state.pop(key, None) is not None and graph:
                for edge in [e for e in edges if key in e[:2]]:
                    del edges[edge]
    return state


def keyword_search_faults(db, records):
    """What keyword search gets wrong about `records` (a snapshot): a record
    whose metadata holds its text (its last write carried that text) must be
    found by its own word, and no hit may be a record that is not live."""
    texts = {key: meta["text"] for key, (_, meta) in records.items() if "text" in meta}
    if not db.has_text_search():
        return "no text index, %d records with text" % len(texts) if texts else ""
    dead = [hit["id"] for hit in db.search_text("common", k=200) if hit["id"] not in records]
    if dead:
        return "found records that are not live: %s" % dead
    lost = [key for key, text in texts.items()
            if key not in [hit["id"] for hit in db.search_text(text.split()[0], k=3)]]
    return "text of %s not found" % lost if lost else ""


class Violation(AssertionError):
    pass


class CrashRounds:
    """Runs rounds against one database path; `state` is the last verified
    content and `next_op` the number of the child's next operation. A
    subclass may give another `child` script (same arguments, same B/A
    lines) with its own run_round."""

    child = CHILD

    def __init__(self, path, seed=7, max_writes=60, graph=False, multi=False):
        self.path = path
        self.rng = random.Random(seed)
        self.max_writes = max_writes
        self.graph = graph
        self.multi = multi
        self.state = {}
        self.edges = {} if graph else None
        self.next_op = 0
        self.rounds = 0

    def _kill_after_some_writes(self, seed):
        child = subprocess.Popen(
            [sys.executable, "-c", self.child, self.path, str(seed), str(self.next_op),
             "1" if self.graph else "0", "1" if self.multi else "0"],
            stdout=subprocess.PIPE,
            text=True,
            env=os.environ.copy(),
        )
        # Kill once the child is writing, after a random number of writes.
        deadline = time.monotonic() + 10
        target = self.rng.randrange(1, self.max_writes)
        began = acked = None

        def note(line):
            nonlocal began, acked
            kind, number = line.split()
            if kind == "B":
                began = int(number)
            else:
                acked = int(number)

        while time.monotonic() < deadline:
            line = child.stdout.readline()
            if not line:
                break
            note(line)
            if began is not None and began - self.next_op >= target:
                break
        child.send_signal(signal.SIGKILL)
        for line in child.stdout.read().splitlines():
            note(line)
        child.wait()
        return began, acked

    def run_round(self):
        """One round; raises Violation when the reopened database holds
        anything but an acknowledged state."""
        seed = self.rng.randrange(1 << 30)
        began, acked = self._kill_after_some_writes(seed)
        if began is None:
            raise Violation("child never started writing (round %d)" % self.rounds)
        done = self.next_op if acked is None else acked + 1
        # The write in flight when the child died may or may not be there.
        def model(stop):
            edges = None if self.edges is None else dict(self.edges)
            return replay(dict(self.state), seed, self.next_op, stop, edges, self.multi), edges

        allowed = [model(done)]
        if began >= done:
            allowed.append(model(began + 1))
        db = vellox.open(self.path)
        if self.multi:
            return self._check_documents(db, allowed, began)
        got = snapshot(db)
        got_edges = edge_snapshot(db) if self.graph else None
        counts = [db.count(f) for f in COUNTED]
        hits = db.search([1.0, -1.0, 0.5], k=len(got) + 1) if got else []
        keyword_faults = keyword_search_faults(db, got)
        db.close()
        if (got, got_edges) not in allowed:
            raise Violation("round %d: writes %d..%d, reopened %d records and %d edges, "
                            "expected %d and %d"
                            % (self.rounds, self.next_op, began, len(got),
                               len(got_edges or {}), len(allowed[0][0]),
                               len(allowed[0][1] or {})))
        expected = [sum(1 for _, meta in got.values() if field in meta) for field in "iu"]
        if counts != expected:
            raise Violation("round %d: filters count %s, the records hold %s"
                            % (self.rounds, counts, expected))
        # Every record is found at its own distance: no graph node stands
        # for another record, whatever compaction renumbered.
        query = [1.0, -1.0, 0.5]
        exact = {key: sum((a - b) ** 2 for a, b in zip(vector, query)) ** 0.5
                 for key, (vector, _) in got.items()}
        if sorted(h["id"] for h in hits) != sorted(got) or any(
                abs(h["distance"] - exact[h["id"]]) > 1e-3 * max(1.0, exact[h["id"]])
                for h in hits):
            raise Violation("round %d: searches disagree with the records" % self.rounds)
        if keyword_faults:
            raise Violation("round %d: keyword search: %s" % (self.rounds, keyword_faults))
        self.state = got
        self.edges = got_edges
        self.next_op = began + 1
        self.rounds += 1

    def _check_documents(self, db, allowed, began):
        """A multi-vector round: the reopened ids and metadata are those of
        an allowed state, and every document is found at minus its own
        tokens' score."""
        metadata = {item["id"]: item["metadata"] for item in db.items()}
        query = [[1.0, -1.0, 0.5, 0.0], [0.0, 1.0, 1.0, -1.0]]
        hits = db.search(query, k=len(metadata)) if metadata else []
        db.close()

        def agrees(state):
            return ({key: meta for key, (_, meta) in state.items()} == metadata
                    and sorted(h["id"] for h in hits) == sorted(state)
                    and all(abs(h["distance"] + maxsim(query, state[h["id"]][0]))
                            <= 1e-3 * max(1.0, abs(h["distance"])) for h in hits))

        matched = [state for state, _ in allowed if agrees(state)]
        if not matched:
            raise Violation("round %d: reopened %d documents, expected %d, each scoring with "
                            "its own tokens" % (self.rounds, len(metadata), len(allowed[0][0])))
        self.state = matched[0]
        self.next_op = began + 1
        self.rounds += 1
