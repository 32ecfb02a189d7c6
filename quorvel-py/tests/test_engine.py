import asyncio
import collections
import ctypes
import gc
import logging
import re
import subprocess
import sys
import threading
import time
import types
import warnings
import weakref
from collections.abc import Mapping

import pytest

import quorvel
from conftest import clock, episode, open_sync, stored_rows

ULID = "01ARZ3NDEKTSV4RRFFQ69G5FAV"
LSN = re.compile(r"^(0|[1-9][0-9]*):(0|[1-9][0-9]*)$")


def lsn(text):
    assert LSN.match(text), text
    wall, counter = text.split(":")
    return int(wall), int(counter)


def request(target, hard=False, dry_run=False, token=None):
    options = {"hard": hard, "dry_run": dry_run}
    if token is not None:
        options["confirmation_token"] = token
    return {"target": target, "options": options}


class ReadOnlyMapping(Mapping):
    """A mapping that is not a dict."""

    def __init__(self, d):
        self._d = d

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


# ------------------------------------------------------------ open and snapshot


async def test_open_and_snapshot(url):
    q = await quorvel.Quorvel.open(url)
    h = await quorvel.open_handle(url)
    assert isinstance(q, quorvel.Quorvel) and isinstance(h, quorvel.Quorvel)
    first, second = await q.snapshot(), await q.snapshot()
    assert lsn(second) > lsn(first)


@pytest.mark.parametrize(
    "url, message",
    [
        ("redis://x", "storage: unsupported scheme: redis"),
        ("MEMORY://", "storage: unsupported scheme: MEMORY"),
        ("", "storage: unsupported scheme: "),
        ("postgresql:/user:pw@host/db", "storage: unsupported scheme: postgresql:/***@host/db"),
    ],
)
async def test_unknown_scheme(url, message):
    for open_ in (quorvel.open_handle, quorvel.Quorvel.open):
        with pytest.raises(quorvel.QuorvelError) as err:
            await open_(url)
        assert err.value.args == ("STORAGE", message)


# ------------------------------------------------------------ calling convention


@pytest.fixture(scope="module")
def loopless():
    """An engine, a view and a builder made inside a loop, used outside one."""

    async def make():
        q = await quorvel.Quorvel.open("memory://")
        return q, quorvel.quorvel_scoped(q, quorvel.Scope("t")), quorvel.EpisodeBuilder("s", "c")

    return asyncio.run(make())


@pytest.mark.parametrize(
    "call, bad_args, error",
    [
        (lambda q, v, b: quorvel.open_handle("memory://"), lambda q, v, b: quorvel.open_handle(5), TypeError),
        (lambda q, v, b: quorvel.Quorvel.open("memory://"), lambda q, v, b: quorvel.Quorvel.open(None), TypeError),
        (lambda q, v, b: q.ingest(episode()), lambda q, v, b: q.ingest({}), Exception),
        (lambda q, v, b: q.forget(request({"Id": ULID})), lambda q, v, b: q.forget({"target": 1}), ValueError),
        (lambda q, v, b: q.snapshot(), lambda q, v, b: q.snapshot(1), TypeError),
        (
            lambda q, v, b: quorvel.recall_simple_execute(q, {}),
            lambda q, v, b: quorvel.recall_simple_execute(q, {"k": -1}),
            OverflowError,
        ),
        (lambda q, v, b: v.ingest(b), lambda q, v, b: v.ingest("b"), TypeError),
        (lambda q, v, b: v.recall("x"), lambda q, v, b: v.recall(b"x"), TypeError),
    ],
)
def test_without_a_running_loop(loopless, call, bad_args, error):
    with pytest.raises(RuntimeError) as err:
        call(*loopless)
    assert not isinstance(err.value, quorvel.QuorvelError)
    # A bad argument is reported before the missing loop, with its own class.
    with pytest.raises(Exception) as err:
        bad_args(*loopless)
    assert type(err.value) is error, repr(err.value)
    assert "event loop" not in str(err.value)


async def test_awaitables_return_futures_of_the_running_loop(engine):
    fut = engine.snapshot()
    assert isinstance(fut, asyncio.Future)
    assert fut.get_loop() is asyncio.get_running_loop()
    await fut


