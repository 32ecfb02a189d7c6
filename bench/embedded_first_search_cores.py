#!/usr/bin/env python3
"""A fresh process's open and first search, the embedded store against
sqlite-vec, on chosen core sets, quiet and with another process spinning on
every core of the set, in one run.

The files are those of embedded_first_search.py (N rows of 768 floats, a
"sqlite://" file and a sqlite-vec `vec0` table). Per configuration (a size,
a core set, quiet or busy), fresh processes of each side run in turn, pinned
to the set; each opens its file and makes one top-30 search. Printed per
configuration: each side's median and the ratio of the medians (embedded
over sqlite-vec; below 1 the embedded store is faster), and the machine's
load average at the time, since other work on it shifts both sides. With
--before, another build of the embedded side runs in turn too, and its ratio
is printed beside.

The data comes in shapes (--shapes): "random" directions, "clustered" (50
clusters of very unequal sizes, the query off them all) and "history" (half
the rows closed versions of the other half, which sqlite-vec does not keep).

Usage: python3 bench/embedded_first_search_cores.py [--build-dir DIR] [--sizes 100000,500000]
         [--shapes random,clustered,history] [--cores 1,2,4] [--loads quiet,spin] [--rounds 15] [--before EXE]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from bench_tools import ROOT, build
from embedded_first_search import DIM, K, KNN, filled, vec_connect


def vec_first(path: str) -> None:
    """Runs in a fresh process: sqlite-vec's open and first search."""
    import apsw  # noqa: F401  (imported before the clock, as the engine's library is loaded before it)
    import numpy as np
    import sqlite_vec  # noqa: F401

    q = np.random.default_rng(7).standard_normal(DIM).astype(np.float32)
    q /= np.linalg.norm(q)
    t0 = time.perf_counter()
    con = vec_connect(path)
    hits = list(con.execute(KNN, (q.tobytes(), K)))
    first = (time.perf_counter() - t0) * 1000
    assert len(hits) == K
    print(json.dumps({"open_first_ms": first}))


def spinners(cores):
    """One process per core, each spinning on its core at normal priority."""
    procs = []
    for c in cores:
        procs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                      preexec_fn=lambda c=c: os.sched_setaffinity(0, {c})))
    time.sleep(0.2)  # let them reach their cores
    return procs


def pinned(cores):
    return lambda: os.sched_setaffinity(0, set(cores))


def run_pinned(cmd, cores):
    res = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=pinned(cores))
    if res.returncode != 0:
        sys.exit(f"{cmd[0]} failed:\n{res.stdout}\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def first_search(exe, db: str, cores) -> float:
    o = run_pinned([str(exe), "open", "--db", db, "--dim", str(DIM), "--k", str(K), "--queries", "0"], cores)
    return o["open_ms"] + o["first_ms"]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--sizes", default="100000")
    ap.add_argument("--cores", default="1,2,4", help="core counts; each set is the first N cores this process may use")
    ap.add_argument("--shapes", default="random")
    ap.add_argument("--loads", default="quiet,spin")
    # One process on one core of a shared machine varies by a third from run
    # to run: fewer rounds leave the median's ratio a few percent either way.
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--before", metavar="EXE", help="another build's embedded_vector_search, run in turn too")
    ap.add_argument("--vec-first", metavar="PATH", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.vec_first:
        vec_first(args.vec_first)
        return 0

    exe = build(Path(args.build_dir), "embedded_vector_search")
    me = [sys.executable, __file__]
    allowed = sorted(os.sched_getaffinity(0))
    counts = [int(c) for c in args.cores.split(",")]
    if max(counts) > len(allowed):
        sys.exit(f"only {len(allowed)} cores allowed")
    loads = args.loads.split(",")
    results = []
    for n, shape in ((int(s), shape) for s in args.sizes.split(",") for shape in args.shapes.split(",")):
        with filled(exe, n, shape) as (ours_db, vec_db):
            for count in counts:
                cores = allowed[:count]
                for load in loads:
                    spin = spinners(cores) if load == "spin" else []
                    try:
                        ours, theirs, before = [], [], []
                        for r in range(args.rounds + 1):
                            o = first_search(exe, ours_db, cores)
                            v = run_pinned(me + ["--vec-first", vec_db], cores)
                            b = first_search(args.before, ours_db, cores) if args.before else None
                            if r == 0:
                                continue  # the file's pages into the page cache for both
                            ours.append(o)
                            theirs.append(v["open_first_ms"])
                            if b is not None:
                                before.append(b)
                    finally:
                        for p in spin:
                            p.kill()
                            p.wait()
                    row = (n, shape, count, load, statistics.median(ours), statistics.median(theirs), min(ours), max(ours),
                           min(theirs), max(theirs), os.getloadavg()[0],
                           statistics.median(before) / statistics.median(theirs) if before else None)
                    results.append(row)
                    print(f"{n:>7} rows, {shape}, {count} core(s), {load:>5}: {row[4]:>6.0f} ms vs {row[5]:>6.0f} ms, "
                          f"ratio {row[4] / row[5]:.2f}", flush=True)
    print(f"\nopen + first search, top-{K} of {DIM}-dim vectors, fresh processes in turn, {args.rounds} rounds each, "
          f"medians (min-max)")
    print(f"{'rows':>7} | {'shape':>9} | {'cores':>5} | {'load':>5} | {'embedded ms':>21} | {'sqlite-vec ms':>21} | {'ratio':>5} | "
          f"{'loadavg':>7}" + (" | before's ratio" if args.before else ""))
    for n, shape, count, load, o, v, olo, ohi, vlo, vhi, la, b in results:
        print(f"{n:>7} | {shape:>9} | {count:>5} | {load:>5} | {o:>6.0f} ({olo:>5.0f}-{ohi:>5.0f}) | {v:>6.0f} ({vlo:>5.0f}-{vhi:>5.0f}) | "
              f"{o / v:>5.2f} | {la:>7.2f}" + (f" | {b:>15.2f}" if b is not None else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
