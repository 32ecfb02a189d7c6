"""A request key the engine does not read is ignored, as ever, but logged: a
misspelt "filter" or "as_of_ms" would otherwise give an unfiltered, current
answer without a word."""

import json
import logging
import types

import pytest

import quorvel
import test_hits
from conftest import clock, episode, stored_rows

doc = quorvel.documentary

PLAN = "query, k, index, filter, as_of_ms"
CLOCK = "wall_ms, counter, node_id"
DRY = {"hard": False, "dry_run": True}


@pytest.fixture
async def env(tmp_path):
    """An engine whose recall finds things (the tests' model), the
    documents, a timeline."""
    q = await quorvel.Quorvel.open("memory://")
    await test_hits.ingest_docs(q)
    timeline = doc.TimelineReconstruction.new(q, "tl/")
    await timeline.ingest([("api keys rotated at launch", {})])
    assert len(await quorvel.recall_simple_execute(q, {"query": "api keys"})) == 4  # the timeline shares the scope
    return types.SimpleNamespace(q=q, timeline=timeline, tmp_path=tmp_path, dbs=0)


def request_records(caplog):
    return [r for r in caplog.records if r.name == "quorvel.request"]


# Each call makes one request with the entries of `x` added at one place
# and returns what it gave, so the two can be compared.


async def plan(env, x):
    return await quorvel.recall_simple_execute(env.q, {"query": "api keys", **x})


async def forget(env, x):
    return await env.q.forget({"target": {"Scope": {"BySource": "doc:keys"}}, "options": DRY, **x})


async def forget_options(env, x):
    return await env.q.forget({"target": {"Scope": {"BySource": "doc:keys"}}, "options": {**DRY, **x}})


async def forget_before(env, x):
    return await env.q.forget({"target": {"Before": {**clock(1), **x}}, "options": DRY})


async def forget_token(env, x):
    token = {"for_audit_lsn": {"wall_ms": 0, "counter": 0, **x}}
    receipt = await env.q.forget(
        {"target": {"Before": clock(1)}, "options": {"hard": True, "dry_run": False, "confirmation_token": token}}
    )
    del receipt["audit_lsn"]  # a new write each time
    return receipt


async def stored_episode(env, e):
    env.dbs += 1
    db = env.tmp_path / f"{env.dbs}.db"
    q = await quorvel.Quorvel.open(f"sqlite://{db}")
    await q.ingest(e)
    [(_, value, _)] = stored_rows(db, "episode")
    return json.loads(value)


async def episode_top(env, x):
    return await stored_episode(env, episode(**x))


async def episode_bt(env, x):
    return await stored_episode(env, episode(bt={"valid": [clock(5), None], "sys": [clock(5), None], **x}))


async def episode_clock(env, x):
    return await stored_episode(env, episode(bt={"valid": [clock(5), {**clock(9), **x}], "sys": [clock(5), None]}))


async def timeline_as_of(env, x):
    return await env.timeline.as_of("launch", {**clock(2**63), **x})


async def timeline_between(env, x):
    return await env.timeline.between("launch", clock(0), {**clock(2**62), **x})


async def config(env, x):
    return quorvel.from_config({"graph_pipeline": {"enabled": True}, **x})


async def config_section(env, x):
    return quorvel.from_config({"graph_pipeline": {"enabled": True, **x}})


# (call, the misspelt entry, the request's name, where it sits, the keys read there)
CASES = [
    (plan, {"filtr": "source = 'doc:paging'"}, "recall plan", "plan", PLAN),
    (plan, {"as_of": 1_700_000_000_000}, "recall plan", "plan", PLAN),
    (plan, {"filter_kwargs": {"source": "doc:paging"}}, "recall plan", "plan", PLAN),
    (forget, {"scope": "team-a"}, "forget request", "req", "target, options"),
    (forget_options, {"dryrun": False}, "forget request", "req.options", "hard, dry_run, confirmation_token"),
    (forget_before, {"wallms": 2**62}, "forget request", "req.target.Before", CLOCK),
    (forget_token, {"node_id": 1}, "forget request", "req.options.confirmation_token.for_audit_lsn",
     "wall_ms, counter"),
    (episode_top, {"tref": "2025-03-01T10:00:00Z"}, "episode", "episode",
     "id, scope, source, content, t_ref, bt, metadata"),
    (episode_bt, {"system": [clock(7), None]}, "episode", "episode.bt", "valid, sys"),
    (episode_clock, {"nodeid": 4}, "episode", "episode.bt.valid[1]", CLOCK),
    (timeline_as_of, {"wallms": 0}, "clock", "ts", CLOCK),
    (timeline_between, {"counte": 1}, "clock", "hi", CLOCK),
    (config, {"consolidator_pipline": {"enabled": True}}, "pipeline configuration", "config",
     "graph_pipeline, consolidator_pipeline"),
    (config_section, {"enable": False}, "pipeline configuration", "config.graph_pipeline", "enabled"),
]  # fmt: skip


@pytest.mark.parametrize(
    "call, typo, kind, at, read", CASES, ids=[f"{c[0].__name__}-{next(iter(c[1]))}" for c in CASES]
)
async def test_an_unread_key_is_ignored_and_named_in_a_warning(env, caplog, call, typo, kind, at, read):
    caplog.clear()
    plain = await call(env, {})
    assert request_records(caplog) == [], "a request with only keys it reads warns nothing"
    misspelt = await call(env, typo)
    assert misspelt == plain
    [record] = request_records(caplog)
    assert record.levelno == logging.WARNING
    assert record.getMessage().startswith(f"unknown key in {kind}; ignored ")
    [key] = typo
    assert record.quorvel_fields == {"key": key, "at": at, "read": read}


async def test_a_request_warns_once_for_each_place_with_unread_keys(env, caplog):
    caplog.clear()
    # Where the plan read is an unfiltered answer, the filter it meant finds one.
    assert len(await plan(env, {"filtr": "source = 'doc:paging'", 3: "x", "k": 5})) == 4
    assert len(await plan(env, {"filter": "source = 'doc:paging'"})) == 1
    req = {"target": {"Scope": {"BySource": "doc:keys"}}, "options": {**DRY, "Hard": True}, "scope": "x"}
    await env.q.forget(req)
    assert [(r.quorvel_fields["at"], r.quorvel_fields["key"]) for r in request_records(caplog)] == [
        ("plan", "filtr, 3"),
        ("req", "scope"),
        ("req.options", "Hard"),
    ]
    # A request that cannot be read says why by raising, and warns nothing.
    caplog.clear()
    with pytest.raises(Exception, match="missing field `options`"):
        env.q.forget({"target": {"Id": "01ARZ3NDEKTSV4RRFFQ69G5FAV"}, "optoins": DRY})
    assert request_records(caplog) == []
