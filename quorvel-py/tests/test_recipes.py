import asyncio
import inspect
import re

import pytest

import quorvel
from conftest import clock, stored_rows

conv, doc = quorvel.conversational, quorvel.documentary

CONVERSATIONAL = [
    "ChatAgentMemory", "MultiTurnConversation", "SlackArchive", "SlackArchiveQuery", "EmailThreading",
    "MeetingNotesMemory", "MeetingNotesQuery",
]  # fmt: skip
DOCUMENTARY = [
    "DocumentKnowledgeBase", "ResearchPaperCorpus", "CodeRepoMemory", "TimelineReconstruction",
    "CustomerSupportHistory",
]  # fmt: skip
ALL = [(conv, n) for n in CONVERSATIONAL] + [(doc, n) for n in DOCUMENTARY]

LSN = re.compile(r"^\d+:\d+$")
NOT_SUPPORTED = "storage: not supported: embedded backend: keyword_search"


def graph_on(engine):
    return quorvel.graph_pipeline_is_enabled(quorvel.get_graph_pipeline(engine))


async def fails_not_supported(awaitable):
    with pytest.raises(quorvel.QuorvelError) as err:
        await awaitable
    assert err.value.args[0] == "STORAGE"
    assert err.value.args[1].startswith(NOT_SUPPORTED)


# ------------------------------------------------------------ the classes


def test_submodules_list_their_classes_in_order():
    assert conv.__all__ == CONVERSATIONAL
    assert doc.__all__ == DOCUMENTARY


@pytest.mark.parametrize("sub, name", ALL)
def test_classes_are_bare_and_cannot_be_called(sub, name):
    cls = getattr(sub, name)
    assert repr(cls) == f"<class '{name}'>"
    assert cls.__doc__
    with pytest.raises(TypeError):
        cls()
    for attr, member in vars(cls).items():
        if not attr.startswith("_") and callable(member):
            fn = getattr(cls, attr)
            assert all(p.kind == p.POSITIONAL_OR_KEYWORD for p in inspect.signature(fn).parameters.values())
            assert fn.__doc__ and not fn.__doc__.startswith(attr + "(")


async def test_direct_construction_fails_where_new_works(engine):
    with pytest.raises(TypeError):
        conv.ChatAgentMemory(engine, "u1")
    assert type(conv.ChatAgentMemory.new(engine, "u1")) is conv.ChatAgentMemory
    assert type(conv.ChatAgentMemory.new(quorvel=engine, user_id="u1")) is conv.ChatAgentMemory
    assert type(doc.DocumentKnowledgeBase.new(quorvel=engine, source_prefix="kb/")) is doc.DocumentKnowledgeBase
    assert type(doc.CodeRepoMemory.new(quorvel=engine, repo_prefix="r/")) is doc.CodeRepoMemory
    assert type(conv.SlackArchive.new(quorvel=engine)) is conv.SlackArchive


async def test_new_checks_its_arguments(engine):
    with pytest.raises(TypeError, match="quorvel"):
        conv.ChatAgentMemory.new("memory://", "u1")
    with pytest.raises(TypeError, match="user_id"):
        conv.ChatAgentMemory.new(engine, 5)
    with pytest.raises(TypeError, match="source_prefix"):
        doc.ResearchPaperCorpus.new(engine, None)


# ------------------------------------------------------------ conversational


async def test_conversational_writes_resolve_to_lsns_and_recalls_need_keyword_search(engine):
    chat = conv.ChatAgentMemory.new(engine, "u1")
    multi = conv.MultiTurnConversation.new(engine, "u1")
    slack = conv.SlackArchive.new(engine)
    mail = conv.EmailThreading.new(engine)
    notes = conv.MeetingNotesMemory.new(engine)
    lsns = [
        await chat.remember("hello"),
        await multi.remember("turn", "trip"),
        await slack.ingest_channel("eng", "ann", "deployed"),
        await mail.ingest("r1", "ann@x", "invoice"),
        await mail.ingest(root_id="r1", body="again", **{"from": "bob@x"}),
        await notes.note("standup", "notes"),
    ]
    assert all(isinstance(s, str) and LSN.match(s) for s in lsns)
    for recall in [chat.recall, multi.recall, slack.recall, mail.recall, notes.recall,
                   slack.channel("eng").recall, slack.user("ann").recall,
                   notes.attendees(["ann", "bob"]).recall, mail.thread("r1").recall]:  # fmt: skip
        await fails_not_supported(recall("deploy"))


async def test_consolidate_needs_a_backend_with_queues(engine):
    multi = conv.MultiTurnConversation.new(engine, "u1")
    with pytest.raises(quorvel.QuorvelError) as err:
        await multi.consolidate()
    assert err.value.args[0] == "STORAGE" and "subscribe" in err.value.args[1]


