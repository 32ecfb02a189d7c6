"""The model configuration classes of the Python module, and an engine whose
embedder is the native model: what recall scores must equal the cosines of
the reference library's vectors."""

import asyncio
import pathlib

import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")
quorvel = pytest.importorskip("quorvel")
if not hasattr(quorvel, "EmbedderConfig"):
    pytest.skip("the installed quorvel module predates the model configurations", allow_module_level=True)

from model_builders import reference, stage_embedder  # noqa: E402

EMBEDDER = "granite-embedding-311m-multilingual-r2"


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    d = tmp_path_factory.mktemp("embedder")
    model, tok = stage_embedder(d)
    return d, model, tok


def test_noop_configurations():
    assert repr(quorvel.EmbedderConfig.noop()) == 'EmbedderConfig(backend="noop", dim=768)'
    assert quorvel.EmbedderConfig.noop(384).dim == 384
    assert quorvel.EmbedderConfig.noop(dim=0).dim == 0
    assert repr(quorvel.RerankerConfig.noop()) == 'RerankerConfig(backend="noop")'
    with pytest.raises(OverflowError):
        quorvel.EmbedderConfig.noop(-1)
    with pytest.raises(TypeError, match="dim"):
        quorvel.EmbedderConfig.noop("768")
    for cls in (quorvel.EmbedderConfig, quorvel.RerankerConfig):
        with pytest.raises(TypeError):
            cls()


def _native_error(call):
    with pytest.raises(quorvel.QuorvelError) as err:
        call()
    code, message = err.value.args
    assert code == "STORAGE"
    return message


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"XDG_CACHE_HOME": "/xdg", "HOME": "/home/h"}, "/xdg/quorvel/models/{}/config.json"),
        ({"HOME": "/home/h"}, "/home/h/Library/Caches/quorvel/models/{}/config.json"),
        ({}, "./quorvel/models/{}/config.json"),
        ({"XDG_CACHE_HOME": "", "HOME": "/home/h"}, " quorvel/models/{}/config.json"),
    ],
    ids=["xdg", "home", "neither", "empty-xdg"],
)
def test_default_model_directories(monkeypatch, env, expected):
    for name in ("XDG_CACHE_HOME", "HOME"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    message = _native_error(quorvel.EmbedderConfig.native)
    assert message.startswith("storage: backend: quorvel-embed-native: config: config: failed to read ")
    assert expected.format(EMBEDDER) + ": No such file or directory" in message
    message = _native_error(lambda: quorvel.RerankerConfig.native(None))
    assert message.startswith("storage: backend: quorvel-rerank-native: config: config: failed to read ")
    assert expected.format("bge-reranker-v2-m3") in message


def test_an_explicit_directory_wins(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_CACHE_HOME", "/xdg")
    message = _native_error(lambda: quorvel.EmbedderConfig.native(model_dir=tmp_path / "m"))
    assert f"failed to read {tmp_path / 'm' / 'config.json'}: " in message


def test_quantized_models_are_not_built():
    for cls, feature in ((quorvel.EmbedderConfig, "embedder-gguf"), (quorvel.RerankerConfig, "reranker-gguf")):
        with pytest.raises(ValueError, match=f"`{feature}` feature"):
            cls.native_quantized()
        with pytest.raises(ValueError):
            cls.native_quantized("/a.gguf", _model_dir=pathlib.Path("/m"))
        with pytest.raises(TypeError, match="_gguf_path"):
            cls.native_quantized(5)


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
