import gc
import json

import pytest

import quorvel
from conftest import stored_rows

# ------------------------------------------------------------ Scope


@pytest.mark.parametrize("text", ["a", "Tenant-01_x.Y", "_dev_", "a" * 128, "...", "0"])
def test_valid_scopes(text):
    s = quorvel.Scope(text)
    assert s.as_str() == str(s) == text
    assert repr(s) == f'Scope("{text}")'


@pytest.mark.parametrize("text", ["", "a" * 129, "a:b", "a b", "é", "tenant/1", "a\nb"])
def test_invalid_scopes(text):
    with pytest.raises(ValueError) as err:
        quorvel.Scope(text)
    assert str(err.value).startswith("Scope: scope must be 1..=128 chars of [A-Za-z0-9_\\-.]; got \"")


def test_invalid_scope_text_is_quoted_with_escapes():
    with pytest.raises(ValueError) as err:
        quorvel.Scope('a"b\\c\n')
    assert str(err.value).endswith('got "a\\"b\\\\c\\n"')


@pytest.mark.parametrize("arg", [5, None, b"abc"])
def test_scope_needs_a_str(arg):
    with pytest.raises(TypeError, match="'s'"):
        quorvel.Scope(arg)


def test_scope_comparison():
    a, b = quorvel.Scope("t1"), quorvel.Scope("t1")
    assert a == b and not (a != b)
    assert a != quorvel.Scope("t2") and not (a == quorvel.Scope("t2"))
    assert a != "t1" and not (a == "t1")
    for op in [lambda: a < b, lambda: a <= b, lambda: a > b, lambda: a >= b, lambda: hash(a), lambda: {a}]:
        with pytest.raises(TypeError):
            op()


# ------------------------------------------------------------ EpisodeBuilder


def test_builder_construction_and_repr():
    b = quorvel.EpisodeBuilder("src", "content")
    assert repr(b) == "EpisodeBuilder(...)"
    assert repr(b.metadata({"k": 1}).t_ref("2025-01-01T00:00:00Z")) == "EpisodeBuilder(...)"
    assert repr(quorvel.EpisodeBuilder(source="s", content="c")) == "EpisodeBuilder(...)"
    for args in [(1, "c"), ("s", None)]:
        with pytest.raises(TypeError):
            quorvel.EpisodeBuilder(*args)


@pytest.mark.parametrize("t", ["2025-01-01", "yesterday", "2025-01-01T10:00:00", "2025-13-01T00:00:00Z", ""])
def test_t_ref_refuses_bad_text(t):
    with pytest.raises(ValueError) as err:
        quorvel.EpisodeBuilder("s", "c").t_ref(t)
    assert str(err.value).startswith(f'EpisodeBuilder.t_ref: invalid ISO-8601 datetime "{t}": ')


def test_metadata_argument_errors():
    b = quorvel.EpisodeBuilder("s", "c")
    with pytest.raises(TypeError, match="'m'"):
        b.metadata([("k", "v")])
    with pytest.raises(TypeError, match="'t'"):
        b.t_ref(5)
    for bad in [{1: "x"}, {"k": object()}, {"k": {2: "x"}}, {"k": 2**64}]:
        with pytest.raises(ValueError) as err:
            b.metadata(bad)
        assert str(err.value).startswith("EpisodeBuilder.metadata: serialisation failed: ")


# ------------------------------------------------------------ ScopedQuorvel


@pytest.fixture
async def store(tmp_path):
    db = tmp_path / "scoped.db"
    return db, await quorvel.Quorvel.open(f"sqlite://{db}")


def stored_episodes(db):
    return [(key, json.loads(value)) for key, value, _ in stored_rows(db, "episode")]


async def test_view_stamps_its_scope_and_builder_fields(store):
    db, q = store
    view = quorvel.quorvel_scoped(q, quorvel.Scope("tenant-a"))
    base = quorvel.EpisodeBuilder("doc:a", "# A\n\ntext of a").metadata({"lang": "en", "n": 1})
    merged = base.metadata({"n": 2, "extra": [1, None]}).metadata({})
    timed = merged.t_ref("2025-06-01T12:30:00+02:00")

    await view.ingest(base)
    await view.ingest(timed)
    (k1, e1), (k2, e2) = stored_episodes(db)
    assert k1 == f"quorvel:tenant-a:episode:{e1['id']}" and e1["scope"] == "tenant-a"
    # The builder it was called on keeps its metadata and has no t_ref.
    assert e1["metadata"] == {"lang": "en", "n": 1} and e1["t_ref"] is None
    assert e2["metadata"] == {"lang": "en", "n": 2, "extra": [1, None]}
    assert e2["t_ref"] == "2025-06-01T10:30:00Z"
    # Both intervals open at one tick of the engine's clock.
    assert e2["bt"]["valid"] == e2["bt"]["sys"] and e2["bt"]["valid"][1] is None
    assert (e2["source"], e2["content"]) == ("doc:a", "# A\n\ntext of a")


async def test_same_builder_twice_gives_two_episodes(store):
    db, q = store
    view = quorvel.quorvel_scoped(q, quorvel.Scope("t"))
    b = quorvel.EpisodeBuilder("doc", "# T\n\nbody")
    first, second = await view.ingest(b), await view.ingest(b)
    assert first != second
    ids = [e["id"] for _, e in stored_episodes(db)]
    assert len(ids) == 2 and ids[0] != ids[1]


async def test_view_scope_is_not_the_development_scope(engine):
    """Forget works on "_dev_" only: it finds what a "_dev_" view wrote and
    nothing that another view wrote."""
    soft = {"target": {"Scope": {"BySource": "doc"}}, "options": {"hard": False, "dry_run": False}}
    await quorvel.quorvel_scoped(engine, quorvel.Scope("tenant-b")).ingest(quorvel.EpisodeBuilder("doc", "x"))
    assert (await engine.forget(soft))["rows_written"] == 0
    await quorvel.quorvel_scoped(engine, quorvel.Scope("_dev_")).ingest(quorvel.EpisodeBuilder("doc", "x"))
    assert (await engine.forget(soft))["rows_written"] > 0


async def test_view_attributes(engine):
    scope = quorvel.Scope("tenant-a")
    view = quorvel.quorvel_scoped(engine, scope)
    assert view.scope == scope
    assert view.scope is not view.scope
    assert repr(view) == 'ScopedQuorvel(scope="tenant-a")'
    assert type(view.dsl()) is quorvel.RetrievalBuilder
    with pytest.raises(AttributeError):
        view.scope = quorvel.Scope("other")


async def test_view_argument_errors(engine):
    with pytest.raises(TypeError, match="'scope'"):
        quorvel.quorvel_scoped(engine, "tenant-a")
    with pytest.raises(TypeError, match="'handle'"):
        quorvel.quorvel_scoped("memory://", quorvel.Scope("t"))
    view = quorvel.quorvel_scoped(engine, quorvel.Scope("t"))
    with pytest.raises(TypeError, match="'builder'"):
        view.ingest({"source": "s", "content": "c"})
    with pytest.raises(TypeError, match="'query'"):
        view.recall(None)


async def test_view_outlives_its_engine_object(tmp_path):
    db = tmp_path / "outlive.db"
    q = await quorvel.Quorvel.open(f"sqlite://{db}")
    view = quorvel.quorvel_scoped(q, quorvel.Scope("t"))
    del q
    gc.collect()
    assert ":" in await view.ingest(quorvel.EpisodeBuilder("doc", "# T\n\nstill works"))
    assert [h["text"] for h in await view.recall("works")] == ["still works"]
    assert len(stored_episodes(db)) == 1
