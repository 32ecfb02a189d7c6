"""The engine on a real PostgreSQL server, started for this test session."""

import os
import subprocess
import sys

import pytest

import quorvel

from conftest import ROOT, pg  # the server and database fixtures live in conftest


HINT = "hint: the Quorvel schema is missing or out of date and this role cannot run DDL."


async def test_open_ingest_and_recall(server, database, monkeypatch):
    monkeypatch.delenv("QUORVEL_ADMIN_URL", raising=False)
    admin = await quorvel.Quorvel.open(pg.url(server, "admin", database))
    first = await admin.snapshot()
    monkeypatch.setenv("QUORVEL_ADMIN_URL", pg.url(server, "admin", database))
    q = await quorvel.Quorvel.open(pg.url(server, "app", database).replace("postgresql://", "postgres://"))
    view = quorvel.quorvel_scoped(q, quorvel.Scope("team-a"))
    await view.ingest(quorvel.EpisodeBuilder("doc:1", "# Notes\n\nThe quick brown fox."))
    assert [h["text"] for h in await view.recall("fox")] == ["The quick brown fox."]
    def position(lsn):
        return tuple(int(part) for part in lsn.split(":"))

    assert position(await q.snapshot()) > position(first)  # one clock per backend, never behind


# A URL refused as written says what is wrong with it, and nothing of
# unknown schemes or migrations.
@pytest.mark.parametrize("tail, expected", [
    (":99999/{db}", "storage: backend: invalid URL: invalid port number"),
    ("/{db}?options=-csearch_path%3Da,b", "storage: backend: invalid URL: the search_path in the URL's options"),
], ids=["port", "search_path"])
async def test_a_refused_url_says_why(server, database, monkeypatch, tail, expected):
    monkeypatch.delenv("QUORVEL_ADMIN_URL", raising=False)
    url = f"postgresql://quorvel_app:{server['app_password']}@127.0.0.1" + tail.format(db=database)
    with pytest.raises(quorvel.QuorvelError) as err:
        await quorvel.Quorvel.open(url)
    code, message = err.value.args
    assert code == "STORAGE"
    assert message.startswith(expected), message
    assert "unsupported scheme" not in message and HINT not in message
    assert server["app_password"] not in message


@pytest.mark.parametrize("make_url, expected", [
    (lambda s, db: f"postgresql://quorvel_app:{s['app_password']}@127.0.0.1:1/{db}", "storage: backend: backend: postgres: "),
    (lambda s, db: pg.url(s, "norights", db), "storage: backend: backend: postgres migrate: "),
])
async def test_open_failures_carry_the_hint_and_no_password(server, database, monkeypatch, make_url, expected):
    monkeypatch.delenv("QUORVEL_ADMIN_URL", raising=False)
    with pytest.raises(quorvel.QuorvelError) as err:
        await quorvel.Quorvel.open(make_url(server, database))
    code, message = err.value.args
    assert code == "STORAGE"
    assert message.startswith(expected), message
    assert HINT in message
    for secret in (server["admin_password"], server["app_password"], server["norights_password"]):
        assert secret not in message


# The ids keep the passwords out of the database names the fixture derives.
@pytest.mark.parametrize("password", ["s3cr%zzetXYZ", "s3cr%etXYZ", "s3cretXYZ%", "s3cr%00etXYZ", "s3cr%0etXYZ"],
                         ids=["zz", "e", "end", "nul", "0e"])
@pytest.mark.parametrize("through", ["url", "QUORVEL_ADMIN_URL"])
async def test_a_malformed_password_never_shows(server, database, monkeypatch, password, through):
    url = f"postgresql://quorvel_app:{password}@{server['host']}:{server['port']}/{database}"
    if through == "url":
        monkeypatch.delenv("QUORVEL_ADMIN_URL", raising=False)
    else:
        monkeypatch.setenv("QUORVEL_ADMIN_URL", url)
        url = pg.url(server, "app", database)
    with pytest.raises(quorvel.QuorvelError) as err:
        await quorvel.Quorvel.open(url)
    code, message = err.value.args
    assert code == "STORAGE"
    for part in ("s3cr", "etXYZ", "quorvel_app"):
        assert part not in message, message


async def test_admin_url_of_another_scheme_is_refused(server, database, monkeypatch):
    monkeypatch.setenv("QUORVEL_ADMIN_URL", "mysql://root@localhost/db")
    with pytest.raises(quorvel.QuorvelError) as err:
        await quorvel.Quorvel.open(pg.url(server, "app", database))
    assert err.value.args == ("STORAGE", "storage: unsupported scheme: mysql")


# Started apart, each process waits for one byte on stdin, so that all of
# them open at the same instant, as replicas of one service do.
OPENER = """
import asyncio, sys
import quorvel

print("ready", flush=True)
sys.stdin.read(1)

async def main():
    q = await quorvel.Quorvel.open(sys.argv[1])
    await q.snapshot()

asyncio.run(main())
"""

SHIPPED = sorted(path.name.split("_")[0] for path in (ROOT / "quorvel-storage-postgres" / "migrations").glob("*.sql"))


def open_at_once(openers):
    """Opens an engine per (url, environment) pair, each in a process of its
    own, all at one moment; the last line of stderr of each that failed."""
    procs = [subprocess.Popen([sys.executable, "-c", OPENER, url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env) for url, env in openers]
    for p in procs:
        assert p.stdout.readline() == "ready\n", p.communicate(timeout=60)
    for p in procs:
        p.stdin.write("g")
        p.stdin.flush()
    failed = []
    for p in procs:
        _, err = p.communicate(timeout=300)
        if p.returncode != 0:
            failed += err.strip().splitlines()[-1:]
    return failed


def test_many_processes_open_one_database_at_once(server, database):
    alone = {k: v for k, v in os.environ.items() if k != "QUORVEL_ADMIN_URL"}
    for round in range(5):
        db = f"{database}_{round}"
        pg.create_database(server, db)
        url = pg.url(server, "app", db)
        admin = dict(alone, QUORVEL_ADMIN_URL=pg.url(server, "admin", db))
        assert open_at_once([(url, admin)] * 8) == [], f"round {round}, a fresh database"
        assert pg.rows(server, "SELECT version, success FROM _quorvel_migrations ORDER BY version", db) == [
            f"{version}|t" for version in SHIPPED]
        # Once it is current, processes with the administrator's URL and the
        # working role's own (which only reads the bookkeeping) at once.
        assert open_at_once([(url, admin)] * 8 + [(url, alone)] * 4) == [], f"round {round}, a current database"
