"""The engine's diagnostics in Python's logging: a "quorvel" logger with a
child per target, levels as logging decides them, delivered promptly, and
never a deadlock or a crash (the interpreter waiting on an emitting thread,
handlers that raise or call the engine, the process exiting)."""

import asyncio
import contextlib
import ctypes
import itertools
import logging
import os
import signal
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
    # The toggles' own records never reach the handler (their count may).
    assert not [r for r in caplog.records if "state_changed" in r.getMessage()]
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


# Awaited forgets (three, or as many as asked, gathered) whose records a
# slow handler has not finished when the process exits; with no delay, and
# time to deliver everything, the same run tells how many records there are.
SLOW_AT_EXIT = """
import asyncio, logging, os, sys, threading, time
import quorvel

delay = float(sys.argv[1])
forgets = int(sys.argv[2]) if len(sys.argv) > 2 else 3

# One thread prints at a time: printing at once, a line can be held back in
# the text layer's buffer behind the other thread's later lines.
printing = threading.Lock()

def say(*words):
    with printing:
        print(*words, flush=True)

class Slow(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("diagnostic events dropped"):
            say("dropped", record.quorvel_fields["dropped"])
            return
        time.sleep(delay)
        say("delivered", record.name)

logging.getLogger("quorvel").addHandler(Slow())

async def main():
    q = await quorvel.Quorvel.open("memory://")
    await asyncio.gather(*[q.forget({"target": {"Scope": {"BySource": "doc:none"}},
                                     "options": {"hard": False, "dry_run": False}}) for _ in range(forgets)])
    if not delay:
        await asyncio.sleep(1 + forgets / 1000)

asyncio.run(main())
say("end")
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
    assert dropped, (delivered, dropped)  # a notice on each logger whose records were left
    assert len(delivered) + sum(dropped) == len(everything), (delivered, dropped)


# The first record's handler is still running when the exit's budget ends,
# and ends a little later.
LATE_HANDLER_AT_EXIT = """
import asyncio, atexit, logging, time
import quorvel

exit_at = []
atexit.register(lambda: exit_at.append(time.monotonic()))  # runs before the module's own hook

class Late(logging.Handler):
    first = True

    def emit(self, record):
        if record.getMessage().startswith("diagnostic events dropped"):
            print("dropped", record.quorvel_fields["dropped"], flush=True)
            return
        if Late.first:
            Late.first = False
            while not exit_at or time.monotonic() < exit_at[0] + 1.1:
                time.sleep(0.01)
        print("delivered", record.name, flush=True)

logging.getLogger("quorvel").addHandler(Late())

async def main():
    q = await quorvel.Quorvel.open("memory://")
    for _ in range(3):
        await q.forget({"target": {"Scope": {"BySource": "doc:none"}}, "options": {"hard": False, "dry_run": False}})

asyncio.run(main())
"""


def test_a_record_whose_handler_ends_after_the_exit_budget_is_not_also_counted():
    (rc0, everything, err0), (rc, out, err) = run_many([(SLOW_AT_EXIT, "0"), (LATE_HANDLER_AT_EXIT,)])
    assert rc0 == 0 and rc == 0, (err0 + err)[-2000:]
    emitted = sum(line.startswith("delivered") for line in everything.splitlines())
    delivered = sum(line.startswith("delivered") for line in out.splitlines())
    dropped = sum(int(line.split()[1]) for line in out.splitlines() if line.startswith("dropped"))
    assert dropped, out  # the records behind the late one were never started
    assert delivered + dropped == emitted, out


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


# ------------------------------------------------------------ at the edges

def run_many(runs, timeout=60):
    """Runs each (code, *args), four at a time."""
    with ThreadPoolExecutor(4) as pool:
        return list(pool.map(lambda run: run_python(*run, timeout=timeout), runs))


# A handler that never returns, or takes 10 s, holds records when the
# program ends; "ctrl-c" sends SIGINT as the exit starts waiting.
HUNG_AT_EXIT = """
import asyncio, logging, sys, threading, time
import quorvel

kind = sys.argv[1]

class Stuck(logging.Handler):
    def emit(self, record):
        if kind == "10 s":
            time.sleep(10)
        else:
            threading.Event().wait()

logging.getLogger("quorvel").addHandler(Stuck())

