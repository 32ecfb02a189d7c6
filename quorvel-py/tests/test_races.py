"""One id ingested twice at once, from one process and from two, and forgets
racing re-ingests of it, on every backend with the model loaded: no version
leaves text that a later forget of the id, its episode or its source misses.
On PostgreSQL, forgets and ingests cancelled late are announced whenever
they committed."""

import asyncio
import base64
import json
import os
import random
import sqlite3
import subprocess
import sys
import time

import pytest

import quorvel
from conftest import pg
from test_cancel import CROCKFORD, store_url  # noqa: F401
from vesk_server import vesk_server, vesk_server_process  # noqa: F401

STAMP = {"wall_ms": 1_700_000_000_000, "counter": 0, "node_id": 0}
TOKEN = {"for_audit_lsn": {"wall_ms": 0, "counter": 0}}
TARGETS = {
    "id": lambda id, source: {"Id": id},
    "episode": lambda id, source: {"Scope": {"ByEpisode": id}},
    "source": lambda id, source: {"Scope": {"BySource": source}},
}


def new_id(rng):
    return "01" + "".join(rng.choice(CROCKFORD) for _ in range(24))


def episode(id, source, text):
    return {"id": id, "scope": "_dev_", "source": source, "content": f"# Note\n\n{text}",
            "bt": {"valid": [STAMP, None], "sys": [STAMP, None]}}  # fmt: skip


def words(tag):
    # Words of the staged model's vocabulary, so each version's text is found.
    return {"a": f"api keys rotated {tag}", "b": f"engineer paged first {tag}"}


async def hard_forget(engine, target):
    await engine.forget({"target": target, "options": {"hard": False, "dry_run": True}})
    return await engine.forget({"target": target, "options": {"hard": True, "dry_run": False,
                                                              "confirmation_token": TOKEN}})  # fmt: skip


async def recalled(engine, source):
    hits = await quorvel.recall_simple_execute(engine, {"query": "api keys engineer paged", "k": 50})
    return [h for h in hits if h["source"].startswith(source)]


@pytest.fixture
def stored(store_url, request):  # noqa: F811
    """How many stored rows, current or not, hold a text: in the SQLite file
    or the PostgreSQL database (recall hides a chunk whose episode is gone,
    so it alone would not show one left behind); None elsewhere."""
    if store_url.startswith("sqlite://"):
        def count(needle):
            with sqlite3.connect(store_url[len("sqlite://"):]) as c:
                like = f"%{needle}%"
                return c.execute("SELECT count(*) FROM quorvel_kv WHERE CAST(value AS TEXT) LIKE ? "
                                 "OR CAST(key AS TEXT) LIKE ?", (like, like)).fetchone()[0]  # fmt: skip
        return count
    if store_url.startswith("postgresql://"):
        server, db = request.getfixturevalue("server"), store_url.rsplit("/", 1)[1]

        def count(needle):
            return int(pg.rows(server, "SELECT count(*) FROM quorvel_kv WHERE strpos(convert_from(key, 'UTF8') || "
                                       f"convert_from(value, 'UTF8'), '{needle}') > 0", db)[0])  # fmt: skip
        return count
    return lambda needle: None


async def forgotten(engine, stored, id, source):
    assert await recalled(engine, source) == [], "a version is still recalled"
    assert stored(id) in (0, None), "a version's rows are left"


async def test_two_ingests_of_one_id_at_once_are_both_forgotten(store_url, stored):  # noqa: F811
    engine = await quorvel.Quorvel.open(store_url)
    rng = random.Random(7)
    for n, target in enumerate(list(TARGETS.values()) * 3):
        id, source = new_id(rng), f"doc:pair{n}"
        w = words(n)
        await asyncio.gather(engine.ingest(episode(id, source, w["a"])), engine.ingest(episode(id, source, w["b"])))
        assert await recalled(engine, source), "what was ingested is recalled"
        await hard_forget(engine, target(id, source))
        await forgotten(engine, stored, id, source)


@pytest.mark.parametrize("hard", [False, True], ids=["soft", "hard"])
async def test_a_forget_racing_a_reingest_leaves_nothing_a_later_forget_misses(store_url, stored, hard):  # noqa: F811
    engine = await quorvel.Quorvel.open(store_url)
    rng = random.Random(11 + hard)
    for n in range(12):
        id, source = new_id(rng), f"doc:race{n}"
        w = words(n)
        await engine.ingest(episode(id, source, w["a"]))
        forget = hard_forget(engine, {"Id": id}) if hard else engine.forget(
            {"target": {"Id": id}, "options": {"hard": False, "dry_run": False}})
        # The re-ingest starts a moment after the forget, so it commits anywhere in it.
        async def reingest():
            await asyncio.sleep(rng.uniform(0, 0.01))
            await engine.ingest(episode(id, source, w["b"]))

        await asyncio.gather(forget, reingest())
        left = await recalled(engine, source)
        # Either the new version stands whole, or nothing does.
        assert left == [] or {h["text"] for h in left} == {f"# Note\n\n{w['b']}"} or all(w["b"] in h["text"] for h in left)
        await hard_forget(engine, TARGETS[("id", "episode", "source")[n % 3]](id, source))
        await forgotten(engine, stored, id, source)


