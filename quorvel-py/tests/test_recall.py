import collections
import types

import pytest

import quorvel
from conftest import episode

NOT_WIRED = "Use quorvel.RetrievalBuilder from quorvel.dsl for a working builder; "


# ------------------------------------------------------------ recall plans


@pytest.mark.parametrize(
    "plan, sources",
    [
        ({}, ["doc:1"]),
        ({"query": "fox", "k": 3, "index": "chunks"}, ["doc:1"]),
        ({"k": 5000}, ["doc:1"]),
        ({"k": 0}, []),
        ({"filter": "source = 'doc:1'", "as_of_ms": 1_700_000_000_000}, []),  # before the write
        ({"filter": "source = 'doc:2'"}, []),
        ({"filter": "source LIKE 'doc:%'"}, ["doc:1"]),
        ({"filter_kwargs": {"anything": object()}, "other": None}, ["doc:1"]),
        (collections.OrderedDict(query="fox"), ["doc:1"]),
    ],
)
async def test_plans_that_run(url, plan, sources):
    q = await quorvel.Quorvel.open(url)
    await q.ingest(episode())
    assert [h["source"] for h in await quorvel.recall_simple_execute(q, plan)] == sources


@pytest.mark.parametrize(
    "plan, error",
    [
        ({"filter": None}, TypeError),
        ({"query": None}, TypeError),
        ({"query": 5}, TypeError),
        ({"index": b"chunks"}, TypeError),
        ({"k": "5"}, TypeError),
        ({"k": 2.0}, TypeError),
        ({"k": -1}, OverflowError),
        ({"k": 2**64}, OverflowError),
        ({"as_of_ms": -5}, OverflowError),
        ({"as_of_ms": None}, TypeError),
    ],
)
async def test_plan_values_refused_synchronously(engine, plan, error):
    with pytest.raises(error) as err:
        quorvel.recall_simple_execute(engine, plan)
    assert "argument" not in str(err.value)  # the conversion's own error, not wrapped


async def test_plan_and_handle_must_be_the_right_types(engine):
    for plan in [types.MappingProxyType({}), [("query", "x")], None]:
        with pytest.raises(TypeError, match="plan"):
            quorvel.recall_simple_execute(engine, plan)
    with pytest.raises(TypeError, match="handle"):
        quorvel.recall_simple_execute(quorvel.Scope("x"), {})


@pytest.mark.parametrize(
    "text, message",
    [
        ("source = 'doc:1", "filter_str: missing closing quote"),
        ("source ~ 'x'", "filter_str: unsupported syntax"),
        ("source = 'x' AND y", "filter_str: unsupported syntax"),
        ("source LIKE 'a%b%'", "filter_str: LIKE pattern must end with `%` and not contain other `%`"),
    ],
)
async def test_bad_filter_resolves_with_validate(engine, text, message):
    fut = quorvel.recall_simple_execute(engine, {"filter": text})
    with pytest.raises(quorvel.QuorvelError) as err:
        await fut
    code, msg = err.value.args
    assert code == "VALIDATE"
    assert msg.startswith("filter_str: " + message)


# ------------------------------------------------------------ operators


@pytest.mark.parametrize("make, cls", [(quorvel.Vector.new, quorvel.Vector), (quorvel.Keyword.bm25, quorvel.Keyword)])
def test_leaf_operators(make, cls):
    for k in [0, 5, 1000, 1001, 2**64 - 1]:
        assert type(make("chunks", k)) is cls
    with pytest.raises(TypeError, match="'k'"):
        make("chunks", "5")
    with pytest.raises(TypeError, match="'index'"):
        make(5, 5)
    with pytest.raises(OverflowError):
        make("chunks", -1)
    with pytest.raises(OverflowError):
        make("chunks", 2**64)
    assert make(index="chunks", k=3) is not None


ID = list(range(16))


@pytest.mark.parametrize("ids", [[], [ID], [ID, ID], (tuple(ID),), [bytes(range(16))], [range(16)]])
def test_graph_anchored_accepts_sequences_of_16_bytes(ids):
    assert isinstance(quorvel.Graph.anchored(ids, 2), quorvel.Graph)


@pytest.mark.parametrize(
    "ids",
    [[list(range(15))], [ID + [0]], [[256] + ID[1:]], [[-1] + ID[1:]], [["a"] * 16], "abc", 5, [5], None],
)
def test_graph_anchored_refuses_bad_ids(ids):
    with pytest.raises(ValueError) as err:
        quorvel.Graph.anchored(ids, 1)
    assert str(err.value).startswith("entity_ids: ")


def test_graph_anchored_checks_hops_first():
    with pytest.raises(TypeError, match="'hops'"):
        quorvel.Graph.anchored("abc", "x")
    with pytest.raises(OverflowError):
        quorvel.Graph.anchored([ID], -1)


# ------------------------------------------------------------ builder


@pytest.mark.parametrize(
    "method, arg, error",
    [
        ("and", None, NotImplementedError),
        ("and", quorvel.Vector.new("chunks", 5), NotImplementedError),
        ("as_of", None, NotImplementedError),
        ("top", 3, NotImplementedError),
        ("top", -1, OverflowError),
        ("top", "3", TypeError),
        ("fuse_rrf", 60, NotImplementedError),
        ("fuse_rrf", 2**64, OverflowError),
        ("fuse_rrf", 1.5, TypeError),
        ("filter", "source = 'x'", NotImplementedError),
        ("filter", "not a predicate", NotImplementedError),
        ("filter", 5, TypeError),
    ],
)
async def test_builder_chaining_is_refused(engine, method, arg, error):
    for builder in [engine.recall(), quorvel.quorvel_scoped(engine, quorvel.Scope("t")).dsl()]:
        assert type(builder) is quorvel.RetrievalBuilder
        with pytest.raises(error) as err:
            getattr(builder, method)(arg)
        if error is NotImplementedError:
            assert str(err.value).startswith(NOT_WIRED)
        if error is TypeError:
            assert {"top": "'n'", "fuse_rrf": "'k'", "filter": "'pred'"}[method] in str(err.value)
        # The builder is left usable.
        with pytest.raises(NotImplementedError):
            builder.top(1)
