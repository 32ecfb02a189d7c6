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

Then, in the same run:
4. bursts: asyncio.gather of 2,000, 8,000 and 16,000 soft forgets, with a
   handler that does nothing against logging off ("quorvel" above ERROR);
   the burst's wall time and the loop's longest stall, as a 5 ms ticker
   sees it, medians of three alternated runs. Goal: stall under 50 ms,
   burst within 1.5x of logging off.
5. an awaited snapshot (logs nothing) while another thread toggles a
   switch in a loop, its records handled by the no-op handler (INFO)
   against not emitted (WARNING): median and p90. Goal: p90 under 5 ms;
   either way the loop waits for the interpreter lock that thread holds,
   up to the interpreter's switch interval (5 ms).
6. an awaited forget (its own records) while another thread's loop gathers
   bursts of 200 forgets, records handled by the no-op handler against
   logging off: median and p90. Goal: p90 within 3x off + 5 ms; the call
   waits for its own records, never for the burst's.
"""
import asyncio
import logging
import os
import tempfile
import threading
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


class NoOp(logging.Handler):
    def emit(self, record):
        pass


async def burst(q, n):
    """Wall seconds of gathering n forgets, and the longest the loop went
    without running a 5 ms ticker beyond its 5 ms."""
    done = False
    longest = 0.0

    async def ticker():
        nonlocal longest
        last = time.perf_counter()
        while not done:
            await asyncio.sleep(0.005)
            now = time.perf_counter()
            longest = max(longest, now - last - 0.005)
            last = now

    tick = asyncio.ensure_future(ticker())
    await asyncio.sleep(0.02)
    start = time.perf_counter()
    await asyncio.gather(*[q.forget(FORGET) for _ in range(n)])
    wall = time.perf_counter() - start
    done = True
    await tick
    return wall, longest


async def bursts():
    logger = logging.getLogger("quorvel")
    for h in list(logger.handlers):
        logger.removeHandler(h)
    noop = NoOp()
    q = await quorvel.Quorvel.open("memory://")
    await burst(q, 500)  # warm up
    print()
    print(f"{'burst of soft forgets':<24} {'off s':>8} {'stall ms':>9} {'no-op s':>8} {'stall ms':>9} {'ratio':>6}")
    def median(runs):
        return sorted(runs)[len(runs) // 2]

    for n in (2_000, 8_000, 16_000):
        offs, ons = [], []
        for _ in range(3):  # alternated, so both see the same load; medians
            logger.setLevel(logging.CRITICAL)
            logger.removeHandler(noop)
            offs.append(await burst(q, n))
            logger.setLevel(logging.WARNING)
            logger.addHandler(noop)
            ons.append(await burst(q, n))
            await asyncio.sleep(0.2)
        off = (median([r[0] for r in offs]), median([r[1] for r in offs]))
        on = (median([r[0] for r in ons]), median([r[1] for r in ons]))
        print(f"{n:<24,} {off[0]:8.3f} {off[1] * 1e3:9.1f} {on[0]:8.3f} {on[1] * 1e3:9.1f} {on[0] / off[0]:6.2f}")

    # An awaited call that logs nothing beside a thread that toggles, its
    # records on (INFO) against off (WARNING): the loop waits for the
    # interpreter lock that thread holds either way.
    logger.addHandler(noop)
    graph = quorvel.get_graph_pipeline(q)
    for level in (logging.WARNING, logging.INFO):
        logger.setLevel(level)
        stop = threading.Event()

        def toggling():
            on = True
            while not stop.is_set():
                graph.toggle(on)
                on = not on

        thread = threading.Thread(target=toggling)
        thread.start()
        took = []
        try:
            for _ in range(500):
                start = time.perf_counter()
                await q.snapshot()
                took.append(time.perf_counter() - start)
        finally:
            stop.set()
            thread.join()
        took.sort()
        print(f"snapshot beside a thread toggling, records {'on ' if level == logging.INFO else 'off'}: "
              f"median {took[len(took) // 2] * 1e3:.2f} ms, p90 {took[len(took) * 9 // 10] * 1e3:.2f} ms")
    logger.removeHandler(noop)

    # An awaited forget beside another thread's loop that gathers bursts of
    # forgets on the same engine, logging off against the no-op handler. A
    # store in a file: its forgets of nothing read in parallel, where the
    # in-memory store's one connection would queue each call behind the
    # whole burst, logging or not.
    logger.addHandler(noop)
    with tempfile.TemporaryDirectory() as folder:
        await beside_bursts(await quorvel.Quorvel.open(f"sqlite://{folder}/bench.db"))
    logger.removeHandler(noop)


async def beside_bursts(q):
    logger = logging.getLogger("quorvel")
    print()
    for name, level in (("off", logging.CRITICAL), ("on ", logging.WARNING)):
        logger.setLevel(level)
        stop = threading.Event()

        async def bursting():
            while not stop.is_set():
                await asyncio.gather(*[q.forget(FORGET) for _ in range(200)])

        thread = threading.Thread(target=asyncio.run, args=(bursting(),))
        thread.start()
        took = []
        try:
            await asyncio.sleep(0.1)
            for _ in range(300):
                start = time.perf_counter()
                await q.forget(FORGET)
                took.append(time.perf_counter() - start)
        finally:
            stop.set()
            await asyncio.to_thread(thread.join)
        took.sort()
        print(f"forget beside another loop's bursts of 200, records {name}: "
              f"median {took[len(took) // 2] * 1e3:.2f} ms, p90 {took[len(took) * 9 // 10] * 1e3:.2f} ms")


asyncio.run(main())
asyncio.run(bursts())
