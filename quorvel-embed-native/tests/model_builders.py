"""Tiny ModernBERT embedder folders for the tests, and the reference
embedding computed by `transformers` on them."""

import json
import unicodedata

import tokenizers
import torch
import transformers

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


def build_tokenizer(path, normalize=True):
    """Without `normalize` the tokenizer leaves the text as given, so only the
    engine's own NFC step can make composed and decomposed text equal."""
    from tokenizers import decoders, models, normalizers, pre_tokenizers, processors, trainers

    tok = tokenizers.Tokenizer(models.BPE())
    if normalize:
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


def stage_embedder(d, hidden=768, seed=1, normalize=True):
    """A model directory as the engine expects it: config.json, tokenizer.json, model.safetensors."""
    d.mkdir(parents=True, exist_ok=True)
    tok = build_tokenizer(d / "tokenizer.json", normalize)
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
