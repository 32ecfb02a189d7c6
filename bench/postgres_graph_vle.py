#!/usr/bin/env python3
"""A small tenant's variable-length traversals: AGE's own match against the
store's expansion of the same text, in one run.

Starts a throwaway PostgreSQL server with Apache AGE (the tests'
pg_test_server; QUORVEL_AGE_SOURCE names AGE's source tarball), builds
bench/postgres_graph_vle, and runs it on a tenant of 11 vertices and 42
edges (cycles, self-loops, two-cycles and a hub): *0..4, *1..4, *3..4 and
*4 in each direction, paths and relationship lists returned, alone and then
beside the tenant "big" with the vertices of bench/postgres_graph_tenants.py
(1,000,000 by default; --big). Prints the medians, the expansion's ratio to
AGE's own match and to itself alone, and whether the rows were the same.

Usage: python3 bench/postgres_graph_vle.py [--build-dir DIR] [--big 1000000] [--rounds 5] [--exe PATH]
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
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--exe", help="a postgres_graph_vle_bench built elsewhere, instead of building")
    args = ap.parse_args()

    exe = args.exe or str(build(Path(args.build_dir), "postgres_graph_vle_bench"))
    with tempfile.TemporaryDirectory(prefix="quorvel-pg-vle-") as tmp:
        t = Path(tmp)
        state = pg.start(t / "server")
        try:
            pg.create_database(state, "g")
            app, admin = pg.url(state, "app", "g"), pg.url(state, "admin", "g")
            run = [exe, "--url", app, "--admin", admin, "--rounds", str(args.rounds)]
            alone = run_json(run + ["--write", "1"])
            beside = None
            if args.big:
                pg.psql(state, FILL.format(lo=1, hi=args.big, add=hub_edges(args.big), hubs=HUBS), "g")
                beside = run_json(run)
        finally:
            pg.stop(t / "server")

    print(f"PostgreSQL graph, a tenant of 11 vertices and 42 edges, every start, medians of {args.rounds} rounds, "
          f"{os.cpu_count()} cores: AGE's own match against the store's expansion of the text (the bound is 3x + "
          f"500 ms), each read as text on a session of its own, and the store's whole call once (rows made JSON)")
    worst = 0.0
    for n, r in enumerate(alone):
        bound = 3 * r["own_ms"] + 500
        worst = max(worst, r["expanded_ms"] / bound)
        line = (f"  {r['length']:>5} {r['direction']:>3} {r['shape']}: {r['rows']:>6} rows, AGE {r['own_ms']:7.1f} ms, "
                f"expansion {r['expanded_ms']:7.1f} ms ({r['expanded_ms'] / r['own_ms']:.2f}x), "
                f"store's call {r['store_ms']:7.1f} ms{'' if r['same'] else ', ROWS DIFFER'}")
        if beside:
            b = beside[n]
            line += (f"; beside {args.big:,}: AGE {b['own_ms']:7.1f} ms, expansion {b['expanded_ms']:7.1f} ms "
                     f"({b['expanded_ms'] / r['expanded_ms']:.2f}x alone), store's call {b['store_ms']:7.1f} ms"
                     f"{'' if b['same'] else ', ROWS DIFFER'}")
        print(line)
    print(f"  largest share of the bound: {worst:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
