"""Our tokenizer against the `tokenizers` library, id for id, on tokenizers
trained here and texts in many scripts."""

import itertools
import json
import random

import pytest

pytest.importorskip("tokenizers")

from tokenizers import AddedToken, Regex, normalizers, pre_tokenizers, processors  # noqa: E402

import tok_builders  # noqa: E402
import tok_charsmap  # noqa: E402
import tok_corpus  # noqa: E402
from tok_oracle import Ours, cli_path, load_error, reference  # noqa: E402

if cli_path() is None:
    pytest.skip("tokenizer_cli is not built (build with QUORVEL_BUILD_TESTS=ON)", allow_module_level=True)

TEXTS = tok_corpus.texts()


def _pairs(seed, count=60):
    rng = random.Random(seed)
    return [[rng.choice(TEXTS), rng.choice(TEXTS)] for _ in range(count)]


def _assert_same(path, ours, request, overflow=True):
    got = ours.ask(request)
    want = reference(path, request)
    assert ours.load_error is None, ours.load_error
    if "error" in want:
        assert "error" in got, f"reference refused ({want['error']}) but we encoded"
        return
    assert "error" not in got, f"we failed: {got['error']}"
    inputs = request.get("texts") or request.get("pairs")
    for k, (g, w) in enumerate(zip(got["encodings"], want["encodings"])):
        if not overflow:
            g["overflowing"] = w["overflowing"] = []
        if g != w:
            at = next((i for i, (a, b) in enumerate(zip(g["tokens"], w["tokens"])) if a != b), None)
            at = at if at is not None else min(len(g["tokens"]), len(w["tokens"]))
            lo = max(0, at - 3)
            pytest.fail(f"input {inputs[k]!r}: first difference at token {at}\n"
                        f"ours: {g['tokens'][lo:at + 6]}\nref:  {w['tokens'][lo:at + 6]}\n"
                        f"ours: {g}\nref:  {w}")
    assert len(got["encodings"]) == len(want["encodings"])
    if "counts" in got and not request.get("add_special_tokens", True):
        assert got["counts"] == [len(w["ids"]) for w in want["encodings"]], "counts differ from the ids encoded"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("tok")
    out = {
        "roberta": tok_builders.roberta_bpe(d / "roberta.json"),
        "modernbert": tok_builders.modernbert_bpe(d / "modernbert.json"),
        "modernbert_ignore_merges": tok_builders.modernbert_bpe(d / "modernbert_im.json", ignore_merges=True),
        "subword": tok_builders.subword_bpe(d / "subword.json"),
        "subword_bytes": tok_builders.subword_bpe(d / "subword_bytes.json", byte_fallback=True),
        "unigram_bytes": tok_builders.unigram_bytes(d / "unigram_bytes.json"),
        "bert": tok_builders.bert_wordpiece(d / "bert.json"),
        "bert_cased": tok_builders.bert_wordpiece(d / "bert_cased.json", lowercase=False, template=False),
    }
    pytest.importorskip("sentencepiece")
    out["xlmr"] = tok_builders.xlmr_unigram(d / "xlmr.json")
    return out


@pytest.fixture(scope="module")
def drivers(files):
    made = {}

    def get(name):
        if name not in made:
            made[name] = Ours(files[name])
        return made[name]

    yield get
    for d in made.values():
        d.close()


MODELS = ["roberta", "modernbert", "modernbert_ignore_merges", "subword", "subword_bytes", "unigram_bytes", "bert",
          "bert_cased", "xlmr"]


@pytest.mark.parametrize("name", MODELS)
def test_single_texts(name, files, drivers):
    for special in (True, False):
        _assert_same(files[name], drivers(name), {"texts": TEXTS, "add_special_tokens": special, "padding": None})


@pytest.mark.parametrize("name", MODELS)
def test_pairs(name, files, drivers):
    for special in (True, False):
        _assert_same(files[name], drivers(name), {"pairs": _pairs(1), "add_special_tokens": special})


