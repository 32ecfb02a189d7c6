#!/usr/bin/env python3
"""Benchmarks of the embedded store, printed as a table.

Builds bench/embedded_vector_search, then:
- vector search: 10k and 100k stored 768-dim vectors in a "sqlite://" temp
  file, k=30, one query at a time, median latency; beside it numpy computing
  the same top 30 on the same vectors already in memory (argpartition over a
  matrix product), and the ratio of the two;
- atomic writes: rows per second for batches of 50 (25 record puts and 25
  vector upserts) into a file store;
- first search after open (--first-search N, 0 to skip): N chunk-like rows
  (768 floats, metadata with a 2 KB text) written to a file, then, in fresh
  processes, the time of the first search (which loads the index) and the
  anonymous memory it adds, beside the time Python's sqlite3 takes only to
  fetch the same rows in the same order, undecoded: the floor of any load.

Usage: python3 bench/embedded_storage.py [--build-dir DIR] [--sizes 10000,100000]
"""
import argparse
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

from bench_tools import ROOT, build, run_json

DIM = 768
K = 30


def numpy_reference(vectors: str, queries: str, n: int, k: int) -> None:
    """Runs in its own process (see main) and prints one JSON line."""
    import numpy as np

    m = np.fromfile(vectors, dtype=np.float32).reshape(n, DIM)
    qs = np.fromfile(queries, dtype=np.float32).reshape(-1, DIM)
    # Same scores as the store (cosine), with the row norms computed up front,
    # as the store computes them when it loads an index.
    m = m / np.linalg.norm(m, axis=1, keepdims=True)
    lat, tops = [], []
    for q in qs:
        t0 = time.perf_counter()
        scores = m @ (q / np.linalg.norm(q))
        top = np.argpartition(-scores, k)[:k]
        top = top[np.argsort(-scores[top], kind="stable")]
        lat.append((time.perf_counter() - t0) * 1000)
        tops.append(top.tolist())
    print(json.dumps({"median_ms": statistics.median(lat), "tops": tops}))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--queries", type=int, default=50)
    ap.add_argument("--write-batches", type=int, default=400)
    ap.add_argument("--first-search", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--numpy-ref", nargs=4, metavar=("VECTORS", "QUERIES", "N", "K"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.numpy_ref:
        v, q, n, k = args.numpy_ref
        numpy_reference(v, q, int(n), int(k))
        return 0

    exe = build(Path(args.build_dir), "embedded_vector_search")
    # numpy's BLAS picks its own kernels: drop settings that pin them.
    np_env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    rows = []
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as tmp:
        t = Path(tmp)
        for n in (int(s) for s in args.sizes.split(",")):
            files = {name: str(t / f"{name}-{n}") for name in ("db", "vectors", "queries", "results")}
            ours = run_json([str(exe), "search", "--db", files["db"], "--n", str(n), "--dim", str(DIM), "--k", str(K),
                             "--queries", str(args.queries), "--vectors-out", files["vectors"],
                             "--queries-out", files["queries"], "--results-out", files["results"]])
            ref = run_json([sys.executable, __file__, "--numpy-ref", files["vectors"], files["queries"], str(n),
                            str(K)], env=np_env)
            got = [[int(x) for x in line.split()] for line in Path(files["results"]).read_text().splitlines()]
            same = sum(len(set(a) & set(b)) for a, b in zip(got, ref["tops"])) / (K * len(got))
            rows.append((n, ours, ref["median_ms"], same))
            for f in files.values():
                Path(f).unlink(missing_ok=True)
        write = run_json([str(exe), "write", "--db", str(t / "write.db"), "--batches", str(args.write_batches),
                          "--dim", str(DIM)])
        first = []
        if args.first_search:
            db = str(t / "first.db")
            run_json([str(exe), "fill", "--db", db, "--n", str(args.first_search), "--dim", str(DIM)])
            for _ in range(args.rounds):
                ours = run_json([str(exe), "open", "--db", db, "--dim", str(DIM), "--k", str(K), "--queries", "5"])
                t0 = time.perf_counter()
                con = sqlite3.connect(db)
                for _row in con.execute("SELECT id, embedding, metadata, sys_from, sys_to FROM quorvel_vec NOT INDEXED "
                                        "WHERE idx = ? ORDER BY rowid", ("quorvel_bench_chunks_idx",)):
                    pass
                con.close()
                first.append((ours, (time.perf_counter() - t0) * 1000))

    print(f"vector search: {DIM}-dim, k={K}, one query at a time, {args.queries} queries, median latency")
    print(f"{'vectors':>8} | {'embedded ms':>11} | {'numpy ms':>8} | {'ratio':>5} | {'same top-k':>10} | "
          f"{'first load ms':>13}")
    print("-" * 74)
    for n, ours, np_ms, same in rows:
        print(f"{n:>8} | {ours['median_ms']:>11.3f} | {np_ms:>8.3f} | {ours['median_ms'] / np_ms:>5.2f} | "
              f"{same * 100:>9.1f}% | {ours['load_ms']:>13.0f}")
    print()
    print(f"atomic writes: batches of 50 (25 record puts + 25 {DIM}-dim vector upserts), file store")
    print(f"{'batches':>8} | {'rows':>6} | {'seconds':>7} | {'rows/s':>7}")
    print("-" * 38)
    print(f"{write['batches']:>8} | {write['rows']:>6} | {write['ms'] / 1000:>7.2f} | {write['rows_per_s']:>7.0f}")
    if first:
        raw = args.first_search * DIM * 4 / 1e6
        print()
        print(f"first search after open: {args.first_search} chunk-like rows, {DIM} floats ({raw:.0f} MB as f32), "
              f"alternating rounds")
        print(f"{'round':>5} | {'first search ms':>15} | {'sqlite3 fetch ms':>16} | {'ratio':>5} | {'memory MB':>9}")
        print("-" * 63)
        for r, (ours, fetch_ms) in enumerate(first, 1):
            print(f"{r:>5} | {ours['first_ms']:>15.0f} | {fetch_ms:>16.0f} | {ours['first_ms'] / fetch_ms:>5.2f} | "
                  f"{ours['rss_growth_mb']:>9.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
