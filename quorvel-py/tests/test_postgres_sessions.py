"""The engine's PostgreSQL sessions when callers give up and sessions end: a
cancelled call's statement and connection go at once, a dropped engine's
sessions go with it, and an event whose session was ended is still sent."""

import asyncio
import base64
import contextlib
import gc
import json
import os
import subprocess
import threading
import time

import quorvel

from conftest import episode, pg, until


def app_sessions(server, database, where="true"):
    return int(pg.rows(server, f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{database}' AND "
                               f"usename = 'quorvel_app' AND {where}")[0])


@contextlib.contextmanager
def writes_held(server, database):
    """Another session holds a lock that stops every write to the key-value
    table (reads go on) until the block ends."""
    env = dict(os.environ, PGPASSWORD=server["admin_password"])
    holder = subprocess.Popen([os.path.join(server["bin"], "psql"), "-X", "-q", "-At", "-h", server["host"], "-p",
                               str(server["port"]), "-U", server["admin_user"], "-d", database],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        holder.stdin.write("SET idle_in_transaction_session_timeout = 0; BEGIN; "
                           "LOCK TABLE quorvel_kv IN SHARE MODE; SELECT 'held';\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "held"
        yield
    finally:
        holder.stdin.close()  # psql's end rolls its transaction back
        holder.wait(30)


async def test_a_cancelled_call_frees_its_connection_and_a_dropped_engine_its_sessions(server, database,
                                                                                      monkeypatch):
    monkeypatch.setenv("QUORVEL_ADMIN_URL", pg.url(server, "admin", database))
    q = await quorvel.Quorvel.open(pg.url(server, "app", database) + "?pool_size=1")
    view = quorvel.quorvel_scoped(q, quorvel.Scope("team-a"))
    await view.ingest(quorvel.EpisodeBuilder("doc:0", "# Notes\n\nThe quick brown fox."))
    with writes_held(server, database):
        # An ingest blocked on the lock, given up after 0.5 s: the next call
        # finds the pool's only connection free at once, not when the
        # server's statement bound (30 s) ends the write.
        with contextlib.suppress(asyncio.TimeoutError):
            await asyncio.wait_for(view.ingest(quorvel.EpisodeBuilder("doc:1", "# Notes\n\nA lazy dog.")), 0.5)
        started = time.monotonic()
        hits = await asyncio.wait_for(view.recall("fox"), 10)
        assert time.monotonic() - started < 5
        assert [h["text"] for h in hits] == ["The quick brown fox."]
        assert await until(lambda: app_sessions(server, database, "wait_event_type = 'Lock'") == 0, 5), \
            "the server still runs the cancelled write"
        # More cancelled ingests, then the engine dropped: its sessions end.
        for n in range(2, 5):
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(view.ingest(quorvel.EpisodeBuilder(f"doc:{n}", "# Notes\n\nA cat.")), 0.3)
        del q, view
        gc.collect()
        assert await until(lambda: app_sessions(server, database) == 0, 5), \
            pg.rows(server, f"SELECT application_name, state, wait_event FROM pg_stat_activity "
                            f"WHERE datname = '{database}' AND usename = 'quorvel_app'")


def consolidation_events(server, database):
    encoded = pg.rows(server, "SELECT message->>'payload_b64' FROM pgmq.q___quorvel_consolidate__", database)
    return [json.loads(base64.b64decode(e))["episode_id"] for e in encoded]


async def test_every_ingest_that_returned_has_its_event_while_sessions_are_ended(server, database, monkeypatch):
    monkeypatch.setenv("QUORVEL_ADMIN_URL", pg.url(server, "admin", database))
    q = await quorvel.Quorvel.open(pg.url(server, "app", database))
    returned, failed, ended = [], [], [0]
    stop = threading.Event()

    def end_sessions():
        # Each idle session of the engine is ended; the next call that takes
        # one from the pool finds it gone.
        while not stop.is_set():
            ended[0] += int(pg.rows(server, f"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                                            f"datname = '{database}' AND usename = 'quorvel_app' AND state = 'idle'")[0])
            time.sleep(0.02)

    async def writer(w):
        n = 0
        while not stop.is_set():
            eid = "01ARZ3NDEKTSV4RRFFQ69G" + "".join("0123456789ABCDEFGHJKMNPQRSTVWXYZ"[(w * 4096 + n) >> s & 31]
                                                     for s in (15, 10, 5, 0))
            try:
                await q.ingest(episode(id=eid, scope=f"t{w}", source=f"doc:{n}",
                                       content=f"# Note {n}\n\nBody of note {n} of writer {w}."))
                returned.append(eid)
            except quorvel.QuorvelError:
                failed.append(eid)
            n += 1

    killer = threading.Thread(target=end_sessions)
    killer.start()
    try:
        tasks = [asyncio.ensure_future(writer(w)) for w in range(4)]
        await asyncio.sleep(4)
    finally:
        stop.set()
        killer.join()
    await asyncio.gather(*tasks)
    assert ended[0] > 20 and len(returned) > 20, (ended, len(returned), len(failed))
    missing = set(returned) - set(consolidation_events(server, database))
    assert not missing, f"{len(missing)} of {len(returned)} returned ingests have no event"
