"""The tests' embedding model: a tiny random ModernBERT, 768 wide as the
engine requires, with a word-level tokenizer, staged in a directory
(nothing is downloaded). Every test runs with it unless it says otherwise,
so recall returns hits and hydrates them, as it does for a user with a
model."""

import json

DOCS = {
    "doc:keys": "# Keys\n\n## Rotation\n\napi keys are rotated every ninety days",
    "doc:paging": "# Paging\n\nthe on-call engineer is paged first",
    "notes:deploy": "# Deploys\n\ndeploys go out from the main branch",
}


def stage_model(d):
    # Imported here: a process that is given a staged model never loads torch.
    import tokenizers
    import torch
    import transformers
    from tokenizers import models, normalizers, pre_tokenizers, processors, trainers

    transformers.utils.logging.disable_progress_bar()

    tok = tokenizers.Tokenizer(models.WordLevel(unk_token="[UNK]"))
    tok.normalizer = normalizers.Lowercase()
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    specials = ["[UNK]", "[CLS]", "[SEP]", "[PAD]", "[MASK]"]
    tok.train_from_iterator(list(DOCS.values()), trainers.WordLevelTrainer(special_tokens=specials, show_progress=False))
    tok.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]", pair="[CLS] $A [SEP] $B:1 [SEP]:1", special_tokens=[("[CLS]", 1), ("[SEP]", 2)]
    )
    tok.save(str(d / "tokenizer.json"))
    cfg = transformers.ModernBertConfig(
        vocab_size=tok.get_vocab_size(), hidden_size=768, num_hidden_layers=1, num_attention_heads=12,
        intermediate_size=32, max_position_embeddings=64, pad_token_id=3, bos_token_id=1, eos_token_id=2,
        cls_token_id=1, sep_token_id=2, global_attn_every_n_layers=1, local_attention=8,
    )  # fmt: skip
    torch.manual_seed(0)
    transformers.ModernBertModel(cfg).eval().save_pretrained(d)
    conf = json.loads((d / "config.json").read_text())
    conf.update(layer_norm_eps=1e-5, global_rope_theta=160000.0, local_rope_theta=10000.0)
    (d / "config.json").write_text(json.dumps(conf))
