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


# ------------------------------------------------------------ delivery off the loop

class Gate(logging.Handler):
    """Holds the delivering thread inside its first record until opened."""

    def __init__(self):
        super().__init__()
        self.entered = threading.Event()
        self.open = threading.Event()
        self.records = []

    def emit(self, record):
        self.entered.set()
        self.open.wait(10)
        self.records.append((record, time.time(), threading.current_thread()))


class CountingLoop(asyncio.SelectorEventLoop):
    """Counts the bridge's wake-ups scheduled with call_soon from the loop
    itself: a loop that waits by re-scheduling itself polls."""

    def __init__(self):
        super().__init__()
        self.rescheduled = 0

    def call_soon(self, callback, *args, **kwargs):
        if type(callback).__name__ == "_Wake":
            self.rescheduled += 1
        return super().call_soon(callback, *args, **kwargs)


def test_the_loop_waits_for_records_without_polling_and_a_call_waits_only_for_its_own():
    """While the delivering thread is held inside a handler, a call that
    logs nothing settles at once; a call that logs waits for its own record
    without re-scheduling the loop, and is woken when it is delivered."""
    gate = Gate()
    logger = logging.getLogger("quorvel.forget")
    logger.addHandler(gate)

    async def main():
        loop = asyncio.get_running_loop()
        q = await quorvel.Quorvel.open("memory://")
        first = asyncio.ensure_future(q.forget(by_source("doc:none")))
        assert await asyncio.to_thread(gate.entered.wait, 10)
        # A backlog behind the held record.
        backlog = [asyncio.ensure_future(q.forget(by_source("doc:none"))) for _ in range(20)]
        await asyncio.sleep(0.3)  # their outcomes have arrived and wait for their records
        loop.rescheduled = 0
        for _ in range(20):
            await q.snapshot()  # logs nothing
        await asyncio.sleep(0.3)
        assert loop.rescheduled == 0, "the loop polled while calls waited for their records"
        # A handler that hangs holds no call for long.
        await asyncio.wait_for(asyncio.gather(first, *backlog), 5)
        gate.open.set()
        for _ in range(500):
            if len(gate.records) >= 21:
                break
            await asyncio.sleep(0.01)
        return len(gate.records)

    try:  # the gate opens whatever fails, so nothing stays held at exit
        runner = asyncio.Runner(loop_factory=CountingLoop)
        with runner:
            delivered = runner.run(main())
    finally:
        gate.open.set()
        logger.removeHandler(gate)
    assert delivered >= 21


async def test_handlers_of_awaited_calls_never_run_on_the_loop_thread_and_created_is_the_emission():
    """The loop never runs a handler for a body's record (a slow handler
    would stall it); the record's `created` is when the engine emitted it,
    not when the held-back delivery reached it."""
    gate = Gate()
    logger = logging.getLogger("quorvel.forget")
    logger.addHandler(gate)
    try:
        q = await quorvel.Quorvel.open("memory://")
        first = asyncio.ensure_future(q.forget(by_source("doc:none")))
        assert await asyncio.to_thread(gate.entered.wait, 10)
        emitted_before = time.time()
        second = asyncio.ensure_future(q.forget(by_source("doc:none")))
        await asyncio.sleep(0.3)
        emitted_after = time.time()
        gate.open.set()
        await asyncio.gather(first, second)
        for _ in range(500):
            if len(gate.records) >= 2:
                break
            await asyncio.sleep(0.01)
        # Calls one after another, the delivering thread idle between them.
        for _ in range(20):
            await q.forget(by_source("doc:none"))
    finally:
        gate.open.set()
        logger.removeHandler(gate)
    assert len(gate.records) == 22
    assert all(thread is not threading.main_thread() for _, _, thread in gate.records)
    record, delivered_at, _ = gate.records[1]
    assert emitted_before <= record.created <= emitted_after < delivered_at
    assert record.relativeCreated == pytest.approx((record.created - logging._startTime) * 1000, abs=1)


@pytest.mark.parametrize("where", ["loop", "worker thread"])
async def test_a_handler_may_call_the_engine_from_a_switch_s_record(caplog, where):
    """The switch logs under its own lock; its record is delivered after the
    lock is released, so a handler may ask the switch's state."""
    q = await quorvel.Quorvel.open("memory://")
    graph = quorvel.get_graph_pipeline(q)
    consolidator = quorvel.get_consolidator_pipeline(q)
    seen, errors = [], []

    class AsksTheEngine(logging.Handler):
        def emit(self, record):
            try:
                seen.append((record.name, quorvel.graph_pipeline_is_enabled(graph),
                             quorvel.consolidator_pipeline_is_enabled(consolidator),
                             "state_changed" in record.getMessage()))
            except BaseException as e:  # PanicException is a BaseException
                errors.append(e)

    caplog.set_level(logging.INFO, logger="quorvel")
    logger = logging.getLogger("quorvel")
    handler = AsksTheEngine()
    logger.addHandler(handler)

    def switch():
        for on in (True, False, True, False):
            graph.toggle(on)
            consolidator.toggle(on)

    try:
        if where == "loop":
            switch()
        else:
            await asyncio.to_thread(switch)
        await q.forget(by_source("doc:none"))
        for _ in range(100):
            if len([s for s in seen if s[3]]) >= 8:
                break
            await asyncio.sleep(0.02)
    finally:
        logger.removeHandler(handler)
    assert errors == []
    assert len([s for s in seen if s[0] == "quorvel.graph_pipeline"]) == 4
    assert len([s for s in seen if s[0] == "quorvel.consolidator_pipeline" and s[3]]) == 4


