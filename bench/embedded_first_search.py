#!/usr/bin/env python3
"""The embedded store's vector index in a fresh process, against sqlite-vec
on the same vectors, in one run, printed as a table.

N chunk-like rows (768 floats, metadata with a 2 KB text and two fields a
filter can pass one row in 10 or in 100 by) are written to a "sqlite://"
file; the same vectors and fields go into a sqlite-vec `vec0` table (cosine,
the two fields as metadata columns) in another file. Then, in fresh
processes, alternating, per round:
- open and first search: connecting and the first top-30 search (which reads
  the index), and the anonymous memory the process gained over it, per
  vector beside the floor of its floats and its 4-byte id;
- search: the median of later searches, unfiltered and with a filter that
  passes one row in 10 and one in 100 (and, for the embedded store, a
  valid-time window that passes one in 100), and the embedded store's first
  filtered search, which reads the filter's field from every row once;
- a write beside the first search: a one-key write started 20 ms into the
  first search, beside the same write alone.

Usage: python3 bench/embedded_first_search.py [--build-dir DIR] [--sizes 100000,500000] [--rounds 3]
"""
import argparse
import contextlib
import json
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_tools import ROOT, build, run_json

DIM = 768
K = 30
QUERIES = 20


def rss_anon() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1]) * 1024
    return 0


def vec_connect(path: str):
    import apsw
    import sqlite_vec

    con = apsw.Connection(path)
    con.enable_load_extension(True)
    con.load_extension(sqlite_vec.loadable_path())
    return con


def vec_fill(vectors: str, path: str, n: int) -> None:
    import numpy as np

    m = np.fromfile(vectors, dtype=np.float32).reshape(n, DIM)
    con = vec_connect(path)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute(f"CREATE VIRTUAL TABLE chunks USING vec0(embedding float[{DIM}] distance_metric=cosine, "
                "tenth integer, hundredth integer)")
    con.execute("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT)")
    with con:
        con.executemany("INSERT INTO chunks (rowid, embedding, tenth, hundredth) VALUES (?, ?, ?, ?)",
                        ((i + 1, m[i].tobytes(), i % 10, i % 100) for i in range(n)))
    con.close()


@contextlib.contextmanager
def filled(exe: Path, n: int, shape: str = "random"):
    """The two files of n rows each (ours; sqlite-vec's holds the live ones,
    fewer where the shape keeps history), in a folder removed afterwards."""
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as tmp:
        t = Path(tmp)
        ours_db, vec_db, vectors = str(t / "ours.db"), str(t / "vec.db"), str(t / "vectors")
        made = run_json([str(exe), "fill", "--db", ours_db, "--n", str(n), "--dim", str(DIM), "--shape", shape,
                         "--vectors-out", vectors])
        vec_fill(vectors, vec_db, made["live"])
        os.unlink(vectors)
        yield ours_db, vec_db


KNN = "SELECT rowid, distance FROM chunks WHERE embedding MATCH ? AND k = ?"


def vec_open(path: str, n: int) -> None:
    """Runs in a fresh process; prints one JSON line."""
    import numpy as np

    rng = np.random.default_rng(7)
    qs = rng.standard_normal((QUERIES + 1, DIM)).astype(np.float32)
    qs /= np.linalg.norm(qs, axis=1, keepdims=True)
    rss0 = rss_anon()
    t0 = time.perf_counter()
    con = vec_connect(path)
    hits = list(con.execute(KNN, (qs[0].tobytes(), K)))
    first = (time.perf_counter() - t0) * 1000
    rss1 = rss_anon()
    assert len(hits) == K
    med = {}
    for name, cond in (("median_ms", ""), ("tenth_ms", " AND tenth = 0"), ("hundredth_ms", " AND hundredth = 0")):
        lat = []
        for _ in range(3):
            for q in qs[1:]:
                t = time.perf_counter()
                list(con.execute(KNN + cond, (q.tobytes(), K)))
                lat.append((time.perf_counter() - t) * 1000)
        med[name] = statistics.median(lat)
    print(json.dumps({"open_first_ms": first, "rss_growth_mb": (rss1 - rss0) / 1e6, **med}))