async def main():
    q = await quorvel.Quorvel.open("memory://")
    await asyncio.gather(*[q.forget({"target": {"Scope": {"BySource": "doc:none"}},
                                     "options": {"hard": False, "dry_run": False}}) for _ in range(5)])
asyncio.run(main())
print("end", time.time(), flush=True)
"""


@pytest.mark.parametrize("kind", ["never returns", "10 s", "ctrl-c"])
def test_the_exit_is_bounded_whatever_the_handlers_do(kind):
    p = subprocess.Popen([sys.executable, "-c", HUNG_AT_EXIT, kind], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline()
        assert line.startswith("end"), (line, p.stderr.read() if p.poll() is not None else "")
        if kind == "ctrl-c":
            time.sleep(0.2)
            p.send_signal(signal.SIGINT)
            sent = time.time()
        p.wait(timeout=10)
        ended = time.time()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    took = ended - (sent if kind == "ctrl-c" else float(line.split()[1]))
    # Without Ctrl-C the exit would wait out its 1 s budget.
    assert took < (0.8 if kind == "ctrl-c" else 2.0), took


def test_ctrl_c_during_the_exit_s_delivery_counts_what_it_leaves():
    """A thousand forgets' records wait at exit behind a 2 ms handler when
    Ctrl-C interrupts the exit's delivery."""
    rc, out, err = run_python(SLOW_AT_EXIT, "0", "1000")
    assert rc == 0, err[-2000:]
    emitted = sum(line.startswith("delivered") for line in out.splitlines())
    assert emitted >= 1000, out[-2000:]
    # Unbuffered: communicate() reads the pipe itself, so lines a buffered
    # readline had read ahead past "end" would be lost to the count.
    p = subprocess.Popen([sys.executable, "-c", SLOW_AT_EXIT, "0.002", "1000"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, bufsize=0)
    try:
        lines = iter(p.stdout.readline, b"")
        delivered = sum(line.startswith(b"delivered") for line in itertools.takewhile(lambda l: l != b"end\n", lines))
        time.sleep(0.3)
        p.send_signal(signal.SIGINT)
        sent = time.time()
        out, err = (b.decode() for b in p.communicate(timeout=10))
        took = time.time() - sent
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert "KeyboardInterrupt" in err, err[-2000:]
    delivered += sum(line.startswith("delivered") for line in out.splitlines())
    dropped = sum(int(line.split()[1]) for line in out.splitlines() if line.startswith("dropped"))
    assert dropped and delivered + dropped == emitted, (delivered, dropped, emitted)
    assert took < 0.8, took


# The main thread's synchronous calls have their records handled by a slow
# handler when the signal comes.
SIGNALLED = """
import logging, signal, sys, time
import quorvel, asyncio

if sys.argv[1] == "SIGTERM":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))

class Slow(logging.Handler):
    def emit(self, record):
        time.sleep(0.05)

logger = logging.getLogger("quorvel.graph_pipeline")
logger.setLevel(logging.INFO)
logger.addHandler(Slow())

async def open_engine():
    return await quorvel.Quorvel.open("memory://")
graph = quorvel.get_graph_pipeline(asyncio.run(open_engine()))
print("ready", flush=True)
deadline = time.monotonic() + 10
on = True
while time.monotonic() < deadline:
    graph.toggle(on)
    on = not on
print("still running", flush=True)
"""


@pytest.mark.parametrize("sig, code", [(signal.SIGINT, -signal.SIGINT), (signal.SIGTERM, 3)])
def test_ctrl_c_and_sys_exit_in_a_handler_reach_the_program(sig, code):
    # Unbuffered: a "still running" a buffered readline had read ahead
    # would never reach communicate().
    p = subprocess.Popen([sys.executable, "-c", SIGNALLED, sig.name], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, bufsize=0)
    try:
        assert p.stdout.readline() == b"ready\n"
        time.sleep(0.3)
        p.send_signal(sig)
        out, err = (b.decode() for b in p.communicate(timeout=30))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert (p.returncode, out) == (code, ""), err[-2000:]
    assert "Exception ignored" not in err, err[-2000:]


@contextlib.contextmanager
def on_quorvel(handler, level=logging.INFO):
    """`handler` on the "quorvel" logger, at `level`, for the block."""
    logger = logging.getLogger("quorvel")
    logger.setLevel(level)
    logger.addHandler(handler)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)


