"""The native embedder against the `transformers` reference: a tiny random
ModernBERT (768 wide, as every vector must be) and a byte-level BPE tokenizer
trained here, both saved locally; vectors must match within 1e-4."""

import unicodedata

import pytest

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")
tokenizers = pytest.importorskip("tokenizers")

from model_builders import CORPUS, reference, stage_embedder  # noqa: E402
from quorvel_test_tools import JsonLineDriver, require_executable  # noqa: E402

TOL = 1e-4


CLI = require_executable("QUORVEL_NATIVE_CLI", "quorvel-embed-native/native_cli")


class Native(JsonLineDriver):
    def __init__(self):
        super().__init__(CLI)

    def embed(self, texts):
        reply = self.ask(op="embed", texts=texts)
        assert "error" not in reply, reply["error"]
        return torch.tensor(reply["vectors"], dtype=torch.float32)


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    d = tmp_path_factory.mktemp("embedder")
    model, tok = stage_embedder(d)
    native = Native()
    reply = native.ask(op="open_embedder", dir=str(d))
    assert reply == {"ok": True}, reply
    yield native, model, tok
    native.close()


LONG = " ".join(CORPUS)  # far past the 48-token limit

CASES = {
    "single": [CORPUS[0]],
    "one-word": ["fox"],
    "empty-text": [""],
    "padded-batch": CORPUS[:5],
    "micro-batches": [c[: 5 + 7 * i] for i, c in enumerate(CORPUS * 2)] + [LONG],  # 17 texts: 8, 8, 1
    "truncated": [LONG, LONG[40:], CORPUS[3] * 4],
    "unseen-bytes": ["ǅ ℌ 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 ⅷ", "\u200b\u00a0tab\tnew\nline"],
    # more real tokens than one forward pass takes: micro-batches split over passes
    "several-passes": [LONG[i:] for i in range(130)] + CORPUS[:3],
}


@pytest.mark.parametrize("texts", CASES.values(), ids=CASES.keys())
def test_vectors_match_the_reference(staged, texts):
    native, model, tok = staged
    ours = native.embed(texts)
    ref = reference(model, tok, texts)
    assert ours.shape == (len(texts), 768)
    diff = (ours - ref).abs().max().item()
    assert diff < TOL, f"max abs difference {diff}"
    assert torch.allclose(ours.norm(dim=-1), torch.ones(len(texts)), atol=1e-5)


def test_a_vector_does_not_depend_on_its_batch(staged):
    native, _, _ = staged
    texts = [c[: 3 + 11 * i] for i, c in enumerate(CORPUS * 2)] + [LONG]
    together = native.embed(texts)
    for i, t in enumerate(texts):
        alone = native.embed([t])
        assert (alone[0] - together[i]).abs().max().item() < 1e-5


@pytest.fixture(scope="module")
def staged_raw(tmp_path_factory):
    """A model whose tokenizer does not normalise."""
    d = tmp_path_factory.mktemp("embedder-raw")
    model, tok = stage_embedder(d, normalize=False)
    native = Native()
    reply = native.ask(op="open_embedder", dir=str(d))
    assert reply == {"ok": True}, reply
    yield native, model, tok
    native.close()


def test_nfc_and_nfd_give_the_same_vector(staged_raw):
    native, model, tok = staged_raw
    texts = ["Zürich café naïve façade São Paulo Kraków", "Ελληνικά: άέήίόύώ", "한국어 텍스트"]
    nfd = [unicodedata.normalize("NFD", t) for t in texts]
    # The tokenizer alone tells them apart: equal vectors come from the engine.
    assert [tok.encode(t).ids for t in nfd] != [tok.encode(t).ids for t in texts]
    composed, decomposed = native.embed(texts), native.embed(nfd)
    assert torch.equal(composed, decomposed)
    assert (composed - reference(model, tok, texts)).abs().max().item() < TOL


def test_open_refuses_a_model_of_another_width(tmp_path):
    stage_embedder(tmp_path, hidden=96)
    native = Native()
    reply = native.ask(op="open_embedder", dir=str(tmp_path))
    native.close()
    assert reply["error"] == ("config: invariant violated: hidden_size must be 768 (the embedding width), "
                              "got 96")
