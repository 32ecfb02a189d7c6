#!/usr/bin/env python3
"""Many tenants in one store: a quiet tenant's pace beside busy ones.

Starts a throwaway PostgreSQL server (the tests' pg_test_server), builds
bench/postgres_tenants, then, in one store (one pool, as one process has)
serving 20 tenants, runs 0, 4, 8 and 16 busy tenants, each with two
30,000-put batches at once, while the other tenants loop over a 1-key read
and a 1-key write. Prints the quiet calls' p50, p90 and max per count of
busy tenants, against the run with none busy.

Goal: quiet p90 within 2x its p90 with none busy + 100 ms, and no quiet
call over 1 s.

Usage: python3 bench/postgres_tenants.py [--build-dir DIR] [--tenants 20] [--busy 0,4,8,16]
                                         [--long 30000] [--pool-size N] [--exe PATH]
"""
import argparse
import os
import sys
import tempfile
from pathlib import Path

from bench_tools import ROOT, build, run_json

sys.path.insert(0, str(ROOT / "quorvel-storage-postgres" / "tests"))
import pg_test_server as pg  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--tenants", type=int, default=20)
    ap.add_argument("--busy", default="0,4,8,16", help="counts of busy tenants, comma-separated; 0 first")
    ap.add_argument("--long", type=int, default=30000, help="puts in each of a busy tenant's two batches")
    ap.add_argument("--pool-size", type=int, help="the store's pool_size (default: the engine's)")
    ap.add_argument("--exe", help="a postgres_tenants_bench built elsewhere (an earlier commit), instead of building")
    args = ap.parse_args()

    exe = args.exe or str(build(Path(args.build_dir), "postgres_tenants_bench"))
    with tempfile.TemporaryDirectory(prefix="quorvel-pg-tenants-") as tmp:
        t = Path(tmp)
        state = pg.start(t / "server")
        try:
            pg.create_database(state, "tenants")
            url = pg.url(state, "app", "tenants")
            if args.pool_size:
                url += f"?pool_size={args.pool_size}"
            got = run_json([exe, "--url", url, "--admin", pg.url(state, "admin", "tenants"),
                            "--tenants", str(args.tenants), "--busy", args.busy, "--long", str(args.long)])
        finally:
            pg.stop(t / "server")

    counts = got["counts"]
    base = next((c for c in counts if c["busy"] == 0), None)
    print(f"One store, {args.tenants} tenants; busy ones run two {args.long}-put batches each at once, the others "
          f"loop over a 1-key read and a 1-key write ({os.cpu_count()} cores)")
    ok = True
    for c in counts:
        goal = ""
        if base and c["busy"]:
            bound = 2 * base["p90"] + 100
            met = c["p90"] <= bound and c["over_1s"] == 0
            ok = ok and met
            goal = f"; goal p90 <= {bound:.0f} and none over 1 s: {'met' if met else 'NOT met'}"
        busy = (f", busy batches {c['batch_s_min']:.1f}-{c['batch_s_max']:.1f} s, all {c['busy_s']:.1f} s"
                if c["busy"] else "")
        print(f"  {c['busy']:>2} busy: quiet p50 {c['p50']:.1f}, p90 {c['p90']:.1f}, max {c['max']:.1f} ms "
              f"({c['quiet_calls']} calls, {c['over_1s']} over 1 s){busy}; failed: busy {c['busy_failed']}, "
              f"quiet {c['quiet_failed']}{goal}")
        if c["busy_error"]:
            print(f"       a busy batch failed: {c['busy_error']}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