def toggler(graph, n, name="toggler", pause=0):
    def run():
        for i in range(n):
            graph.toggle(i % 2 == 0)
            time.sleep(pause)
    return threading.Thread(target=run, name=name)


async def test_one_thread_s_records_stay_in_order_beside_awaited_calls():
    q = await quorvel.Quorvel.open("memory://")
    graph = quorvel.get_graph_pipeline(q)
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            if record.name == "quorvel.graph_pipeline":
                records.append(record)
                time.sleep(0.0005)  # a backlog builds up behind a busy handler

    with on_quorvel(Keep()):
        for _ in range(20):
            records.clear()
            graph.toggle(False)
            records.clear()
            thread = toggler(graph, 100, pause=0.0005)
            thread.start()
            while thread.is_alive():
                await asyncio.gather(*[q.forget(by_source("doc:none")) for _ in range(20)])
            thread.join()
            for _ in range(200):
                if len(records) >= 100:
                    break
                await asyncio.sleep(0.01)
            states = [r.quorvel_fields["state"] for r in records]
            assert states == ["enabled", "disabled"] * 50
            assert all(a.created <= b.created for a, b in zip(records, records[1:]))


async def test_a_synchronous_call_on_a_worker_thread_returns_after_its_records(caplog):
    q = await quorvel.Quorvel.open("memory://")
    graph = quorvel.get_graph_pipeline(q)
    caplog.set_level(logging.INFO, logger="quorvel")
    for on in (True, False) * 10:
        caplog.clear()
        await asyncio.to_thread(graph.toggle, on)
        assert [r.quorvel_fields for r in named(caplog.records, "quorvel.graph_pipeline")] == [
            {"state": "enabled" if on else "disabled"}]


def test_an_awaited_call_waits_for_no_other_thread_s_records():
    """One thread toggles in a loop through a handler, another is held
    inside the handler of its own record: awaited calls that log nothing
    are never held back for their records (one held back would wait out
    the bridge's 100 ms, the held record never being delivered)."""
    stop = threading.Event()
    gate = Gate()

    class Slowish(logging.Handler):
        def emit(self, record):
            time.sleep(0.001)

    async def main():
        q = await quorvel.Quorvel.open("memory://")
        graph = quorvel.get_graph_pipeline(q)
        consolidator = quorvel.get_consolidator_pipeline(q)

        def toggling():
            on = True
            while not stop.is_set():
                graph.toggle(on)
                on = not on

        threads = [threading.Thread(target=toggling), threading.Thread(target=consolidator.toggle, args=(True,))]
        for thread in threads:
            thread.start()
        try:
            assert await asyncio.to_thread(gate.entered.wait, 10)
            start = time.perf_counter()
            for _ in range(30):
                await q.snapshot()
            return time.perf_counter() - start
        finally:
            stop.set()
            gate.open.set()
            for thread in threads:
                await asyncio.to_thread(thread.join)

    switched = logging.getLogger("quorvel.consolidator_pipeline")
    switched.addHandler(gate)
    try:
        with on_quorvel(Slowish()):
            took = asyncio.run(main())
    finally:
        stop.set()
        gate.open.set()
        switched.removeHandler(gate)
    assert took < 1.5, took


