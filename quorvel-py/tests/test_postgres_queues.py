"""Queue delivery on a real PostgreSQL server across processes: a message
is acknowledged only once it has been handled, so the events a consolidation
worker holds survive the crash of its process."""

import asyncio
import base64
import json
import os
import signal
import subprocess
import sys

import quorvel

from conftest import pg, until

# Ingests `count` episodes with the consolidation worker on and a debounce
# far longer than the test: the worker takes every event and holds it.
HOLDER = """
import asyncio, sys
import quorvel

async def main():
    q = await quorvel.Quorvel.open(sys.argv[1])
    view = quorvel.quorvel_scoped(q, quorvel.Scope("team-a"))
    for n in range(int(sys.argv[2])):
        await view.ingest(quorvel.EpisodeBuilder(f"doc:{n}", f"# Note {n}\\n\\nBody of note {n}."))
    print("ingested", flush=True)
    await asyncio.sleep(3600)

asyncio.run(main())
"""

EVENTS = 20
CONSOLIDATE = "pgmq.q___quorvel_consolidate__"


def rows(server, database, sql):
    env = dict(os.environ, PGPASSWORD=server["admin_password"])
    out = subprocess.run([os.path.join(server["bin"], "psql"), "-X", "-At", "-v", "ON_ERROR_STOP=1", "-h",
                          server["host"], "-p", str(server["port"]), "-U", server["admin_user"], "-d", database,
                          "-c", sql], capture_output=True, text=True, env=env, check=True)
    return out.stdout.split()


def audits(server, database):
    encoded = rows(server, database, "SELECT message->>'payload_b64' FROM pgmq.q___quorvel_audit__")
    return [json.loads(base64.b64decode(e)) for e in encoded]


async def test_events_a_killed_worker_held_are_handled_by_another(server, database, monkeypatch):
    admin = pg.url(server, "admin", database)
    url = pg.url(server, "app", database)
    env = dict(os.environ, QUORVEL_ADMIN_URL=admin, QUORVEL_CONSOLIDATE_ENABLED="1",
               QUORVEL_CONSOLIDATE_DEBOUNCE_MS="3600000")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, url, str(EVENTS)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert holder.stdout.readline().strip() == "ingested", holder.stderr.read()

        def held():
            return rows(server, database, f"SELECT count(*) FILTER (WHERE vt > now()), count(*) FROM {CONSOLIDATE}")

        # The holder's worker takes every event and keeps it, unacknowledged.
        assert await until(lambda: held() == [f"{EVENTS}|{EVENTS}"], 30), held()

        # Another worker, with a short debounce, reads the same queue.
        monkeypatch.setenv("QUORVEL_ADMIN_URL", admin)
        monkeypatch.setenv("QUORVEL_CONSOLIDATE_ENABLED", "1")
        monkeypatch.setenv("QUORVEL_CONSOLIDATE_DEBOUNCE_MS", "200")
        monkeypatch.setenv("QUORVEL_WORKER_DRAIN_MS", "100")
        other = await quorvel.Quorvel.open(url)
        try:
            # Past the 30 s visibility time-out the holder still hides what
            # it holds: the other worker gets none of it meanwhile.
            await asyncio.sleep(40)
            assert held() == [f"{EVENTS}|{EVENTS}"]
            assert rows(server, database, f"SELECT DISTINCT read_ct FROM {CONSOLIDATE}") == ["1"]
            assert audits(server, database) == []

            holder.send_signal(signal.SIGKILL)
            holder.wait(10)
            # Every event comes back and the other worker handles it: each
            # episode, by then older than a few seconds, is archived once,
            # and every message is acknowledged.
            assert await until(lambda: len(audits(server, database)) >= EVENTS and
                               rows(server, database, f"SELECT count(*) FROM {CONSOLIDATE}") == ["0"], 90), \
                (held(), len(audits(server, database)))
        finally:
            quorvel.consolidator_pipeline_disable(quorvel.get_consolidator_pipeline(other))
        done = audits(server, database)
        assert {a["kind"] for a in done} == {"ConsolidatorArchive"}
        assert len({tuple(a["fact_id"]) for a in done}) == EVENTS == len(done)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
