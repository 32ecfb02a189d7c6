"""Recall with the tests' embedding model (tiny_model)."""

import asyncio
import pathlib
import time

import pytest

import quorvel
from conftest import episode

import tiny_model

KEYS = ["id", "score", "text", "source", "heading_path", "valid_from", "valid_to", "degraded", "rerank_applied",
        "source_op"]  # fmt: skip

DOCS = tiny_model.DOCS


@pytest.fixture
def with_model(model_dir, monkeypatch):
    monkeypatch.setenv("QUORVEL_EMBEDDER_DIR", str(model_dir))


async def ingest_docs(target, scope="_dev_"):
    """Through a view when `target` is one, else as episode dicts."""
    for i, (source, content) in enumerate(DOCS.items()):
        if isinstance(target, quorvel.ScopedQuorvel):
            await target.ingest(quorvel.EpisodeBuilder(source, content))
        else:
            ulid = "01ARZ3NDEKTSV4RRFFQ69G5FA" + "VWX"[i]
            await target.ingest(episode(id=ulid, scope=scope, source=source, content=content))


async def test_hit_dicts(with_model, url):
    q = await quorvel.Quorvel.open(url)
    await ingest_docs(q)
    hits = await quorvel.recall_simple_execute(q, {"query": "api keys rotated"})
    assert len(hits) == 3, "the staged model did not load: the engine fell back to zero vectors"
    assert hits[0]["source"] == "doc:keys"  # the chunk with every query word
    assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
    for h in hits:
        assert list(h) == KEYS
        assert type(h["id"]) is list and len(h["id"]) == 16 and all(type(b) is int and 0 <= b <= 255 for b in h["id"])
        assert type(h["score"]) is float
        assert list(h["valid_from"]) == ["wall_ms", "counter", "node_id"]
        assert all(type(v) is int for v in h["valid_from"].values())
        assert h["valid_to"] is None
        assert h["degraded"] is False and h["rerank_applied"] is False
        assert h["source_op"] == "Vector"
    top = hits[0]
    assert (top["text"], top["heading_path"]) == ("api keys are rotated every ninety days", ["Keys", "Rotation"])
    assert len({bytes(h["id"]) for h in hits}) == 3


async def test_plan_rules_shape_the_search(with_model):
    q = await quorvel.Quorvel.open("memory://")
    before = int(time.time() * 1000) - 60_000
    await ingest_docs(q)

    async def sources(plan):
        return sorted(h["source"] for h in await quorvel.recall_simple_execute(q, {"query": "keys", **plan}))

    everything = ["doc:keys", "doc:paging", "notes:deploy"]
    assert await sources({}) == everything
    assert len(await sources({"k": 1})) == 1
    assert await sources({"k": 5000}) == everything
    assert await sources({"k": 0}) == []
    assert await sources({"index": "communities"}) == []  # section vectors carry no source
    assert await sources({"filter": "source = 'doc:paging'"}) == ["doc:paging"]
    assert await sources({"filter": "source LIKE 'doc:%'"}) == ["doc:keys", "doc:paging"]
    assert await sources({"filter": "source = 'doc:'"}) == []
    assert await sources({"as_of_ms": before}) == []
    assert await sources({"as_of_ms": 2**63}) == everything
    assert await sources({"filter_kwargs": {"source": "doc:paging"}}) == everything


async def test_views_recall_only_their_scope(with_model):
    q = await quorvel.Quorvel.open("memory://")
    a = quorvel.quorvel_scoped(q, quorvel.Scope("tenant-a"))
    b = quorvel.quorvel_scoped(q, quorvel.Scope("tenant-b"))
    await a.ingest(quorvel.EpisodeBuilder("a:1", DOCS["doc:keys"]))
    await b.ingest(quorvel.EpisodeBuilder("b:1", DOCS["doc:keys"]))
    await b.ingest(quorvel.EpisodeBuilder("b:2", DOCS["doc:paging"]))
    assert [h["source"] for h in await a.recall("api keys")] == ["a:1"]
    assert sorted(h["source"] for h in await b.recall("api keys")) == ["b:1", "b:2"]
    assert await quorvel.recall_simple_execute(q, {"query": "api keys"}) == []  # "_dev_" holds nothing


