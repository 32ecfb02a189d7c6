import asyncio
import collections
import threading

import numpy
import pytest

import quorvel
from conftest import open_sync

ON = ["1", "true", "TRUE", "on", "ON"]
OFF = ["True", "0", "false", "yes", "", " 1", "1 ", "On"]


@pytest.mark.parametrize("value, expected", [(v, True) for v in ON] + [(v, False) for v in OFF])
def test_from_env(monkeypatch, value, expected):
    assert quorvel.from_env() == (False, False)
    monkeypatch.setenv("QUORVEL_GRAPH_ENABLED", value)
    assert quorvel.from_env() == (expected, False)
    monkeypatch.delenv("QUORVEL_GRAPH_ENABLED")
    monkeypatch.setenv("QUORVEL_CONSOLIDATE_ENABLED", value)
    assert quorvel.from_env() == (False, expected)


@pytest.mark.parametrize(
    "config, expected",
    [
        ({}, (False, False)),
        ({"graph_pipeline": {"enabled": True}}, (True, False)),
        ({"consolidator_pipeline": {"enabled": True}}, (False, True)),
        ({"graph_pipeline": {"enabled": True}, "consolidator_pipeline": {"enabled": False}}, (True, False)),
        ({"graph_pipeline": True}, (False, False)),
        ({"graph_pipeline": None, "consolidator_pipeline": {}}, (False, False)),
        ({"graph_pipeline": collections.OrderedDict(enabled=True)}, (True, False)),
        (collections.OrderedDict(consolidator_pipeline={"enabled": True}), (False, True)),
    ],
)
def test_from_config(config, expected):
    assert quorvel.from_config(config) == expected


@pytest.mark.parametrize(
    "config, match",
    [
        ({"graph_pipeline": {"enabled": "true"}}, "bool"),
        ({"consolidator_pipeline": {"enabled": 1}}, "bool"),
        ([("graph_pipeline", {"enabled": True})], "'config'"),
        (None, "'config'"),
    ],
)
def test_from_config_refuses(config, match):
    with pytest.raises(TypeError, match=match):
        quorvel.from_config(config)


async def test_switch_objects_share_one_state_per_engine(engine):
    other_engine = await quorvel.Quorvel.open("memory://")
    a, b = quorvel.get_graph_pipeline(engine), quorvel.get_graph_pipeline(engine)
    assert type(a) is quorvel.GraphPipelineHandle
    assert quorvel.graph_pipeline_is_enabled(a) is False
    assert a.toggle(True) is None
    assert quorvel.graph_pipeline_is_enabled(b) is True
    assert a.toggle(True) is None  # idempotent
    assert quorvel.graph_pipeline_is_enabled(quorvel.get_graph_pipeline(other_engine)) is False
    quorvel.graph_pipeline_disable(b)
    assert quorvel.graph_pipeline_is_enabled(a) is False
    quorvel.graph_pipeline_enable(b)
    assert quorvel.graph_pipeline_is_enabled(a) is True
    b.toggle(numpy.bool_(False))
    assert quorvel.graph_pipeline_is_enabled(a) is False


async def test_consolidator_switch(engine):
    c = quorvel.get_consolidator_pipeline(engine)
    assert type(c) is quorvel.ConsolidatorPipelineHandle
    assert quorvel.consolidator_pipeline_is_enabled(c) is False
    quorvel.consolidator_pipeline_enable(c)
    assert quorvel.consolidator_pipeline_is_enabled(quorvel.get_consolidator_pipeline(engine)) is True
    c.toggle(False)
    c.toggle(False)
    assert quorvel.consolidator_pipeline_is_enabled(c) is False
    c.toggle(numpy.bool_(True))
    assert quorvel.consolidator_pipeline_is_enabled(c) is True
    quorvel.consolidator_pipeline_disable(c)
    assert quorvel.consolidator_pipeline_is_enabled(c) is False
    # The engine keeps working while its worker comes and goes.
    assert ":" in await engine.snapshot()


def test_switching_from_a_thread_without_a_loop():
    engine = open_sync("memory://")
    outcome = {}

    def thread():
        with pytest.raises(RuntimeError):
            asyncio.get_running_loop()
        c = quorvel.get_consolidator_pipeline(engine)
        g = quorvel.get_graph_pipeline(engine)
        outcome["returned"] = (c.toggle(True), g.toggle(True))
        outcome["state"] = (quorvel.consolidator_pipeline_is_enabled(c), quorvel.graph_pipeline_is_enabled(g))
        c.toggle(False)

    t = threading.Thread(target=thread)
    t.start()
    t.join()
    assert outcome == {"returned": (None, None), "state": (True, True)}


async def test_engine_starts_from_the_environment(monkeypatch):
    monkeypatch.setenv("QUORVEL_GRAPH_ENABLED", "on")
    monkeypatch.setenv("QUORVEL_CONSOLIDATE_ENABLED", "1")
    switched = await quorvel.Quorvel.open("memory://")
    monkeypatch.setenv("QUORVEL_GRAPH_ENABLED", "0")
    monkeypatch.setenv("QUORVEL_CONSOLIDATE_ENABLED", "0")
    plain = await quorvel.Quorvel.open("memory://")
    assert quorvel.graph_pipeline_is_enabled(quorvel.get_graph_pipeline(switched)) is True
    assert quorvel.consolidator_pipeline_is_enabled(quorvel.get_consolidator_pipeline(switched)) is True
    assert quorvel.graph_pipeline_is_enabled(quorvel.get_graph_pipeline(plain)) is False
    assert quorvel.consolidator_pipeline_is_enabled(quorvel.get_consolidator_pipeline(plain)) is False
    quorvel.get_consolidator_pipeline(switched).toggle(False)


async def test_switch_argument_errors(engine):
    g, c = quorvel.get_graph_pipeline(engine), quorvel.get_consolidator_pipeline(engine)
    calls = [
        lambda: quorvel.graph_pipeline_enable(engine),
        lambda: quorvel.graph_pipeline_disable(c),
        lambda: quorvel.graph_pipeline_is_enabled(None),
        lambda: quorvel.consolidator_pipeline_enable(g),
        lambda: quorvel.consolidator_pipeline_disable(engine),
        lambda: quorvel.consolidator_pipeline_is_enabled("x"),
        lambda: quorvel.get_graph_pipeline(g),
        lambda: quorvel.get_consolidator_pipeline(c),
    ]
    for call in calls:
        with pytest.raises(TypeError, match="'handle'"):
            call()
    for switch in (g, c):
        for bad in [1, 0, "true", None, numpy.int64(1)]:
            with pytest.raises(TypeError, match="'on'"):
                switch.toggle(bad)
    assert quorvel.graph_pipeline_is_enabled(g) is False
    assert quorvel.consolidator_pipeline_is_enabled(c) is False
