#!/usr/bin/env python3
"""SIGKILL soak: the test suite's crash rounds (a child writes single records
with set, update, delete and an occasional flush, is killed with SIGKILL at a
random moment, and the reopened database must hold exactly the acknowledged
writes, with filter counts that agree with its records), for many rounds.
With --graph, a share of the writes adds and removes edges, which must come
back exactly too.

Usage:
  PYTHONPATH=build/py/python python bench/crash_soak.py --rounds 300 [--seed 7] [--graph]
Exits 1 at the first violation, after printing it.
"""
from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from sigkill_rounds import CrashRounds, Violation  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--max-writes", type=int, default=200,
                        help="a round kills the child after 1 to this many writes")
    parser.add_argument("--graph", action="store_true", help="edge writes too")
    args = parser.parse_args()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vellox-soak-") as work:
        rounds = CrashRounds(str(Path(work) / "db"), seed=args.seed, max_writes=args.max_writes,
                             graph=args.graph)
        try:
            for _ in range(args.rounds):
                rounds.run_round()
                if rounds.rounds % 50 == 0:
                    print(f"{rounds.rounds} rounds, {rounds.next_op} writes, "
                          f"{len(rounds.state)} records", flush=True)
        except Violation as violation:
            print(f"VIOLATION after {rounds.rounds} clean rounds (seed {args.seed}): {violation}")
            return 1
    print(f"{rounds.rounds} rounds, seed {args.seed}: no violation "
          f"({rounds.next_op} writes, {time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