@pytest.mark.parametrize("name", ["roberta", "xlmr", "bert", "unigram_bytes"])
def test_truncation_and_padding(name, files, drivers):
    path, ours = files[name], drivers(name)
    pairs = _pairs(2, 25)
    for max_length, strategy, direction in itertools.product(
        [0, 1, 3, 4, 5, 7, 12, 40], ["LongestFirst", "OnlyFirst", "OnlySecond"], ["Right", "Left"]
    ):
        trunc = {"max_length": max_length, "strategy": strategy, "direction": direction}
        # One pair per request: a refusal of one pair must not hide the others.
        for pair in pairs[:8]:
            _assert_same(path, ours, {"pairs": [pair], "truncation": trunc}, overflow=False)
        _assert_same(path, ours, {"texts": TEXTS[:40], "truncation": trunc | {"strategy": "LongestFirst"}})
    for stride in (1, 3):
        trunc = {"max_length": 10, "stride": stride}
        for direction in ("Right", "Left"):
            _assert_same(path, ours, {"texts": TEXTS, "truncation": trunc | {"direction": direction}})
            _assert_same(path, ours, {"texts": TEXTS[:20], "truncation": trunc, "add_special_tokens": False})
    _assert_same(path, ours, {"texts": TEXTS[:5], "truncation": {"max_length": 6, "stride": 4}})
    # With a stride a pair may leave one text fewer places than the stride;
    # then both refuse, otherwise the kept tokens must agree.
    for max_length, strategy in itertools.product([7, 9, 16], ["LongestFirst", "OnlyFirst", "OnlySecond"]):
        for pair in pairs[:6]:
            _assert_same(path, ours, {"pairs": [pair], "truncation": {"max_length": max_length, "stride": 1,
                                                                      "strategy": strategy}}, overflow=False)
    paddings = [
        {"pad_id": 1, "pad_token": "<pad>"},
        {"direction": "Left", "pad_id": 7, "pad_type_id": 1, "pad_token": "[PAD]"},
        {"length": 48, "pad_id": 3},
        {"pad_to_multiple_of": 8, "pad_id": 2},
    ]
    for padding in paddings:
        for batch in (True, False):
            _assert_same(path, ours, {"texts": TEXTS, "padding": padding, "batch": batch})
            _assert_same(path, ours, {"pairs": pairs, "padding": padding, "batch": batch,
                                      "truncation": {"max_length": 30}}, overflow=False)


def test_stride_with_truncation_and_padding_of_overflow(files, drivers):
    path, ours = files["roberta"], drivers("roberta")
    _assert_same(path, ours, {"texts": TEXTS[:30], "truncation": {"max_length": 9, "stride": 2},
                              "padding": {"pad_id": 1, "pad_token": "<pad>"}})


# Normalizers and pre-tokenizers, each placed ahead of a byte-level model so
# that any text encodes and the ids show exactly where the text was cut.
NORMALIZERS = {
    "nfc": normalizers.NFC(),
    "nfd": normalizers.NFD(),
    "nfkc": normalizers.NFKC(),
    "nfkd": normalizers.NFKD(),
    "lowercase": normalizers.Lowercase(),
    "strip": normalizers.Strip(),
    "strip_left": normalizers.Strip(left=True, right=False),
    "strip_right": normalizers.Strip(left=False, right=True),
    "strip_accents": normalizers.Sequence([normalizers.NFD(), normalizers.StripAccents()]),
    "replace_string": normalizers.Replace("a", "<A>"),
    "replace_regex": normalizers.Replace(Regex(r"\s+"), "_"),
    "prepend": normalizers.Prepend("▁"),
    "bert_default": normalizers.BertNormalizer(),
    "bert_cased": normalizers.BertNormalizer(lowercase=False),
    "bert_accents": normalizers.BertNormalizer(lowercase=False, strip_accents=True, handle_chinese_chars=False),
    "bert_raw": normalizers.BertNormalizer(clean_text=False, lowercase=True, strip_accents=False),
    "nmt": normalizers.Nmt(),
    "precompiled": normalizers.Precompiled(
        tok_charsmap.build({"a": "X", "a\u0301": "W", "\u0301": "M", "ﬁ": "fi", "\u3000": "  ", "z": "", "ab": "Y",
                            "😀": ":)", "👩\u200d": "W+"})
    ),
    "sequence": normalizers.Sequence([normalizers.NFKD(), normalizers.Lowercase(), normalizers.Strip()]),
}

