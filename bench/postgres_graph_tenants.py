#!/usr/bin/env python3
"""A small tenant's graph beside another tenant's graph, and that tenant's
own edge writes, in one run.

Starts a throwaway PostgreSQL server with Apache AGE (the tests'
pg_test_server; QUORVEL_AGE_SOURCE names AGE's source tarball), builds
bench/postgres_graph_tenants, and runs it for a small tenant (10-node,
9-edge batches, its scoped traversal, and 8 variable-length traversals
(*1..3) at once) alone, then beside the tenant "big" with 10,000, 300,000
and 1,000,000 vertices in the labels the small tenant writes: each vertex
with an edge to the next, and six hubs with an edge to one vertex in
twenty (50,000 edges each at 1,000,000; 1.3 edges a vertex in all). Beside
each size, big writes batches of 10 and of 100 edges among its own vertices.
Prints the medians, their ratio to alone (the small tenant) or to the
smallest size (big's batches), and the private memory of the working role's
server sessions after the variable-length traversals.

Usage: python3 bench/postgres_graph_tenants.py [--build-dir DIR] [--sizes 10000,300000,1000000] [--rounds 15]
                                               [--exe PATH]
"""
import argparse
import os
import sys
import tempfile
from pathlib import Path

from bench_tools import ROOT, build, run_json

sys.path.insert(0, str(ROOT / "quorvel-storage-postgres" / "tests"))
import pg_test_server as pg  # noqa: E402

# Big's vertices lo..hi in the small tenant's labels, each with an edge to
# the next, written as the administrator straight into AGE's tables; then
# `add` more edges from each of big's hubs (vertices 1..6) to vertices of
# that range.
FILL = """
LOAD 'age';
SET search_path = ag_catalog, public;
WITH v AS (
  INSERT INTO quorvel_graph."Entity" (properties)
  SELECT format('{{"id": "%s", "scope": "big", "name": "n%s"}}', lpad(to_hex(i), 32, '0'), i)::agtype
    FROM generate_series({lo}, {hi}) i RETURNING id)
INSERT INTO quorvel_graph."RELATED" (start_id, end_id, properties)
SELECT s, e, '{{"scope": "big"}}'::agtype FROM (SELECT id s, lead(id) OVER (ORDER BY id) e FROM v) x
 WHERE e IS NOT NULL;
INSERT INTO quorvel_graph."RELATED" (start_id, end_id, properties)
SELECT h.id, t.id, '{{"scope": "big"}}'::agtype
  FROM (SELECT id, row_number() OVER (ORDER BY id) k FROM quorvel_graph."Entity"
         WHERE {hubs}) h
 CROSS JOIN LATERAL (SELECT id FROM quorvel_graph."Entity"
                      WHERE id >= (SELECT id FROM quorvel_graph."Entity"
                                    WHERE properties @> format('{{"id": "%s", "scope": "big"}}', lpad(to_hex({lo}), 32, '0'))::agtype)
                      ORDER BY id OFFSET h.k * 97 LIMIT {add}) t;
ANALYZE quorvel_graph."Entity";
ANALYZE quorvel_graph."RELATED";
"""


HUBS = " OR ".join(f"""properties @> '{{"scope": "big", "name": "n{i}"}}'""" for i in range(1, 7))


def hub_edges(size):
    return min(50_000, size // 20)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--sizes", default="10000,300000,1000000", help="big's vertices, comma-separated")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--exe", help="a postgres_graph_tenants_bench built elsewhere, instead of building")
    args = ap.parse_args()

    exe = args.exe or str(build(Path(args.build_dir), "postgres_graph_tenants_bench"))
    sizes = [int(s) for s in args.sizes.split(",")]
    runs = []
    with tempfile.TemporaryDirectory(prefix="quorvel-pg-graph-") as tmp:
        t = Path(tmp)
        state = pg.start(t / "server")
        try:
            pg.create_database(state, "g")
            app, admin = pg.url(state, "app", "g"), pg.url(state, "admin", "g")
            filled = 0
            for n, size in enumerate([0] + sizes):
                if size > filled:
                    pg.psql(state, FILL.format(lo=filled + 1, hi=size, add=hub_edges(size) - hub_edges(filled),
                                                   hubs=HUBS), "g")
                    filled = size
                runs.append((size, run_json([exe, "--url", app, "--admin", admin, "--rounds", str(args.rounds),
                                             "--scope", f"small{n}", "--big", str(size)])))
        finally:
            pg.stop(t / "server")

    alone = runs[0][1]
    print(f"PostgreSQL graph, a small tenant beside big's vertices (1.3 edges a vertex), medians of "
          f"{args.rounds} rounds, {os.cpu_count()} cores")
    for size, r in runs:
        beside = "alone" if size == 0 else f"beside {size:,}"
        print(f"  {beside:>18}: 10-node 9-edge batch {r['batch_ms']:.1f} ms ({r['batch_ms'] / alone['batch_ms']:.2f}x), "
              f"scoped traversal {r['traverse_ms']:.2f} ms ({r['traverse_ms'] / alone['traverse_ms']:.2f}x), "
              f"*1..3 traversal {r['vle_ms']:.1f} ms (8 at once, {r['vle_ms'] / alone['vle_ms']:.2f}x), "
              f"{r['vle_again_ms']:.1f} ms (one at a time, {r['vle_again_ms'] / alone['vle_again_ms']:.2f}x); "
              f"{r['sessions']} sessions after, private memory largest {r['rss_anon_max_mb']:.0f} MB, "
              f"all {r['rss_anon_sum_mb']:.0f} MB")
    first = runs[1][1] if len(runs) > 1 else None
    print("big's own edge batches, between its vertices (a quarter from a hub, a quarter there already)")
    for size, r in runs[1:]:
        print(f"  {size:>18,} vertices: 10 edges {r['edges10_ms']:.1f} ms ({r['edges10_ms'] / first['edges10_ms']:.2f}x), "
              f"100 edges {r['edges100_ms']:.1f} ms ({r['edges100_ms'] / first['edges100_ms']:.2f}x); "
              f"own *1..3 from a chain vertex {r['big_vle_n500_ms']:.1f} ms, from a hub {r['big_vle_n1_ms']:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
