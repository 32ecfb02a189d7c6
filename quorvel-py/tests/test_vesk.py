"""The engine from Python on a "vesk://" URL, against the stand-in server."""

import json
import os
import subprocess
import sys
import time

import quorvel
from conftest import episode
from vesk_server import vesk_server, vesk_server_process  # noqa: F401


def lsn(text):
    wall, counter = text.split(":")
    return int(wall), int(counter)


async def test_open_ingest_recall_forget_snapshot(vesk_server):
    q = await quorvel.Quorvel.open(vesk_server.vesk_url)
    first = lsn(await q.snapshot())
    ingested = lsn(await q.ingest(episode()))
    other = lsn(await q.ingest(episode(id="01ARZ3NDEKTSV4RRFFQ69G5FAW", source="doc:2")))
    assert first < ingested < other
    before = int(time.time() * 1000) - 60_000
    await q.ingest(episode(id="01ARZ3NDEKTSV4RRFFQ69G5FAX", scope="team-b", source="doc:1",
                           content="# Secret\n\nAnother tenant's fox."))

    async def recalled(**plan):
        hits = await quorvel.recall_simple_execute(q, {"query": "fox", "k": 5, **plan})
        return sorted((h["source"], h["text"]) for h in hits)

    fox = ("doc:1", "The quick brown fox jumps over the lazy dog.")
    assert await recalled() == [fox, ("doc:2", fox[1])]  # never the other tenant's chunk
    assert await recalled(filter="source = 'doc:1'") == [fox]
    assert await recalled(as_of_ms=before) == []

    receipt = await q.forget({"target": {"Scope": {"BySource": "doc:1"}}, "options": {"hard": False, "dry_run": False}})
    assert receipt["rows_written"] >= 4
    # The audit event went to the server's queue.
    assert receipt["audit_lsn"] != {"wall_ms": 0, "counter": 0}
    again = await q.forget({"target": {"Scope": {"BySource": "doc:1"}}, "options": {"hard": False, "dry_run": False}})
    assert again["rows_written"] == 0  # nothing left to forget
    assert lsn(await q.snapshot()) > other

    log = vesk_server.log()
    assert [b"MQ", b"CREATE", b"quorvel:__quorvel_audit__"] in log
    assert any(c[:2] == [b"TXN", b"COMMIT"] for c in log)


async def test_open_failures_reach_python(vesk_server):
    vesk_server.control("VESKTEST.FORCE", "FT._LIST", "-ERR broken\r\n")
    try:
        await quorvel.Quorvel.open(vesk_server.vesk_url)
        assert False, "the open should fail"
    except quorvel.QuorvelError as err:
        assert err.args == ("STORAGE", "storage: backend: vesk: redis error: ERR broken")


# One process's ingests, for the test below: prints the positions it got.
WRITER = """
import asyncio, json, sys
import quorvel

async def main(url, tag, n, pace):
    q = await quorvel.Quorvel.open(url)
    out = []
    for i in range(n):
        await asyncio.sleep(pace)
        ulid = "01ARZ3NDEKTSV4RRFF%s%06d" % (tag, i)
        lsn = await q.ingest({"id": ulid, "scope": "_dev_", "source": "w%s:%d" % (tag, i),
                              "content": "# N\\n\\nnote %s %d" % (tag, i),
                              "bt": {"valid": [{"wall_ms": 1, "counter": 0, "node_id": 0}, None],
                                     "sys": [{"wall_ms": 1, "counter": 0, "node_id": 0}, None]}})
        out.append(lsn)
    print(json.dumps(out))

asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]) if len(sys.argv) > 4 else 0))
"""


def write_in_two_processes(url, n, pace=0.0, env=None):
    """Each process's positions, in the order it got them."""
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, url, tag, str(n), str(pace)],
                                stdout=subprocess.PIPE, env=env) for tag in ("AA", "BB")]
    results = [json.loads(w.communicate(timeout=300)[0]) for w in writers]
    assert all(w.returncode == 0 for w in writers)
    positions = [[lsn(p) for p in r] for r in results]
    for mine in positions:
        assert len(mine) == n
        assert mine == sorted(mine) and len(set(mine)) == n  # increasing in each process
    assert len(set(positions[0]) | set(positions[1])) == 2 * n  # and unique across both
    return positions


async def test_two_processes_never_share_a_position(vesk_server):
    n = 150
    positions = write_in_two_processes(vesk_server.vesk_url, n)
    # As of its position's millisecond each write is seen.
    q = await quorvel.Quorvel.open(vesk_server.vesk_url)
    for tag, mine in zip(("AA", "BB"), positions):
        for i in (0, n // 2, n - 1):
            hits = await quorvel.recall_simple_execute(
                q, {"query": "note", "k": 5, "filter": "source = 'w%s:%d'" % (tag, i), "as_of_ms": mine[i][0]})
            assert [h["source"] for h in hits] == ["w%s:%d" % (tag, i)]


def claim_keys(vesk_server):
    c = vesk_server.connect()
    keys, cursor = [], b"0"
    while True:
        cursor, page = c.call("SCAN", cursor, "MATCH", "quorvel_positions:*", "COUNT", "1000")
        keys += page
        if cursor == b"0":
            return keys


async def test_position_claims_stay_within_the_clock_skew_allowance(vesk_server):
    # Writes over more seconds than the allowance: each writer keeps the
    # claims of its last `allowance` seconds, and positions stay unique.
    allowance = 2
    env = dict(os.environ, QUORVEL_VESK_CLOCK_SKEW=str(allowance))
    start = time.time()
    positions = write_in_two_processes(vesk_server.vesk_url, 30, pace=0.2, env=env)
    seconds = {wall // 1000 for mine in positions for wall, _ in mine}
    assert max(seconds) - min(seconds) > 2 * allowance and time.time() - start > 2 * allowance
    assert 0 < len(claim_keys(vesk_server)) <= allowance * 2


async def test_dropped_connections_come_back_authenticated(vesk_server):
    # The server wants AUTH on every connection; the URL carries it.
    assert vesk_server.password is not None and "@" in vesk_server.vesk_url
    q = await quorvel.Quorvel.open(vesk_server.vesk_url)
    await q.ingest(episode())
    for command in ("TXN", "FT.SEARCH"):
        vesk_server.control("VESKTEST.FORCE", command, "__DROP__")
        try:
            if command == "TXN":
                await q.ingest(episode(id="01ARZ3NDEKTSV4RRFFQ69G5FAW", source="doc:2"))
            else:
                await quorvel.recall_simple_execute(q, {"query": "fox", "k": 5})
        except quorvel.QuorvelError:
            pass
    await q.ingest(episode(id="01ARZ3NDEKTSV4RRFFQ69G5FAX", source="doc:3"))
    hits = await quorvel.recall_simple_execute(q, {"query": "fox", "k": 5})
    assert hits
    auths = [c for c in vesk_server.log(with_auth=True) if c[0] == b"AUTH"]
    assert len(auths) >= 3 and all(c == [b"AUTH", b"quorvel", vesk_server.password.encode()] for c in auths)
