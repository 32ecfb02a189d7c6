import asyncio
import atexit
import importlib.util
import os
import pathlib
import shutil
import sqlite3
import tempfile
import time

import pytest

import tiny_model

# Every test embeds with the tiny staged model (subprocesses inherit it), so
# recall finds and hydrates hits as it does for a user; a test that needs the
# fallback points the directory elsewhere. No reranker is loaded.
if "QUORVEL_EMBEDDER_DIR" not in os.environ:
    _staged = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-tiny-embedder-"))
    atexit.register(shutil.rmtree, _staged, True)
    tiny_model.stage_model(_staged)
    os.environ["QUORVEL_EMBEDDER_DIR"] = str(_staged)
MODEL_DIR = pathlib.Path(os.environ["QUORVEL_EMBEDDER_DIR"])
os.environ.setdefault("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-reranker")

import quorvel  # noqa: E402

SWITCHES = ["QUORVEL_GRAPH_ENABLED", "QUORVEL_CONSOLIDATE_ENABLED", "QUORVEL_VERIFY_ENABLED"]


@pytest.fixture(autouse=True)
def pipeline_switches_off(monkeypatch):
    """Every test starts with the pipeline switches unset; monkeypatch puts
    back whatever the environment held afterwards."""
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="session")
def model_dir():
    return MODEL_DIR


@pytest.fixture
def no_model(monkeypatch):
    """The engine's fallback: zero vectors, so recall finds nothing."""
    monkeypatch.setenv("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-embedder")


@pytest.fixture(params=["memory", "sqlite"])
def url(request, tmp_path):
    return "memory://" if request.param == "memory" else f"sqlite://{tmp_path}/store.db"


@pytest.fixture
async def engine():
    return await quorvel.Quorvel.open("memory://")


def open_sync(url):
    """An engine opened in a loop of its own, for tests that run without one."""

    async def open_():
        return await quorvel.Quorvel.open(url)

    return asyncio.run(open_())


async def until(check, limit_s):
    """Whether `check` holds within `limit_s` seconds, polled."""
    deadline = time.monotonic() + limit_s
    while not check() and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    return check()


def clock(wall_ms, counter=0, node_id=0):
    return {"wall_ms": wall_ms, "counter": counter, "node_id": node_id}


def episode(id="01ARZ3NDEKTSV4RRFFQ69G5FAV", scope="_dev_", **fields):
    e = {
        "id": id,
        "scope": scope,
        "source": "doc:1",
        "content": "# Notes\n\nThe quick brown fox jumps over the lazy dog.",
        "bt": {"valid": [clock(1_700_000_000_000), None], "sys": [clock(1_700_000_000_000), None]},
    }
    e.update(fields)
    return e


def stored_rows(db_path, kind):
    """(key, value, sys_to) of every stored version of records of one kind."""
    with sqlite3.connect(db_path) as c:
        rows = c.execute(
            "SELECT CAST(key AS TEXT), CAST(value AS TEXT), sys_to FROM quorvel_kv ORDER BY sys_from"
        ).fetchall()
    return [r for r in rows if r[0].split(":")[2] == kind]


# ------------------------------------------------------------ PostgreSQL

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_module(relative):
    """A helper module of another folder's tests, by its path from the root."""
    path = ROOT / relative
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


pg = load_module("quorvel-storage-postgres/tests/pg_test_server.py")


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    """One throwaway cluster for the session; a server that cannot start
    fails the tests that need it with the reason."""
    state_dir = tmp_path_factory.mktemp("pg")
    state = pg.start(state_dir)
    yield state
    fault = pg.stop(state_dir)
    assert not fault, f"the server's lock table broke during the run; its log up to there:\n{fault}"


@pytest.fixture
def database(server, request):
    name = "py_" + request.node.name.lower().replace("[", "_").replace("]", "").replace("-", "_")
    pg.create_database(server, name)
    return name


