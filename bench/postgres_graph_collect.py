#!/usr/bin/env python3
"""What the engine's guard of collect() costs a traversal, in one run.

Starts a throwaway PostgreSQL server with Apache AGE (the tests'
pg_test_server; QUORVEL_AGE_SOURCE names AGE's source tarball), builds
bench/postgres_graph_collect, and writes one tenant's graph: a node of each
label through the store, then the rest as the store writes them, straight
into AGE's tables: 32,000 nodes holding a string of 100 characters and
32,000 holding only their id and scope. Then collect() of 1,000, 10,000 and 32,000 of the strings and of the
nodes, timed in turn each round: AGE's own text sent to cypher() unguarded
(the reference: the store's statement and transaction settings, the guard
left out), the store's statement with the guard on the same session, the
reference with its rows turned into the store's values against the store's
whole call, and count() over the same rows (the floor). Prints per case the
reference line and the guarded line, their ratio and the guard's cost per
value in µs.

Usage: python3 bench/postgres_graph_collect.py [--build-dir DIR] [--rounds 7] [--exe PATH]
"""
import argparse
import os
import sys
import tempfile
from pathlib import Path

from bench_tools import ROOT, build, run_json

sys.path.insert(0, str(ROOT / "quorvel-storage-postgres" / "tests"))
import pg_test_server as pg  # noqa: E402


# Nodes 1..31,999 of each label, as the store writes node i: its id (the
# hex of "n<i>" for a note, of "<i>" for an entity), the scope, and the
# note's string of 100 characters, "note <i> " then x's.
FILL = """
LOAD 'age';
SET search_path = ag_catalog, public;
INSERT INTO quorvel_graph."Note" (properties)
SELECT format('{{"id": "%s", "scope": "{scope}", "text": "%s"}}', encode(convert_to('n' || i, 'UTF8'), 'hex'),
              rpad('note ' || i || ' ', 100, 'x'))::agtype
  FROM generate_series(1, {last}) i;
INSERT INTO quorvel_graph."Entity" (properties)
SELECT format('{{"id": "%s", "scope": "{scope}"}}', encode(convert_to(i::text, 'UTF8'), 'hex'))::agtype
  FROM generate_series(1, {last}) i;
"""


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--exe", help="a postgres_graph_collect_bench built elsewhere, instead of building")
    args = ap.parse_args()

    exe = args.exe or str(build(Path(args.build_dir), "postgres_graph_collect_bench"))
    with tempfile.TemporaryDirectory(prefix="quorvel-pg-collect-") as tmp:
        t = Path(tmp)
        state = pg.start(t / "server")
        try:
            pg.create_database(state, "g")
            run = [exe, "--url", pg.url(state, "app", "g"), "--admin", pg.url(state, "admin", "g"),
                   "--rounds", str(args.rounds)]
            run_json(run + ["--write", "1"])
            pg.psql(state, FILL.format(scope="small", last=31_999), "g")
            pg.psql(state, 'VACUUM (ANALYZE) quorvel_graph."Note", quorvel_graph."Entity"', "g")
            cases = run_json(run)
        finally:
            pg.stop(t / "server")

    print(f"PostgreSQL graph, collect() of one tenant's values, medians of {args.rounds} rounds timed in turn, "
          f"{os.cpu_count()} cores: AGE's own text unguarded (the reference) against the store's statement with the "
          f"guard, on one session set as the store sets a traversal; as calls, the reference's rows turned into the "
          f"store's values against the store's whole call; count() over the same rows as the floor")
    worst = {"ratio": 0.0, "us": 0.0}
    for c in cases:
        n = c["n"]
        guard_us = (c["guarded_ms"] - c["age_ms"]) * 1000 / n
        call_us = (c["store_ms"] - c["age_call_ms"]) * 1000 / n
        ratio = c["guarded_ms"] / c["age_ms"]
        if n == max(x["n"] for x in cases):
            worst["ratio"] = max(worst["ratio"], ratio)
            worst["us"] = max(worst["us"], guard_us)
        flag = "" if c["same"] and c["values"] == n else f", ROWS DIFFER ({c['values']} values)"
        print(f"  {c['shape']:>7} {n:>6,}  reference: AGE {c['age_ms']:8.2f} ms, as a call {c['age_call_ms']:8.2f} ms; "
              f"count() {c['count_ms']:7.2f} ms{flag}")
        print(f"  {c['shape']:>7} {n:>6,}    guarded: statement {c['guarded_ms']:8.2f} ms ({ratio:.2f}x, "
              f"{guard_us:+.2f} µs a value), store's call {c['store_ms']:8.2f} ms "
              f"({c['store_ms'] / c['age_call_ms']:.2f}x, {call_us:+.2f} µs a value)")
    print(f"  at {max(x['n'] for x in cases):,} values, largest: {worst['ratio']:.2f}x the reference, "
          f"{worst['us']:.2f} µs a value")
    return 0


if __name__ == "__main__":
    sys.exit(main())
