#!/usr/bin/env python3
"""Concurrent writers on one PostgreSQL database: 8 against 1, in one run.

Starts a throwaway PostgreSQL server (the tests' pg_test_server), builds
bench/postgres_writers, then, for each batch length and round by round,
writes the same number of rows (batches of disjoint keys in one scope, half
record puts and half 768-dim vector upserts, the working role under
row-level security) into a fresh database once with one writer and once
with N writers, each writer its own backend object (pool and clock), as
separate processes would be. Prints rows/s of both, their ratio (the median
over the rounds) for each batch length side by side, and whether every
run's positions were unique, increasing within each writer and seen by a
read as of the writer's last position.

Then tenants of different sizes on one database: tenant B's write latency
(p50, p90, p99 of 1-key and 100-key batches of record puts) alone, and
beside tenant A writing 10,000-key and 100,000-key batches one after
another, each against alone (goal: p90 within 2x).

Then one store serving two tenants: tenant B's 1-key reads and writes
alone, and while tenant A runs a long batch with 7, then 40, small writes of
A waiting behind it (goal: B's p90 within 2x + 50 ms, no write of A failed).

Then writers that meet on keys: batches of 10 record puts drawn from 12
keys every writer shares (so nearly every two batches meet), 8 writers
against 1, each a backend object of its own or, with --one-store, all on
one (goal: at least 1x).

Then how late a wait for an earlier writer ends: a tenant's 1-key write
that took its position while a batch of 2,000 puts of the tenant ran,
from the batch's return to its own (goal: p50 within 10 ms).

Usage: python3 bench/postgres_writers.py [--build-dir DIR] [--writers 8] [--batches 40] [--rounds 3]
                                         [--keys 25,100] [--tenants 10000,100000] [--samples 200]
                                         [--shared 7,40] [--long 30000] [--overlap 200] [--overlap-keys 10]
                                         [--lag 50] [--lag-long 2000] [--exe PATH]
"""
import argparse
import os
import statistics
import sys
import tempfile
from pathlib import Path

from bench_tools import ROOT, build, run_json

