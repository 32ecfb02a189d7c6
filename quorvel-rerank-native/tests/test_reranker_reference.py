"""The native reranker against the `transformers` reference: a tiny random
XLM-RoBERTa classifier and a Unigram tokenizer trained here, both saved
locally; scores must match within 1e-4 and come back best first."""

import json
import unicodedata

import pytest

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")
tokenizers = pytest.importorskip("tokenizers")
from quorvel_test_tools import JsonLineDriver, require_executable  # noqa: E402

TOL = 1e-4

CORPUS = [
    "How do agents remember what users told them last week?",
    "A memory engine stores episodes, chunks and summaries with timestamps.",
    "Recall fuses vector similarity and keyword ranking by reciprocal rank.",
    "Die Katze schläft auf dem Sofa, während es draußen regnet.",
    "Le café est prêt ; la réunion commence à neuf heures.",
    "Поиск по памяти возвращает самые похожие фрагменты.",
    "検索結果は関連性の高い順に並べられます。",
    "Rerankers read the query and a candidate together and score the pair.",
]


CLI = require_executable("QUORVEL_NATIVE_CLI", "quorvel-embed-native/native_cli")


class Native(JsonLineDriver):
    def __init__(self):
        super().__init__(CLI)

    def rerank(self, query, texts):
        reply = self.ask(op="rerank", query=query, texts=texts)
        assert "error" not in reply, reply["error"]
        return [(r["index"], r["score"]) for r in reply["ranked"]]



def build_tokenizer(path, normalize=True):
    from tokenizers import models, normalizers, pre_tokenizers, processors, trainers

    tok = tokenizers.Tokenizer(models.Unigram())
    if normalize:
        tok.normalizer = normalizers.NFKC()
    tok.pre_tokenizer = pre_tokenizers.Metaspace(replacement="▁", prepend_scheme="always")
    trainer = trainers.UnigramTrainer(vocab_size=300, special_tokens=["<s>", "<pad>", "</s>", "<unk>"],
                                      unk_token="<unk>", show_progress=False)
    tok.train_from_iterator(CORPUS * 3, trainer)
    tok.post_processor = processors.TemplateProcessing(
        single="<s> $A </s>", pair="<s> $A </s> </s> $B </s>",
        special_tokens=[("<s>", tok.token_to_id("<s>")), ("</s>", tok.token_to_id("</s>"))])
    tok.save(str(path))
    return tok


def randomise(model, seed):
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "LayerNorm" in name and name.endswith("weight"):
                p.copy_(1.0 + 0.2 * torch.randn(p.shape, generator=g))
            elif "embeddings" in name or name.endswith("bias"):
                p.copy_(0.5 * torch.randn(p.shape, generator=g))
            else:
                p.copy_(1.5 * torch.randn(p.shape, generator=g) / p.shape[-1] ** 0.5)
    return model.eval()


def stage_reranker(d, num_labels=1, seed=1, drop_optional=True, normalize=True):
    d.mkdir(parents=True, exist_ok=True)
    tok = build_tokenizer(d / "tokenizer.json", normalize)
    cfg = transformers.XLMRobertaConfig(
        vocab_size=tok.get_vocab_size(), hidden_size=32, num_hidden_layers=3, num_attention_heads=4,
        intermediate_size=37, max_position_embeddings=514, type_vocab_size=1, layer_norm_eps=1e-5,
        pad_token_id=tok.token_to_id("<pad>"), bos_token_id=0, eos_token_id=2, num_labels=num_labels)
    model = randomise(transformers.XLMRobertaForSequenceClassification(cfg), seed)
    model.save_pretrained(d)
    conf = json.loads((d / "config.json").read_text())
    if drop_optional:  # the defaults stand in for them
        for key in ("hidden_act", "position_embedding_type", "attention_probs_dropout_prob", "hidden_dropout_prob",
                    "num_labels"):
            conf.pop(key, None)
    else:
        conf["num_labels"] = num_labels
    (d / "config.json").write_text(json.dumps(conf))
    return model, tok