async def test_an_awaited_call_s_records_go_out_between_another_loop_s_bursts():
    """Another thread's loop gathers bursts of 200 forgets whose records a
    1 ms handler delivers; an awaited forget beside them waits for its own
    record and the audit's, which go out between the bursts' records, not
    behind them. Nothing is lost or delivered twice."""
    forget = by_source("doc:none")
    stop = threading.Event()

    class Slow(logging.Handler):
        def __init__(self):
            super().__init__()
            self.handled = 0
            self.forgets = 0
            self.dropped = 0
            self.delay = 0.001

        def emit(self, record):
            self.handled += 1
            if record.name == "quorvel.forget":
                if record.getMessage().startswith("diagnostic events dropped"):
                    self.dropped += record.quorvel_fields["dropped"]
                else:
                    self.forgets += 1
            time.sleep(self.delay)

    handler = Slow()
    with on_quorvel(handler, logging.WARNING):
        q = await quorvel.Quorvel.open("memory://")
        other = await quorvel.Quorvel.open("memory://")  # its own connection: the calls queue on no lock
        bursts = 0

        async def bursting():
            nonlocal bursts
            while not stop.is_set():
                bursts += 1
                await asyncio.gather(*[other.forget(forget) for _ in range(200)])

        thread = threading.Thread(target=asyncio.run, args=(bursting(),))
        thread.start()
        try:
            while handler.handled < 10:
                await asyncio.sleep(0.01)
            between = []
            for _ in range(10):
                before = handler.handled
                await q.forget(forget)
                between.append(handler.handled - before)
        finally:
            stop.set()
            handler.delay = 0
            await asyncio.to_thread(thread.join)
        for _ in range(1000):
            if handler.forgets + handler.dropped >= 200 * bursts + 10:
                break
            await asyncio.sleep(0.01)
    # Its two records, and about one of the burst's beside each; behind
    # the burst, it would wait out the bridge's 100 ms.
    assert sorted(between)[len(between) // 2] <= 8, between
    assert handler.forgets + handler.dropped == 200 * bursts + 10


async def test_records_name_the_thread_that_emitted_them():
    q = await quorvel.Quorvel.open("memory://")
    graph = quorvel.get_graph_pipeline(q)
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record, threading.current_thread()))

    with on_quorvel(Keep()):
        thread = toggler(graph, 2, name="my-worker")
        thread.start()
        thread.join()
        await q.forget(by_source("doc:none"))
    toggled = [r for r, _ in records if r.name == "quorvel.graph_pipeline"]
    assert [(r.thread, r.threadName) for r in toggled] == [(thread.ident, "my-worker")] * 2
    [(forgot, delivered_on)] = [(r, t) for r, t in records if r.name == "quorvel.forget"]
    # An engine thread, by its own name, not the thread that delivered it.
    assert forgot.thread not in (threading.main_thread().ident, delivered_on.ident)
    assert forgot.threadName != delivered_on.name and forgot.threadName.startswith("quorvel-")


# Ten forgets whose warnings a 0.4 s handler cannot all handle before the
# exit's budget runs out, under set-ups that silence the "quorvel" logger
# but not "quorvel.forget".
LEVELS_AT_EXIT = """
import asyncio, logging, logging.config, sys, time
import quorvel

class Slow(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("diagnostic events dropped"):
            print("dropped", record.name, record.levelname, record.quorvel_fields["dropped"], flush=True)
            return
        time.sleep(0.4)
        print("delivered", record.name, flush=True)

if sys.argv[1] == "levels":
    logging.getLogger("quorvel").setLevel(logging.ERROR)
    logging.getLogger("quorvel.forget").setLevel(logging.WARNING)
    logging.getLogger().addHandler(Slow())
else:  # a default dictConfig disables "quorvel", which exists already
    logging.config.dictConfig({"version": 1, "handlers": {"slow": {"()": Slow}},
                               "root": {"level": "WARNING", "handlers": ["slow"]}})

async def main():
    q = await quorvel.Quorvel.open("memory://")
    await asyncio.gather(*[q.forget({"target": {"Scope": {"BySource": "doc:none"}},
                                     "options": {"hard": False, "dry_run": False}}) for _ in range(10)])
asyncio.run(main())
"""

# Daemon threads toggle their engines' switches through the exit; a hook
# registered before the import runs after the module's and reads the tally.
DAEMONS_AT_EXIT = """
import atexit, asyncio, logging, threading, time

tally = {"delivered": 0, "dropped": 0}
emitted = []

@atexit.register
def report():
    print("tally", tally["delivered"], tally["dropped"], sum(emitted), flush=True)

import quorvel

class Count(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("diagnostic events dropped"):
            tally["dropped"] += record.quorvel_fields["dropped"]
        elif record.name == "quorvel.graph_pipeline":
            tally["delivered"] += 1

logger = logging.getLogger("quorvel")
logger.setLevel(logging.INFO)
logger.addHandler(Count())

async def open_engine():
    return await quorvel.Quorvel.open("memory://")

def toggling(i):
    graph = quorvel.get_graph_pipeline(asyncio.run(open_engine()))
    on = True
    while True:
        try:
            graph.toggle(on)
        except RuntimeError:
            return
        emitted[i] += 1
        on = not on

for i in range(3):
    emitted.append(0)
    threading.Thread(target=toggling, args=(i,), daemon=True).start()
time.sleep(0.3)
"""