async def test_cancelled_future_stays_cancelled(engine):
    pending = [engine.snapshot(), quorvel.recall_simple_execute(engine, {"query": "q"}), engine.ingest(episode())]
    for fut in pending:
        fut.cancel()
    await asyncio.sleep(0.1)
    for fut in pending:
        assert fut.cancelled()
    # The engine goes on serving.
    lsn(await engine.snapshot())


async def test_cancelling_the_awaiting_task_cancels_the_call(engine):
    started = asyncio.Event()

    async def waiter():
        fut = quorvel.recall_simple_execute(engine, {})
        started.set()
        return await fut

    task = asyncio.create_task(waiter())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_many_concurrent_calls(engine):
    results = await asyncio.gather(*[engine.snapshot() for _ in range(500)])
    assert len(set(results)) == 500


async def test_a_burst_of_outcomes_is_settled_over_several_loop_turns(engine):
    """Outcomes that wait together are settled in bounded batches, so the
    loop runs other callbacks between them instead of stalling."""
    turn = 0
    stop = False

    async def count_turns():
        nonlocal turn
        while not stop:
            await asyncio.sleep(0)
            turn += 1

    counter = asyncio.create_task(count_turns())
    settled_in = []
    calls = [engine.snapshot() for _ in range(3000)]
    for fut in calls:
        fut.add_done_callback(lambda _: settled_in.append(turn))
    # Let every body finish while the loop is held, as under load.
    time.sleep(0.5)
    results = await asyncio.gather(*calls)
    stop = True
    await counter
    assert len(set(results)) == 3000
    assert max(collections.Counter(settled_in).values()) <= 256


async def test_a_held_outcome_s_time_out_joins_the_turns_under_way(engine):
    """An outcome held for its log records is settled by a timer when the
    handler is slow; the timer must not start a second chain of turns beside
    the one settling the burst (the loop would then settle twice as many
    per turn, for the rest of the burst)."""
    class Slow(logging.Handler):
        def emit(self, record):
            time.sleep(1.5)

    slow = Slow()
    logger = logging.getLogger("quorvel.forget")
    logger.addHandler(slow)
    try:
        turn = 0
        stop = False

        async def count_turns():
            # A busy loop: the burst outlasts the held outcome's time-out.
            nonlocal turn
            while not stop:
                time.sleep(0.002)
                await asyncio.sleep(0)
                turn += 1

        counter = asyncio.create_task(count_turns())
        settled_in = []
        held = engine.forget({"target": {"Scope": {"BySource": "doc:none"}},
                              "options": {"hard": False, "dry_run": False}})
        calls = [held] + [engine.snapshot() for _ in range(20000)]
        for fut in calls:
            fut.add_done_callback(lambda _: settled_in.append(turn))
        time.sleep(0.5)
        await asyncio.gather(*calls)
        stop = True
        await counter
    finally:
        logger.removeHandler(slow)
    assert max(collections.Counter(settled_in).values()) <= 256


def test_many_loops_and_threads_share_one_engine(tmp_path):
    q = open_sync(f"sqlite://{tmp_path}/shared.db")
    results, errors = [], []

    async def work(t):
        view = quorvel.quorvel_scoped(q, quorvel.Scope(f"thread-{t}"))
        snaps = [q.snapshot() for _ in range(100)]
        ingests = [view.ingest(quorvel.EpisodeBuilder(f"doc:{t}:{i}", f"# T{t}\n\nbody {i}")) for i in range(5)]
        out = await asyncio.gather(*snaps, *ingests)
        recalls = [view.recall("body") for _ in range(5)]
        own = sorted(f"doc:{t}:{i}" for i in range(5))
        for hits in await asyncio.gather(*recalls):
            assert sorted(h["source"] for h in hits) == own  # its own scope's, every one
        return out

    def thread(t):
        try:
            results.extend(asyncio.run(work(t)))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=thread, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(results) == 6 * 105
    assert len(set(results)) == len(results)  # one clock orders every write
    assert all(LSN.match(r) for r in results)


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()
    ]