def vec_beside(path: str) -> None:
    """A one-key write on a second connection, alone and 20 ms into the first
    search of a fresh process."""
    import numpy as np

    q = np.random.default_rng(7).standard_normal(DIM).astype(np.float32)
    writer = vec_connect(path)
    writer.execute("PRAGMA busy_timeout = 5000")

    def write(i: int) -> float:
        t = time.perf_counter()
        with writer:
            writer.execute("INSERT OR REPLACE INTO kv VALUES (?, '{}')", (f"beside:{i}",))
        return (time.perf_counter() - t) * 1000

    write(0)
    alone = write(1)
    out = {}

    def search():
        t = time.perf_counter()
        con = vec_connect(path)
        list(con.execute(KNN, (q.tobytes(), K)))
        out["first_search_ms"] = (time.perf_counter() - t) * 1000

    th = threading.Thread(target=search)
    th.start()
    time.sleep(0.02)
    beside = write(2)
    th.join()
    print(json.dumps({"write_alone_ms": alone, "write_beside_ms": beside, **out}))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--sizes", default="100000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--vec", nargs=3, metavar=("MODE", "PATH", "N"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.vec:
        mode, path, n = args.vec
        {"open": lambda: vec_open(path, int(n)), "beside": lambda: vec_beside(path)}[mode]()
        return 0

    exe = build(Path(args.build_dir), "embedded_vector_search")
    me = [sys.executable, __file__]
    for n in (int(s) for s in args.sizes.split(",")):
        with filled(exe, n) as (ours_db, vec_db):
            rows = []
            for _ in range(args.rounds):
                ours = run_json([str(exe), "open", "--db", ours_db, "--dim", str(DIM), "--k", str(K),
                                 "--queries", str(QUERIES)])
                theirs = run_json(me + ["--vec", "open", vec_db, str(n)])
                ours_w = run_json([str(exe), "beside", "--db", ours_db, "--dim", str(DIM), "--k", str(K)])
                theirs_w = run_json(me + ["--vec", "beside", vec_db, str(n)])
                rows.append((ours, theirs, ours_w, theirs_w))
        floor = DIM * 4 + 4
        print(f"\n{n} vectors, {DIM}-dim, k={K}, fresh processes, {args.rounds} rounds (embedded | sqlite-vec)")
        print(f"{'round':>5} | {'open + first search ms':>22} | {'ratio':>5} | {'write alone / beside ms':>31} | "
              f"{'memory B/vector':>22}")
        for r, (o, v, ow, vw) in enumerate(rows, 1):
            first = o["open_ms"] + o["first_ms"]
            per = o["rss_growth_mb"] * 1e6 / n
            print(f"{r:>5} | {first:>10.0f} | {v['open_first_ms']:>9.0f} | {first / v['open_first_ms']:>5.2f} | "
                  f"{ow['write_alone_ms']:>5.2f} / {ow['write_beside_ms']:>5.2f} | {vw['write_alone_ms']:>5.2f} / "
                  f"{vw['write_beside_ms']:>5.2f} | {per:>6.0f} ({per / floor:.2f}x {floor}) | "
                  f"{v['rss_growth_mb'] * 1e6 / n:>5.0f}")
        print(f"{'round':>5} | {'search ms':>15} | {'1 in 10 ms':>15} | {'1 in 100 ms':>15} | {'window 1 in 100':>15} | "
              f"{'first filtered ms':>17}")
        for r, (o, v, ow, vw) in enumerate(rows, 1):
            print(f"{r:>5} | {o['median_ms']:>6.2f} | {v['median_ms']:>6.1f} | {o['tenth_ms']:>6.2f} | "
                  f"{v['tenth_ms']:>6.1f} | {o['hundredth_ms']:>6.2f} | {v['hundredth_ms']:>6.1f} | "
                  f"{o['window_ms']:>15.2f} | {o['first_filtered_ms']:>17.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
