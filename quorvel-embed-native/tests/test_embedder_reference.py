"""The native embedder against the `transformers` reference: a tiny random
ModernBERT (768 wide, as every vector must be) and a byte-level BPE tokenizer
trained here, both saved locally; vectors must match within 1e-4."""

import json
import os
import pathlib
import subprocess
import unicodedata

import pytest

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")
tokenizers = pytest.importorskip("tokenizers")

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOL = 1e-4
MAX_POS = 48

CORPUS = [
    "The quick brown fox jumps over the lazy dog.",
    "Memory engines keep what agents learn between sessions.",
    "Zürich, São Paulo and Kraków are cities; café, naïve, façade are words.",
    "Москва — столица России, а Київ — столиця України.",
    "東京は日本の首都です。北京是中国的首都。",
    "Ελληνικά γράμματα: αβγδε, and Hebrew: שלום עולם.",
    "Numbers 12345, dates 2024-05-01, code `x = y + 1;` and URLs like https://example.org/a?b=c.",
    "Emoji 😀🚀 and symbols ©®™ show up in chat logs.",
]


def cli_path():
    env = os.environ.get("QUORVEL_NATIVE_CLI")
    if env:
        return pathlib.Path(env)
    for build in ("build/main", "build/h12"):
        p = ROOT / build / "quorvel-embed-native/native_cli"
        if p.exists():
            return p
    return None


if cli_path() is None:
    pytest.skip("native_cli is not built (build with QUORVEL_BUILD_TESTS=ON)", allow_module_level=True)


class Native:
    def __init__(self):
        self.proc = subprocess.Popen([str(cli_path())], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     encoding="utf-8")

    def ask(self, **request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def embed(self, texts):
        reply = self.ask(op="embed", texts=texts)
        assert "error" not in reply, reply["error"]
        return torch.tensor(reply["vectors"], dtype=torch.float32)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def build_tokenizer(path):
    from tokenizers import decoders, models, normalizers, pre_tokenizers, processors, trainers

    tok = tokenizers.Tokenizer(models.BPE())
    tok.normalizer = normalizers.NFC()
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=500, special_tokens=["[UNK]", "[CLS]", "[SEP]", "[PAD]", "[MASK]"],
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(CORPUS * 3, trainer)
    tok.post_processor = processors.TemplateProcessing(single="[CLS] $A [SEP]", pair="[CLS] $A [SEP] $B:1 [SEP]:1",
                                                       special_tokens=[("[CLS]", 1), ("[SEP]", 2)])
    tok.save(str(path))
    return tok


def randomise(model, seed):
    """Weights scaled to each layer's fan-in, so every layer shapes the output."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norm" in name:
                p.copy_(1.0 + 0.2 * torch.randn(p.shape, generator=g))
            elif "embeddings" in name:
                p.copy_(torch.randn(p.shape, generator=g))
            else:
                p.copy_(1.5 * torch.randn(p.shape, generator=g) / p.shape[-1] ** 0.5)
    return model.eval()


def stage_embedder(d, hidden=768, seed=1):
    """A model directory as the engine expects it: config.json, tokenizer.json, model.safetensors."""
    d.mkdir(parents=True, exist_ok=True)
    tok = build_tokenizer(d / "tokenizer.json")
    pad = tok.token_to_id("[PAD]")
    cfg = transformers.ModernBertConfig(
        vocab_size=tok.get_vocab_size(), hidden_size=hidden, num_hidden_layers=4, num_attention_heads=12,
        intermediate_size=32, max_position_embeddings=MAX_POS, norm_eps=1e-5, pad_token_id=pad,
        bos_token_id=1, eos_token_id=2, cls_token_id=1, sep_token_id=2, global_attn_every_n_layers=3,
        local_attention=8, global_rope_theta=160000.0, local_rope_theta=10000.0)
    model = randomise(transformers.ModernBertModel(cfg), seed)
    model.save_pretrained(d)
    conf = json.loads((d / "config.json").read_text())
    conf.update(layer_norm_eps=1e-5, global_attn_every_n_layers=3, global_rope_theta=160000.0,
                local_rope_theta=10000.0, local_attention=8)
    (d / "config.json").write_text(json.dumps(conf))
    return model, tok


def reference(model, tok, texts):
    tok = tokenizers.Tokenizer.from_str(tok.to_str())
    tok.enable_padding(pad_id=tok.token_to_id("[PAD]"), pad_token="[PAD]")
    tok.enable_truncation(max_length=MAX_POS)
    enc = tok.encode_batch([unicodedata.normalize("NFC", t) for t in texts])
    ids = torch.tensor([e.ids for e in enc])
    mask = torch.tensor([e.attention_mask for e in enc])
    with torch.no_grad():
        first = model(input_ids=ids, attention_mask=mask).last_hidden_state[:, 0]
    return first / first.pow(2).sum(-1, keepdim=True).clamp_min(1e-12).sqrt()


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


def test_nfc_and_nfd_give_the_same_vector(staged):
    native, model, tok = staged
    texts = ["Zürich café naïve façade São Paulo Kraków", "Ελληνικά: άέήίόύώ", "한국어 텍스트"]
    nfd = [unicodedata.normalize("NFD", t) for t in texts]
    assert nfd != texts
    composed, decomposed = native.embed(texts), native.embed(nfd)
    assert torch.equal(composed, decomposed)
    assert (composed - reference(model, tok, texts)).abs().max().item() < TOL


def test_open_refuses_a_model_of_another_width(tmp_path):
    stage_embedder(tmp_path, hidden=96)
    native = Native()
    reply = native.ask(op="open_embedder", dir=str(tmp_path))
    native.close()
    assert reply["error"] == ("config: config: invariant violated: hidden_size must be 768 (the embedding width), "
                              "got 96")