def heap_in_use():
    """Bytes the C allocator has handed out and not got back, every arena."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    return libc.mallinfo2().uordblks


async def test_no_leak_over_many_calls(engine):
    async def settle():
        for _ in range(3):
            await asyncio.sleep(0)  # let asyncio run the callbacks it scheduled
        gc.collect()

    async def batch(n):
        await asyncio.gather(*[engine.snapshot() for _ in range(n)])

    await batch(2_000)  # warm caches and free lists
    await settle()
    blocks, heap = sys.getallocatedblocks(), heap_in_use()
    for _ in range(5):
        await batch(2_000)
    await settle()
    # 10,000 calls leave (almost) nothing behind: no Python object, and
    # under 100 bytes a call of C++ memory (a call's own state is several
    # hundred bytes).
    assert sys.getallocatedblocks() - blocks < 1_000
    assert heap_in_use() - heap < 1_000_000

    futures = [engine.snapshot() for _ in range(1_000)]
    refs = [weakref.ref(f) for f in futures]
    await asyncio.gather(*futures)
    del futures
    await settle()
    assert sum(r() is not None for r in refs) <= 1


EXIT_WITH_CALLS_IN_FLIGHT = """
import asyncio, sys, quorvel

async def main():
    q = await quorvel.Quorvel.open("memory://")
    pending = [q.snapshot() for _ in range(3000)]
    await asyncio.sleep(float(sys.argv[1]))

