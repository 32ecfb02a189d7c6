"""One engine under many threads, loops and forks: threads that each run
their own event loop, children forked while calls are in flight, and loops
dropped without being closed."""

import os
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest


def run_python(code, *args, timeout=120):
    p = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout,
                       env={**os.environ, "PYTHONFAULTHANDLER": "1"})
    return p.returncode, p.stdout, p.stderr


# Threads that each run asyncio.run on one engine, over and over: each run
# is a new loop, so mailboxes are made and dropped from every thread at once.
LOOPS_PER_THREAD = """
import asyncio, sys, threading
import quorvel

threads, rounds = int(sys.argv[1]), int(sys.argv[2])

async def open_engine():
    return await quorvel.Quorvel.open("memory://")
engine = asyncio.run(open_engine())
failed = []

async def snapshot():
    return await engine.snapshot()

def run():
    try:
        for _ in range(rounds):
            asyncio.run(snapshot())
    except BaseException as e:
        failed.append(repr(e))

ts = [threading.Thread(target=run) for _ in range(threads)]
for t in ts:
    t.start()
for t in ts:
    t.join()
print("failed", len(failed), failed[:1], flush=True)
"""


def test_threads_that_each_run_their_own_loops_share_one_engine():
    with ThreadPoolExecutor(2) as pool:
        runs = list(pool.map(lambda _: run_python(LOOPS_PER_THREAD, "100", "30"), range(4)))
    for rc, out, err in runs:
        assert rc == 0 and out.startswith("failed 0 "), (rc, out, err[-3000:])


# Two threads await bursts of forgets whose records a slow handler keeps
# waiting; the main thread forks children that only exit. A hook registered
# before the import runs after the module's own one, a hook registered after
# it runs before: between the two is the module's exit.
FORKS_BESIDE_BURSTS = """
import asyncio, atexit, logging, os, sys, threading, time

marks, report = [], []

def last():
    if report:
        os.write(report[0], b"%f\\n" % (time.monotonic() - marks[0]))

atexit.register(last)
import quorvel
atexit.register(lambda: marks.append(time.monotonic()))

class Slow(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("diagnostic events dropped"):
            print("notice", os.getpid(), record.getMessage(), file=sys.stderr, flush=True)
        time.sleep(0.0002)

logging.getLogger("quorvel").addHandler(Slow())
stop = threading.Event()
by_source = {"target": {"Scope": {"BySource": "doc:none"}}, "options": {"hard": False, "dry_run": False}}

async def bursts():
    q = await quorvel.Quorvel.open("memory://")
    while not stop.is_set():
        await asyncio.gather(*[q.forget(by_source) for _ in range(100)])

threads = [threading.Thread(target=asyncio.run, args=(bursts(),)) for _ in range(2)]
for t in threads:
    t.start()
time.sleep(0.2)
children, hung, took = int(sys.argv[1]), 0, []
r, w = os.pipe()
os.set_blocking(r, False)
for _ in range(children):
    pid = os.fork()
    if pid == 0:
        os.close(r)
        report.append(w)
        sys.exit(0)
    deadline = time.monotonic() + 5
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() > deadline:
            hung += 1
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            break
        time.sleep(0.001)
    try:
        took += [float(line) for line in os.read(r, 4096).split()]
    except BlockingIOError:
        pass
    if hung or max(took, default=0) >= 0.05:
        break
stop.set()
for t in threads:
    t.join()
print("parent", os.getpid(), "hung", hung, "exits", len(took), "slowest", max(took, default=-1), flush=True)
"""


def test_forked_children_exit_at_once_and_speak_only_for_themselves():
    rc, out, err = run_python(FORKS_BESIDE_BURSTS, "150")
    assert rc == 0, err[-3000:]
    [line] = [l.split() for l in out.splitlines() if l.startswith("parent")]
    pid, hung, exits, slowest = int(line[1]), int(line[3]), int(line[5]), float(line[7])
    assert (hung, exits) == (0, 150), out
    # The module's part of a child's exit: nothing to wait for.
    assert slowest < 0.05, out
    # The parent's records are the parent's to deliver or count.
    notices = [l for l in err.splitlines() if l.startswith("notice")]
    assert all(int(l.split()[1]) == pid for l in notices), notices[:3]


