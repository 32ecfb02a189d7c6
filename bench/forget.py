#!/usr/bin/env python3
"""What forgetting one episode costs as the store grows: by id, and by source, metadata or time.

Builds bench/forget_bench and runs it: a "sqlite://" temp file holding about
1k, then about 100k stored chunks, and in each a fresh three-section episode
ingested and forgotten (soft, then another one hard) per round; prints the
median forget times and the ratio of the medians at the two sizes, and fails
when the hard forget's ratio is above --max-ratio (a forget that scans the
store grows with it; one that follows the episode's own records does not).
Then the same for a forget by source, by metadata and by valid time in files
of about 1k and 100k episodes, each matching one episode per round; fails
when any of their ratios is above --max-ratio.

Usage: python3 bench/forget.py [--build-dir DIR] [--rounds 31] [--large 100000]
"""
import argparse
import sys
from pathlib import Path

from bench_tools import ROOT, build, run_json


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--rounds", type=int, default=31)
    ap.add_argument("--small", type=int, default=1000)
    ap.add_argument("--large", type=int, default=100_000)
    ap.add_argument("--episodes-small", type=int, default=1000)
    ap.add_argument("--episodes-large", type=int, default=100_000)
    ap.add_argument("--max-ratio", type=float, default=2.0)
    args = ap.parse_args()
    exe = build(Path(args.build_dir), "forget_bench")
    r = run_json([str(exe), "--rounds", str(args.rounds), "--small", str(args.small), "--large", str(args.large),
                  "--episodes-small", str(args.episodes_small), "--episodes-large", str(args.episodes_large)])
    print(f"{'forget by id':<14} {'ms at ' + str(r['small_chunks']):>14} {'ms at ' + str(r['large_chunks']):>14} "
          f"{'ratio':>7}")
    for kind in ("hard", "soft"):
        print(f"{kind:<14} {r[kind + '_ms_small']:>14.3f} {r[kind + '_ms_large']:>14.3f} {r[kind + '_ratio']:>7.2f}")
    failed = r["hard_ratio"] > args.max_ratio
    if failed:
        print(f"hard forget ratio {r['hard_ratio']:.2f} is above {args.max_ratio}", file=sys.stderr)
    print(f"{'forget by':<14} {'ms at ' + str(r['small_episodes']):>14} {'ms at ' + str(r['large_episodes']):>14} "
          f"{'ratio':>7}  (episodes)")
    for target, t in r["targets"].items():
        for kind in ("hard", "soft"):
            ratio = t[kind + "_ratio"]
            print(f"{target + ' ' + kind:<14} {t[kind + '_ms_small']:>14.3f} {t[kind + '_ms_large']:>14.3f} {ratio:>7.2f}")
            if ratio > args.max_ratio:
                print(f"{kind} forget by {target} ratio {ratio:.2f} is above {args.max_ratio}", file=sys.stderr)
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
