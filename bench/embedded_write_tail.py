#!/usr/bin/env python3
"""What packing the binary vector copy costs a stream of writes, in the tail.

Each round writes, in two fresh processes one after the other (order
alternating), batches of 50 (25 record puts and 25 768-dim vector upserts)
into a new file store until it holds --vectors vectors: once as this build
writes (floats packed), once as the build before packs wrote (each row keeps
its own floats, no packs). Per round the p50, p99 and max batch latency of
each, and their ratios; then the median of each ratio over the rounds, the
figure to quote (pairing the two in one round keeps it fair on a busy machine).

Usage: python3 bench/embedded_write_tail.py [--build-dir DIR] [--rounds 6] [--vectors 20000]
"""
import argparse
import statistics
import sys
import tempfile
from pathlib import Path

from bench_tools import ROOT, build, run_json

DIM = 768
FIGURES = ("p50_ms", "p99_ms", "max_ms")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--vectors", type=int, default=20000)
    args = ap.parse_args()
    exe = build(Path(args.build_dir), "embedded_vector_search")
    batches = args.vectors // 25
    rounds = []
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as tmp:
        db = str(Path(tmp) / "tail.db")

        def run(packs: int):
            return run_json([str(exe), "tail", "--db", db, "--batches", str(batches), "--dim", str(DIM), "--packs",
                             str(packs)])

        for r in range(args.rounds):
            if r % 2 == 0:
                packed, before = run(1), run(0)
            else:
                before, packed = run(0), run(1)
            rounds.append((packed, before))

    print(f"write tail: {batches} batches of 25 records + 25 {DIM}-dim vectors into a new file store "
          f"({args.vectors} vectors); packed against the build before packs, alternating rounds")
    head = " | ".join(f"{f[:-3] + ' ms':>14}" for f in FIGURES)
    print(f"{'round':>5} | {head} | " + " | ".join(f"{f[:-3] + ' ratio':>9}" for f in FIGURES))
    print("-" * (8 + 17 * len(FIGURES) + 12 * len(FIGURES)))
    ratios = {f: [] for f in FIGURES}
    for r, (packed, before) in enumerate(rounds, 1):
        for f in FIGURES:
            ratios[f].append(packed[f] / before[f])
        cells = " | ".join(f"{packed[f]:>6.2f} / {before[f]:>5.2f}" for f in FIGURES)
        print(f"{r:>5} | {cells} | " + " | ".join(f"{ratios[f][-1]:>9.2f}" for f in FIGURES))
    print("median ratio (packed / before packs): " +
          ", ".join(f"{f[:-3]} {statistics.median(ratios[f]):.2f}" for f in FIGURES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
