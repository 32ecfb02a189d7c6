"""The engine's diagnostics in Python's logging: a "quorvel" logger with a
child per target, levels as logging decides them, delivered promptly, and
never a deadlock or a crash (the interpreter waiting on an emitting thread,
handlers that raise or call the engine, the process exiting)."""

import asyncio
import ctypes
import logging
import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import quorvel
from conftest import episode, pg

FORGET_WARNING = "Quorvel::forget is hard-coded to Scope::dev()"
BYPASS_WARNING = "working role bypasses row-level security; tenants kept apart by scope conditions only"


def by_source(source):
    return {"target": {"Scope": {"BySource": source}}, "options": {"hard": False, "dry_run": False}}


def named(records, name):
    return [r for r in records if r.name == name]


async def test_forget_explains_its_empty_receipt_through_logging(url, caplog):
    q = await quorvel.Quorvel.open(url)
    tenant = quorvel.quorvel_scoped(q, quorvel.Scope("team-a"))
    await tenant.ingest(quorvel.EpisodeBuilder("doc:tenant", "# Notes\n\nThe tenant's own episode."))
    caplog.clear()
    receipt = await q.forget(by_source("doc:tenant"))
    assert receipt["rows_written"] == 0
    # In the log as the await returns, with no set-up beyond logging's default.
    [record] = named(caplog.records, "quorvel.forget")
    assert record.levelno == logging.WARNING
    assert record.getMessage().startswith(FORGET_WARNING)
    assert (record.quorvel_target, record.quorvel_span, record.quorvel_fields) == (
        "quorvel::forget", "quorvel.forget", {})
    assert time.time() - record.created < 60  # the emission's time, a real clock


@pytest.mark.parametrize("role", ["app", "bypass"])
async def test_a_working_role_that_bypasses_row_level_security_is_warned(server, database, monkeypatch, caplog,
                                                                          role):
    monkeypatch.setenv("QUORVEL_ADMIN_URL", pg.url(server, "admin", database))
    await quorvel.Quorvel.open(pg.url(server, role, database))
    warned = [r for r in named(caplog.records, "quorvel.storage_postgres") if r.getMessage() == BYPASS_WARNING]
    assert [r.levelno for r in warned] == ([logging.WARNING] if role == "bypass" else [])


@pytest.fixture
def made():
    """The quorvel records logging makes: a record that is never made was
    never formatted."""
    out = []
    factory = logging.getLogRecordFactory()

    def counting(*args, **kwargs):
        record = factory(*args, **kwargs)
        if record.name.split(".")[0] == "quorvel":
            out.append(record)
        return record

    logging.setLogRecordFactory(counting)
    yield out
    logging.setLogRecordFactory(factory)


async def test_levels_are_logging_s_own(caplog, made):
    q = await quorvel.Quorvel.open("memory://")
    caplog.set_level(logging.ERROR, logger="quorvel")
    made.clear()
    await q.forget(by_source("doc:none"))
    await asyncio.sleep(0.1)  # nothing comes later either
    assert made == []

    # A child set lower is seen at the next call; its siblings stay at ERROR.
    caplog.set_level(logging.WARNING, logger="quorvel.forget")
    await q.forget(by_source("doc:none"))
    assert [r.name for r in made] == ["quorvel.forget"]

    # An info event of a synchronous call is in the log when the call returns.
    caplog.set_level(logging.INFO, logger="quorvel.graph_pipeline")
    made.clear()
    quorvel.get_graph_pipeline(q).toggle(True)
    assert [(r.name, r.levelno, r.getMessage(), r.quorvel_fields) for r in made] == [
        ("quorvel.graph_pipeline", logging.INFO, "graph_pipeline_state_changed state=enabled", {"state": "enabled"})]

    logging.disable(logging.CRITICAL)
    try:
        made.clear()
        quorvel.get_graph_pipeline(q).toggle(False)
        await q.forget(by_source("doc:none"))
        assert made == []
    finally:
        logging.disable(logging.NOTSET)


async def test_a_warning_is_logged_before_the_await_returns_while_another_thread_delivers():
    """The delivery thread of the module takes events that runtime threads
    emit; a slow handler there must not let the call's future settle first."""
    delivered = []

    class SlowOffTheLoop(logging.Handler):
        def emit(self, record):
            if threading.current_thread() is not threading.main_thread():
                time.sleep(0.002)  # lets go of the interpreter lock mid-delivery
            delivered.append(record.getMessage())

    q = await quorvel.Quorvel.open("memory://")
    logger = logging.getLogger("quorvel.forget")
    handler = SlowOffTheLoop()
    logger.addHandler(handler)
    try:
        for n in range(1, 31):
            await q.forget(by_source("doc:none"))
            assert len(delivered) == n
    finally:
        logger.removeHandler(handler)