def reference(model, tok, query, texts):
    tok = tokenizers.Tokenizer.from_str(tok.to_str())
    tok.enable_padding(pad_id=tok.token_to_id("<pad>"), pad_token="<pad>")
    tok.enable_truncation(max_length=512)
    nfc = lambda t: unicodedata.normalize("NFC", t)  # noqa: E731
    enc = tok.encode_batch([(nfc(query), nfc(t)) for t in texts])
    with torch.no_grad():
        logits = model(input_ids=torch.tensor([e.ids for e in enc]),
                       attention_mask=torch.tensor([e.attention_mask for e in enc]),
                       token_type_ids=torch.tensor([e.type_ids for e in enc])).logits
    return torch.sigmoid(logits[:, 0]), enc


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    d = tmp_path_factory.mktemp("reranker")
    model, tok = stage_reranker(d)
    native = Native()
    reply = native.ask(op="open_reranker", dir=str(d))
    assert reply == {"ok": True}, reply
    yield native, model, tok
    native.close()


LONG = " ".join(CORPUS * 6)

CASES = {
    "one-pair": ("what do agents remember?", [CORPUS[1]]),
    "padded-batch": ("memory recall", CORPUS[:6]),
    "micro-batches": ("which text is about cats?", [c[: 4 + 5 * i] for i, c in enumerate(CORPUS * 3)][:20]),
    "truncated": (" ".join(CORPUS * 2), [LONG, CORPUS[2], LONG[:900]]),
    "empty-texts": ("", ["", "x"]),
    # more real tokens than one forward pass takes: micro-batches split over passes
    "several-passes": ("long texts", [LONG[: 150 + 3 * i] for i in range(60)]),
}


@pytest.mark.parametrize("query, texts", CASES.values(), ids=CASES.keys())
def test_scores_match_the_reference_and_come_best_first(staged, query, texts):
    native, model, tok = staged
    ranked = native.rerank(query, texts)
    ref, enc = reference(model, tok, query, texts)
    assert sorted(i for i, _ in ranked) == list(range(len(texts)))
    for i, score in ranked:
        assert abs(score - ref[i].item()) < TOL, (i, score, ref[i].item())
        assert 0.0 <= score <= 1.0
    scores = [s for _, s in ranked]
    assert scores == sorted(scores, reverse=True)
    if query == CASES["truncated"][0]:
        assert max(len(e.ids) for e in enc) == 512


def test_nfc_and_nfd_give_the_same_scores(tmp_path):
    # This tokenizer does not normalise: equal scores come from the engine.
    model, tok = stage_reranker(tmp_path, normalize=False)
    native = Native()
    try:
        assert native.ask(op="open_reranker", dir=str(tmp_path)) == {"ok": True}
        query, texts = "café in Zürich", ["naïve façade", "São Paulo, Kraków", "plain text"]
        nfd = lambda t: unicodedata.normalize("NFD", t)  # noqa: E731
        assert tok.encode(nfd(texts[0])).ids != tok.encode(texts[0]).ids
        composed = dict(native.rerank(query, texts))
        decomposed = dict(native.rerank(nfd(query), [nfd(t) for t in texts]))
        assert composed == decomposed
        ref, _ = reference(model, tok, query, texts)
        for i, score in composed.items():
            assert abs(score - ref[i].item()) < TOL
    finally:
        native.close()


def test_equal_scores_keep_their_input_order(staged):
    native, _, _ = staged
    ranked = native.rerank("same", ["twin", "other", "twin", "twin"])
    twins = [i for i, _ in ranked if i != 1]
    assert twins == [0, 2, 3]


def test_rerank_with_no_candidates_returns_nothing(staged):
    native, _, _ = staged
    assert native.rerank("anything", []) == []


def test_open_refuses_a_model_with_several_labels(tmp_path):
    stage_reranker(tmp_path, num_labels=3, drop_optional=False)
    native = Native()
    reply = native.ask(op="open_reranker", dir=str(tmp_path))
    native.close()
    assert reply["error"] == ("config: invariant violated: num_labels must be 1 (one score per pair), "
                              "got 3")


def test_the_python_configuration_loads_the_native_reranker(tmp_path, monkeypatch):
    import asyncio

    import quorvel

    stage_reranker(tmp_path)
    cfg = quorvel.RerankerConfig.native(model_dir=tmp_path)
    assert repr(cfg) == 'RerankerConfig(backend="native")'
    monkeypatch.setenv("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-embedder")
    monkeypatch.setenv("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-reranker")

    async def run():
        plain = await quorvel.Quorvel.open("memory://")
        other = quorvel.quorvel_with_reranker(plain, cfg)
        assert other is not plain and isinstance(other, quorvel.Quorvel)
        with pytest.raises(TypeError, match="cfg"):
            quorvel.quorvel_with_reranker(plain, quorvel.EmbedderConfig.noop())

    asyncio.run(run())
