#!/usr/bin/env python3
"""Markdown chunking with a real tokenizer file as the token counter, on one
thread: MB/s and the cost per byte at a 10 KB and a 1 MB document (it should
be flat), and, on the 10 KB documents, the ratio to counting the whole body
again after every word (the chunker's literal definition) with the drafts
compared.

The tokenizer is byte-level BPE like ModernBERT's (NFC, byte-level regex
pre-tokenizer, [CLS]/[SEP] template, [MASK] taking the space before it),
trained here with the PyPI `tokenizers` library on the Markdown itself, with
a 50k vocabulary. The Markdown comes from .md files found under the given
folders (by default the Python installation's and /usr/share/doc), read in
sorted order; the 1 MB document joins files, the 10 KB ones are cut from
them at line ends.

Usage: python bench/chunker_tokenizer.py [--build-dir DIR] [--markdown DIR ...] [--repeat 3]
"""
import argparse
import sys
import sysconfig
import tempfile
from pathlib import Path

from bench_tools import ROOT, build, run_json

SMALL = 10_000
LARGE = 1_000_000


def markdown_files(dirs):
    seen, out = set(), []
    for d in dirs:
        for p in sorted(Path(d).rglob("*.md")) if Path(d).is_dir() else []:
            try:
                text = p.read_text(encoding="utf-8")
            except (UnicodeDecodeError, OSError):
                continue
            if len(text) < 2000 or text in seen:
                continue
            seen.add(text)
            out.append(text)
    return out


def cut(text, size):
    """The text up to the first line end at or after size bytes."""
    data = text.encode("utf-8")
    if len(data) <= size:
        return data
    end = data.find(b"\n", size)
    return data if end < 0 else data[: end + 1]


def train_tokenizer(corpus, path):
    from tokenizers import AddedToken, Tokenizer, models, normalizers, pre_tokenizers, processors, trainers

    tok = Tokenizer(models.BPE())
    tok.normalizer = normalizers.NFC()
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    trainer = trainers.BpeTrainer(vocab_size=50_000, special_tokens=["[UNK]", "[CLS]", "[SEP]", "[PAD]"],
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(corpus, trainer)
    tok.add_special_tokens([AddedToken("[MASK]", lstrip=True, special=True)])
    tok.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]", pair="[CLS] $A [SEP] $B:1 [SEP]:1",
        special_tokens=[("[CLS]", tok.token_to_id("[CLS]")), ("[SEP]", tok.token_to_id("[SEP]"))])
    tok.save(str(path))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--markdown", nargs="*", default=[sysconfig.get_paths()["purelib"], sys.prefix, "/usr/share/doc"])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    files = markdown_files(args.markdown)
    if sum(len(t) for t in files) < LARGE:
        sys.exit("not enough Markdown found under " + ", ".join(args.markdown))
    exe = build(Path(args.build_dir), "chunker_bench")
    with tempfile.TemporaryDirectory(prefix="quorvel-chunk-bench-") as tmp:
        t = Path(tmp)
        large = b""
        for text in files:
            large += text.encode("utf-8") + b"\n\n"
            if len(large) >= LARGE:
                break
        smalls = [cut(text, SMALL) for text in files if len(text.encode("utf-8")) >= SMALL][:5]
        train_tokenizer([text for text in files[:400]], t / "tokenizer.json")
        docs = []
        for i, data in enumerate(smalls + [large]):
            p = t / f"doc{i}.md"
            p.write_bytes(data)
            docs.append(str(p))
        res = run_json([str(exe), "--tokenizer", str(t / "tokenizer.json"), "--repeat", str(args.repeat),
                        "--literal-max", str(SMALL * 2), *docs])

    print(f"chunking with a byte-level BPE tokenizer file (budget 500, overlap 100), one thread; "
          f"counts add up over words: {res['adds_up']}")
    print("cold: a counter fresh from its file; warm: one that has met the documents (a long ingest);")
    print("literal: the whole body counted after every word; estimate: the word-count estimate")
    print(f"{'bytes':>9} | {'drafts':>6} | {'cold MB/s':>9} | {'warm MB/s':>9} | {'warm ns/B':>9} | "
          f"{'literal MB/s':>12} | {'warm/literal':>12} | {'estimate MB/s':>13} | same")
    print("-" * 112)
    for d in res["docs"]:
        b = d["bytes"]
        lit = d["literal_seconds"]
        lit_mbs = f"{b / lit / 1e6:>12.3f}" if lit > 0 else f"{'-':>12}"
        ratio = f"{lit / d['seconds']:>12.0f}" if lit > 0 else f"{'-':>12}"
        same = d["same_drafts"] if lit > 0 else "-"
        print(f"{b:>9} | {d['drafts']:>6} | {b / d['cold_seconds'] / 1e6:>9.2f} | {b / d['seconds'] / 1e6:>9.2f} | "
              f"{d['seconds'] / b * 1e9:>9.0f} | {lit_mbs} | {ratio} | {b / d['estimate_seconds'] / 1e6:>13.2f} | "
              f"{same}")
    for key, name in (("seconds", "warm"), ("cold_seconds", "cold")):
        small = sorted(d[key] / d["bytes"] for d in res["docs"][:-1])
        large = res["docs"][-1][key] / res["docs"][-1]["bytes"]
        print(f"cost per byte, 1 MB / 10 KB (median of the 10 KB ones), {name}: {large / small[len(small) // 2]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
