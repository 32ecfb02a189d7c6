"""Processes that exit at any moment, on every backend: calls in flight,
workers polling their queues, pools warm. Each run is a process of its own
that must exit 0, and every write it was told had committed must be there
afterwards."""

import asyncio
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import quorvel
from conftest import pg
from vesk_server import vesk_server, vesk_server_process  # noqa: F401

RUNS = 30
AT_ONCE = 4  # processes running together

# Ingests one episode (and prints its source once acknowledged), then leaves
# 8 snapshots and 4 recalls running and returns after a delay ("idle" waits
# for them first, so only warm pools and idle workers are left).
CHILD = """
import asyncio, sys
import quorvel

async def main(url, case, run, delay_ms):
    q = await quorvel.Quorvel.open(url)
    source = "exit:%03d" % run  # fixed width: forgetting by source matches a prefix
    await q.ingest({"id": "01ARZ3NDEKTSV4RRFFQ69G%04d" % run, "scope": "_dev_", "source": source,
                    "content": "# Exit\\n\\nrun %d leaves calls behind" % run,
                    "bt": {"valid": [{"wall_ms": 1, "counter": 0, "node_id": 0}, None],
                           "sys": [{"wall_ms": 1, "counter": 0, "node_id": 0}, None]}})
    print(source, flush=True)
    calls = [q.snapshot() for _ in range(8)]
    calls += [quorvel.recall_simple_execute(q, {"query": "calls", "k": 5}) for _ in range(4)]
    if case == "idle":
        await asyncio.gather(*calls)
    await asyncio.sleep(delay_ms / 1000)

asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
"""

WORKERS = {"QUORVEL_CONSOLIDATE_ENABLED": "1", "QUORVEL_VERIFY_ENABLED": "1"}


def run_child(url, case, run, env):
    delay_ms = run % 7  # exit at several moments of the calls' lives
    p = subprocess.run([sys.executable, "-c", CHILD, url, case, str(run), str(delay_ms)], env=env,
                       capture_output=True, text=True, timeout=120)
    return run, p.returncode, p.stdout.strip(), p.stderr[-1500:]


async def present(url, sources):
    """The acknowledged episodes that a fresh open no longer finds: forgetting
    one that is there closes its records."""
    q = await quorvel.Quorvel.open(url)
    missing = []
    for source in sources:
        receipt = await q.forget({"target": {"Scope": {"BySource": source}},
                                  "options": {"hard": False, "dry_run": False}})
        if receipt["rows_written"] == 0:
            missing.append(source)
    return missing


def stores(backend, case, server, vesk, tmp_path):
    """One store (URL and environment) per slot of processes running
    together, so that concurrent opens never race on one fresh database."""
    out = []
    for slot in range(AT_ONCE):
        env = dict(os.environ)
        if case == "workers":
            env.update(WORKERS)
        if backend == "embedded":
            url = f"sqlite://{tmp_path}/{case}_{slot}.db"
        elif backend == "postgres":
            db = f"exit_{case}_{slot}"
            pg.create_database(server, db)
            env["QUORVEL_ADMIN_URL"] = pg.url(server, "admin", db)
            url = pg.url(server, "app", db)
        else:
            url = vesk.vesk_url
        out.append((url, env))
    return out


@pytest.mark.parametrize("case", ["calls", "workers", "idle"])
@pytest.mark.parametrize("backend", ["embedded", "postgres", "vesk"])
def test_every_process_exits_cleanly_and_keeps_its_acknowledged_writes(backend, case, request, tmp_path,
                                                                      monkeypatch):
    server = request.getfixturevalue("server") if backend == "postgres" else None
    vesk = request.getfixturevalue("vesk_server") if backend == "vesk" else None
    slots = stores(backend, case, server, vesk, tmp_path)

    def slot_runs(slot):  # one after another on the slot's store
        url, env = slots[slot]
        return [run_child(url, case, run, env) for run in range(slot, RUNS, AT_ONCE)]

    with ThreadPoolExecutor(AT_ONCE) as pool:
        done = sorted(result for results in pool.map(slot_runs, range(AT_ONCE)) for result in results)
    failed = [(run, rc, err) for run, rc, _, err in done if rc != 0]
    assert not failed, f"{len(failed)} of {RUNS} runs failed; first: {failed[0]}"

    acknowledged = {}
    for run, _, out, _ in done:
        assert out == f"exit:{run:03d}"
        acknowledged.setdefault(run % AT_ONCE, []).append(out)
    for slot, sources in acknowledged.items():
        url, env = slots[slot]
        # The check needs no workers: left running, they would outlive the
        # test and poll its servers after they stop.
        for name in WORKERS:
            monkeypatch.delenv(name, raising=False)
        if "QUORVEL_ADMIN_URL" in env:
            monkeypatch.setenv("QUORVEL_ADMIN_URL", env["QUORVEL_ADMIN_URL"])
        else:
            monkeypatch.delenv("QUORVEL_ADMIN_URL", raising=False)
        assert asyncio.run(present(url, sources)) == []
