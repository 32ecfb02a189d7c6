"""The engine on a real PostgreSQL server, started for this test session."""
import importlib.util
import pathlib

import pytest

import quorvel

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _server_module():
    path = ROOT / "quorvel-storage-postgres" / "tests" / "pg_test_server.py"
    spec = importlib.util.spec_from_file_location("pg_test_server", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


pg = _server_module()


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    """One throwaway cluster for the session; a server that cannot start
    fails the tests that need it with the reason."""
    state_dir = tmp_path_factory.mktemp("pg")
    state = pg.start(state_dir)
    yield state
    pg.stop(state_dir)


@pytest.fixture
def database(server, request):
    name = "py_" + request.node.name.lower().replace("[", "_").replace("]", "").replace("-", "_")
    pg.create_database(server, name)
    return name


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


async def test_admin_url_of_another_scheme_is_refused(server, database, monkeypatch):
    monkeypatch.setenv("QUORVEL_ADMIN_URL", "mysql://root@localhost/db")
    with pytest.raises(quorvel.QuorvelError) as err:
        await quorvel.Quorvel.open(pg.url(server, "app", database))
    assert err.value.args == ("STORAGE", "storage: unsupported scheme: mysql")