async def test_narrowing_returns_new_objects(engine):
    slack = conv.SlackArchive.new(engine)
    by_channel = slack.channel("eng")
    both = by_channel.with_user("ann")
    assert type(by_channel) is type(both) is type(slack.user("ann")) is conv.SlackArchiveQuery
    assert both is not by_channel and both.with_user("bob") is not both
    mail = conv.EmailThreading.new(engine)
    thread = mail.thread("r1")
    assert type(thread) is conv.EmailThreading and thread is not mail
    notes = conv.MeetingNotesMemory.new(engine)
    assert type(notes.attendees([])) is conv.MeetingNotesQuery
    assert type(notes.attendees(("ann",))) is conv.MeetingNotesQuery


async def test_email_ingest_takes_from_by_position_or_dict_only(engine):
    mail = conv.EmailThreading.new(engine)
    assert LSN.match(await mail.ingest("r1", "ann@x", "body"))
    assert str(inspect.signature(conv.EmailThreading.ingest)) == "(self, root_id, from, body)"
    assert LSN.match(await mail.ingest("r1", body="b", **{"from": "ann@x"}))
    with pytest.raises(TypeError, match="'from'"):
        await mail.ingest("r1", 5, "body")
    with pytest.raises(TypeError, match="multiple values for argument 'from'"):
        mail.ingest("r1", "ann@x", "b", **{"from": "bob@x"})
    with pytest.raises(TypeError, match="unexpected keyword argument 'sender'"):
        mail.ingest("r1", "ann@x", "b", sender="x")


@pytest.mark.parametrize(
    "args, kwargs, missing",
    [((), {}, "3 required positional arguments: 'root_id', 'from', and 'body'"),
     (("r1",), {}, "2 required positional arguments: 'from' and 'body'"),
     (("r1",), {"body": "b"}, "1 required positional argument: 'from'"),
     ((), {"from": "ann@x"}, "2 required positional arguments: 'root_id' and 'body'")],
)  # fmt: skip
async def test_email_ingest_names_every_missing_argument(engine, args, kwargs, missing):
    mail = conv.EmailThreading.new(engine)
    with pytest.raises(TypeError) as raised:
        mail.ingest(*args, **kwargs)
    assert str(raised.value) == "EmailThreading.ingest() missing " + missing


@pytest.mark.parametrize("bad", [["ann", 5], "ann", None, [b"x"], {"ann": 1}])
async def test_attendees_must_be_a_sequence_of_str(engine, bad):
    with pytest.raises(ValueError, match="^attendees: "):
        conv.MeetingNotesMemory.new(engine).attendees(bad)


@pytest.mark.parametrize(
    "make, param",
    [(lambda e: conv.EmailThreading.new(e), "enable"), (lambda e: conv.MeetingNotesMemory.new(e), "enable"),
     (lambda e: doc.ResearchPaperCorpus.new(e, "p/"), "on"), (lambda e: doc.CustomerSupportHistory.new(e), "on")],
)  # fmt: skip
async def test_graph_switch_is_engine_wide_and_returns_a_new_object(engine, make, param):
    recipe = make(engine)
    with pytest.raises(TypeError, match=param):
        recipe.with_graph_pipeline(1)
    assert graph_on(engine) is False
    switched = recipe.with_graph_pipeline(True)
    assert type(switched) is type(recipe) and switched is not recipe
    assert graph_on(engine) is True
    recipe.with_graph_pipeline(**{param: False})
    assert graph_on(engine) is False


# ------------------------------------------------------------ documentary


async def test_document_ingests_resolve_to_none_and_searches_need_keyword_search(engine):
    kb = doc.DocumentKnowledgeBase.new(engine, "kb/")
    papers = doc.ResearchPaperCorpus.new(engine, "paper:")
    support = doc.CustomerSupportHistory.new(engine)
    assert await kb.ingest([("solar panels", {"lang": "en"}), ["wind", {}]]) is None
    assert await kb.ingest([]) is None
    assert await papers.ingest((("cache oblivious", {"venue": "SODA", "year": 2004}),)) is None
    assert await support.ingest_ticket("T-1", "printer jams") is None
    assert LSN.match(await support.ingest_chat("T-1", 3, "agent", "reload paper"))
    for search in [kb.search, kb.filter("lang", "en").top(3).search, papers.search, support.recall]:
        await fails_not_supported(search("solar"))


@pytest.fixture
async def model_engine(model_dir, monkeypatch):
    monkeypatch.setenv("QUORVEL_EMBEDDER_DIR", str(model_dir))
    return await quorvel.Quorvel.open("memory://")


