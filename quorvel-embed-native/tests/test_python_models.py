"""An engine whose embedder is the native model: what recall scores must equal
the cosines of the reference library's vectors. The checks of the model
configuration classes that need no model are in quorvel-py/tests."""

import asyncio

import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")
import quorvel  # noqa: E402

from model_builders import reference, stage_embedder  # noqa: E402


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    d = tmp_path_factory.mktemp("embedder")
    model, tok = stage_embedder(d)
    return d, model, tok


def test_an_engine_with_the_native_embedder_recalls_with_its_vectors(monkeypatch, staged):
    d, model, tok = staged
    monkeypatch.setenv("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-embedder")
    monkeypatch.setenv("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-reranker")
    cfg = quorvel.EmbedderConfig.native(str(d))
    assert repr(cfg) == 'EmbedderConfig(backend="native", dim=768)'
    # Sections longer than a chunk's budget, so the document becomes several chunks.
    words = [["alpha", "beta", "gamma", "delta"], ["Zürich", "café", "naïve", "São"], ["quick", "brown", "fox", "dog"]]
    chunks = [" ".join(ws[(i * 7 + i // 3) % 4] for i in range(450)) for ws in words]

    async def run():
        plain = await quorvel.Quorvel.open("memory://")
        native = quorvel.quorvel_with_embedder(plain, cfg)
        assert native is not plain
        with pytest.raises(TypeError, match="cfg"):
            quorvel.quorvel_with_embedder(plain, quorvel.RerankerConfig.noop())
        body = "\n\n".join(f"# Section {i}\n\n{text}" for i, text in enumerate(chunks))
        await native.ingest({
            "id": "01ARZ3NDEKTSV4RRFFQ69G5FAV", "scope": "_dev_", "source": "doc:1", "content": body,
            "bt": {"valid": [{"wall_ms": 1, "counter": 0, "node_id": 0}, None],
                   "sys": [{"wall_ms": 1, "counter": 0, "node_id": 0}, None]},
        })
        query = "a question about cafés"
        hits = await quorvel.recall_simple_execute(native, {"query": query, "k": 10})
        exact = await quorvel.recall_simple_execute(native, {"query": hits[0]["text"], "k": 10})
        old = await quorvel.recall_simple_execute(plain, {"query": query, "k": 10})
        return hits, exact, old

    hits, exact, old = asyncio.run(run())
    texts = [h["text"] for h in hits]
    assert len(texts) >= 2
    ref = reference(model, tok, ["a question about cafés"] + texts)
    for i, h in enumerate(hits):
        assert abs(h["score"] - float(ref[0] @ ref[i + 1])) < 1e-4, h
    assert exact[0]["text"] == hits[0]["text"] and abs(exact[0]["score"] - 1.0) < 1e-4
    assert all(abs(h["score"]) < 1e-6 or h["score"] != h["score"] for h in old), "the old handle embeds zeros"