def test_nothing_is_dropped_where_the_user_cannot_see_it():
    (rc0, out0, err0), (rc1, out1, err1), (rc2, out2, err2) = run_many(
        [(LEVELS_AT_EXIT, "levels"), (LEVELS_AT_EXIT, "dictConfig"), (DAEMONS_AT_EXIT,)])
    for rc, out, err in ((rc0, out0, err0), (rc1, out1, err1)):
        assert rc == 0, err[-2000:]
        lines = [line.split() for line in out.splitlines()]
        delivered = [l for l in lines if l[:2] == ["delivered", "quorvel.forget"]]
        dropped = [l for l in lines if l[:2] == ["dropped", "quorvel.forget"]]
        assert [l[2] for l in dropped] == ["WARNING"], out
        assert len(delivered) + int(dropped[0][3]) == 10, out
    assert rc2 == 0, err2[-2000:]
    [tally] = [line.split()[1:] for line in out2.splitlines() if line.startswith("tally")]
    delivered, dropped, emitted = map(int, tally)
    assert emitted > 0
    # A thread may have had its record handled but not yet counted it.
    assert emitted <= delivered + dropped <= emitted + 3, (delivered, dropped, emitted)


async def test_records_of_a_handler_s_own_engine_calls_are_counted(caplog):
    q = await quorvel.Quorvel.open("memory://")
    graph = quorvel.get_graph_pipeline(q)
    toggled = []

    class Toggles(logging.Handler):
        def emit(self, record):
            if record.name == "quorvel.forget":
                for _ in range(3):
                    on = not quorvel.graph_pipeline_is_enabled(graph)
                    graph.toggle(on)
                    toggled.append(on)

    caplog.set_level(logging.INFO, logger="quorvel")
    logger = logging.getLogger("quorvel.forget")
    handler = Toggles()
    logger.addHandler(handler)
    try:
        for _ in range(4):
            await q.forget(by_source("doc:none"))
        for _ in range(100):
            notices = [r for r in named(caplog.records, "quorvel.graph_pipeline")
                       if r.getMessage().startswith("diagnostic events dropped")]
            if sum(r.quorvel_fields["dropped"] for r in notices) >= len(toggled):
                break
            await asyncio.sleep(0.01)
    finally:
        logger.removeHandler(handler)
    assert len(toggled) == 12
    assert sum(r.quorvel_fields["dropped"] for r in notices) == 12
    assert all(r.levelno == logging.INFO for r in notices)
    assert not [r for r in caplog.records if "state_changed" in r.getMessage()]


# Every synchronous engine entry point, from a hook that runs after the
# module's own one, and in a child forked after the engine's threads started.
SYNC_REFUSED = """
import asyncio, atexit, multiprocessing, sys

def calls():
    import quorvel
    q, graph, consolidator = engine
    return {
        "toggle": lambda: graph.toggle(True),
        "consolidator toggle": lambda: consolidator.toggle(True),
        "graph_pipeline_enable": lambda: quorvel.graph_pipeline_enable(graph),
        "graph_pipeline_disable": lambda: quorvel.graph_pipeline_disable(graph),
        "graph_pipeline_is_enabled": lambda: quorvel.graph_pipeline_is_enabled(graph),
        "consolidator_pipeline_enable": lambda: quorvel.consolidator_pipeline_enable(consolidator),
        "consolidator_pipeline_disable": lambda: quorvel.consolidator_pipeline_disable(consolidator),
        "consolidator_pipeline_is_enabled": lambda: quorvel.consolidator_pipeline_is_enabled(consolidator),
        "get_graph_pipeline": lambda: quorvel.get_graph_pipeline(q),
        "get_consolidator_pipeline": lambda: quorvel.get_consolidator_pipeline(q),
        "quorvel_scoped": lambda: quorvel.quorvel_scoped(q, quorvel.Scope("t")),
        "dsl": lambda: scoped.dsl(),
        "recall": lambda: q.recall(),
        "quorvel_with_embedder": lambda: quorvel.quorvel_with_embedder(q, quorvel.EmbedderConfig.noop(4)),
        "quorvel_with_reranker": lambda: quorvel.quorvel_with_reranker(q, quorvel.RerankerConfig.noop()),
        "recipe": lambda: quorvel.conversational.ChatAgentMemory.new(q, "ann"),
    }

def try_all(where):
    for name, call in calls().items():
        try:
            call()
            print(where, name, "ran", sep="|", flush=True)
        except RuntimeError as e:
            print(where, name, "refused: " + str(e).split(";")[0], sep="|", flush=True)

atexit.register(try_all, "atexit")
import quorvel

async def open_engine():
    q = await quorvel.Quorvel.open("memory://")
    return q, quorvel.get_graph_pipeline(q), quorvel.get_consolidator_pipeline(q)
engine = asyncio.run(open_engine())
scoped = quorvel.quorvel_scoped(engine[0], quorvel.Scope("t"))
try_all("parent")
ctx = multiprocessing.get_context("fork")
p = ctx.Process(target=try_all, args=("fork",))
p.start()
p.join(30)
"""


