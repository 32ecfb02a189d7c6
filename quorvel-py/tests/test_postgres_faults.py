"""The engine on PostgreSQL when the server misbehaves: it stops answering,
restarts, or goes down; and two processes writing to one database. Each test
has a server of its own, since it stops or restarts it."""

import asyncio
import contextlib
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import quorvel

from conftest import pg


@pytest.fixture
def own_server(tmp_path):
    state_dir = tmp_path / "pg"
    state = pg.start(state_dir)
    pg.create_database(state, "faults")
    yield state
    with contextlib.suppress(Exception):
        for pid in pg.server_pids(state):
            os.kill(pid, signal.SIGCONT)
    pg.stop(state_dir)


async def open_engine(state, monkeypatch, op_timeout=None):
    monkeypatch.setenv("QUORVEL_ADMIN_URL", pg.url(state, "admin", "faults"))
    if op_timeout is not None:
        monkeypatch.setenv("QUORVEL_PG_OP_TIMEOUT", str(op_timeout))
    return await quorvel.Quorvel.open(pg.url(state, "app", "faults"))


@contextlib.contextmanager
def stopped(state):
    """The server and all its processes stopped (SIGSTOP): connections stay
    open and nothing answers."""
    pids = pg.server_pids(state)
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)


def restart(state):
    pg.crash(state)
    pg.resume(state)


def look(q):
    """A read that reports its failures: a dry run of a forget scans the
    store. (A plain recall reads nothing: the fallback embedder's zero vector
    matches no row unasked.)"""
    return q.forget({"target": {"Scope": {"ByMetadata": ["k", "v"]}}, "options": {"hard": False, "dry_run": True}})


# What a call gives when the stopped server lets it wait out its bound: the
# reply on a connection it holds, or a new connection's start-up.
# A call that found every connection of its share busy with the stopped
# server gives up waiting for one: its bound too.
STOPPED = re.compile(r'storage: backend: postgres: (no reply from the server within 6s|connection to server at '
                     r'"127\.0\.0\.1", port \d+ failed: timeout expired|'
                     r'pool timed out while waiting for an open connection)')


async def test_a_stopped_server_fails_calls_in_bounded_time_and_local_work_goes_on(own_server, monkeypatch, tmp_path):
    q = await open_engine(own_server, monkeypatch, op_timeout=6)
    # The recipe's recall searches by vector and by keyword: both read the server.
    chat = quorvel.conversational.ChatAgentMemory.new(q, "ann")
    await chat.remember("The quick brown fox.")
    local = await quorvel.Quorvel.open(f"sqlite://{tmp_path}/local.db")
    local_view = quorvel.quorvel_scoped(local, quorvel.Scope("team-a"))
    with stopped(own_server):
        # More calls than the pool has connections, writes and reads.
        calls = [asyncio.ensure_future(q.snapshot()) for _ in range(10)]
        calls += [asyncio.ensure_future(chat.recall("fox")) for _ in range(6)]
        await asyncio.sleep(0.5)
        # The embedded store does not wait for the stopped server.
        await asyncio.wait_for(local_view.ingest(quorvel.EpisodeBuilder("doc:2", "# Local\n\nStill working.")), 5)
        assert not any(c.done() for c in calls)
        results = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 90)
    for r in results:
        assert isinstance(r, quorvel.QuorvelError), r
        assert r.args[0] == "STORAGE" and STOPPED.fullmatch(r.args[1]), r.args
    # Answering again, the engine recovers without being reopened.
    for _ in range(100):
        try:
            await q.snapshot()
            break
        except quorvel.QuorvelError:
            await asyncio.sleep(0.1)
    for _ in range(5):
        await q.snapshot()
        assert [hit["text"] for hit in await chat.recall("fox")] == ["The quick brown fox."]


async def test_a_restarted_server_fails_no_read_and_at_most_one_write(own_server, monkeypatch):
    q = await open_engine(own_server, monkeypatch)
    view = quorvel.quorvel_scoped(q, quorvel.Scope("team-a"))
    await view.ingest(quorvel.EpisodeBuilder("doc:1", "# Notes\n\nThe quick brown fox."))

    async def warm():
        # Concurrent calls fill the pool with connections used just now.
        await asyncio.gather(*[look(q) for _ in range(8)], *[q.snapshot() for _ in range(8)])

    await warm()
    restart(own_server)
    for _ in range(10):
        await look(q)

    await warm()
    restart(own_server)
    failed = []
    for _ in range(10):
        try:
            await q.snapshot()
        except quorvel.QuorvelError as e:
            failed.append(e.args[1])
    assert len(failed) <= 1, failed


