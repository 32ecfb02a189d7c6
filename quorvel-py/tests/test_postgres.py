"""The engine on a real PostgreSQL server, started for this test session."""

import pytest

import quorvel

from conftest import pg  # the server and database fixtures live in conftest


HINT = "hint: the Quorvel schema is missing or out of date and this role cannot run DDL."


async def test_open_ingest_and_recall(server, database, monkeypatch):
    monkeypatch.delenv("QUORVEL_ADMIN_URL", raising=False)
    admin = await quorvel.Quorvel.open(pg.url(server, "admin", database))
    first = await admin.snapshot()
    monkeypatch.setenv("QUORVEL_ADMIN_URL", pg.url(server, "admin", database))
    q = await quorvel.Quorvel.open(pg.url(server, "app", database).replace("postgresql://", "postgres://"))
    view = quorvel.quorvel_scoped(q, quorvel.Scope("team-a"))
    await view.ingest(quorvel.EpisodeBuilder("doc:1", "# Notes\n\nThe quick brown fox."))
    assert await view.recall("fox") == []  # zero vectors from the fallback embedder match nothing
    def position(lsn):
        return tuple(int(part) for part in lsn.split(":"))

    assert position(await q.snapshot()) > position(first)  # one clock per backend, never behind


@pytest.mark.parametrize("make_url, expected", [
    (lambda s, db: f"postgresql://quorvel_app:{s['app_password']}@127.0.0.1:99999/{db}",
     "storage: backend: unsupported scheme: postgres parse: invalid port number"),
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
