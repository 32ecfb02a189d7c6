"""Python log delivery: calls behind a backlog of records, and the event
loop's thread while they wait.

Run with the module installed (scripts/install.sh or scripts/test.sh):
    .venv/bin/python bench/python_log_delivery.py

A handler on the "quorvel" logger takes 1 ms per record. In one run:
1. 100 sequential ingests on "memory://" that log nothing, alone;
2. the same behind a backlog: a burst of 4,000 forgets, each logging a
   warning, has just been awaited, so some 4,000 records wait for the
   handler while the ingests run;
3. 20 sequential forgets (each logs one record) alone and behind the
   backlog: a call waits for its own record, not for the others'.
For each: the wall time, and the CPU time of the loop's thread over that
wall time (an idle loop waits in the selector). The goal is behind the
backlog within 10 % of alone, the loop's thread idle while it waits.
"""
import asyncio
import logging
import os
import time

os.environ.setdefault("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-embedder")
os.environ.setdefault("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-reranker")

import quorvel  # noqa: E402

BURST = 4_000
INGESTS = 100
FORGETS = 20
FORGET = {"target": {"Scope": {"BySource": "doc:none"}}, "options": {"hard": False, "dry_run": False}}


class Slow(logging.Handler):
    def __init__(self):
        super().__init__()
        self.handled = 0

    def emit(self, record):
        time.sleep(0.001)
        self.handled += 1


def episode(n):
    return {"id": "01ARZ3NDEKTSV4RRFFQ6%06d" % n, "scope": "_dev_", "source": "doc:%d" % n,
            "content": "# Bench\n\nEpisode %d logs nothing." % n,
            "bt": {"valid": [{"wall_ms": 1, "counter": 0, "node_id": 0}, None],
                   "sys": [{"wall_ms": 1, "counter": 0, "node_id": 0}, None]}}


async def timed(calls):
    """Wall seconds and the loop thread's CPU seconds of awaiting `calls`
    one after another."""
    cpu, wall = time.thread_time(), time.perf_counter()
    for call in calls:
        await call()
    return time.perf_counter() - wall, time.thread_time() - cpu


def row(name, wall, cpu, n, reference=None):
    ratio = f"{wall / reference:6.2f}" if reference else f"{'':>6}"
    print(f"{name:<34} {wall:8.3f} {wall / n * 1e3:9.2f} {ratio} {cpu:8.3f} {cpu / wall * 100:7.1f}")


async def main():
    handler = Slow()
    logger = logging.getLogger("quorvel")
    logger.setLevel(logging.WARNING)
    logger.addHandler(handler)
    q = await quorvel.Quorvel.open("memory://")
    serial = iter(range(1_000_000))

    def ingests():
        return [lambda n=next(serial): q.ingest(episode(n)) for _ in range(INGESTS)]

    forgets = [lambda: q.forget(FORGET)] * FORGETS
    await timed(ingests())  # warm up

    alone_ingest = await timed(ingests())
    handled = handler.handled
    alone_forget = await timed(forgets)
    await asyncio.sleep(0.5)
    per_forget = (handler.handled - handled) / FORGETS  # its warning, and the audit's on this store

    start = time.perf_counter()
    await asyncio.gather(*[q.forget(FORGET) for _ in range(BURST)])
    burst = time.perf_counter() - start
    emitted = handled + per_forget * (FORGETS + BURST)
    before = emitted - handler.handled
    backlog_ingest = await timed(ingests())
    backlog_forget = await timed(forgets)
    after = emitted + per_forget * FORGETS - handler.handled

    print(f"{'':<34} {'wall s':>8} {'ms/call':>9} {'ratio':>6} {'loop cpu':>8} {'cpu %':>7}")
    row(f"{INGESTS} ingests, alone", *alone_ingest, INGESTS)
    row(f"{INGESTS} ingests, behind the backlog", *backlog_ingest, INGESTS, alone_ingest[0])
    row(f"{FORGETS} forgets, alone", *alone_forget, FORGETS)
    row(f"{FORGETS} forgets, behind the backlog", *backlog_forget, FORGETS, alone_forget[0])
    print(f"the burst of {BURST} forgets took {burst:.2f} s; records waiting for the handler: {before:.0f} before the "
          f"calls behind the backlog, {after:.0f} after")


asyncio.run(main())
