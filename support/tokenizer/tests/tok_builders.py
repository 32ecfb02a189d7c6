"""Tiny tokenizers trained here with the `tokenizers` library (and
SentencePiece, for a real precompiled charsmap), saved as tokenizer.json."""

import io
import json

from tokenizers import AddedToken, Regex, Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers

import tok_charsmap
import tok_corpus


def _save(tok, path):
    tok.save(str(path))
    return path


def _edit(path, change):
    data = json.loads(path.read_text(encoding="utf-8"))
    change(data)
    path.write_text(json.dumps(data, ensure_ascii=False), encoding="utf-8")
    return path


def roberta_bpe(path):
    """Byte-level BPE like RoBERTa's, with added tokens of every flag."""
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    tok.post_processor = processors.RobertaProcessing(("</s>", 2), ("<s>", 0))
    trainer = trainers.BpeTrainer(
        vocab_size=600,
        special_tokens=["<s>", "<pad>", "</s>", "<unk>"],
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
        show_progress=False,
    )
    tok.train_from_iterator(tok_corpus.training_corpus(), trainer)
    tok.add_special_tokens([AddedToken("<mask>", lstrip=True, special=True)])
    tok.add_tokens(
        [
            AddedToken("<extra>", single_word=True),
            AddedToken("[[x]]", rstrip=True, normalized=False),
            AddedToken("  pad  ", lstrip=True, rstrip=True),
            AddedToken("Hello", normalized=True),
        ]
    )
    return _save(tok, path)


def modernbert_bpe(path, ignore_merges=False):
    """Byte-level BPE with NFC and [CLS]/[SEP] templates, like ModernBERT's."""
    tok = Tokenizer(models.BPE(ignore_merges=ignore_merges))
    tok.normalizer = normalizers.NFC()
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    trainer = trainers.BpeTrainer(
        vocab_size=700,
        special_tokens=["[UNK]", "[CLS]", "[SEP]", "[PAD]", "[MASK]"],
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
        show_progress=False,
    )
    tok.train_from_iterator(tok_corpus.training_corpus(), trainer)
    tok.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]",
        pair="[CLS] $A [SEP] $B:1 [SEP]:1",
        special_tokens=[("[CLS]", 1), ("[SEP]", 2)],
    )
    _save(tok, path)
    if ignore_merges:
        # The trainer writes the flag from the model it was given; make sure.
        _edit(path, lambda d: d["model"].__setitem__("ignore_merges", True))
    return path


def subword_bpe(path, byte_fallback=False):
    """Character BPE with a continuing-subword prefix, an end-of-word suffix,
    and unknown characters fused or spelled as bytes."""
    tok = Tokenizer(
        models.BPE(unk_token="[UNK]", continuing_subword_prefix="##", end_of_word_suffix="</w>", fuse_unk=True)
    )
    tok.normalizer = normalizers.Sequence([normalizers.NFKC(), normalizers.Lowercase()])
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    trainer = trainers.BpeTrainer(
        vocab_size=400,
        special_tokens=["[UNK]", "[CLS]", "[SEP]"],
        continuing_subword_prefix="##",
        end_of_word_suffix="</w>",
        limit_alphabet=60,
        show_progress=False,
    )
    tok.train_from_iterator(tok_corpus.training_corpus(), trainer)
    tok.post_processor = processors.BertProcessing(("[SEP]", 2), ("[CLS]", 1))
    _save(tok, path)
    if byte_fallback:

        def add_bytes(d):
            vocab = d["model"]["vocab"]
            for b in range(256):
                vocab.setdefault(f"<0x{b:02X}>", len(vocab))
            d["model"]["byte_fallback"] = True

        _edit(path, add_bytes)
    return path


def _sentencepiece_model():
    """Trains a SentencePiece unigram model with its default nmt_nfkc rule and
    reads the pieces and the precompiled charsmap from the model file."""
    import sentencepiece as spm

    buf = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(tok_corpus.training_corpus()),
        model_writer=buf,
        vocab_size=1500,
        hard_vocab_limit=False,
        model_type="unigram",
        character_coverage=0.98,
        normalization_rule_name="nmt_nfkc",
        minloglevel=2,
    )
    return _parse_model_proto(buf.getvalue())


def _varint(data, i):
    value = shift = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, i


def _fields(data):
    i = 0
    while i < len(data):
        key, i = _varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _varint(data, i)
        elif wire == 1:
            value, i = data[i : i + 8], i + 8
        elif wire == 2:
            n, i = _varint(data, i)
            value, i = data[i : i + n], i + n
        elif wire == 5:
            value, i = data[i : i + 4], i + 4
        else:
            raise ValueError(f"wire type {wire}")
        yield number, value


