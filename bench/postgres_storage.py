#!/usr/bin/env python3
"""Benchmarks of the PostgreSQL store beside the embedded one, as a table.

Starts a throwaway PostgreSQL server (the tests' pg_test_server), builds
bench/postgres_storage, then, in one run:
- atomic writes: rows per second for batches of 50 (25 record puts and 25
  768-dim vector upserts), PostgreSQL (working role, row-level security on)
  and a "sqlite://" file store;
- ingest: episodes per second of 2 KB Markdown episodes through the engine
  (a cheap hashing embedder, so the store is what is timed), both backends;
- vector search at N stored 768-dim vectors, k=30, one query at a time:
  median and p99 latency without and with a filter (one of ten groups), and
  how much of the exact top 30 (cosine in numpy) each search returned.

Usage: python3 bench/postgres_storage.py [--build-dir DIR] [--n 100000]
"""
import argparse
import os
import sys
import tempfile
from pathlib import Path

from bench_tools import ROOT, build, run_json

sys.path.insert(0, str(ROOT / "quorvel-storage-postgres" / "tests"))
import pg_test_server as pg  # noqa: E402

DIM = 768
K = 30


def exact_tops(vectors, queries, n, groups=None):
    import numpy as np

    m = np.fromfile(vectors, dtype=np.float32).reshape(n, DIM)
    m = m / np.linalg.norm(m, axis=1, keepdims=True)
    qs = np.fromfile(queries, dtype=np.float32).reshape(-1, DIM)
    ids = np.arange(n)
    if groups is not None:
        keep = ids % 10 == groups
        m, ids = m[keep], ids[keep]
    tops = []
    for q in qs:
        scores = m @ (q / np.linalg.norm(q))
        tops.append(set(ids[np.argsort(-scores, kind="stable")[:K]].tolist()))
    return tops


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=50)
    ap.add_argument("--batches", type=int, default=200)
    ap.add_argument("--episodes", type=int, default=100)
    args = ap.parse_args()

    exe = str(build(Path(args.build_dir), "postgres_storage_bench"))
    with tempfile.TemporaryDirectory(prefix="quorvel-pg-bench-") as tmp:
        t = Path(tmp)
        state = pg.start(t / "server")
        try:
            def urls(db):
                pg.create_database(state, db)
                return ["--url", pg.url(state, "app", db), "--admin", pg.url(state, "admin", db)]

            write = {"postgres": run_json([exe, "write", *urls("w"), "--batches", str(args.batches)]),
                     "embedded": run_json([exe, "write", "--url", f"sqlite://{t}/w.db", "--batches",
                                           str(args.batches)])}
            ingest = {"postgres": run_json([exe, "ingest", *urls("i"), "--episodes", str(args.episodes)]),
                      "embedded": run_json([exe, "ingest", "--url", f"sqlite://{t}/i.db", "--episodes",
                                            str(args.episodes)])}
            files = {name: str(t / name) for name in ("vectors", "queries", "results")}
            search = run_json([exe, "search", *urls("s"), "--n", str(args.n), "--queries", str(args.queries),
                               "--k", str(K), "--vectors-out", files["vectors"], "--queries-out", files["queries"],
                               "--results-out", files["results"]])
        finally:
            pg.stop(t / "server")
        got = [set(int(x) for x in line.split()) for line in Path(files["results"]).read_text().splitlines()]
        plain, filtered = got[:args.queries], got[args.queries:]
        recall = {
            "plain": sum(len(a & b) for a, b in zip(plain, exact_tops(files["vectors"], files["queries"], args.n)))
            / (K * args.queries),
            "filtered": sum(len(a & b) for a, b in
                            zip(filtered, exact_tops(files["vectors"], files["queries"], args.n, groups=3)))
            / (K * args.queries),
        }

    print(f"atomic writes, batches of 50 (25 record puts + 25 {DIM}-dim vector upserts), {args.batches} batches")
    for name, r in write.items():
        print(f"  {name:>9}: {r['rows_per_s']:>8.0f} rows/s")
    print(f"ingest of 2 KB episodes, {args.episodes} episodes")
    for name, r in ingest.items():
        print(f"  {name:>9}: {r['episodes_per_s']:>8.1f} episodes/s")
    print(f"PostgreSQL vector search, {args.n} vectors, k={K}, {args.queries} queries, every ivfflat list probed")
    for mode in ("plain", "filtered"):
        r = search[mode]
        print(f"  {mode:>9}: median {r['median_ms']:.1f} ms, p99 {r['p99_ms']:.1f} ms, "
              f"recall of the exact top {K}: {recall[mode] * 100:.1f}%")
    return 0


if __name__ == "__main__":
    os.environ.setdefault("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-bench")
    os.environ.setdefault("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-bench")
    sys.exit(main())
