#!/usr/bin/env python3
"""A small tenant's variable-length traversals: AGE's own match against the
store's expansion of the same text, alone and beside another tenant's graph,
in one run.

Starts a throwaway PostgreSQL server with Apache AGE (the tests'
pg_test_server; QUORVEL_AGE_SOURCE names AGE's source tarball), builds
bench/postgres_graph_vle, and writes a tenant of 11 vertices and 42 edges
(cycles, self-loops, two-cycles and a hub) into two databases: one alone,
the other beside the tenant "big" with the vertices of
bench/postgres_graph_tenants.py (1,000,000 by default; --big), vacuumed as
autovacuum leaves a table after a bulk load. Then *0..4, *1..4, *3..4 and
*4 in each direction, paths and relationship lists returned, timed in both
databases one after the other each round. Prints per case a line alone and
a line beside: the medians of AGE's own match and of the expansion, and of
AGE's match with its rows turned into the store's values against the
store's whole call; the expansion's ratio to AGE's match, and beside, to
itself alone; whether the rows were the same.

Usage: python3 bench/postgres_graph_vle.py [--build-dir DIR] [--big 1000000] [--rounds 3] [--exe PATH]
"""
import argparse
import os
import sys
import tempfile
from pathlib import Path

from bench_tools import ROOT, build, run_json
from postgres_graph_tenants import FILL, HUBS, hub_edges

sys.path.insert(0, str(ROOT / "quorvel-storage-postgres" / "tests"))
import pg_test_server as pg  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--big", type=int, default=1_000_000, help="big's vertices beside the tenant")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--exe", help="a postgres_graph_vle_bench built elsewhere, instead of building")
    ap.add_argument("--large", type=int, default=0,
                    help="instead: a tenant of this many vertices and five edges each, walked from one and every vertex")
    args = ap.parse_args()

    exe = args.exe or str(build(Path(args.build_dir), "postgres_graph_vle_bench"))
    with tempfile.TemporaryDirectory(prefix="quorvel-pg-vle-") as tmp:
        t = Path(tmp)
        state = pg.start(t / "server")
        try:
            for db in ("alone", "g"):
                pg.create_database(state, db)
            run = [exe, "--url", pg.url(state, "app", "g"), "--admin", pg.url(state, "admin", "g"),
                   "--alone", pg.url(state, "app", "alone"), "--alone-admin", pg.url(state, "admin", "alone"),
                   "--rounds", str(args.rounds)]
            run_json(run + ["--write", "1"])
            if args.large:
                return large(state, run, args)
            pg.psql(state, FILL.format(lo=1, hi=args.big, add=hub_edges(args.big), hubs=HUBS), "g")
            # As autovacuum leaves the bulk load: no round is timed while it works through the new rows.
            pg.psql(state, 'VACUUM (ANALYZE) quorvel_graph."Entity", quorvel_graph."RELATED"', "g")
            cases = run_json(run)
        finally:
            pg.stop(t / "server")

    print(f"PostgreSQL graph, a tenant of 11 vertices and 42 edges, every start, medians of {args.rounds} rounds, "
          f"{os.cpu_count()} cores; alone and beside {args.big:,} vertices of another tenant, timed in turn: AGE's "
          f"own match against the store's expansion of the text (the bound: 3x + 500 ms), each read as text on a "
          f"session of its own, and both as calls: AGE's rows turned into the store's values, and the store's whole "
          f"call")
    worst = {"expansion": 0.0, "call": 0.0, "beside": 0.0}
    for c in cases:
        alone = c["alone"]
        for where in ("alone", "beside"):
            r = c[where]
            worst["expansion"] = max(worst["expansion"], r["expanded_ms"] / (3 * r["own_ms"] + 500))
            line = (f"  {c['length']:>5} {c['direction']:>3} {c['shape']} {where:>6}: {c['rows']:>6} rows, AGE "
                    f"{r['own_ms']:7.1f} ms, expansion {r['expanded_ms']:7.1f} ms "
                    f"({r['expanded_ms'] / r['own_ms']:.2f}x); calls: AGE {r['own_call_ms']:7.1f} ms, ")
            # A call past the result bound fails and has no time.
            if r["store_ms"] is None:
                line += "store past the result bound"
            else:
                worst["call"] = max(worst["call"], r["store_ms"] / (3 * r["own_call_ms"] + 500))
                line += f"store {r['store_ms']:7.1f} ms ({r['store_ms'] / r['own_call_ms']:.2f}x)"
            if where == "beside":
                ratio = r["expanded_ms"] / alone["expanded_ms"]
                worst["beside"] = max(worst["beside"], ratio)
                line += f"; expansion {ratio:.2f}x alone"
                if r["store_ms"] is not None and alone["store_ms"] is not None:
                    line += f", store's call {r['store_ms'] / alone['store_ms']:.2f}x"
            print(line + ("" if r["same"] else ", ROWS DIFFER"))
    print(f"  largest share of the bound: expansion {worst['expansion']:.2f}, call {worst['call']:.2f}; "
          f"largest expansion beside / alone: {worst['beside']:.2f}x")
    return 0


# A tenant "wide" of n vertices, each with edges to five others spread over
# the tenant (the same on every run).
WIDE = """
LOAD 'age';
SET search_path = ag_catalog, public;
INSERT INTO quorvel_graph."Entity" (properties)
SELECT format('{{"id": "w%s", "scope": "wide", "name": "n%s"}}', i, i)::agtype FROM generate_series(1, {n}) i;
INSERT INTO quorvel_graph."RELATED" (start_id, end_id, properties)
SELECT s.id, e.id, '{{"scope": "wide"}}'::agtype
  FROM generate_series(1, {n}) i CROSS JOIN generate_series(1, 5) k
  JOIN quorvel_graph."Entity" s ON s.properties @> format('{{"id": "w%s", "scope": "wide"}}', i)::agtype
  JOIN quorvel_graph."Entity" e ON e.properties @> format('{{"id": "w%s", "scope": "wide"}}',
       1 + (i * 7919 + k * 104729) % {n})::agtype;
"""


def large(state, run, args) -> int:
    pg.psql(state, WIDE.format(n=args.large), "alone")
    pg.psql(state, 'VACUUM (ANALYZE) quorvel_graph."Entity", quorvel_graph."RELATED"', "alone")
    cases = run_json(run + ["--large", "1", "--scope", "wide"])
    print(f"PostgreSQL graph, a tenant of {args.large:,} vertices and {5 * args.large:,} edges, medians of "
          f"{args.rounds} rounds, {os.cpu_count()} cores: AGE's own match (its graph cache warm after the first) "
          f"against the store's expansion, each on a session of its own, both timed past the store's operation "
          f"time-out ({cases[0]['timeout_ms'] / 1000:g} s); the bound is 3x + 500 ms")
    worst = 0.0
    for c in cases:
        own, ours = c["own_ms"], c["expanded_ms"]
        share = ours / (3 * own + 500) if own and ours else None
        ratio = f"{ours / own:.2f}x, share of the bound {share:.2f}" if share is not None else "-"
        if share is not None:
            worst = max(worst, share)
        late = [side for side, ms in (("AGE", own), ("expansion", ours)) if ms is None or ms > c["timeout_ms"]]
        print(f"  {c['query']}\n    AGE {own if own is None else round(own, 1)} ms ({c['own']}), expansion "
              f"{ours if ours is None else round(ours, 1)} ms ({c['expanded']}): {ratio}"
              + ("" if c["own"] == c["expanded"] else ", ROWS DIFFER")
              + (f"; past the operation time-out: {', '.join(late)}" if late else ""))
    print(f"  largest share of the bound: {worst:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
