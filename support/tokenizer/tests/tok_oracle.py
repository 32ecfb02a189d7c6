"""Runs our tokenizer (through the tokenizer_cli test driver) and the PyPI
`tokenizers` library on the same requests, for side-by-side comparison."""

import json
import subprocess

from tokenizers import Tokenizer

from quorvel_test_tools import JsonLineDriver, built_executable


def cli_path():
    return built_executable("QUORVEL_TOKENIZER_CLI", "support/tokenizer/tokenizer_cli")


class Ours(JsonLineDriver):
    """One driver process per tokenizer file."""

    def __init__(self, path):
        super().__init__(cli_path(), path)
        self.load_error = None

    def ask(self, request):
        reply = super().ask(**request)
        if "load_error" in reply:
            self.load_error = reply["load_error"]
        return reply


def load_error(path):
    """Our loader's error for a file, or None when it loads."""
    out = subprocess.run([str(cli_path()), str(path)], input="", capture_output=True, text=True, timeout=60)
    line = out.stdout.strip()
    return json.loads(line)["load_error"] if line else None


def _encoding(e, with_overflow=True):
    d = {
        "ids": list(e.ids),
        "type_ids": list(e.type_ids),
        "attention_mask": list(e.attention_mask),
        "tokens": list(e.tokens),
    }
    if with_overflow:
        d["overflowing"] = [_encoding(o, False) | {"overflowing": []} for o in e.overflowing]
    return d


def reference(path, request):
    tok = Tokenizer.from_file(str(path))
    try:
        if "truncation" in request:
            t = request["truncation"]
            if t is None:
                tok.no_truncation()
            else:
                tok.enable_truncation(
                    max_length=t.get("max_length", 512),
                    stride=t.get("stride", 0),
                    strategy={"LongestFirst": "longest_first", "OnlyFirst": "only_first", "OnlySecond": "only_second"}[
                        t.get("strategy", "LongestFirst")
                    ],
                    direction=t.get("direction", "Right").lower(),
                )
        if "padding" in request:
            p = request["padding"]
            if p is None:
                tok.no_padding()
            else:
                tok.enable_padding(
                    direction=p.get("direction", "Right").lower(),
                    pad_id=p.get("pad_id", 0),
                    pad_type_id=p.get("pad_type_id", 0),
                    pad_token=p.get("pad_token", "[PAD]"),
                    length=p.get("length"),
                    pad_to_multiple_of=p.get("pad_to_multiple_of"),
                )
        special = request.get("add_special_tokens", True)
        batch = request.get("batch", True)
        if "pairs" in request:
            pairs = [tuple(p) for p in request["pairs"]]
            encs = tok.encode_batch(pairs, add_special_tokens=special) if batch else [
                tok.encode(a, b, add_special_tokens=special) for a, b in pairs
            ]
        else:
            texts = request["texts"]
            encs = tok.encode_batch(texts, add_special_tokens=special) if batch else [
                tok.encode(t, add_special_tokens=special) for t in texts
            ]
    except (Exception, BaseException) as e:  # a refusal (or a panic) is part of the reference
        if isinstance(e, KeyboardInterrupt):
            raise
        return {"error": str(e)}
    return {"encodings": [_encoding(e) for e in encs]}
