"""The engine from Python on a "vesk://" URL, against the stand-in server."""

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
    hits = await quorvel.recall_simple_execute(q, {"query": "fox", "k": 5})
    assert isinstance(hits, list)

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