async def test_temporal_recalls_run_on_the_embedded_store(model_engine):
    engine = model_engine
    repo = doc.CodeRepoMemory.new(engine, "repo:x/")
    assert await repo.ingest_commit("c1", -5, [("parser handles tabs", {"path": "a.c"})]) is None
    mark = await engine.snapshot()
    wall, counter = (int(x) for x in mark.split(":"))
    assert await repo.ingest_commit("c2", 1_700_000_000_000, [("parser handles spaces", {})]) is None
    then = await repo.recall("parser", clock(wall, counter))
    assert [h["text"] for h in then] == ["parser handles tabs"]
    assert all(isinstance(h, dict) for h in then)
    now = await repo.recall("parser", clock(2**63, 0))
    assert sorted(h["text"] for h in now) == ["parser handles spaces", "parser handles tabs"]

    # The commits lie at least 20 ms before `start`, the launch after it.
    await asyncio.sleep(0.02)
    start = int((await engine.snapshot()).split(":")[0]) + 1
    await asyncio.sleep(0.02)
    timeline = doc.TimelineReconstruction.new(engine, "tl/")
    assert await timeline.ingest([("launch day", {})]) is None
    hits = await timeline.as_of("launch", clock(2**63, 0))
    assert "launch day" in [h["text"] for h in hits]
    assert await timeline.between("launch", clock(5, 1), clock(5, 1)) == []
    window = await timeline.between("launch", clock(start, 0), clock(2**62, 0))
    assert [h["text"] for h in window] == ["launch day"]
    earlier = await timeline.between("launch", clock(0, 0), clock(start, 0))
    assert sorted(h["text"] for h in earlier) == ["parser handles spaces", "parser handles tabs"]
    assert await timeline.between("launch", clock(0, 0), clock(86_400_000, 0)) == []  # 1970


async def test_between_refuses_reversed_bounds_before_any_query(engine):
    timeline = doc.TimelineReconstruction.new(engine, "tl/")
    with pytest.raises(ValueError) as err:
        timeline.between("q", clock(1_700_000_000_000, 7, 3), clock(1_700_000_000_000, 6))
    assert str(err.value) == "TemporalQuery::between — after (1700000000000.7) must be ≤ before (1700000000000.6)"
    assert isinstance(await timeline.between("q", clock(5, 1, 9), clock(5, 1, 0)), list)  # node_id plays no part


async def test_bad_clock_dicts_fail_before_any_work(engine):
    repo = doc.CodeRepoMemory.new(engine, "r/")
    with pytest.raises(Exception, match="node_id"):
        repo.recall("q", {"wall_ms": 1, "counter": 0})
    with pytest.raises(TypeError):
        repo.recall("q", [1, 0, 0])
    with pytest.raises(Exception, match="node_id"):
        doc.TimelineReconstruction.new(engine, "t/").as_of("q", {"wall_ms": 1, "counter": 0})


async def test_bad_inputs_fail_before_any_write(tmp_path):
    db = tmp_path / "store.db"
    engine = await quorvel.Quorvel.open(f"sqlite://{db}")
    support = doc.CustomerSupportHistory.new(engine)
    with pytest.raises(OverflowError):
        support.ingest_chat("T-1", -1, "agent", "hello")
    with pytest.raises(TypeError, match="turn_idx"):
        support.ingest_chat("T-1", "3", "agent", "hello")
    repo = doc.CodeRepoMemory.new(engine, "r/")
    for chunks in [[("text", "not a dict")], [("only one",)], [(1, {})], "text", [("ok", {}), ("bad", {"k": object()})]]:
        with pytest.raises((TypeError, ValueError)):
            repo.ingest_commit("c1", 1, chunks)
    with pytest.raises(TypeError):
        repo.ingest_commit("c1", "1", [])
    with pytest.raises(OverflowError):
        repo.ingest_commit("c1", 2**63, [])
    assert stored_rows(db, "episode") == []


@pytest.mark.parametrize("value", [None, 1, 2.5, "en", True, [1, "a"], {"k": [None]}])
async def test_filter_takes_any_json_value(engine, value):
    kb = doc.DocumentKnowledgeBase.new(engine, "kb/")
    narrowed = kb.filter("field", value)
    assert type(narrowed) is doc.DocumentKnowledgeBase and narrowed is not kb
    assert narrowed.filter("other", 1) is not narrowed


async def test_filter_and_top_argument_errors(engine):
    kb = doc.DocumentKnowledgeBase.new(engine, "kb/")
    with pytest.raises(ValueError, match="^value: "):
        kb.filter("field", object())
    with pytest.raises(TypeError, match="field"):
        kb.filter(1, "x")
    with pytest.raises(OverflowError):
        kb.top(-1)
    assert kb.top(0) is not kb


async def test_recipes_of_two_engines_share_the_development_scope(tmp_path):
    db = tmp_path / "store.db"
    a = await quorvel.Quorvel.open(f"sqlite://{db}")
    b = await quorvel.Quorvel.open(f"sqlite://{db}")
    await conv.ChatAgentMemory.new(a, "u1").remember("from a")
    await doc.DocumentKnowledgeBase.new(b, "kb/").ingest([("from b", {})])
    rows = stored_rows(db, "episode")
    assert len(rows) == 2
    assert all(key.split(":")[1] == "_dev_" for key, _, _ in rows)