async def test_calls_against_a_down_server_fail_at_once(own_server, monkeypatch):
    q = await open_engine(own_server, monkeypatch)  # replies may take 30 s
    await q.snapshot()
    pg.crash(own_server)
    for call in (q.snapshot, lambda: look(q)):
        with pytest.raises(quorvel.QuorvelError):
            await asyncio.wait_for(call(), 5)
    pg.resume(own_server)
    await q.snapshot()


CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def ulid(n):
    tail = "".join(CROCKFORD[(n >> shift) & 31] for shift in (15, 10, 5, 0))
    return "01ARZ3NDEKTSV4RRFFQ69G" + tail


def admin_rows(state, sql):
    return pg.rows(state, sql, "faults")


async def test_no_acknowledged_write_is_lost_when_the_server_dies_mid_ingest(own_server, monkeypatch):
    q = await open_engine(own_server, monkeypatch)
    acknowledged = []

    async def ingest_all():
        for n in range(300):
            episode = {"id": ulid(n), "scope": "_dev_", "source": f"doc:{n}",
                       "content": f"# Note {n}\n\nBody of note {n}.",
                       "bt": {"valid": [{"wall_ms": 1_700_000_000_000, "counter": 0, "node_id": 0}, None],
                              "sys": [{"wall_ms": 1_700_000_000_000, "counter": 0, "node_id": 0}, None]}}
            try:
                await q.ingest(episode)
                acknowledged.append(ulid(n))
            except quorvel.QuorvelError:
                await asyncio.sleep(0.01)

    writer = asyncio.ensure_future(ingest_all())
    while len(acknowledged) < 20:
        await asyncio.sleep(0.01)
    # Off the loop, so that ingests go on while the server dies and while it
    # comes back: whether a call in flight fails or waits for the server is
    # up to timing, what it acknowledged must be kept either way.
    await asyncio.to_thread(pg.crash, own_server)
    at_crash = len(acknowledged)
    await asyncio.sleep(0.3)
    await asyncio.to_thread(pg.resume, own_server)
    await asyncio.wait_for(writer, 120)
    assert 20 <= at_crash < 300, "the server died after the writer was done"
    # Every acknowledged episode is there whole: its record and its chunk.
    stored = set(admin_rows(own_server, "SELECT convert_from(value, 'UTF8')::jsonb->>'id' FROM quorvel_kv WHERE "
                                        "convert_from(value, 'UTF8') LIKE '{%' AND convert_from(value, 'UTF8')::jsonb ? 'content'"))
    assert set(acknowledged) <= stored
    chunks = admin_rows(own_server, "SELECT count(DISTINCT payload->>'episode_id') FROM chunks")
    assert int(chunks[0]) >= len(acknowledged)


WRITER = """
import asyncio, sys
import quorvel

async def main():
    q = await quorvel.Quorvel.open(sys.argv[1])
    sys.stdout.write("\\n".join([await q.snapshot() for _ in range(int(sys.argv[2]))]))

asyncio.run(main())
"""


def test_two_processes_never_get_the_same_position(own_server):
    env = dict(os.environ, QUORVEL_ADMIN_URL=pg.url(own_server, "admin", "faults"))
    url = pg.url(own_server, "app", "faults")
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, url, "400"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env) for _ in range(2)]
    positions = []
    for w in writers:
        out, err = w.communicate(timeout=300)
        assert w.returncode == 0, err
        mine = [tuple(int(part) for part in line.split(":")) for line in out.split()]
        assert len(mine) == 400
        assert mine == sorted(mine) and len(set(mine)) == len(mine)  # increasing within the process
        positions += mine
    assert len(set(positions)) == len(positions)


PAUSED_WRITER = """
import asyncio, sys, time
import quorvel

async def main():
    q = await quorvel.Quorvel.open(sys.argv[1])
    body = "\\n\\n".join(f"## Part {i}\\n\\nText of part {i}." for i in range(300))
    stamp = {"wall_ms": 1_700_000_000_000, "counter": 0, "node_id": 0}
    print("open", flush=True)
    n = 0
    while True:
        n += 1
        tail = "".join("0123456789ABCDEFGHJKMNPQRSTVWXYZ"[(n >> s) & 31] for s in (15, 10, 5, 0))
        episode_id = "01ARZ3NDEKTSV4RRFFQ69" + sys.argv[2] + tail
        episode = {"id": episode_id, "scope": "_dev_", "source": f"doc:{sys.argv[2]}{n}",
                   "content": "# Big\\n\\n" + body, "bt": {"valid": [stamp, None], "sys": [stamp, None]}}
        print("start", episode_id, flush=True)
        try:
            await q.ingest(episode)
            print("ok", episode_id, time.monotonic(), flush=True)
        except quorvel.QuorvelError as e:
            print("fail", episode_id, time.monotonic(), e.args[1].replace("\\n", " "), flush=True)

asyncio.run(main())
"""


