"""The model configuration classes: everything that needs no model file."""

import pathlib

import pytest

import quorvel

EMBEDDER = "granite-embedding-311m-multilingual-r2"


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
    assert message.startswith("storage: backend: quorvel-embed-native: config: failed to read ")
    assert expected.format(EMBEDDER) + ": No such file or directory" in message
    message = _native_error(lambda: quorvel.RerankerConfig.native(None))
    assert message.startswith("storage: backend: quorvel-rerank-native: config: failed to read ")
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