# Loops dropped unclosed, each with awaited calls in flight: once the calls
# have ended, the collector frees them (their selectors' and eventfds' file
# descriptors with them), whether the loop is watched through add_reader or
# woken with call_soon_threadsafe (a loop without add_reader).
DROPPED_LOOPS = """
import asyncio, ctypes, gc, os, sys, time
import quorvel

class NoReader(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError

new_loop = NoReader if sys.argv[2] == "no add_reader" else asyncio.new_event_loop

async def open_engine():
    return await quorvel.Quorvel.open("memory://")
engine = asyncio.run(open_engine())

def fds():
    return len(os.listdir("/proc/self/fd"))

def rss():
    ctypes.CDLL("libc.so.6").malloc_trim(0)  # what the allocator keeps for its threads is not held
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

async def start():
    return [asyncio.ensure_future(engine.snapshot()) for _ in range(5)]

def drop_loops(n, fds_before):
    for _ in range(n):
        loop = new_loop()
        loop.run_until_complete(start())
    for _ in range(100):  # the calls end, at their pace
        gc.collect()
        if fds() <= fds_before + 8:
            break
        time.sleep(0.05)

drop_loops(100, fds())
fds0, rss0 = fds(), rss()
drop_loops(int(sys.argv[1]), fds0)
print("fds", fds0, fds(), "rss", rss0, rss(), flush=True)
"""


@pytest.mark.parametrize("loop", ["add_reader", "no add_reader"])
def test_loops_dropped_unclosed_with_calls_in_flight_are_freed(loop):
    rc, out, err = run_python(DROPPED_LOOPS, "1000", loop)
    assert rc == 0, err[-3000:]
    _, fds0, fds1, _, rss0, rss1 = out.split()
    assert int(fds1) <= int(fds0) + 8, out
    # AddressSanitizer keeps freed memory in its quarantine.
    if not os.environ.get("QUORVEL_SANITIZED"):
        assert int(rss1) - int(rss0) < 16 << 20, out


# Daemon threads whose running loops hold engines (their own, or one shared
# from a global) at the exit of the process, and of a child it forks.
DAEMON_LOOPS = """
import asyncio, os, sys, threading, time
import quorvel

async def work(q=None):
    q = q or await quorvel.Quorvel.open("memory://")
    while True:
        await asyncio.gather(*[q.snapshot() for _ in range(10)])

async def open_engine():
    return await quorvel.Quorvel.open("memory://")
engine = asyncio.run(open_engine())
for i in range(4):
    threading.Thread(target=asyncio.run, args=(work(engine if i % 2 else None),), daemon=True).start()
time.sleep(0.2)
if sys.argv[1] == "fork":
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    os.waitpid(pid, 0)
"""


def test_no_leak_report_where_daemon_threads_loops_hold_engines():
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda kind: run_python(DAEMON_LOOPS, kind), ["parent", "fork"] * 4))
    bad = [(rc, err[-1500:]) for rc, _, err in runs if rc != 0 or "leaked" in err]
    assert not bad, f"{len(bad)} of {len(runs)}: {bad[0]}"


# The process exits while its calls still run: tasks of a loop closed, or
# left open, with their calls in flight. Their futures reach the tasks, and
# through them __main__'s globals and the engine there.
EXIT_WITH_CALLS_IN_FLIGHT = """
import asyncio, sys
import quorvel

async def open_engine():
    return await quorvel.Quorvel.open("memory://")
engine = asyncio.run(open_engine())

async def call():
    await engine.snapshot()

loop = asyncio.new_event_loop()
tasks = [loop.create_task(call()) for _ in range(int(sys.argv[1]))]
loop.run_until_complete(asyncio.sleep(0))
if sys.argv[2] == "close":
    loop.close()
"""


