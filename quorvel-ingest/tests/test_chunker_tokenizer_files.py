"""The chunker's differential test with real tokenizer files as counters:
byte-level BPE tokenizers like ModernBERT's and RoBERTa's, and others,
trained here and saved locally, then handed to the C++ test through
QUORVEL_TOKENIZERS_ADDING_UP (files whose counts must add up over words, so
the chunker counts each piece once) and QUORVEL_TOKENIZERS_WHOLE (files whose
counts need not, so it counts whole bodies)."""

import os
import subprocess
import sys

import pytest

from quorvel_test_tools import ROOT, require_executable

pytest.importorskip("tokenizers")
sys.path.insert(0, str(ROOT / "support" / "tokenizer" / "tests"))

from tokenizers import AddedToken, Tokenizer, normalizers, pre_tokenizers  # noqa: E402

import tok_builders  # noqa: E402

TESTS = require_executable("QUORVEL_INGEST_TESTS", "quorvel-ingest/ingest_tests")


def _variant(path, base, change):
    tok = Tokenizer.from_file(str(base))
    change(tok)
    tok.save(str(path))
    return path


def _modernbert_like_added(tok):
    # Runs of spaces as tokens of their own (as GPT-NeoX-style files have),
    # a mask that takes the white space before it, a whole-word token.
    tok.add_special_tokens([AddedToken("zzmask", lstrip=True, special=True)])
    tok.add_tokens([AddedToken("  ", normalized=True), AddedToken("   ", normalized=True),
                    AddedToken("Hello", single_word=True)])


def _prefix_space_lowercase(tok):
    tok.normalizer = normalizers.Sequence([normalizers.NFD(), normalizers.Lowercase()])
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=True, use_regex=True)


def _nfkc(tok):
    tok.normalizer = normalizers.NFKC()


def _rstrip(tok):
    tok.add_tokens([AddedToken("Hello", rstrip=True)])


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("chunker_tokenizers")
    modernbert = tok_builders.modernbert_bpe(d / "modernbert.json")
    adding_up = [
        modernbert,
        _variant(d / "modernbert_added.json", modernbert, _modernbert_like_added),
        _variant(d / "prefix_space_lowercase.json", modernbert, _prefix_space_lowercase),
    ]
    whole = [
        tok_builders.roberta_bpe(d / "roberta.json"),
        tok_builders.bert_wordpiece(d / "bert.json"),
        _variant(d / "nfkc.json", modernbert, _nfkc),
        _variant(d / "rstrip.json", modernbert, _rstrip),
    ]
    return adding_up, whole


def test_chunker_matches_its_definition_with_tokenizer_files(files):
    adding_up, whole = files
    env = dict(os.environ)
    env["QUORVEL_TOKENIZERS_ADDING_UP"] = os.pathsep.join(map(str, adding_up))
    env["QUORVEL_TOKENIZERS_WHOLE"] = os.pathsep.join(map(str, whole))
    res = subprocess.run([str(TESTS), "--gtest_filter=ChunkerTokenizerFiles.*", "--gtest_brief=1"], env=env,
                         capture_output=True, text=True, errors="replace", timeout=600)
    assert res.returncode == 0, res.stdout[-20000:] + res.stderr[-5000:]
    assert "SKIPPED" not in res.stdout, res.stdout
