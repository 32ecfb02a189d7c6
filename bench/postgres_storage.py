#!/usr/bin/env python3
"""Benchmarks of the PostgreSQL store beside the embedded one, as a table.

Starts a throwaway PostgreSQL server (the tests' pg_test_server), builds
bench/postgres_storage, then, in one run:
- atomic writes: rows per second for batches of 50 (25 record puts and 25
  768-dim vector upserts), PostgreSQL (working role, row-level security on)
  and a "sqlite://" file store;
- ingest: episodes per second of 2 KB Markdown episodes through the engine
  (a cheap hashing embedder, so the store is what is timed), both backends;
- vector search, for each data shape of pg_vector_data ("gauss": two-level
  Gaussian topics; "zipf": 2,000 clusters of Zipf-distributed sizes,
  stretched, 4 % near duplicates, 10 % of queries far from any cluster): a
  scope of N rows beside scopes of 5,000, 10,000 and 20,000 rows and 51 of
  1,000, loaded with COPY as the vector upsert writes them, under the first
  eight schema scripts; the graph index built on the filled table by the
  later scripts; then k=30, one query at a time through the store: median
  and p99 latency, recall@30 against the exact ranking (numpy), "short"
  (queries with fewer than min(k, rows that pass) hits) and "unordered"
  (queries whose hits are not best first) and "recall < 0.5" (queries that
  missed most of their true neighbours) and "distance +" (how much farther
  the hits are than the true top k, on average: what a missed neighbour
  costs), per case; a case whose queries include the far ones gives their
  recall apart, after the near ones'. The cases: no filter, one row in
  ten at random ("1/10"), one in ten following the clusters ("1/10 cl"), one
  in a hundred ("1/100"); "far" are the queries far from every cluster, and
  "self" are stored vectors of the scope (recall: found themselves first).
  Last, rows/s of 20 batches of 50 vector upserts into the large scope and
  into a small one.

Usage: python3 bench/postgres_storage.py [--build-dir DIR] [--n 100000] [--shapes gauss,zipf] [--only-search]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench_tools import ROOT, build, run_json
import pg_vector_data as vd

sys.path.insert(0, str(ROOT / "quorvel-storage-postgres" / "tests"))
import pg_test_server as pg  # noqa: E402

DIM = vd.DIM
K = 30
MIDS = (5000, 10000, 20000)


def memory_size(text):
    if not re.fullmatch(r"[0-9]{1,6}(kB|MB|GB)", text):
        raise argparse.ArgumentTypeError("a size such as 512MB or 2GB")
    return text


def psql_cmd(state, db):
    return ([str(Path(state["bin"]) / "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", state["host"], "-p",
             str(state["port"]), "-U", pg.ADMIN, "-d", db],
            dict(os.environ, PGPASSWORD=state["admin_password"]))


def query(state, db, sql):
    cmd, env = psql_cmd(state, db)
    return subprocess.run(cmd + ["-A", "-t", "-c", sql], env=env, capture_output=True, text=True,
                          check=True).stdout.strip()


def search_shape(exe, state, t, shape_name, args):
    """Loads one shape, builds the index, runs every case; returns the rows
    of the table and the figures around them."""
    load = os.getloadavg()[0]
    db = f"s_{shape_name}"
    pg.create_database(state, db)
    url, admin = pg.url(state, "app", db), pg.url(state, "admin", db)
    run_json([exe, "migrate", "--admin", admin, "--first", "8"])
    cmd, env = psql_cmd(state, db)
    shape = vd.Shape(shape_name)
    rng = np.random.default_rng(1)
    scopes = [("big", "b", args.n)] + [(f"mid{m}", f"m{m}-", m) for m in MIDS] + [("small", "s", 1000)]
    scopes += [(f"other-{i}", f"o{i}-", 1000) for i in range(args.others)]
    data = {}
    t0 = time.time()
    for name, prefix, count in scopes:
        v, cl = shape.points(count, rng, duplicates=0.04 if shape_name == "zipf" else 0.0)
        g, c, h, payloads = vd.payload_fields(cl, rng)
        if not name.startswith("other"):
            data[name] = (prefix, v, {"g": g, "c": c, "h": h})
        vd.copy_rows(cmd, env, name, prefix, v, payloads)
    load_s = time.time() - t0
    index_s = run_json([exe, "migrate", "--admin", admin])["seconds"]
    query(state, db, "ANALYZE chunks")
    qrng = np.random.default_rng(7)
    qs, far = shape.queries(args.queries, qrng, off_topic=0.1 if shape_name == "zipf" else 0.0)
    near = ~far
    # (case, scope, field, value, queries, keep-mask over the scope's rows or None, which queries)
    cases = []
    prefix, bv, bf = data["big"]
    cases.append(("big", "big", "-", 0, qs[near], None))
    if far.any():
        cases.append(("big far", "big", "-", 0, qs[far], None))
    cases.append(("big 1/10", "big", "g", 3, qs, bf["g"] == 3))
    cases.append(("big 1/10 cl", "big", "c", 3, qs, bf["c"] == 3))
    cases.append(("big 1/100", "big", "h", 3, qs, bf["h"] == 3))
    for m in MIDS:
        name = f"mid{m}"
        cases.append((name, name, "-", 0, qs, None))
        cases.append((f"{name} 1/10", name, "g", 3, qs, data[name][2]["g"] == 3))
    cases.append(("mid10000 self", "mid10000", "-", 0, data["mid10000"][1][:: max(1, 10000 // args.queries)], None))
    cases.append(("small", "small", "-", 0, qs, None))
    cases.append(("small 1/10", "small", "g", 3, qs, data["small"][2]["g"] == 3))
    lines = []
    for i, (name, scope, field, value, q, _) in enumerate(cases):
        path = t / f"{db}-q{i}.f32"
        q.astype(np.float32).tofile(path)
        lines.append(f"{name.replace(' ', '_')} {scope} {field} {value} {path}")
    (t / f"{db}-cases").write_text("\n".join(lines) + "\n")
    results = t / f"{db}-results"
    proc = subprocess.Popen([exe, "cases", "--url", url, "--admin", admin, "--k", str(K), "--cases",
                             str(t / f"{db}-cases"), "--results-out", str(results), "--writes", "20",
                             "--write-scopes", "big,other-0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    if proc.stdout.readline().strip() != "ready":
        sys.exit("the search benchmark did not start")
    # Index builds the first searches started run to their end first.
    t0, quiet = time.time(), 0
    while quiet < 3:
        busy = int(query(state, db, "SELECT count(*) FROM pg_stat_progress_create_index"))
        quiet = 0 if busy else quiet + 1
        time.sleep(1)
    settle_s = time.time() - t0 - 3
    out, _ = proc.communicate("go\n")
    if proc.returncode != 0:
        sys.exit("the search benchmark failed")
    timed = __import__("json").loads(out.strip().splitlines()[-1])
    got = {}
    for line in results.read_text().splitlines():
        name, *ids = line.split()
        got.setdefault(name, []).append(ids)
    rows = []
    for name, scope, field, value, q, keep in cases:
        key = name.replace(" ", "_")
        prefix, vectors, _ = data[scope]
        hits = got[key]
        passing = len(vectors) if keep is None else int(keep.sum())
        short = sum(len(h) < min(K, passing) for h in hits)
        gap = 0.0
        if name.endswith("self"):
            step = max(1, 10000 // args.queries)
            per = [float(bool(h) and h[0] == f"{prefix}{j * step}") for j, h in enumerate(hits)]
        else:
            tops = vd.exact_tops(vectors, q, K, keep)
            per = [len(set(h) & {f"{prefix}{i}" for i in top}) / min(K, passing) for h, top in zip(hits, tops)]
            gap = vd.distance_gap(vectors, q, [[int(x[len(prefix):]) for x in h] for h in hits], tops)
        r = timed[key]
        lost = sum(p < 0.5 for p in per)
        recall = f"{np.mean(per):.3f}"
        if q is qs and far.any():
            per = np.asarray(per)
            recall += f" ({per[~far].mean():.3f} / {per[far].mean():.3f})"
        rows.append((name, r["median_ms"], r["p99_ms"], recall, gap, short, r["unordered"], lost, len(hits)))
    indexes = query(state, db, "SELECT count(*) || ' graph indexes, ' || pg_size_pretty(sum(pg_relation_size(c.oid))) "
                               "FROM pg_class c JOIN pg_am am ON am.oid = c.relam WHERE am.amname = 'hnsw'")
    return {"rows": rows, "load": (load, os.getloadavg()[0]), "load_s": load_s, "index_s": index_s, "settle_s": settle_s, "indexes": indexes,
            "writes": {k[7:]: v for k, v in timed.items() if k.startswith("writes ")}}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--others", type=int, default=50, help="scopes of 1000 rows besides the searched ones")
    ap.add_argument("--shapes", default="gauss,zipf")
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
            # Graph indexes are built in memory while they fit.
            pg._psql(state, f"ALTER SYSTEM SET maintenance_work_mem = '{args.index_memory}'")
            pg._psql(state, "SELECT pg_reload_conf()")
            shapes = {name: search_shape(exe, state, t, name, args) for name in args.shapes.split(",")}
        finally:
            pg.stop(t / "server")

    if write:
        print(f"atomic writes, batches of 50 (25 record puts + 25 {DIM}-dim vector upserts), {args.batches} batches")
        for name, r in write.items():
            print(f"  {name:>9}: {r['rows_per_s']:>8.0f} rows/s")
        print(f"ingest of 2 KB episodes, {args.episodes} episodes")
        for name, r in ingest.items():
            print(f"  {name:>9}: {r['episodes_per_s']:>8.1f} episodes/s")
    print(f"PostgreSQL vector search, k={K}, {args.queries} queries per case")
    for name, r in shapes.items():
        print(f"\nshape {name}: a scope of {args.n} rows, scopes of {', '.join(map(str, MIDS))} and "
              f"{args.others + 1} of 1000; loaded in {r['load_s']:.0f} s, shared graph index built in "
              f"{r['index_s']:.0f} s, scope indexes settled {r['settle_s']:.0f} s after the first searches; "
              f"{r['indexes']}; load average {r['load'][0]:.1f} before, {r['load'][1]:.1f} after; vector upserts: " +
              ", ".join(f"{s} {v:.0f} rows/s" for s, v in r["writes"].items()))
        print("| case | p50 ms | p99 ms | recall@30 (near / far) | distance + | short | unordered | recall < 0.5 | "
              "queries |")
        print("|---|---|---|---|---|---|---|---|---|")
        for case, p50, p99, rec, gap, short, unordered, lost, count in r["rows"]:
            print(f"| {case} | {p50:.1f} | {p99:.1f} | {rec} | {100 * gap:.2f} % | {short} | {unordered} | {lost} | "
                  f"{count} |")
    return 0


if __name__ == "__main__":
    os.environ.setdefault("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-bench")
    os.environ.setdefault("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-bench")
    sys.exit(main())
