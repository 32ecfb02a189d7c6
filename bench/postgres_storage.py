#!/usr/bin/env python3
"""Benchmarks of the PostgreSQL store beside the embedded one, as a table.

Starts a throwaway PostgreSQL server (the tests' pg_test_server), builds
bench/postgres_storage, then, in one run:
- atomic writes: rows per second for batches of 50 (25 record puts and 25
  768-dim vector upserts), PostgreSQL (working role, row-level security on)
  and a "sqlite://" file store;
- ingest: episodes per second of 2 KB Markdown episodes through the engine
  (a cheap hashing embedder, so the store is what is timed), both backends;
- vector search: a scope of N 768-dim vectors and a scope of 1000 among 50
  more scopes of 1000, clustered in topics (about 1000 rows of the large
  scope each) of ten subtopics, loaded under the first eight schema scripts;
  the time the graph index takes to build on the filled table (and how a
  writer fared meanwhile); then, k=30, one query at a time, median and p99
  latency in the large and the small scope without and with a filter (one
  of ten groups), and recall@30 and @10 against the exact ranking (a full
  pass over the scope's vectors in numpy).

Usage: python3 bench/postgres_storage.py [--build-dir DIR] [--n 100000] [--only-search]
"""
import argparse
import os
import re
import sys
import tempfile
from pathlib import Path

from bench_tools import ROOT, build, run_json

sys.path.insert(0, str(ROOT / "quorvel-storage-postgres" / "tests"))
import pg_test_server as pg  # noqa: E402

DIM = 768
K = 30


def exact_tops(vectors, queries, prefix, k, groups=None):
    """The exact top k ids of each query by cosine: one pass over every stored
    vector of the scope, a block at a time."""
    import numpy as np

    m = np.memmap(vectors, dtype=np.float32, mode="r").reshape(-1, DIM)
    qs = np.fromfile(queries, dtype=np.float32).reshape(-1, DIM)
    qs = qs / np.linalg.norm(qs, axis=1, keepdims=True)
    best_s = np.full((len(qs), 0), -np.inf, dtype=np.float32)
    best_i = np.zeros((len(qs), 0), dtype=np.int64)
    for start in range(0, len(m), 50000):
        block = np.asarray(m[start:start + 50000])
        ids = np.arange(start, start + len(block))
        if groups is not None:
            keep = ids % 10 == groups
            block, ids = block[keep], ids[keep]
        scores = (block / np.linalg.norm(block, axis=1, keepdims=True)) @ qs.T
        best_s = np.concatenate([best_s, scores.T], axis=1)
        best_i = np.concatenate([best_i, np.broadcast_to(ids, (len(qs), len(ids)))], axis=1)
        order = np.argsort(-best_s, axis=1, kind="stable")[:, :k]
        best_s = np.take_along_axis(best_s, order, axis=1)
        best_i = np.take_along_axis(best_i, order, axis=1)
    return [[f"{prefix}{i}" for i in row] for row in best_i]


def memory_size(text):
    if not re.fullmatch(r"[0-9]{1,6}(kB|MB|GB)", text):
        raise argparse.ArgumentTypeError("a size such as 512MB or 2GB")
    return text


def recall(got, want, k):
    return sum(len(set(g[:k]) & set(w[:k])) for g, w in zip(got, want)) / (k * len(want))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--others", type=int, default=50, help="scopes of 1000 rows besides the two searched")
    ap.add_argument("--threads", type=int, default=3, help="writers loading the vectors")
    ap.add_argument("--index-memory", default="1GB", type=memory_size, help="the server's maintenance_work_mem")
    ap.add_argument("--only-search", action="store_true", help="skip the write and ingest figures")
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

            write, ingest = {}, {}
            if not args.only_search:
                write = {"postgres": run_json([exe, "write", *urls("w"), "--batches", str(args.batches)]),
                         "embedded": run_json([exe, "write", "--url", f"sqlite://{t}/w.db", "--batches",
                                               str(args.batches)])}
                ingest = {"postgres": run_json([exe, "ingest", *urls("i"), "--episodes", str(args.episodes)]),
                          "embedded": run_json([exe, "ingest", "--url", f"sqlite://{t}/i.db", "--episodes",
                                                str(args.episodes)])}
            files = {name: str(t / name) for name in ("vectors", "small", "queries", "results")}
            # The graph index is built in memory while it fits.
            pg._psql(state, f"ALTER SYSTEM SET maintenance_work_mem = '{args.index_memory}'")
            pg._psql(state, "SELECT pg_reload_conf()")
            search = run_json([exe, "search", *urls("s"), "--n", str(args.n), "--others", str(args.others),
                               "--queries", str(args.queries), "--k", str(K), "--threads", str(args.threads),
                               "--vectors-out", files["vectors"], "--small-vectors-out", files["small"],
                               "--queries-out", files["queries"], "--results-out", files["results"]])
        finally:
            pg.stop(t / "server")
        got = {}
        for line in Path(files["results"]).read_text().splitlines():
            name, *ids = line.split()
            got.setdefault(name, []).append(ids)
        exact = {"big": exact_tops(files["vectors"], files["queries"], "b", K),
                 "big-filtered": exact_tops(files["vectors"], files["queries"], "b", K, groups=3),
                 "small": exact_tops(files["small"], files["queries"], "s", K),
                 "small-filtered": exact_tops(files["small"], files["queries"], "s", K, groups=3)}

    if write:
        print(f"atomic writes, batches of 50 (25 record puts + 25 {DIM}-dim vector upserts), {args.batches} batches")
        for name, r in write.items():
            print(f"  {name:>9}: {r['rows_per_s']:>8.0f} rows/s")
        print(f"ingest of 2 KB episodes, {args.episodes} episodes")
        for name, r in ingest.items():
            print(f"  {name:>9}: {r['episodes_per_s']:>8.1f} episodes/s")
    print(f"PostgreSQL vector search: a scope of {args.n} clustered {DIM}-dim vectors and a scope of 1000 among "
          f"{args.others} more of 1000; loaded in {search['load_s']:.0f} s")
    print(f"  graph index built on the filled tables in {search['index_s']:.1f} s; a writer meanwhile: "
          f"{search['writes_during_index']} writes, slowest {search['write_max_ms']:.0f} ms")
    print(f"  k={K}, {args.queries} queries; filtered = one group of ten")
    for name in ("big", "big-filtered", "small", "small-filtered"):
        r = search[name]
        print(f"  {name:>15}: median {r['median_ms']:.1f} ms, p99 {r['p99_ms']:.1f} ms, "
              f"recall@{K} {recall(got[name], exact[name], K):.3f}, recall@10 {recall(got[name], exact[name], 10):.3f}")
    return 0


if __name__ == "__main__":
    os.environ.setdefault("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-bench")
    os.environ.setdefault("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-bench")
    sys.exit(main())