class Lines:
    """A child's output lines, read as they come."""

    def __init__(self, process):
        self.lines = []
        self._thread = threading.Thread(target=self._read, args=(process.stdout,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line.split(maxsplit=3))

    def outcomes(self, word):
        return [line for line in self.lines if line[0] == word]

    def wait_for(self, found, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            got = found()
            if got:
                return got
            time.sleep(0.05)
        return found()


def test_a_writer_paused_inside_its_batch_is_ended_by_the_server(own_server):
    """A stopped process holds its write transaction open, and with it its
    tenant's other writers; the server ends that transaction once it has been
    idle a quarter of the writer's operation time-out (2 s of 8): the writer
    is told, its batch is gone, and the others never fail."""
    env = dict(os.environ, QUORVEL_ADMIN_URL=pg.url(own_server, "admin", "faults"), QUORVEL_PG_OP_TIMEOUT="8")
    bound = 2.0

    def writer(name, letter):
        return subprocess.Popen([sys.executable, "-c", PAUSED_WRITER,
                                 pg.url(own_server, "app", "faults") + "?application_name=" + name, letter],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)

    paused, other = writer("paused_writer", "G"), writer("other_writer", "H")

    def idle_in_transaction():
        """The paused writer's session, idle inside a transaction: its pid and
        for how long (by the server's clock)."""
        return admin_rows(own_server, "SELECT pid || ':' || EXTRACT(EPOCH FROM clock_timestamp() - state_change) "
                                      "FROM pg_stat_activity WHERE application_name = 'paused_writer' AND "
                                      "state = 'idle in transaction'")

    try:
        assert paused.stdout.readline().strip() == "open", paused.stderr.read()
        assert other.stdout.readline().strip() == "open", other.stderr.read()
        paused_out, other_out = Lines(paused), Lines(other)
        # Stop the writer until it is caught between two statements of a batch.
        for _ in range(300):
            time.sleep(0.02)
            os.kill(paused.pid, signal.SIGSTOP)
            time.sleep(0.1)
            caught = idle_in_transaction()
            if caught:
                break
            os.kill(paused.pid, signal.SIGCONT)
        else:
            pytest.fail("the writer was never caught inside a batch")
        in_flight = paused_out.outcomes("start")[-1][1]
        pid, idle = caught[0].split(":")
        # The server ends it near the bound, not merely at some point.
        while True:
            alive = admin_rows(own_server, f"SELECT EXTRACT(EPOCH FROM clock_timestamp() - state_change) FROM "
                                           f"pg_stat_activity WHERE pid = {int(pid)}")
            if not alive or float(alive[0]) > bound + 30:
                break
            idle = alive[0]
            time.sleep(0.05)
        ended_at = time.monotonic()
        assert not alive, "the paused writer's transaction stayed open"
        assert bound - 0.3 <= float(idle) <= bound + 1.0, f"ended after {idle} s idle, bound {bound} s"
        os.kill(paused.pid, signal.SIGCONT)
        told = paused_out.wait_for(lambda: [line for line in paused_out.lines if line[1] == in_flight and
                                            line[0] in ("ok", "fail")], 30)
        assert told and told[0][0] == "fail", f"the paused writer's batch was not reported failed: {told}"
        # Its batch is absent: neither the episode nor any of its chunks.
        stored = admin_rows(own_server, "SELECT count(*) FROM quorvel_kv WHERE convert_from(value, 'UTF8') LIKE "
                                        f"'%{in_flight}%'")
        chunks = admin_rows(own_server, f"SELECT count(*) FROM chunks WHERE payload->>'episode_id' = '{in_flight}'")
        assert (stored, chunks) == (["0"], ["0"])
        # The other writer went on: it failed nothing and kept writing.
        assert other_out.wait_for(lambda: [line for line in other_out.outcomes("ok") if float(line[2]) > ended_at],
                                  30), "the other writer stopped"
        assert other_out.outcomes("fail") == []
    finally:
        for w in (paused, other):
            with contextlib.suppress(ProcessLookupError):
                os.kill(w.pid, signal.SIGCONT)
            w.kill()
            w.wait()