@pytest.mark.parametrize("calls, loop", [(100, "close"), (3000, "close"), (3000, "open")])
def test_no_leak_report_at_an_exit_with_calls_in_flight(calls, loop):
    rc, _, err = run_python(EXIT_WITH_CALLS_IN_FLIGHT, str(calls), loop)
    assert rc == 0 and "leaked" not in err, err[-1500:]


# Threads that each run a loop on the engine, and Ctrl-C while Python waits
# for them at its exit: they are never joined, and run on past the hooks.
CTRL_C_WHILE_JOINING = """
import asyncio, threading
import quorvel

async def open_engine():
    return await quorvel.Quorvel.open("memory://")
engine = asyncio.run(open_engine())

async def work():
    while True:
        await asyncio.gather(*[engine.snapshot() for _ in range(20)])

def run():
    try:
        asyncio.run(work())
    except RuntimeError:  # the interpreter is exiting
        pass

for _ in range(4):
    threading.Thread(target=run).start()
print("ready", flush=True)
"""


def test_no_leak_report_after_ctrl_c_while_the_exit_waits_for_threads():
    for _ in range(3):
        p = subprocess.Popen([sys.executable, "-c", CTRL_C_WHILE_JOINING], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            assert p.stdout.readline() == "ready\n"
            time.sleep(0.3)
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        assert "KeyboardInterrupt" in err and "leaked" not in err, err[-1500:]


# A daemon thread inside an awaitable call when the main thread exits: the
# loop's create_future (Python code the call runs) sleeps, so the thread
# asks for the interpreter lock again in the middle of the call.
INSIDE_A_CALL = """
import asyncio, os, threading, time
import quorvel

inside = threading.Event()

class SlowLoop(asyncio.SelectorEventLoop):
    slow = False
    def create_future(self):
        if self.slow:
            inside.set()
            time.sleep(0.5)
            os.write(1, b"returned\\n")
        return super().create_future()

async def call():
    q = await quorvel.Quorvel.open("memory://")
    asyncio.get_running_loop().slow = True
    await q.snapshot()

def run():
    with asyncio.Runner(loop_factory=SlowLoop) as r:
        r.run(call())

threading.Thread(target=run, daemon=True).start()
inside.wait()
"""


def test_the_exit_lets_a_thread_inside_a_call_leave_it_before_the_interpreter_ends():
    rc, out, err = run_python(INSIDE_A_CALL)
    assert (rc, out) == (0, "returned\n"), err[-3000:]


# A daemon thread's synchronous call whose own record's handler is held
# until a hook that runs after the engine's exit hook lets it go: with a
# pause (the thread comes back into the call with the lock), or without one
# (the finalising interpreter ends the thread as it asks for the lock).
HANDLER_PAST_THE_EXIT = """
import asyncio, atexit, logging, os, sys, threading, time

release = threading.Event()

def later_hook():  # registered before the import: runs after the engine's
    release.set()
    if sys.argv[1] == "pause":
        time.sleep(0.3)

atexit.register(later_hook)
import quorvel

inside = threading.Event()

class Held(logging.Handler):
    def emit(self, record):
        if threading.current_thread() is globals().get("worker"):
            inside.set()
            release.wait()
            os.write(1, b"handled\\n")

log = logging.getLogger("quorvel")
log.addHandler(Held())
log.setLevel(logging.INFO)

async def open_engine():
    return await quorvel.Quorvel.open("memory://")
engine = asyncio.run(open_engine())

def work():
    p = quorvel.get_graph_pipeline(engine)
    while True:
        p.toggle(True)
        os.write(1, b"returned\\n")

worker = threading.Thread(target=work, daemon=True)
worker.start()
inside.wait()
"""


@pytest.mark.parametrize("later, out", [("pause", "handled\n"), ("no-pause", "")])
def test_a_handler_let_go_past_the_exit_never_runs_on_in_the_call(later, out):
    rc, got, err = run_python(HANDLER_PAST_THE_EXIT, later)
    assert (rc, got) == (0, out), err[-3000:]
