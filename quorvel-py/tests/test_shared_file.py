"""Several processes on one SQLite file."""

import asyncio
import multiprocessing
import os

ROUNDS = 150


def open_at_the_same_moment(directory, barrier, results):
    """Opens a new file in every round at the moment the other process does;
    reports the failures."""
    os.environ.setdefault("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-embedder")
    import quorvel

    async def rounds():
        failures = []
        for i in range(ROUNDS):
            barrier.wait()
            try:
                q = await quorvel.Quorvel.open(f"sqlite://{directory}/{i}.db")
                await q.snapshot()
            except Exception as e:  # noqa: BLE001 - reported to the test
                failures.append(f"round {i}: {e!r}")
        return failures

    results.put(asyncio.run(rounds()))


def test_two_processes_opening_one_new_file_both_succeed(tmp_path):
    ctx = multiprocessing.get_context("spawn")
    barrier = ctx.Barrier(2, timeout=60)
    results = ctx.Queue()
    procs = [ctx.Process(target=open_at_the_same_moment, args=(str(tmp_path), barrier, results)) for _ in range(2)]
    for p in procs:
        p.start()
    failures = [f for _ in procs for f in results.get(timeout=240)]
    for p in procs:
        p.join(60)
        assert p.exitcode == 0
    assert failures == []