PRE_TOKENIZERS = {
    "byte_level": pre_tokenizers.ByteLevel(add_prefix_space=False),
    "byte_level_prefix": pre_tokenizers.ByteLevel(add_prefix_space=True),
    "byte_level_no_regex": pre_tokenizers.ByteLevel(add_prefix_space=True, use_regex=False),
    "whitespace": pre_tokenizers.Whitespace(),
    "whitespace_split": pre_tokenizers.WhitespaceSplit(),
    "bert": pre_tokenizers.BertPreTokenizer(),
    "digits": pre_tokenizers.Digits(individual_digits=False),
    "digits_individual": pre_tokenizers.Digits(individual_digits=True),
    "metaspace_always": pre_tokenizers.Metaspace(prepend_scheme="always"),
    "metaspace_never": pre_tokenizers.Metaspace(prepend_scheme="never"),
    "metaspace_first": pre_tokenizers.Metaspace(prepend_scheme="first"),
    "metaspace_nosplit": pre_tokenizers.Metaspace(prepend_scheme="always", split=False),
    "metaspace_first_after_split": pre_tokenizers.Sequence(
        [pre_tokenizers.WhitespaceSplit(), pre_tokenizers.Metaspace(prepend_scheme="first")]
    ),
    "char_delimiter": pre_tokenizers.CharDelimiterSplit("e"),
    "sequence": pre_tokenizers.Sequence([pre_tokenizers.WhitespaceSplit(), pre_tokenizers.Punctuation()]),
}
for behavior in ["removed", "isolated", "merged_with_previous", "merged_with_next", "contiguous"]:
    PRE_TOKENIZERS[f"punctuation_{behavior}"] = pre_tokenizers.Punctuation(behavior)
    for invert in (False, True):
        PRE_TOKENIZERS[f"split_regex_{behavior}_{invert}"] = pre_tokenizers.Split(Regex(r"\s+|[,.!?]"), behavior, invert)
        PRE_TOKENIZERS[f"split_string_{behavior}_{invert}"] = pre_tokenizers.Split(" ", behavior, invert)
