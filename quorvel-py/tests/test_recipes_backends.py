"""The recipes end to end on the server backends, which have keyword search:
narrowed recalls, the message stream's prefix, temporal recalls, and the
consolidation report of working memory (these backends have queues)."""
import asyncio

import pytest

import quorvel
from conftest import clock, episode, pg
from vesk_server import vesk_server, vesk_server_process  # noqa: F401

conv, doc = quorvel.conversational, quorvel.documentary


@pytest.fixture(params=["postgres", "vesk"])
async def engine_on(request, model_dir, monkeypatch):
    """An engine with the staged 768-wide model on an empty store of the backend."""
    monkeypatch.setenv("QUORVEL_EMBEDDER_DIR", str(model_dir))
    if request.param == "vesk":
        url = request.getfixturevalue("vesk_server").vesk_url
    else:
        server = request.getfixturevalue("server")
        db = request.getfixturevalue("database")
        monkeypatch.setenv("QUORVEL_ADMIN_URL", pg.url(server, "admin", db))
        url = pg.url(server, "app", db)
    return await quorvel.Quorvel.open(url)


def texts(hits):
    return sorted(h["text"] for h in hits)


async def test_narrowed_recalls_return_exactly_the_matching_chunks(engine_on):
    slack = conv.SlackArchive.new(engine_on)
    await slack.ingest_channel("eng", "ann", "deploy finished")
    await slack.ingest_channel("eng", "bob", "deploy failed")
    await slack.ingest_channel("ops", "ann", "deploy window")
    notes = conv.MeetingNotesMemory.new(engine_on)
    await notes.note("retro", "deploy retro", ["ann", "dee"])
    await notes.note("plan", "deploy plan", attendees=("bob",))
    await notes.note("sync", "deploy sync")
    assert texts(await slack.channel("eng").with_user("ann").recall("deploy")) == ["deploy finished"]
    assert texts(await slack.user("ann").recall("deploy")) == ["deploy finished", "deploy window"]
    assert texts(await slack.recall("deploy")) == ["deploy failed", "deploy finished", "deploy window"]
    # Attendees narrow to the notes they attended, never to their messages.
    assert texts(await notes.attendees(["ann"]).recall("deploy")) == ["deploy retro"]
    assert texts(await notes.attendees(["ann", "bob"]).recall("deploy")) == ["deploy plan", "deploy retro"]
    assert texts(await notes.attendees(["scribe"]).recall("deploy")) == []
    assert texts(await notes.attendees([]).recall("deploy")) == ["deploy plan", "deploy retro", "deploy sync"]
    assert texts(await notes.recall("deploy")) == ["deploy plan", "deploy retro", "deploy sync"]

    support = doc.CustomerSupportHistory.new(engine_on)
    await support.ingest_ticket("T-1", "screen flickers")
    await support.ingest_ticket("T-2", "screen cracked")
    tickets = doc.DocumentKnowledgeBase.new(engine_on, "ticket:")
    assert texts(await tickets.filter("ticket_id", "T-1").search("screen")) == ["screen flickers"]
    assert texts(await tickets.filter("ticket_id", "T-3").search("screen")) == []


async def test_filter_values_are_typed_and_top_limits(engine_on):
    kb = doc.DocumentKnowledgeBase.new(engine_on, "kb/")
    await kb.ingest([("solar one", {"n": 1}), ("solar text", {"n": "1"}), ("solar list", {"n": [1]}),
                     ("solar none", {"n": None})])  # fmt: skip
    assert texts(await kb.search("solar")) == ["solar list", "solar none", "solar one", "solar text"]
    assert texts(await kb.filter("n", 1).search("solar")) == ["solar one"]
    assert texts(await kb.filter("n", "1").search("solar")) == ["solar text"]
    assert texts(await kb.filter("n", 1).filter("n", "1").search("solar")) == []
    assert len(await kb.top(2).search("solar")) == 2
    assert len(await kb.top(0).search("solar")) == 0


async def test_between_finds_what_its_window_holds(engine_on):
    timeline = doc.TimelineReconstruction.new(engine_on, "tl/")
    wall, _ = (int(x) for x in (await engine_on.snapshot()).split(":"))
    await timeline.ingest([("launch day", {})])
    later, _ = (int(x) for x in (await engine_on.snapshot()).split(":"))
    inside = await timeline.between("launch", clock(wall - 1000, 0), clock(later + 1000, 0))
    assert texts(inside) == ["launch day"]
    assert await timeline.between("launch", clock(0, 0), clock(86_400_000, 0)) == []  # 1970
    assert await timeline.between("launch", clock(later + 60_000, 0), clock(later + 120_000, 0)) == []


async def test_message_stream_prefix(engine_on):
    await conv.ChatAgentMemory.new(engine_on, "u1").remember("coffee order")
    await conv.ChatAgentMemory.new(engine_on, "u10").remember("coffee for u10")
    mail = conv.EmailThreading.new(engine_on)
    await mail.ingest("r1", "ann", "invoice attached")
    await mail.ingest("r10", "bob", "invoice overdue")
    assert texts(await conv.ChatAgentMemory.new(engine_on, "u1").recall("coffee")) == ["coffee order"]
    assert texts(await mail.thread("r1").recall("invoice")) == ["invoice attached"]


async def test_temporal_recalls(engine_on):
    repo = doc.CodeRepoMemory.new(engine_on, "repo:x/")
    await repo.ingest_commit("c1", 1, [("parser handles tabs", {})])
    wall, counter = (int(x) for x in (await engine_on.snapshot()).split(":"))
    await repo.ingest_commit("c2", 2, [("parser handles spaces", {})])
    assert texts(await repo.recall("parser", clock(wall, counter))) == ["parser handles tabs"]
    assert texts(await repo.recall("parser", clock(2**63, 0))) == ["parser handles spaces", "parser handles tabs"]


async def test_consolidate_resolves_with_the_report_dict(engine_on):
    multi = conv.MultiTurnConversation.new(engine_on, "u1")
    await multi.remember("first turn", "trip")
    await multi.remember("second turn", "trip")
    # Three references to one episode lift it above the promotion threshold.
    hot = episode(id="01HZZZZZZZZZZZZZZZZZZZZZZZ", source="chat:u1/trip/", content="a hot turn")
    for _ in range(3):
        await engine_on.ingest(hot)
    report = await asyncio.wait_for(multi.consolidate(), 60)
    assert isinstance(report, dict)
    assert set(report) == {"promotions", "archives", "communities_rebuilt"}
    assert [p["episode_id"] for p in report["promotions"]] == [hot["id"]]
    assert report["promotions"][0]["activation_score"] > 1.0
    assert isinstance(report["promotions"], list) and isinstance(report["archives"], list)
    assert isinstance(report["communities_rebuilt"], int) and report["communities_rebuilt"] >= 0
    for p in report["promotions"]:
        assert set(p) == {"episode_id", "fact_id", "activation_score"}
        assert isinstance(p["fact_id"], tuple) and all(isinstance(b, int) for b in p["fact_id"])
