"""Memory of ingest per heading.

Run with the module installed (scripts/install.sh or scripts/test.sh):
    .venv/bin/python bench/ingest_memory.py

Each size runs in a fresh process: it opens "memory://" (the no-op embedder
of width 768, as without model files), ingests one episode of N headings
("# a" and a blank line each) and reports its peak resident memory. The
bytes per heading are the slope of the peak between the sizes; the bytes the
stored rows take are shown beside it (the database's page count after the
ingest, also per heading).
"""
import json
import os
import subprocess
import sys

SIZES = [0, 10_000, 20_000, 40_000]

CHILD = r"""
import asyncio, json, os, resource, sys
os.environ.setdefault("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-embedder")
os.environ.setdefault("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-reranker")
import quorvel

n = int(sys.argv[1])
path = sys.argv[2]

async def main():
    q = await quorvel.Quorvel.open(f"sqlite://{path}")
    clock = {"wall_ms": 1_700_000_000_000, "counter": 0, "node_id": 0}
    await q.ingest({
        "id": "01ARZ3NDEKTSV4RRFFQ69G5FAV", "scope": "_dev_", "source": "doc", "content": "# a\n\n" * n,
        "bt": {"valid": [clock, None], "sys": [clock, None]},
    })

asyncio.run(main())
import sqlite3
with sqlite3.connect(path) as c:
    pages = c.execute("PRAGMA page_count").fetchone()[0] * c.execute("PRAGMA page_size").fetchone()[0]
print(json.dumps({"peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, "stored": pages}))
"""


def run(n, tmp):
    path = os.path.join(tmp, f"m{n}.db")
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), path], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"size {n} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        rows = [(n, run(n, tmp)) for n in SIZES]
    print(f"{'headings':>9} {'peak RSS MB':>12} {'stored MB':>10}")
    for n, r in rows:
        print(f"{n:>9} {r['peak'] / 2**20:>12.1f} {r['stored'] / 2**20:>10.1f}")
    (n0, r0), (n1, r1) = rows[1], rows[-1]
    per = (r1["peak"] - r0["peak"]) / (n1 - n0)
    stored = (r1["stored"] - r0["stored"]) / (n1 - n0)
    print(f"peak bytes per heading: {per:.0f}; stored bytes per heading: {stored:.0f}; ratio {per / stored:.2f}")


if __name__ == "__main__":
    main()
