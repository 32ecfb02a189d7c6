"""Hostile and malformed input: every case ends in a clear Python exception
raised at the call, and nothing is stored."""

import math

import pytest

import quorvel
from conftest import episode


def nested_list(depth):
    v = "leaf"
    for _ in range(depth):
        v = [v]
    return v


def nested_dict(depth):
    v = "leaf"
    for _ in range(depth):
        v = {"d": v}
    return v


def self_referencing():
    d = {}
    d["me"] = d
    return d


# (metadata, exception class, text the message holds)
BAD_METADATA = [
    ({"k": "\ud800"}, UnicodeEncodeError, "surrogates not allowed"),
    ({"\udfff": 1}, UnicodeEncodeError, "surrogates not allowed"),
    ({"k": ["ok", {"x": "a\udc80b"}]}, UnicodeEncodeError, "surrogates not allowed"),
    ({"score": math.nan}, ValueError, "non-finite number nan under key `score`"),
    ({"score": math.inf}, ValueError, "non-finite number inf under key `score`"),
    ({"a": {"b": [1.0, -math.inf]}}, ValueError, "non-finite number -inf under key `a.b[1]`"),
    ({"deep": nested_list(30_000)}, ValueError, "nested deeper than 64 levels under key `deep`"),
    ({"deep": nested_dict(100_000)}, ValueError, "nested deeper than 64 levels under key `deep`"),
    ({"deep": nested_list(64)}, ValueError, "nested deeper than 64 levels"),
    (self_referencing(), ValueError, "nested deeper than 64 levels under key `me`"),
]  # fmt: skip


@pytest.mark.parametrize("meta, error, text", BAD_METADATA)
def test_builder_metadata_refuses_what_json_cannot_hold(meta, error, text):
    with pytest.raises(ValueError) as err:
        quorvel.EpisodeBuilder("s", "x").metadata(meta)
    assert str(err.value).startswith("EpisodeBuilder.metadata: serialisation failed: ")
    assert text in str(err.value)


@pytest.mark.parametrize("meta, error, text", BAD_METADATA)
async def test_episode_dict_refuses_what_json_cannot_hold(tmp_path, meta, error, text):
    db = tmp_path / "h.db"
    q = await quorvel.Quorvel.open(f"sqlite://{db}")
    with pytest.raises(error) as err:
        q.ingest(episode(metadata=meta))
    assert text in str(err.value)
    # Nothing was scheduled, so nothing is stored.
    await q.snapshot()
    import sqlite3

    with sqlite3.connect(db) as c:
        assert c.execute("SELECT count(*) FROM quorvel_kv").fetchone() == (0,)


@pytest.mark.parametrize(
    "field, value",
    [("source", "doc\ud800"), ("content", "\udfff text"), ("scope", "\ud800")],
)
async def test_episode_dict_text_fields_refuse_lone_surrogates(engine, field, value):
    with pytest.raises(UnicodeEncodeError):
        engine.ingest(episode(**{field: value}))


async def test_episode_dict_keys_refuse_lone_surrogates(engine):
    bad = episode()
    bad["\ud800"] = 1
    with pytest.raises(UnicodeEncodeError):
        engine.ingest(bad)


async def test_deepest_accepted_metadata_round_trips(tmp_path):
    import json
    import sqlite3

    db = tmp_path / "d.db"
    q = await quorvel.Quorvel.open(f"sqlite://{db}")
    # The metadata mapping and 63 lists: 64 levels.
    meta = {"deep": nested_list(63), "x": 1.5, "big": 2**63}
    await q.ingest(episode(metadata=meta))
    with sqlite3.connect(db) as c:
        rows = c.execute("SELECT CAST(value AS TEXT) FROM quorvel_kv").fetchall()
    stored = [json.loads(v) for (v,) in rows if '"metadata"' in v]
    assert stored and stored[0]["metadata"] == meta


async def test_a_failed_allocation_resolves_the_future_with_memory_error():
    import asyncio

    base = await quorvel.Quorvel.open("memory://")
    # Every vector of this embedder is 4 TiB.
    q = quorvel.quorvel_with_embedder(base, quorvel.EmbedderConfig.noop(2**40))
    with pytest.raises(MemoryError):
        await asyncio.wait_for(quorvel.recall_simple_execute(q, {"query": "x"}), 30)
    # Ingest sees before embedding that the episode cannot fit.
    with pytest.raises(quorvel.QuorvelError, match="episode too large to ingest"):
        await asyncio.wait_for(q.ingest(episode()), 30)
    # The engine goes on working.
    assert await base.ingest(episode())


async def test_sqlite_memory_name_opens_the_in_memory_store():
    q = await quorvel.Quorvel.open("sqlite://:memory:")
    await q.ingest(episode())
    assert [h["source"] for h in await quorvel.recall_simple_execute(q, {"query": "fox"})] == ["doc:1"]
    receipt = await q.forget(
        {"target": {"Scope": {"BySource": "doc:1"}}, "options": {"hard": False, "dry_run": False}}
    )
    assert receipt["rows_written"] >= 4
    assert await quorvel.recall_simple_execute(q, {"query": "fox"}) == []


async def test_nul_in_a_storage_url_is_refused(tmp_path):
    with pytest.raises(quorvel.QuorvelError) as err:
        await quorvel.Quorvel.open(f"sqlite://{tmp_path}/a\x00b.db")
    assert err.value.args[0] == "STORAGE"
    assert "NUL character in sqlite path" in err.value.args[1]
    assert list(tmp_path.iterdir()) == []