async def test_forgotten_episode_is_not_recalled(with_model):
    q = await quorvel.Quorvel.open("memory://")
    await ingest_docs(q)
    forget = {"target": {"Scope": {"BySource": "doc:keys"}}, "options": {"hard": False, "dry_run": False}}
    assert (await q.forget(forget))["rows_written"] > 0
    hits = await quorvel.recall_simple_execute(q, {"query": "api keys"})
    assert sorted(h["source"] for h in hits) == ["doc:paging", "notes:deploy"]


async def test_every_version_of_a_reingested_episode_is_forgotten(with_model, url):
    """An episode dict ingested again under its id: a forget reaches the first
    version's chunks too, and a hard one leaves no byte of them in the SQLite
    file or its log."""
    q = await quorvel.Quorvel.open(url)
    ulid = "01ARZ3NDEKTSV4RRFFQ69G5FAZ"
    await q.ingest(episode(id="01ARZ3NDEKTSV4RRFFQ69G5FAV", source="notes:deploy", content=DOCS["notes:deploy"]))
    await q.ingest(episode(id=ulid, source="doc:keys", content=DOCS["doc:keys"]))
    await q.ingest(episode(id=ulid, source="doc:keys", content=DOCS["doc:paging"]))
    first, second = "api keys are rotated every ninety days", "the on-call engineer is paged first"
    kept = "deploys go out from the main branch"

    async def texts(**plan):
        hits = await quorvel.recall_simple_execute(q, {"query": "api keys", "k": 10, **plan})
        return sorted(h["text"] for h in hits)

    def files():
        if not url.startswith("sqlite://"):
            return b""
        db = url[len("sqlite://"):]
        return b"".join(p.read_bytes() for p in map(pathlib.Path, (db, db + "-wal", db + "-shm")) if p.exists())

    assert await texts() == sorted([first, second, kept])
    before = int((await q.snapshot()).split(":")[0]) + 1
    await asyncio.sleep(0.01)
    target = {"Id": ulid}
    soft = await q.forget({"target": target, "options": {"hard": False, "dry_run": False}})
    assert soft["rows_written"] > 0
    assert await texts() == [kept]
    assert await texts(as_of_ms=before) == sorted([first, second, kept])
    assert url == "memory://" or b"ninety" in files()

    preview = await q.forget({"target": target, "options": {"hard": True, "dry_run": True,
                                                            "confirmation_token": {"for_audit_lsn": {"wall_ms": 0, "counter": 0}}}})
    assert (preview["preview"], preview["rows_deleted"]) == (True, 0)
    token = {"for_audit_lsn": preview["audit_lsn"]}
    hard = await q.forget({"target": target, "options": {"hard": True, "dry_run": False, "confirmation_token": token}})
    assert hard["rows_deleted"] > 0
    assert await texts(as_of_ms=before) == [kept]
    for word in (b"ninety", b"rotated", b"paged"):
        assert word not in files()


async def test_cancelled_recall_delivers_nothing(with_model):
    q = await quorvel.Quorvel.open("memory://")
    await ingest_docs(q)
    futures = [quorvel.recall_simple_execute(q, {"query": "keys"}) for _ in range(20)]
    for f in futures[::2]:
        f.cancel()
    done = await asyncio.gather(*futures[1::2])
    await asyncio.sleep(0.05)
    assert all(f.cancelled() for f in futures[::2])
    assert all(len(hits) == 3 for hits in done)


async def test_model_configurations_go_into_a_handle(model_dir):
    cfg = quorvel.EmbedderConfig.native(model_dir)
    assert repr(cfg) == 'EmbedderConfig(backend="native", dim=768)' and cfg.dim == 768
    plain = await quorvel.Quorvel.open("memory://")  # no model here: zero vectors
    q = quorvel.quorvel_with_embedder(plain, cfg)
    await ingest_docs(q)
    query = {"query": "api keys rotated"}
    hits = await quorvel.recall_simple_execute(q, query)
    assert len(hits) == 3 and hits[0]["source"] == "doc:keys"

    # Another reranker, the same store and embedder.
    reranked = quorvel.quorvel_with_reranker(q, quorvel.RerankerConfig.noop())
    assert type(reranked) is quorvel.Quorvel and reranked is not q
    assert await quorvel.recall_simple_execute(reranked, query) == hits
    with pytest.raises(TypeError, match="cfg"):
        quorvel.quorvel_with_reranker(q, cfg)
    with pytest.raises(TypeError, match="handle"):
        quorvel.quorvel_with_reranker(cfg, quorvel.RerankerConfig.noop())
