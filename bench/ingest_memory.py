"""Memory of ingest: per heading, and for whole documents against a bound.

Run with the module installed (scripts/install.sh or scripts/test.sh):
    .venv/bin/python bench/ingest_memory.py [--skip-headings] [--sizes-mb 5,50]

Every measurement runs in a fresh process that opens a "sqlite://" file
(the no-op embedder of width 768, as without model files) and ingests one
episode.

Headings: episodes of N headings ("# a" and a blank line each); the bytes
per heading are the slope of the peak resident memory between the sizes,
shown beside the bytes the stored rows take (the database's page count
after the ingest, also per heading).

Documents: generated Markdown of 5 MB and 50 MB (sections of a heading,
paragraphs, lists and code blocks, about 1.4 KB a section, the same text on
every run). The child reads the document, opens the engine, resets its peak
(/proc/self/clear_refs) and ingests; the peak is VmHWM, the whole process
with the caller's own copy of the text. Reported as a multiple of the
document, with the bound:

    peak <= 8 x document + 4 x 768 bytes x (chunks + sections) + 150 MiB

The middle term is the vectors, which an ingest holds from the embedding
to the write and which grow with the number of chunks and sections, not
with the bytes (for this text they come to about 4x the document). The
fixed part is the interpreter and module, the embedding cache, SQLite's
caches and the thread stacks.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile

HEADING_SIZES = [0, 10_000, 20_000, 40_000]
DOC_SIZES_MB = [5, 50]
DIM = 768
BOUND_DOC = 8
BOUND_FIXED = 150 * 2**20

HEADINGS_CHILD = r"""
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

DOCUMENT_CHILD = r"""
import asyncio, json, logging, os, re, sqlite3, sys
os.environ.setdefault("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-embedder")
os.environ.setdefault("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-reranker")
logging.disable(logging.WARNING)  # the fallback warnings of a set-up without model files
import quorvel

def status(field):
    return int(re.search(field + r":\s+(\d+)", open("/proc/self/status").read()).group(1)) * 1024

with open(sys.argv[1], encoding="utf-8") as f:
    content = f.read()
path = sys.argv[2]

async def main():
    q = await quorvel.Quorvel.open(f"sqlite://{path}")
    clock = {"wall_ms": 1_700_000_000_000, "counter": 0, "node_id": 0}
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak so far (reading the file) is not the ingest's
    before = status("VmRSS")
    await q.ingest({
        "id": "01ARZ3NDEKTSV4RRFFQ69G5FAV", "scope": "_dev_", "source": "doc", "content": content,
        "bt": {"valid": [clock, None], "sys": [clock, None]},
    })
    return before

before = asyncio.run(main())
peak = status("VmHWM")
with sqlite3.connect(path) as c:
    vectors = c.execute("SELECT count(*) FROM quorvel_vec").fetchone()[0]
print(json.dumps({"before": before, "peak": peak, "vectors": vectors, "bytes": len(content.encode())}))
"""

WORDS = (
    "the a of to and in is that for on with as by this be are from at or an it not which have has can will engine "
    "memory agent record chunk section heading query vector index scope episode write batch store tenant clock "
    "stamp graph node edge fact entity summary token budget overlap offset path source text rotation keys deploy "
    "branch paging on-call engineer review schedule release notes design document"
).split()


def document(size, seed=1):
    """Sections of a heading (levels 1 to 3) and two to six blocks:
    paragraphs of 30 to 120 words, lists, fenced code."""
    r = random.Random(seed)
    out, n, h = [], 0, 0
    while n < size:
        h += 1
        level = r.choice([1, 2, 2, 3, 3, 3])
        part = "#" * level + " " + " ".join(r.choice(WORDS) for _ in range(r.randint(2, 6))).capitalize()
        part += f" {h}\n\n"
        for _ in range(r.randint(2, 6)):
            kind = r.random()
            if kind < 0.7:
                part += " ".join(r.choice(WORDS) for _ in range(r.randint(30, 120))).capitalize() + ".\n\n"
            elif kind < 0.85:
                items = (" ".join(r.choice(WORDS) for _ in range(r.randint(4, 14))) for _ in range(r.randint(2, 6)))
                part += "".join(f"- {item}\n" for item in items) + "\n"
            else:
                lines = (f"x = {r.choice(WORDS)}({r.randint(0, 999)})\n" for _ in range(r.randint(2, 8)))
                part += "```\n" + "".join(lines) + "```\n\n"
        out.append(part)
        n += len(part)
    return "".join(out)[:size]


def child(code, *args):
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{args[0]} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def headings(tmp):
    rows = [(n, child(HEADINGS_CHILD, n, os.path.join(tmp, f"m{n}.db"))) for n in HEADING_SIZES]
    print(f"{'headings':>9} {'peak RSS MB':>12} {'stored MB':>10}")
    for n, r in rows:
        print(f"{n:>9} {r['peak'] / 2**20:>12.1f} {r['stored'] / 2**20:>10.1f}")
    (n0, r0), (n1, r1) = rows[1], rows[-1]
    per = (r1["peak"] - r0["peak"]) / (n1 - n0)
    stored = (r1["stored"] - r0["stored"]) / (n1 - n0)
    print(f"peak bytes per heading: {per:.0f}; stored bytes per heading: {stored:.0f}; ratio {per / stored:.2f}")


def documents(tmp, sizes_mb):
    print(f"bound: peak <= {BOUND_DOC} x document + {4 * DIM} bytes x (chunks + sections) + "
          f"{BOUND_FIXED // 2**20} MiB")
    print(f"{'document MB':>11} {'before MB':>9} {'peak MB':>8} {'peak/doc':>8} {'vectors MB':>10} "
          f"{'bound MB':>8} {'(bound-fixed)/doc':>17}  within")
    within = True
    for mb in sizes_mb:
        text_path = os.path.join(tmp, f"doc{mb}.md")
        with open(text_path, "w", encoding="utf-8") as f:
            f.write(document(mb * 10**6))
        r = child(DOCUMENT_CHILD, text_path, os.path.join(tmp, f"doc{mb}.db"))
        doc, peak = r["bytes"], r["peak"]
        vectors = r["vectors"] * DIM * 4
        bound = BOUND_DOC * doc + vectors + BOUND_FIXED
        ok = peak <= bound
        within &= ok
        print(f"{doc / 2**20:>11.1f} {r['before'] / 2**20:>9.1f} {peak / 2**20:>8.1f} {peak / doc:>8.1f} "
              f"{vectors / 2**20:>10.1f} {bound / 2**20:>8.1f} {(bound - BOUND_FIXED) / doc:>17.1f}  "
              f"{'yes' if ok else 'NO'}")
    return within


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--skip-headings", action="store_true")
    ap.add_argument("--sizes-mb", default=",".join(map(str, DOC_SIZES_MB)))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if not args.skip_headings:
            headings(tmp)
            print()
        ok = documents(tmp, [int(s) for s in args.sizes_mb.split(",")])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