asyncio.run(main())
"""


def test_exit_with_calls_in_flight():
    """Bodies that finish after their loop closed, or while the interpreter
    shuts down, must not touch Python objects without the lock."""
    for delay in ["0", "0.001", "0.002", "0.003", "0.005", "0.01"]:
        run = subprocess.run(
            [sys.executable, "-c", EXIT_WITH_CALLS_IN_FLIGHT, delay], capture_output=True, text=True, timeout=120
        )
        assert run.returncode == 0, run.stderr[-2000:]


def test_a_loop_closed_with_calls_in_flight_is_freed():
    loops = []

    async def main():
        loops.append(weakref.ref(asyncio.get_running_loop()))
        q = await quorvel.Quorvel.open("memory://")
        pending = [q.snapshot() for _ in range(500)]  # noqa: F841 - never awaited
        await asyncio.sleep(0)

    for _ in range(5):
        asyncio.run(main())
    deadline = time.monotonic() + 10
    while any(r() is not None for r in loops) and time.monotonic() < deadline:
        time.sleep(0.01)  # the bodies finish and find their loop closed
        gc.collect()
    assert all(r() is None for r in loops)


def test_a_loop_left_unclosed_is_freed_once_dropped():
    """The loop keeps what wakes it, never the other way round."""
    q = open_sync("memory://")
    async def work():
        return await asyncio.gather(*[q.snapshot() for _ in range(50)])

    loop = asyncio.new_event_loop()
    assert len(loop.run_until_complete(work())) == 50
    ref = weakref.ref(loop)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # unclosed on purpose
        del loop
        gc.collect()
    assert ref() is None


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch file descriptors, as some loops cannot."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def test_a_loop_without_add_reader_is_woken_all_the_same():
    q = open_sync("memory://")

    async def work():
        snaps = await asyncio.gather(*[q.snapshot() for _ in range(300)])
        for _ in range(20):  # one at a time: each outcome wakes an idle loop
            snaps.append(await q.snapshot())
        return snaps

    loop = NoReaderLoop()
    try:
        assert len(loop.run_until_complete(asyncio.wait_for(work(), 60))) == 320
    finally:
        loop.close()


# ------------------------------------------------------------ episode dicts


@pytest.mark.parametrize(
    "change, error, text",
    [
        ({"bt": None}, TypeError, ""),
        ({"id": "short"}, Exception, "ULID"),
        ({"scope": "a:b"}, Exception, 'scope must be 1..=128 chars of [A-Za-z0-9_\\-.]; got "a:b"'),
        ({"scope": ""}, Exception, "scope must be"),
        ({"source": 5}, TypeError, ""),
        ({"t_ref": "yesterday"}, Exception, ""),
        ({"metadata": {1: "x"}}, TypeError, ""),
        ({"metadata": ["k", "v"]}, TypeError, ""),
        ({"metadata": {"k": object()}}, TypeError, ""),
        ({"bt": {"valid": [clock(1), None]}}, Exception, "missing field `sys`"),
        ({"bt": {"valid": [clock(1), None, None], "sys": [clock(1), None]}}, ValueError, "invalid length 3"),
        ({"bt": {"valid": [clock(1)], "sys": [clock(1), None]}}, ValueError, "invalid length 1"),
        ({"bt": {"valid": "xx", "sys": [clock(1), None]}}, TypeError, ""),
        ({"bt": {"valid": [{"wall_ms": 1, "counter": 0}, None], "sys": [clock(1), None]}}, Exception,
         "missing field `node_id`"),
        ({"bt": {"valid": [(1, 0, 0), None], "sys": [clock(1), None]}}, TypeError, ""),
        ({"bt": {"valid": [clock(-1), None], "sys": [clock(1), None]}}, OverflowError, ""),
        ({"bt": {"valid": [clock(1, counter=2**32), None], "sys": [clock(1), None]}}, OverflowError, ""),
        ({"bt": {"valid": [clock(1, node_id=2**16), None], "sys": [clock(1), None]}}, OverflowError, ""),
        ({"bt": {"valid": [clock("1"), None], "sys": [clock(1), None]}}, TypeError, ""),
    ],
)  # fmt: skip
async def test_episode_dict_refused_synchronously(engine, change, error, text):
    bad = episode(**change)
    with pytest.raises(error) as err:
        engine.ingest(bad)
    assert text in str(err.value)
    if error is Exception:
        # record-level problems are the plain Exception class
        assert type(err.value) is Exception


@pytest.mark.parametrize("missing", ["id", "scope", "source", "content", "bt"])
async def test_episode_dict_missing_field(engine, missing):
    bad = episode()
    del bad[missing]
    with pytest.raises(Exception) as err:
        engine.ingest(bad)
    assert type(err.value) is Exception
    assert str(err.value) == f"missing field `{missing}`"


async def test_episode_stored_exactly_as_read(tmp_path):
    db = tmp_path / "e.db"
    q = await quorvel.Quorvel.open(f"sqlite://{db}")
    # Any mapping will do; extra clock keys are ignored; an interval may be a tuple.
    start = {"wall_ms": 1_700_000_000_123, "counter": 7, "node_id": 3, "extra": "ignored"}
    e = ReadOnlyMapping(
        episode(
            scope="tenant-x",
            t_ref="2025-03-01T10:00:00+02:00",
            metadata=collections.OrderedDict(lang="en", n=[1, 2.5, None, True], nested={"a": "b"}),
            bt=types.MappingProxyType(
                {"valid": (ReadOnlyMapping(start), clock(1_800_000_000_000)), "sys": [clock(5), None]}
            ),
        )
    )
    lsn(await q.ingest(e))
    [(key, value, sys_to)] = stored_rows(db, "episode")
    assert key == f"quorvel:tenant-x:episode:{ULID}"
    assert sys_to is None
    import json

    stored = json.loads(value)
    assert stored["t_ref"] == "2025-03-01T08:00:00Z"
    assert stored["metadata"] == {"lang": "en", "n": [1, 2.5, None, True], "nested": {"a": "b"}}
    assert stored["bt"] == {
        "valid": [{"wall_ms": 1_700_000_000_123, "counter": 7, "node_id": 3}, clock(1_800_000_000_000)],
        "sys": [clock(5), None],
    }
    assert (stored["source"], stored["content"]) == ("doc:1", episode()["content"])


@pytest.mark.parametrize("content", ["# Plain\n\nascii only", "# Café\n\ncrème brûlée", "# 日本語\n\n本文",
                                     "# Emoji 😀\n\nmixed é 日 😀"])
async def test_episode_content_of_every_width_is_stored_as_given(tmp_path, content):
    db = tmp_path / "w.db"
    q = await quorvel.Quorvel.open(f"sqlite://{db}")
    lsn(await q.ingest(episode(content=content)))
    import json

    [(_, value, _)] = stored_rows(db, "episode")
    assert json.loads(value)["content"] == content


# ------------------------------------------------------------ forget


async def test_forget_receipts(engine):
    receipt = await engine.forget(request({"Scope": {"ByMetadata": ["k", "v"]}}, dry_run=True))
    assert list(receipt) == ["target", "indices_affected", "rows_written", "rows_deleted", "audit_lsn", "preview"]
    assert receipt["target"] == {"Scope": {"ByMetadata": ("k", "v")}}
    assert receipt["indices_affected"] == ["Kv", "Vector", "Graph"]
    assert receipt["preview"] is True

    with pytest.raises(quorvel.QuorvelError) as err:
        await engine.forget(request({"Id": ULID}, hard=True))
    assert err.value.args == (
        "VALIDATE",
        "validate: confirmation required: hard-delete requires confirmation token from prior dry_run",
    )
    token = {"for_audit_lsn": {"wall_ms": 0, "counter": 0}}
    receipt = await engine.forget(request({"Before": clock(1)}, hard=True, token=token))
    assert receipt["rows_deleted"] == 0 and receipt["preview"] is False
    assert receipt["target"] == {"Before": clock(1)}


@pytest.mark.parametrize(
    "req, error, text",
    [
        ({"target": {"Id": ULID}}, Exception, "missing field `options`"),
        (request({"Nope": 1}), Exception, "unknown variant `Nope`"),
        (request({"Scope": {"ByName": "x"}}), Exception, "unknown variant `ByName`"),
        (request({"Id": "short"}), Exception, "ULID"),
        (request("Id"), Exception, "invalid type: a unit variant"),
        (request({"Scope": "BySource"}), Exception, "invalid type: a unit variant"),
        (request(5), ValueError, ""),
        (request({"Id": ULID, "Before": 1}), TypeError, ""),
        (request({"Scope": {"ByMetadata": ["only-one"]}}), ValueError, "invalid length 1"),
        (request({"Before": {"wall_ms": 1, "counter": 0}}), Exception, "missing field `node_id`"),
        (request({"Before": (1, 0, 0)}), TypeError, ""),
        (request({"Before": clock(-1)}), OverflowError, ""),
        ({"target": {"Id": ULID}, "options": {"hard": 1, "dry_run": False}}, TypeError, ""),
        ([1], TypeError, ""),
    ],
)
async def test_forget_request_refused_synchronously(engine, req, error, text):
    with pytest.raises(Exception) as err:
        engine.forget(req)
    assert type(err.value) is error, repr(err.value)
    assert text in str(err.value)


# ------------------------------------------------------------ round trip


async def test_ingest_recall_forget_snapshot(url):
    q = await quorvel.Quorvel.open(url)
    first = lsn(await q.ingest(episode()))
    second = lsn(await q.ingest(episode(id="01ARZ3NDEKTSV4RRFFQ69G5FAW", source="doc:2")))
    assert second > first

    async def sources():
        return sorted(h["source"] for h in await quorvel.recall_simple_execute(q, {"query": "fox"}))

    assert await sources() == ["doc:1", "doc:2"]

    preview = await q.forget(request({"Scope": {"BySource": "doc:1"}}, dry_run=True))
    assert preview["preview"] is True and preview["rows_written"] == 0
    receipt = await q.forget(request({"Scope": {"BySource": "doc:1"}}))
    assert receipt["preview"] is False
    # The episode, its outline, its chunk and vector, its section and vector.
    assert receipt["rows_written"] >= 4
    # No audit queue on the embedded store: the audit position stays zero.
    assert receipt["audit_lsn"] == {"wall_ms": 0, "counter": 0}
    assert await sources() == ["doc:2"]
    again = await q.forget(request({"Scope": {"BySource": "doc:1"}}))
    assert again["rows_written"] == 0  # nothing left to forget
    # The other episode is still there.
    assert (await q.forget(request({"Scope": {"BySource": "doc:"}})))["rows_written"] >= 4
    assert await sources() == []
    assert lsn(await q.snapshot()) > second


async def test_soft_forget_closes_the_stored_episode(tmp_path):
    db = tmp_path / "f.db"
    q = await quorvel.Quorvel.open(f"sqlite://{db}")
    await q.ingest(episode())
    await q.forget(request({"Id": ULID}))
    [(_, _, sys_to)] = stored_rows(db, "episode")
    assert sys_to is not None
