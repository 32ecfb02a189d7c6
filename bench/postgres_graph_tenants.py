#!/usr/bin/env python3
"""A small tenant's graph beside other tenants' graphs, in one run.

Starts a throwaway PostgreSQL server with Apache AGE (the tests'
pg_test_server; QUORVEL_AGE_SOURCE names AGE's source tarball), builds
bench/postgres_graph_tenants, and runs it for a small tenant (10-node,
9-edge batches, its scoped traversal, and 8 variable-length traversals at
once) alone, then beside another tenant's 100,000 and 1,000,000 vertices
(each with an edge to the next) in the labels the small tenant writes.
Prints the medians, their ratio to alone, and the private memory of the
working role's server sessions after the variable-length traversals.

Usage: python3 bench/postgres_graph_tenants.py [--build-dir DIR] [--sizes 100000,1000000] [--rounds 15]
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

# Another tenant's vertices lo..hi in the small tenant's labels, each with an
# edge to the next, written as the administrator straight into AGE's tables.
FILL = """
WITH v AS (
  INSERT INTO quorvel_graph."Entity" (properties)
  SELECT format('{{"id": "%s", "scope": "big", "name": "n%s"}}', lpad(to_hex(i), 32, '0'), i)::ag_catalog.agtype
    FROM generate_series({lo}, {hi}) i RETURNING id)
INSERT INTO quorvel_graph."RELATED" (start_id, end_id, properties)
SELECT s, e, '{{"scope": "big"}}'::ag_catalog.agtype FROM (SELECT id s, lead(id) OVER (ORDER BY id) e FROM v) x
 WHERE e IS NOT NULL;
ANALYZE quorvel_graph."Entity";
ANALYZE quorvel_graph."RELATED";
"""


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--sizes", default="100000,1000000", help="the other tenant's vertices, comma-separated")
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
                    pg.psql(state, FILL.format(lo=filled + 1, hi=size), "g")
                    filled = size
                runs.append((size, run_json([exe, "--url", app, "--admin", admin, "--rounds", str(args.rounds),
                                             "--scope", f"small{n}"])))
        finally:
            pg.stop(t / "server")

    alone = runs[0][1]
    print(f"PostgreSQL graph, a small tenant beside another tenant's vertices (and as many edges), medians of "
          f"{args.rounds} rounds, {os.cpu_count()} cores")
    for size, r in runs:
        beside = "alone" if size == 0 else f"beside {size:,}"
        print(f"  {beside:>18}: 10-node 9-edge batch {r['batch_ms']:.1f} ms ({r['batch_ms'] / alone['batch_ms']:.2f}x), "
              f"scoped traversal {r['traverse_ms']:.2f} ms ({r['traverse_ms'] / alone['traverse_ms']:.2f}x), "
              f"variable-length traversal {r['vle_ms']:.0f} ms (8 at once), {r['vle_again_ms']:.0f} ms (again, no write "
              f"between); {r['sessions']} sessions after, private memory "
              f"largest {r['rss_anon_max_mb']:.0f} MB, all {r['rss_anon_sum_mb']:.0f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