INGEST_ONE = """
import asyncio, sys
import quorvel

async def main():
    q = await quorvel.Quorvel.open(sys.argv[1])
    stamp = {"wall_ms": 1_700_000_000_000, "counter": 0, "node_id": 0}
    start = float(sys.argv[5])
    await q.snapshot()
    await asyncio.sleep(max(0.0, start - __import__("time").time()))
    await q.ingest({"id": sys.argv[2], "scope": "_dev_", "source": sys.argv[3], "content": "# Note\\n\\n" + sys.argv[4],
                    "bt": {"valid": [stamp, None], "sys": [stamp, None]}})

asyncio.run(main())
"""


# A store in memory belongs to one process.
@pytest.mark.parametrize("store_url", ["sqlite", "postgres", "vesk"], indirect=True)
def test_two_processes_ingesting_one_id_leave_nothing_a_forget_misses(store_url, stored, tmp_path):  # noqa: F811
    script = tmp_path / "ingest_one.py"
    script.write_text(INGEST_ONE)
    rng = random.Random(5)

    async def check(id, source, target):
        engine = await quorvel.Quorvel.open(store_url)
        assert await recalled(engine, source), "what was ingested is recalled"
        await hard_forget(engine, target)
        await forgotten(engine, stored, id, source)

    for n in range(4):
        id, source = new_id(rng), f"doc:proc{n}"
        w = words(n)
        start = time.time() + 3.0  # both processes open and warm before it
        procs = [subprocess.Popen([sys.executable, str(script), store_url, id, source, w[k], str(start)],
                                  env=os.environ.copy()) for k in ("a", "b")]  # fmt: skip
        for p in procs:
            assert p.wait(timeout=120) == 0
        asyncio.run(check(id, source, TARGETS[("id", "episode", "source")[n % 3]](id, source)))


# ------------------------------------------------------------ PostgreSQL


def queue_payloads(server, database, queue):
    encoded = pg.rows(server, f"SELECT message->>'payload_b64' FROM pgmq.q_{queue}", database)
    return [json.loads(base64.b64decode(e)) for e in encoded]


def episodes(server, database, live):
    """The ids of the stored episode rows (only the open ones, with `live`)."""
    sql = ("SELECT substr(convert_from(key, 'UTF8'), 23) FROM quorvel_kv "
           "WHERE starts_with(convert_from(key, 'UTF8'), 'quorvel:_dev_:episode:')")
    return set(pg.rows(server, sql + (" AND sys_to IS NULL" if live else ""), database))


async def cancels_across_the_commit(call, ids, span, committed, rng):
    """Cancels each call after a time that settles on the moment it commits:
    shortened after a call that finished, lengthened after one cancelled
    before it committed, so on a slow or busy machine too some cancels land
    after the commit. Returns the ids whose call was cancelled yet committed."""
    factor, late = 1.0, []
    for id in ids:
        try:
            await asyncio.wait_for(call(id), rng.uniform(0.9, 1.1) * factor * span)
            factor *= 0.8
            continue
        except asyncio.TimeoutError:
            pass
        await asyncio.sleep(0.2)  # the commit is answered after the cancel
        if id in committed():
            late.append(id)
        else:
            factor *= 1.25
        if len(late) >= 4:
            break
    return late


async def test_late_cancels_announce_what_committed(server, database, monkeypatch):
    monkeypatch.setenv("QUORVEL_ADMIN_URL", pg.url(server, "admin", database))
    engine = await quorvel.Quorvel.open(pg.url(server, "app", database))
    rng = random.Random(3)

    async def timed(coro):
        started = time.perf_counter()
        await coro
        return time.perf_counter() - started

    def ingest(id):
        return engine.ingest(episode(id, f"doc:late:{id}", words(id[-4:])["a"]))

    def forget(id):
        return engine.forget({"target": {"Id": id}, "options": {"hard": False, "dry_run": False}})

    ids = [new_id(rng) for _ in range(80)]
    span = sorted([await timed(ingest(id)) for id in ids[:4]])[2]
    late = await cancels_across_the_commit(ingest, ids[4:], span, lambda: episodes(server, database, live=False), rng)
    await asyncio.sleep(0.5)  # a shielded publish may still be on its way
    committed = {id for id in ids if id in episodes(server, database, live=False)}
    announced = {e["episode_id"] for e in queue_payloads(server, database, "__quorvel_consolidate__")}
    assert late, "no cancel landed after an ingest committed"
    assert committed - announced == set(), "an ingest that committed was not announced"

    stored = [new_id(rng) for _ in range(60)]
    for id in stored:
        await ingest(id)
    span = sorted([await timed(forget(id)) for id in stored[:4]])[2]
    audits_before = len(queue_payloads(server, database, "__quorvel_audit__"))
    late = await cancels_across_the_commit(forget, stored[4:], span,
                                           lambda: set(stored) - episodes(server, database, live=True), rng)  # fmt: skip
    await asyncio.sleep(0.5)
    live = episodes(server, database, live=True)
    applied = [id for id in stored[4:] if id not in live]
    audits = len(queue_payloads(server, database, "__quorvel_audit__")) - audits_before
    assert late, "no cancel landed after a forget was applied"
    assert audits >= len(applied), f"{len(applied)} forgets applied, {audits} audited"