PRE_TOKENIZERS["split_empty_matches"] = pre_tokenizers.Split(Regex(r"\d*"), "isolated")
# The pattern of recent GPT-style byte-level files.
PRE_TOKENIZERS["split_gpt4_pattern"] = pre_tokenizers.Split(
    Regex(r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"),
    "isolated",
)


@pytest.fixture(scope="module")
def base(files):
    return files["roberta"]


def _pipeline_case(tmp_path, base, normalizer=None, pre_tokenizer=None, added=False):
    path = tok_builders.byte_level_with(tmp_path / "t.json", base, normalizer, pre_tokenizer)
    if added:
        from tokenizers import Tokenizer

        tok = Tokenizer.from_file(str(path))
        tok.add_tokens([AddedToken("ab", normalized=True), AddedToken("XY", normalized=False),
                        AddedToken("é", normalized=True, single_word=True)])
        tok.save(str(path))
    ours = Ours(path)
    try:
        _assert_same(path, ours, {"texts": TEXTS, "add_special_tokens": False})
        _assert_same(path, ours, {"pairs": _pairs(3, 20)})
    finally:
        ours.close()


@pytest.mark.parametrize("name", sorted(NORMALIZERS))
def test_normalizer(name, tmp_path, base):
    _pipeline_case(tmp_path, base, normalizer=NORMALIZERS[name], added=True)


@pytest.mark.parametrize("name", sorted(PRE_TOKENIZERS))
def test_pre_tokenizer(name, tmp_path, base):
    _pipeline_case(tmp_path, base, pre_tokenizer=PRE_TOKENIZERS[name], added=True)


@pytest.mark.parametrize(
    "normalizer,pre_tokenizer",
    [
        ("strip", "metaspace_first"),
        ("prepend", "metaspace_first"),
        ("precompiled", "metaspace_first"),
        ("strip_accents", "metaspace_first"),
        ("bert_default", "bert"),
    ],
)
def test_normalizer_then_pre_tokenizer(normalizer, pre_tokenizer, tmp_path, base):
    _pipeline_case(tmp_path, base, NORMALIZERS[normalizer], PRE_TOKENIZERS[pre_tokenizer], added=True)


def test_post_processors(tmp_path, base):
    cases = [
        processors.ByteLevel(),
        processors.BertProcessing(("</s>", 2), ("<s>", 0)),
        processors.TemplateProcessing(single="$A:1 </s>:0", pair="$B:1 </s> $A:0 <s>:1 <s>",
                                      special_tokens=[("<s>", 0), ("</s>", 2)]),
        processors.Sequence([processors.ByteLevel(), processors.RobertaProcessing(("</s>", 2), ("<s>", 0))]),
    ]
    for k, post in enumerate(cases):
        path = tok_builders.byte_level_with(tmp_path / f"p{k}.json", base, post_processor=post)
        ours = Ours(path)
        try:
            for special in (True, False):
                _assert_same(path, ours, {"texts": TEXTS[:30], "add_special_tokens": special})
                _assert_same(path, ours, {"pairs": _pairs(4, 20), "add_special_tokens": special,
                                          "truncation": {"max_length": 20}}, overflow=False)
        finally:
            ours.close()


def test_file_padding_and_truncation_are_applied(tmp_path, files, drivers):
    path = tmp_path / "t.json"
    data = json.loads(files["bert"].read_text(encoding="utf-8"))
    data["truncation"] = {"direction": "Right", "max_length": 9, "strategy": "LongestFirst", "stride": 0}
    data["padding"] = {"strategy": {"Fixed": 12}, "direction": "Left", "pad_to_multiple_of": None, "pad_id": 0,
                       "pad_type_id": 0, "pad_token": "[PAD]"}
    path.write_text(json.dumps(data), encoding="utf-8")
    ours = Ours(path)
    try:
        _assert_same(path, ours, {"texts": TEXTS[:30]})
        _assert_same(path, ours, {"pairs": _pairs(5, 10)}, overflow=False)
    finally:
        ours.close()


@pytest.mark.parametrize(
    "change,feature",
    [
        (lambda d: d.__setitem__("pre_tokenizer", {"type": "UnicodeScripts"}), "UnicodeScripts"),
        (lambda d: d.__setitem__("normalizer", {"type": "Mystery"}), "Mystery"),
        (lambda d: d["model"].__setitem__("type", "Charformer"), "Charformer"),
        (lambda d: d.__setitem__("post_processor", {"type": "Fancy"}), "Fancy"),
        (lambda d: d.__setitem__("pre_tokenizer", {"type": "Split", "pattern": {"Regex": "(unclosed"},
                                                   "behavior": "Isolated", "invert": False}), "(unclosed"),
        (lambda d: d.__setitem__("pre_tokenizer", {"type": "Split", "pattern": {"Regex": "a"},
                                                   "behavior": "Sideways", "invert": False}), "Sideways"),
        (lambda d: d["model"]["merges"].append("zzq qqz"), "zzq"),
        (lambda d: d.__setitem__("truncation", {"max_length": 4, "stride": 3, "strategy": "LongestFirst",
                                                "direction": "Right"}), "stride"),
    ],
)
def test_unsupported_or_malformed_files_fail_naming_the_feature(change, feature, tmp_path, files):
    data = json.loads(files["roberta"].read_text(encoding="utf-8"))
    change(data)
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(data), encoding="utf-8")
    err = load_error(path)
    assert err is not None and feature in err, err