def test_synchronous_calls_are_refused_after_the_exit_hook_and_in_a_forked_child():
    rc, out, err = run_python(SYNC_REFUSED)
    assert rc == 0, err[-2000:]
    lines = [line.split("|") for line in out.splitlines()]
    by_where = {}
    for where, name, outcome in lines:
        by_where.setdefault(where, {})[name] = outcome
    assert set(by_where["parent"].values()) == {"ran"}, out
    assert by_where["atexit"].keys() == by_where["parent"].keys()
    assert set(by_where["atexit"].values()) == {"refused: quorvel: the interpreter is exiting"}, out
    assert by_where["fork"].keys() == by_where["parent"].keys()
    assert set(by_where["fork"].values()) == {
        "refused: quorvel: this process was forked from one whose engine threads had started, and a forked "
        "child has none of them"}, out


# Daemon threads alive at the exit: one that never touches the engine, or
# one that uses its own, beside an engine in a module global.
DAEMON_ALIVE = """
import asyncio, sys, threading, time
import quorvel

async def open_engine():
    return await quorvel.Quorvel.open("memory://")
engine = asyncio.run(open_engine())

def idle():
    while True:
        time.sleep(0.01)

def uses_engine():
    own = asyncio.run(open_engine())
    graph = quorvel.get_graph_pipeline(own)
    while True:
        quorvel.graph_pipeline_is_enabled(graph)
        time.sleep(0.001)

threading.Thread(target=idle if sys.argv[1] == "idle" else uses_engine, daemon=True).start()
time.sleep(0.05)
"""


def test_no_leak_report_at_exit_with_daemon_threads_alive():
    runs = run_many([(DAEMON_ALIVE, kind) for kind in ("idle", "engine") for _ in range(10)])
    bad = [(rc, err[-1500:]) for rc, _, err in runs if rc != 0 or "leaked" in err]
    assert not bad, f"{len(bad)} of {len(runs)}: {bad[0]}"


# A handler starts a thread per record, which calls the engine: not a
# daemon (left to itself it would inherit the courier's daemon flag). The
# threads the exit's own delivery starts are never joined (Python joins its
# threads before the atexit hooks), and are alive when the interpreter ends.
HANDLER_STARTS_THREADS = """
import asyncio, logging, threading
import quorvel

async def open_engine():
    return await quorvel.Quorvel.open("memory://")
engine = asyncio.run(open_engine())

async def snapshot():
    return await engine.snapshot()

def call():
    try:
        asyncio.run(snapshot())
    except RuntimeError:  # refused once the exit has begun
        pass

class Starter(logging.Handler):
    def emit(self, record):
        threading.Thread(target=call, daemon=False).start()

logging.getLogger("quorvel").addHandler(Starter())
by_source = {"target": {"Scope": {"BySource": "doc:none"}}, "options": {"hard": False, "dry_run": False}}

async def main():
    await asyncio.gather(*[engine.forget(by_source) for _ in range(300)])

asyncio.run(main())
"""


def test_no_leak_report_at_exit_with_threads_a_handler_started():
    runs = run_many([(HANDLER_STARTS_THREADS,) for _ in range(8)])
    bad = [(rc, err[-1500:]) for rc, _, err in runs if rc != 0 or "leaked" in err]
    assert not bad, f"{len(bad)} of {len(runs)}: {bad[0]}"
