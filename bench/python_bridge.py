"""Overhead of the asyncio bridge and responsiveness of the event loop.

Run with the module installed (scripts/install.sh or scripts/test.sh):
    .venv/bin/python bench/python_bridge.py

1. 10,000 concurrent `snapshot()` awaitables on "memory://" from one event
   loop, against the same number of futures completed through
   `asyncio.sleep(0)`; calls per second, the ratio and the added cost per
   call.
2. The worst delay a 1 ms ticker coroutine sees while 100 ingests run.
3. The longest stall of the loop (the worst delay of the same ticker) during
   a burst of 1,000 ingests, 1,000 recalls and 1,000 snapshots started at
   once, whose outcomes all arrive while the loop is busy with other work
   (so they wait together, as under load).
"""
import asyncio
import os
import statistics
import time

os.environ.setdefault("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-embedder")
os.environ.setdefault("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-reranker")

import quorvel  # noqa: E402

N = 10_000
ROUNDS = 5
BUSY = 1.0


async def reference_call(loop):
    fut = loop.create_future()

    async def complete():
        await asyncio.sleep(0)
        fut.set_result("0:0")

    loop.create_task(complete())
    return await fut


async def timed(make):
    start = time.perf_counter()
    await asyncio.gather(*[make() for _ in range(N)])
    return time.perf_counter() - start


async def bridge_overhead():
    q = await quorvel.Quorvel.open("memory://")
    loop = asyncio.get_running_loop()
    bridge, reference = [], []
    for _ in range(ROUNDS):
        bridge.append(await timed(q.snapshot))
        reference.append(await timed(lambda: reference_call(loop)))
    b, r = statistics.median(bridge), statistics.median(reference)
    print(f"{'calls':>8} {'bridge calls/s':>15} {'reference calls/s':>18} {'ratio':>6} {'added us/call':>14}")
    print(f"{N:>8} {N / b:>15.0f} {N / r:>18.0f} {b / r:>6.2f} {(b - r) / N * 1e6:>14.1f}")


async def loop_responsiveness():
    q = await quorvel.Quorvel.open("memory://")
    worst = 0.0
    stop = False

    async def ticker():
        nonlocal worst
        while not stop:
            t = time.perf_counter()
            await asyncio.sleep(0.001)
            worst = max(worst, time.perf_counter() - t - 0.001)

    tick = asyncio.create_task(ticker())
    body = "# Notes\n\n" + " ".join(f"word{i}" for i in range(2000))
    episodes = []
    for i in range(100):
        episodes.append({
            "id": quorvel_ulid(i),
            "scope": "bench",
            "source": f"doc:{i}",
            "content": body,
            "bt": {"valid": [clock(i), None], "sys": [clock(i), None]},
        })
    start = time.perf_counter()
    try:
        await asyncio.gather(*[q.ingest(e) for e in episodes])
        status = "ok"
    except quorvel.QuorvelError as e:
        status = f"ingest failed: {e.args[1]}"
    elapsed = time.perf_counter() - start
    stop = True
    await tick
    print(f"100 ingests: {elapsed * 1000:.0f} ms ({status}); worst ticker delay {worst * 1000:.2f} ms")


async def burst_stall():
    q = await quorvel.Quorvel.open("memory://")
    wakes = []
    stop = False

    async def ticker():
        while not stop:
            await asyncio.sleep(0.001)
            wakes.append(time.perf_counter())

    episodes = [{
        "id": quorvel_ulid(i),
        "scope": "_dev_",
        "source": f"doc:{i}",
        "content": f"# Note {i}\n\nThe quick brown fox {i} jumps over the lazy dog.",
        "bt": {"valid": [clock(i), None], "sys": [clock(i), None]},
    } for i in range(1000)]
    # A few stored episodes, so the recalls have rows to search.
    await asyncio.gather(*[q.ingest(e) for e in episodes[:50]])
    tick = asyncio.create_task(ticker())
    await asyncio.sleep(0.01)
    start = time.perf_counter()
    calls = [q.ingest(e) for e in episodes]
    calls += [quorvel.recall_simple_execute(q, {"query": f"fox {i}"}) for i in range(1000)]
    calls += [q.snapshot() for _ in range(1000)]
    # The loop is busy with other work while the outcomes arrive, so they
    # wait together; that work is the caller's and is not counted.
    time.sleep(BUSY)
    busy_end = time.perf_counter()
    outcomes = await asyncio.gather(*calls, return_exceptions=True)
    elapsed = time.perf_counter() - start
    stop = True
    await tick
    failed = sum(isinstance(o, BaseException) for o in outcomes)
    later = [w for w in wakes if w > busy_end]
    gaps = [b - max(a, busy_end) for a, b in zip([busy_end] + later, later)]
    worst = max(gaps) - 0.001
    print(f"burst of 3,000 calls (loop busy {BUSY * 1000:.0f} ms meanwhile): all settled after "
          f"{elapsed * 1000:.0f} ms, {failed} failed; longest loop stall {worst * 1000:.2f} ms")


def clock(i):
    return {"wall_ms": 1_700_000_000_000 + i, "counter": 0, "node_id": 0}


def quorvel_ulid(i):
    alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
    digits = []
    n = i + 1
    for _ in range(16):
        digits.append(alphabet[n % 32])
        n //= 32
    return "01ARZ3NDEK" + "".join(reversed(digits))


if __name__ == "__main__":
    asyncio.run(bridge_overhead())
    asyncio.run(loop_responsiveness())
    asyncio.run(burst_stall())