# ------------------------------------------------------------ exit and fork

def run_python(code, *args, timeout=60):
    p = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout,
                       env={**os.environ, "PYTHONFAULTHANDLER": "1"})
    return p.returncode, p.stdout, p.stderr


# Three awaited forgets whose records a slow handler has not finished when
# the process exits; with no delay, and time to deliver everything, the
# same run tells how many records there are.
SLOW_AT_EXIT = """
import asyncio, logging, os, sys, time
import quorvel

delay = float(sys.argv[1])

class Slow(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("diagnostic events dropped"):
            print("dropped", record.quorvel_fields["dropped"], flush=True)
            return
        time.sleep(delay)
        print("delivered", record.name, flush=True)

logging.getLogger("quorvel").addHandler(Slow())

async def main():
    q = await quorvel.Quorvel.open("memory://")
    for _ in range(3):
        await q.forget({"target": {"Scope": {"BySource": "doc:none"}}, "options": {"hard": False, "dry_run": False}})
    if not delay:
        await asyncio.sleep(1)

asyncio.run(main())
"""


def test_records_queued_at_exit_are_delivered_or_counted():
    def run(delay):
        rc, out, err = run_python(SLOW_AT_EXIT, str(delay))
        assert rc == 0, err[-2000:]
        lines = out.split("\n")
        delivered = [line.split()[1] for line in lines if line.startswith("delivered")]
        dropped = [int(line.split()[1]) for line in lines if line.startswith("dropped")]
        return delivered, dropped

    everything, none = run(0)
    assert none == [] and everything.count("quorvel.forget") == 3
    delivered, dropped = run(0.3)
    assert len(dropped) == 1, (delivered, dropped)  # one line, after the delivered ones
    assert len(delivered) + dropped[0] == len(everything), (delivered, dropped)


# A hook registered before the import runs after the module's own one.
EARLY_ATEXIT = """
import atexit, asyncio, sys

def late_call():
    import quorvel
    async def use():
        return await quorvel.Quorvel.open("memory://")
    try:
        asyncio.run(use())
        print("opened", flush=True)
    except RuntimeError as e:
        print("refused:", e, flush=True)

atexit.register(late_call)
import quorvel

async def main():
    await quorvel.Quorvel.open("memory://")
asyncio.run(main())
"""


def test_an_engine_call_after_the_exit_gate_closed_fails_at_once():
    rc, out, err = run_python(EARLY_ATEXIT)
    assert rc == 0, err[-2000:]
    assert out.startswith("refused: quorvel: the interpreter is exiting"), (out, err[-2000:])


# Filters and handlers defined in __main__ on quorvel's loggers, an engine in
# a module global, and a handler that calls the engine at exit.
MAIN_HANDLERS = """
import asyncio, atexit, logging, sys
import quorvel

class KeepsAll(logging.Filter):
    def filter(self, record):
        return True

class AsksTheEngine(logging.Handler):
    def emit(self, record):
        print("handled", record.name, quorvel.graph_pipeline_is_enabled(graph), flush=True)

logger = logging.getLogger("quorvel")
logger.setLevel(logging.INFO)
logger.addFilter(KeepsAll())
logger.addHandler(AsksTheEngine())

async def main():
    global engine, graph
    engine = await quorvel.Quorvel.open("memory://")
    graph = quorvel.get_graph_pipeline(engine)
    await engine.forget({"target": {"Scope": {"BySource": "doc:none"}}, "options": {"hard": False, "dry_run": False}})
asyncio.run(main())

@atexit.register
def at_exit():
    graph.toggle(True)  # its record is delivered during the exit
    print("switched", flush=True)
"""


def test_main_s_handlers_calling_the_engine_at_exit_leak_nothing():
    rc, out, err = run_python(MAIN_HANDLERS)
    assert rc == 0, err[-2000:]
    assert "leaked" not in err, err[-2000:]
    assert "handled quorvel.forget False" in out
    assert "handled quorvel.graph_pipeline True" in out, out


FORKED = """
import asyncio, multiprocessing, sys
import quorvel

async def use():
    q = await quorvel.Quorvel.open("memory://")
    return await q.snapshot()

def child(out):
    try:
        asyncio.run(use())
        out.put("opened")
    except RuntimeError as e:
        out.put("refused: %s" % e)

asyncio.run(use())
ctx = multiprocessing.get_context("fork")
out = ctx.Queue()
p = ctx.Process(target=child, args=(out,), daemon=True)
p.start()
try:
    print(out.get(timeout=20), flush=True)
finally:
    p.join(10)
    if p.is_alive():  # a child that hangs is not left behind
        p.kill()
        p.join()
print("exit", p.exitcode, flush=True)
"""


def test_a_forked_child_opens_its_engine_or_is_told_to_use_spawn():
    rc, out, err = run_python(FORKED)
    assert rc == 0, err[-2000:]
    first, last = out.strip().split("\n")
    assert first == "opened" or ("spawn" in first and first.startswith("refused")), out
    assert last == "exit 0"