sys.path.insert(0, str(ROOT / "quorvel-storage-postgres" / "tests"))
import pg_test_server as pg  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--writers", type=int, default=8)
    ap.add_argument("--batches", type=int, default=40, help="batches of each of the N writers")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--keys", default="25,100", help="batch lengths, in keys, comma-separated")
    ap.add_argument("--tenants", default="10000,100000",
                    help="tenant A's batch lengths beside which B is measured; empty: no tenant run")
    ap.add_argument("--samples", type=int, default=200, help="B's batches of each length per case")
    ap.add_argument("--shared", default="7,40",
                    help="small writes of tenant A behind its long batch, per case, in one store; empty: no such run")
    ap.add_argument("--long", type=int, default=30000, help="puts in tenant A's long batch")
    ap.add_argument("--overlap", type=int, default=12,
                    help="keys all writers share, their batches drawn from them; 0: no such run")
    ap.add_argument("--overlap-keys", type=int, default=10, help="keys in each batch of writers that share keys")
    ap.add_argument("--one-store", action="store_true",
                    help="writers that share keys write through one backend object, as one process's calls")
    ap.add_argument("--lag", type=int, default=50, help="samples of a write waiting for a batch; 0: no such run")
    ap.add_argument("--lag-long", type=int, default=2000, help="puts in the batch the write waits for")
    ap.add_argument("--exe", help="a postgres_writers_bench built elsewhere (an earlier commit), instead of building")
    args = ap.parse_args()

    exe = args.exe or str(build(Path(args.build_dir), "postgres_writers_bench"))
    lengths = [int(k) for k in args.keys.split(",") if k]
    runs = {k: {1: [], args.writers: []} for k in lengths}
    with tempfile.TemporaryDirectory(prefix="quorvel-pg-writers-") as tmp:
        t = Path(tmp)
        state = pg.start(t / "server")
        try:
            for r in range(args.rounds):
                for keys in lengths:
                    for writers in runs[keys]:
                        db = f"w{r}_{keys}_{writers}"
                        pg.create_database(state, db)
                        # One writer writes as many rows as all N together.
                        batches = args.batches * args.writers // writers
                        runs[keys][writers].append(run_json(
                            [exe, "--url", pg.url(state, "app", db), "--admin", pg.url(state, "admin", db),
                             "--writers", str(writers), "--batches", str(batches), "--keys", str(keys)]))
            if args.tenants:
                pg.create_database(state, "tenants")
                tenants = run_json([exe, "--url", pg.url(state, "app", "tenants"), "--admin",
                                    pg.url(state, "admin", "tenants"), "--tenants", args.tenants,
                                    "--samples", str(args.samples)])
            if args.shared:
                pg.create_database(state, "shared")
                shared = run_json([exe, "--url", pg.url(state, "app", "shared"), "--admin",
                                   pg.url(state, "admin", "shared"), "--shared", args.shared,
                                   "--samples", str(min(args.samples, 50)), "--long", str(args.long)])
            overlap = {1: [], args.writers: []}
            if args.overlap:
                for r in range(args.rounds):
                    for writers in overlap:
                        db = f"o{r}_{writers}"
                        pg.create_database(state, db)
                        batches = args.batches * args.writers // writers
                        overlap[writers].append(run_json(
                            [exe, "--url", pg.url(state, "app", db), "--admin", pg.url(state, "admin", db),
                             "--writers", str(writers), "--batches", str(batches), "--keys", str(args.overlap_keys),
                             "--overlap", str(args.overlap), "--one", "1" if args.one_store else "0"]))
            if args.lag:
                pg.create_database(state, "lag")
                lag = run_json([exe, "--url", pg.url(state, "app", "lag"), "--admin", pg.url(state, "admin", "lag"),
                                "--lag", str(args.lag), "--long", str(args.lag_long)])
        finally:
            pg.stop(t / "server")

    if lengths:
        print(f"PostgreSQL writers, {args.batches * args.writers} batches a run of disjoint keys in one scope (half "
              f"record puts, half 768-dim vector upserts), {args.rounds} rounds, {os.cpu_count()} cores")
    summary = []
    for keys in lengths:
        print(f"  batches of {keys} keys ({args.batches * args.writers * keys} rows a run):")
        for writers, results in runs[keys].items():
            rates = ", ".join(f"{x['rows_per_s']:.0f}" for x in results)
            checks = all(x["unique"] and x["increasing"] and x["seen"] for x in results)
            print(f"    {writers} writer(s): {rates} rows/s; positions unique, increasing and seen: {checks}")
        ratios = [n["rows_per_s"] / one["rows_per_s"] for one, n in zip(runs[keys][1], runs[keys][args.writers])]
        summary.append(f"{keys}-key batches {statistics.median(ratios):.2f}x "
                       f"({', '.join(f'{x:.2f}' for x in ratios)})")
    if lengths:
        print(f"  {args.writers} writers / 1 writer, median: " + "; ".join(summary))
    if args.tenants:
        print(f"Tenant B's write latency (ms, {args.samples} batches of each length), alone and beside tenant A's "
              f"batches:")
        alone = tenants["alone"]
        for case, got in tenants.items():
            extra = "" if case == "alone" else (f" (A: {got['a_batches']} batches, the first "
                                                f"{got['a_batch_s']:.1f} s)")
            print(f"  {case.replace('_', ' ')}{extra}:")
            for keys in ("1", "100"):
                p = got[keys]
                if not p:
                    print(f"    {keys}-key: no batch measured")
                    continue
                ratio = "" if case == "alone" else f"; p90 {p['p90'] / alone[keys]['p90']:.2f}x alone"
                print(f"    {keys}-key: p50 {p['p50']:.1f}, p90 {p['p90']:.1f}, p99 {p['p99']:.1f} "
                      f"({p['n']} batches){ratio}")
    if args.shared:
        print(f"One store, two tenants: B's 1-key reads and writes (ms), alone and while A's {args.long}-put batch "
              f"runs with small writes of A waiting behind it:")
        alone = shared["alone"]
        for case, got in sorted(shared.items(), key=lambda c: -1 if c[0] == "alone" else int(c[0].split("_")[1])):
            extra = "" if case == "alone" else (f" (A's batch {got['a_batch_s']:.1f} s, outlasted B's samples: "
                                                f"{got['outlasted']}; A's writes failed: {got['a_failed']})")
            print(f"  {case.replace('_', ' ')} writes of A{extra}:" if case != "alone" else "  alone:")
            for op in ("read", "write"):
                p = got[op]
                if not p:
                    print(f"    {op}: none measured")
                    continue
                ratio = "" if case == "alone" else f"; p90 {p['p90'] / alone[op]['p90']:.2f}x alone"
                print(f"    {op}: p50 {p['p50']:.1f}, p90 {p['p90']:.1f}, p99 {p['p99']:.1f} ({p['n']}){ratio}")
    if args.overlap:
        print(f"Writers meeting on keys: batches of {args.overlap_keys} record puts drawn from {args.overlap} "
              f"shared keys, {args.batches * args.writers} batches a run, {args.rounds} rounds"
              f"{', one backend object' if args.one_store else ', a backend object each'}:")
        for writers, results in overlap.items():
            rates = ", ".join(f"{x['rows_per_s']:.0f}" for x in results)
            checks = all(x["unique"] and x["increasing"] for x in results)
            print(f"  {writers} writer(s): {rates} rows/s; positions unique and increasing: {checks}")
        ratios = [n["rows_per_s"] / one["rows_per_s"] for one, n in zip(overlap[1], overlap[args.writers])]
        print(f"  {args.writers} writers / 1 writer, median {statistics.median(ratios):.2f}x "
              f"({', '.join(f'{x:.2f}' for x in ratios)})")
    if args.lag:
        p = lag["late"]
        print(f"A 1-key write waiting for a batch of {args.lag_long} puts of its tenant, from the batch's return to "
              f"its own (ms, {args.lag} samples, {lag['not_behind']} took their position first):")
        if p:
            print(f"  p50 {p['p50']:.1f}, p90 {p['p90']:.1f}, p99 {p['p99']:.1f} ({p['n']})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