class PollFd(ctypes.Structure):
    _fields_ = [("fd", ctypes.c_int), ("events", ctypes.c_short), ("revents", ctypes.c_short)]


async def test_a_runtime_thread_logs_while_the_interpreter_holds_its_lock_waiting_for_it(tmp_path, caplog):
    """The forget body warns and then writes the store; the interpreter
    waits for that write without letting go of its lock (calls through
    PyDLL keep it). An emitting thread that waited for the lock would never
    write."""
    q = await quorvel.Quorvel.open(f"sqlite://{tmp_path}/store.db")
    await q.ingest(episode(source="doc:wait"))
    libc = ctypes.PyDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    assert fd >= 0
    try:
        assert libc.inotify_add_watch(fd, str(tmp_path).encode(), 0x2) >= 0  # IN_MODIFY
        await asyncio.sleep(0.2)
        try:
            os.read(fd, 65536)  # anything the ingest left late
        except BlockingIOError:
            pass
        caplog.clear()
        pending = q.forget(by_source("doc:wait"))
        ready = libc.poll(ctypes.byref(PollFd(fd, 1, 0)), 1, 10_000)  # POLLIN, 10 s
        receipt = await pending
    finally:
        os.close(fd)
    assert ready == 1, "the body did not write while the interpreter held its lock"
    assert receipt["rows_written"] > 0
    assert [r.getMessage()[:len(FORGET_WARNING)] for r in named(caplog.records, "quorvel.forget")] == [FORGET_WARNING]


async def test_a_handler_that_raises_or_calls_the_engine_breaks_nothing(monkeypatch, caplog):
    q = await quorvel.Quorvel.open("memory://")
    graph = quorvel.get_graph_pipeline(q)
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    seen = []

    class CallsTheEngine(logging.Handler):
        def emit(self, record):
            seen.append(record.name)
            # The switch logs at info level under its own lock: the event is
            # dropped, never fed back to this handler.
            graph.toggle(not quorvel.graph_pipeline_is_enabled(graph))

    class Raises(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler fault")

    caplog.set_level(logging.INFO, logger="quorvel")
    logger = logging.getLogger("quorvel")
    handlers = [CallsTheEngine(), Raises()]
    for h in handlers:
        logger.addHandler(h)
    try:
        for _ in range(3):
            assert (await q.forget(by_source("doc:none")))["rows_written"] == 0
        await asyncio.sleep(0.1)
    finally:
        for h in handlers:
            logger.removeHandler(h)
    assert seen.count("quorvel.forget") == 3
    assert "quorvel.graph_pipeline" not in seen
    assert unraisable and {type(u.exc_value) for u in unraisable} == {RuntimeError}


DEFAULTS = """
import asyncio, quorvel
async def main():
    q = await quorvel.Quorvel.open("memory://")
    await q.forget({"target": {"Scope": {"BySource": "doc:none"}}, "options": {"hard": False, "dry_run": False}})
    quorvel.get_graph_pipeline(q).toggle(True)  # info: below logging's default
asyncio.run(main())
"""


def test_warnings_show_on_stderr_by_logging_s_default():
    run = subprocess.run([sys.executable, "-c", DEFAULTS], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    assert FORGET_WARNING in run.stderr
    assert "graph_pipeline_state_changed" not in run.stderr


# Leaves 300 forgets running, each logging as it starts, through a handler
# slow enough that deliveries are under way while the process exits.
AT_EXIT = """
import asyncio, logging, sys, time
import quorvel

seen = []

class Slow(logging.Handler):
    def emit(self, record):
        seen.append(record.name)
        time.sleep(0.001)

logging.getLogger("quorvel").addHandler(Slow())

async def main(delay_ms):
    q = await quorvel.Quorvel.open("memory://")
    calls = [q.forget({"target": {"Scope": {"BySource": "doc:none"}}, "options": {"hard": False, "dry_run": False}})
             for _ in range(300)]
    deadline = time.monotonic() + 10
    while "quorvel.forget" not in seen and time.monotonic() < deadline:
        await asyncio.sleep(0.001)
    print("logged" if "quorvel.forget" in seen else "nothing logged", flush=True)
    await asyncio.sleep(delay_ms / 1000)

asyncio.run(main(int(sys.argv[1])))
"""


def test_a_process_that_is_logging_exits_cleanly():
    def child(delay_ms):
        p = subprocess.run([sys.executable, "-c", AT_EXIT, str(delay_ms)], capture_output=True, text=True,
                           timeout=120)
        return delay_ms, p.returncode, p.stdout.strip(), p.stderr[-1500:]

    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(child, range(12)))
    bad = [r for r in runs if r[1:3] != (0, "logged") or r[3]]
    assert not bad, bad