def _parse_model_proto(data):
    import struct

    pieces, charsmap = [], b""
    for number, value in _fields(data):
        if number == 1:  # SentencePiece {piece = 1, score = 2, type = 3}
            piece, score, kind = "", 0.0, 1
            for n, v in _fields(value):
                if n == 1:
                    piece = v.decode()
                elif n == 2:
                    score = struct.unpack("<f", v)[0]
                elif n == 3:
                    kind = v
            pieces.append((piece, score, kind))
        elif number == 3:  # NormalizerSpec {precompiled_charsmap = 2}
            for n, v in _fields(value):
                if n == 2:
                    charsmap = bytes(v)
    return pieces, charsmap


def xlmr_unigram(path):
    """A Unigram like XLM-RoBERTa's: SentencePiece pieces and nmt_nfkc
    charsmap, Metaspace, <s> A </s> </s> B </s>."""
    return _save(xlmr_unigram_from(*_sentencepiece_model()), path)


def xlmr_unigram_from(pieces, charsmap):
    """The XLM-RoBERTa-like Unigram over SentencePiece pieces and charsmap."""
    vocab = [("<s>", 0.0), ("<pad>", 0.0), ("</s>", 0.0), ("<unk>", 0.0)]
    vocab += [(p, s) for p, s, kind in pieces if kind == 1]  # normal pieces only
    vocab.append(("<mask>", 0.0))
    tok = Tokenizer(models.Unigram(vocab, unk_id=3, byte_fallback=False))
    tok.normalizer = normalizers.Sequence(
        [normalizers.Precompiled(charsmap), normalizers.Replace(Regex(" {2,}"), " ")]
    )
    tok.pre_tokenizer = pre_tokenizers.Metaspace(replacement="▁", prepend_scheme="always", split=True)
    tok.post_processor = processors.TemplateProcessing(
        single="<s> $A </s>",
        pair="<s> $A </s> </s> $B </s>",
        special_tokens=[("<s>", 0), ("</s>", 2)],
    )
    tok.add_special_tokens(["<s>", "<pad>", "</s>", "<unk>", AddedToken("<mask>", lstrip=True, special=True)])
    return tok


def unigram_bytes(path):
    """A Unigram from the library's trainer with byte fallback and a charsmap
    of our own making: NFKC for a few blocks, plus whole-cluster keys."""
    mapping = {}
    import unicodedata

    for cp in list(range(0xA0, 0x250)) + list(range(0x2150, 0x2190)) + list(range(0xFB00, 0xFB07)) + list(
        range(0xFF01, 0xFF5F)
    ):
        c = chr(cp)
        n = unicodedata.normalize("NFKC", c)
        if n != c:
            mapping[c] = n
    mapping.update({"e\u0301": "é", "a\u0308": "ä", "\u200b": "", "\u00ad": "", "\x00": "", "\t": " "})
    tok = Tokenizer(models.Unigram())
    tok.normalizer = normalizers.Precompiled(tok_charsmap.build(mapping))
    tok.pre_tokenizer = pre_tokenizers.Metaspace(prepend_scheme="first")
    trainer = trainers.UnigramTrainer(
        vocab_size=700, special_tokens=["<pad>", "<unk>"], unk_token="<unk>", show_progress=False
    )
    tok.train_from_iterator(tok_corpus.SAMPLES * 5, trainer)
    _save(tok, path)

    def add_bytes(d):
        vocab = d["model"]["vocab"]
        known = {p for p, _ in vocab}
        vocab.extend([f"<0x{b:02X}>", -20.0] for b in range(256) if f"<0x{b:02X}>" not in known)
        d["model"]["byte_fallback"] = True

    return _edit(path, add_bytes)


def bert_wordpiece(path, lowercase=True, template=True):
    """WordPiece like BERT's: BertNormalizer, BertPreTokenizer, [CLS]/[SEP]."""
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]", max_input_chars_per_word=30))
    tok.normalizer = normalizers.BertNormalizer(lowercase=lowercase)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    trainer = trainers.WordPieceTrainer(
        vocab_size=500,
        special_tokens=["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"],
        limit_alphabet=200,
        show_progress=False,
    )
    tok.train_from_iterator(tok_corpus.training_corpus(), trainer)
    if template:
        tok.post_processor = processors.TemplateProcessing(
            single="[CLS] $A [SEP]", pair="[CLS] $A [SEP] $B:1 [SEP]:1", special_tokens=[("[CLS]", 2), ("[SEP]", 3)]
        )
    else:
        tok.post_processor = processors.BertProcessing(("[SEP]", 3), ("[CLS]", 2))
    return _save(tok, path)


def byte_level_with(path, base, normalizer=None, pre_tokenizer=None, post_processor=None):
    """The base byte-level BPE with another normalizer and pre-tokenizer
    ahead of a regex-free byte-level step, so every text still encodes."""
    tok = Tokenizer.from_file(str(base))
    tok.normalizer = normalizer
    steps = [pre_tokenizer] if pre_tokenizer is not None else []
    tok.pre_tokenizer = pre_tokenizers.Sequence(steps + [pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    tok.post_processor = post_processor
    return _save(tok, path)
