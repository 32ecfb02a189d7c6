#!/usr/bin/env python3
"""Tokenizer throughput against the PyPI `tokenizers` library, single-threaded.

Makes a mixed-script corpus (Latin with accents, Cyrillic, Greek, Arabic,
Devanagari, Thai, Chinese, Japanese, Korean, emoji; seeded, so the same on
every run), trains two tokenizers on it locally, then encodes the corpus with
each, one text per call and in batches, with bench/tokenizer_bench and with
`tokenizers` (RAYON_NUM_THREADS=1, TOKENIZERS_PARALLELISM=false):

- bpe: byte-level BPE with NFC and [CLS]/[SEP] templates, like ModernBERT's;
- unigram: SentencePiece unigram pieces with its precompiled nmt_nfkc
  charsmap, Metaspace and <s>/</s> templates, like XLM-RoBERTa's.

Prints MB/s of UTF-8 input (best of the repetitions), the ratio ours /
reference (above 1: ours is faster) and whether the ids agree text for text.

Usage: python bench/tokenizer.py [--build-dir DIR] [--mb 6] [--repeat 3] [--work-dir DIR]
"""
import argparse
import io
import json
import os
import random
import sys
import tempfile
import time
from pathlib import Path

from bench_tools import ROOT, build, run_json

sys.path.insert(0, str(ROOT / "support" / "tokenizer" / "tests"))

BATCH = 1000


# ---------------------------------------------------------------- corpus


def _chars(*ranges):
    out = []
    for r in ranges:
        if isinstance(r, str):
            out.extend(r.split() if " " in r else list(r))
        else:
            out.extend(chr(c) for c in range(r[0], r[1] + 1))
    return out


class Script:
    """Pseudo-words from a script's syllables, drawn Zipf-like so that some
    recur often (as real words do) and most are rare."""

    def __init__(self, rng, onsets, nuclei, codas, syllables=(1, 3), words=4000, spaced=True, end=".",
                 comma=",", make=None):
        self.spaced, self.end, self.comma = spaced, end, comma
        lexicon = []
        for _ in range(words):
            if make:
                lexicon.append(make(rng))
                continue
            w = "".join(rng.choice(onsets) + rng.choice(nuclei) for _ in range(rng.randint(*syllables)))
            if codas and rng.random() < 0.4:
                w += rng.choice(codas)
            lexicon.append(w)
        self.lexicon = lexicon

    def word(self, rng):
        return self.lexicon[int(len(self.lexicon) * rng.random() ** 2.5)]

    def sentence(self, rng, n=None):
        n = n or rng.randint(4, 18)
        words = []
        for k in range(n):
            w = self.word(rng)
            r = rng.random()
            if r < 0.03:
                w = str(rng.choice([rng.randint(0, 99), rng.randint(1900, 2030), rng.randint(0, 10**6)]))
            elif r < 0.04:
                w = f"{rng.randint(0, 999)}.{rng.randint(0, 99):02d}"
            words.append(w)
            if k + 1 < n and rng.random() < 0.08:
                words.append(self.comma)
        s = words[0]
        for w in words[1:]:
            if w == self.comma:
                s += w
            elif self.spaced or rng.random() < 0.1:
                s += " " + w
            else:
                s += w
        return s + self.end


def _scripts(rng):
    latin_cons = "b c d f g h j k l m n p r s t v w z br tr st ch pl kr gr sch qu ll ñ ç".split()
    latin_vow = "a e i o u a e i o u à á â ä è é ê ë í î ï ó ô ö ú û ü ã õ y ie ou ei œ å ø".split()
    ascii_vow = "a e i o u a e i o u y ea ou".split()
    cyr_cons = _chars("б в г д ж з к л м н п р с т ф х ц ч ш щ")
    cyr_vow = _chars("а е ё и о у ы э ю я а о е и")
    greek_cons = _chars("β γ δ ζ θ κ λ μ ν ξ π ρ σ τ φ χ ψ")
    greek_vow = _chars("α ε η ι ο υ ω ά έ ή ί ό ύ ώ ου αι ει")
    arabic = _chars((0x628, 0x63A), (0x641, 0x64A))
    deva_cons = _chars((0x915, 0x939))
    deva_signs = ["", "", "ा", "ि", "ी", "ु", "ू", "े", "ै", "ो", "ौ", "ं", "्" + "र"]
    thai_cons = _chars((0xE01, 0xE2E))
    thai_vow = ["", "ะ", "า", "ิ", "ี", "ึ", "ื", "ุ", "ู", "่", "้", "ั"]
    thai_lead = ["", "", "", "เ", "แ", "โ", "ใ", "ไ"]
    han = [chr(rng.randint(0x4E00, 0x9FA5)) for _ in range(3500)]
    hira = _chars((0x3041, 0x3093))
    kata = _chars((0x30A1, 0x30F3))
    hangul = [chr(rng.randint(0xAC00, 0xD7A3)) for _ in range(1200)]

    def arabic_word(r):
        w = "".join(r.choice(arabic) for _ in range(r.randint(2, 6)))
        return ("ال" + w) if r.random() < 0.3 else w

    def deva_word(r):
        return "".join(r.choice(deva_cons) + r.choice(deva_signs) for _ in range(r.randint(1, 4)))

    def thai_word(r):
        return "".join(r.choice(thai_lead) + r.choice(thai_cons) + r.choice(thai_vow) for _ in range(r.randint(1, 3)))

    def han_word(r):
        return "".join(han[int(len(han) * r.random() ** 2)] for _ in range(r.randint(1, 3)))

    def ja_word(r):
        k = r.random()
        if k < 0.35:
            return han_word(r)
        pool = kata if k < 0.55 else hira
        return "".join(r.choice(pool) for _ in range(r.randint(1, 4)))

    def ko_word(r):
        return "".join(hangul[int(len(hangul) * r.random() ** 2)] for _ in range(r.randint(1, 4)))

    return {
        "english": Script(rng, _chars("b c d f g h k l m n p r s t v w th sh st"), ascii_vow, list("nrstld"),
                          words=5000),
        "latin": Script(rng, latin_cons, latin_vow, "n r s t l ng ß x".split(), words=6000),
        "cyrillic": Script(rng, cyr_cons, cyr_vow, _chars("й н т с л р ь"), words=5000),
        "greek": Script(rng, greek_cons, greek_vow, ["ς", "ν", "ς"], words=4000, end=".", comma=","),
        "arabic": Script(rng, None, None, None, words=4000, end=".", comma="،", make=arabic_word),
        "devanagari": Script(rng, None, None, None, words=4000, end="।", make=deva_word),
        "thai": Script(rng, None, None, None, words=3000, spaced=False, end="", comma=" ", make=thai_word),
        "chinese": Script(rng, None, None, None, words=6000, spaced=False, end="。", comma="，", make=han_word),
        "japanese": Script(rng, None, None, None, words=5000, spaced=False, end="。", comma="、", make=ja_word),
        "korean": Script(rng, None, None, None, words=4000, end=".", make=ko_word),
    }


EMOJI = (
    [chr(c) for c in range(0x1F600, 0x1F650)]
    + [chr(c) for c in range(0x1F300, 0x1F340)]
    + ["👍🏽", "👋🏻", "👩‍💻", "👨‍👩‍👧‍👦", "🏳️‍🌈", "❤️", "🇫🇷", "🇯🇵", "🇧🇷", "✨", "🔥", "🎉"]
)

# Share of the lines per kind; "mixed" lines switch script from sentence to
# sentence and carry emoji.
MIX = [("english", 14), ("latin", 14), ("cyrillic", 9), ("greek", 6), ("arabic", 7), ("devanagari", 7),
       ("thai", 6), ("chinese", 9), ("japanese", 6), ("korean", 5), ("mixed", 17)]


def _with_emoji(rng, s, rate):
    words = s.split(" ")
    out = []
    for w in words:
        out.append(w)
        if rng.random() < rate:
            out.append("".join(rng.choice(EMOJI) for _ in range(rng.randint(1, 3))))
    return " ".join(out)


def make_corpus(target_bytes, seed=2024):
    """Lines of one to a dozen sentences (a few much longer), until
    target_bytes of UTF-8; one text per line."""
    import tok_corpus

    rng = random.Random(seed)
    scripts = _scripts(rng)
    names = list(scripts)
    kinds = [k for k, w in MIX for _ in range(w)]
    lines, size = [], 0
    while size < target_bytes:
        kind = rng.choice(kinds)
        n = rng.randint(1, 12) if rng.random() < 0.95 else rng.randint(30, 60)
        if kind == "mixed":
            parts = [scripts[rng.choice(names)].sentence(rng) for _ in range(n)]
            line = _with_emoji(rng, " ".join(parts), 0.06)
        else:
            line = " ".join(scripts[kind].sentence(rng) for _ in range(n))
            if rng.random() < 0.1:
                line = _with_emoji(rng, line, 0.03)
        if rng.random() < 0.02:
            # Decomposed accents and odd spacing, which the normalizers rewrite.
            line = line.replace("é", "e\u0301").replace("ü", "u\u0308").replace(" ", "  ", 3)
        if rng.random() < 0.01:
            line = rng.choice(tok_corpus.SAMPLES[:14]) + " " + line
        line = line.replace("\n", " ").replace("\r", " ").strip()
        if not line:
            continue
        lines.append(line)
        size += len(line.encode())
    return lines


# ---------------------------------------------------------------- tokenizers


def train_bpe(lines, path, vocab_size):
    """Byte-level BPE with NFC and [CLS]/[SEP] templates, like ModernBERT's."""
    from tokenizers import AddedToken, Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers

    tok = Tokenizer(models.BPE())
    tok.normalizer = normalizers.NFC()
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(
        vocab_size=vocab_size,
        special_tokens=["[UNK]", "[CLS]", "[SEP]", "[PAD]"],
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
        show_progress=False,
    )
    tok.train_from_iterator(lines, trainer)
    tok.add_special_tokens([AddedToken("[MASK]", lstrip=True, special=True)])
    tok.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]",
        pair="[CLS] $A [SEP] $B:1 [SEP]:1",
        special_tokens=[("[CLS]", 1), ("[SEP]", 2)],
    )
    tok.save(str(path))
    return path


def train_unigram(lines, path, vocab_size):
    """SentencePiece unigram pieces and nmt_nfkc charsmap, Metaspace,
    <s> A </s> </s> B </s>, like XLM-RoBERTa's."""
    import sentencepiece as spm
    from tok_builders import _parse_model_proto, xlmr_unigram_from

    buf = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(lines),
        model_writer=buf,
        vocab_size=vocab_size,
        hard_vocab_limit=False,
        model_type="unigram",
        character_coverage=0.9995,
        normalization_rule_name="nmt_nfkc",
        max_sentence_length=1 << 16,
        num_threads=os.cpu_count() or 1,
        minloglevel=2,
    )
    pieces, charsmap = _parse_model_proto(buf.getvalue())
    xlmr_unigram_from(pieces, charsmap).save(str(path))
    return path


# ---------------------------------------------------------------- runs


def reference_run(tokenizer, corpus, repeat, ids_out):
    """In its own process, so the thread settings hold from the library's
    first use; prints one JSON line like tokenizer_bench's."""
    from tokenizers import Tokenizer

    t0 = time.perf_counter()
    tok = Tokenizer.from_file(tokenizer)
    load_ms = (time.perf_counter() - t0) * 1000
    texts = Path(corpus).read_bytes().decode("utf-8").split("\n")
    if texts and texts[-1] == "":
        texts.pop()
    size = sum(len(t.encode()) for t in texts)
    single = batch = float("inf")
    encs = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        keep = [tok.encode(t) for t in texts]
        single = min(single, time.perf_counter() - t0)
        encs = keep
        del keep
    for _ in range(repeat):
        t0 = time.perf_counter()
        keep = [tok.encode_batch(texts[k : k + BATCH]) for k in range(0, len(texts), BATCH)]
        batch = min(batch, time.perf_counter() - t0)
        del keep
    with open(ids_out, "w", encoding="ascii") as f:
        for e in encs:
            f.write(" ".join(map(str, e.ids)) + "\n")
    print(json.dumps({
        "texts": len(texts), "bytes": size, "tokens": sum(len(e.ids) for e in encs), "load_ms": load_ms,
        "encode_s": single, "encode_batch_s": batch, "encode_mb_s": size / single / 1e6,
        "encode_batch_mb_s": size / batch / 1e6,
    }))


def same_ids(a, b):
    """Share of texts whose ids agree, and the first line that differs."""
    la = Path(a).read_text(encoding="ascii").split("\n")
    lb = Path(b).read_text(encoding="ascii").split("\n")
    same = sum(x == y for x, y in zip(la, lb))
    first = next((k for k, (x, y) in enumerate(zip(la, lb)) if x != y), None)
    if len(la) != len(lb) and first is None:
        first = min(len(la), len(lb))
    return same / max(len(la), len(lb)), first


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--mb", type=float, default=6.0, help="corpus size in MB of UTF-8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--bpe-vocab", type=int, default=32768)
    ap.add_argument("--unigram-vocab", type=int, default=16000)
    ap.add_argument("--work-dir", help="keep the corpus and tokenizers here (default: a temporary directory)")
    ap.add_argument("--reference", nargs=3, metavar=("TOKENIZER", "CORPUS", "IDS_OUT"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.reference:
        tokenizer, corpus, ids_out = args.reference
        reference_run(tokenizer, corpus, args.repeat, ids_out)
        return 0

    exe = build(Path(args.build_dir), "tokenizer_bench")
    ref_env = dict(os.environ, RAYON_NUM_THREADS="1", TOKENIZERS_PARALLELISM="false")
    with tempfile.TemporaryDirectory(prefix="quorvel-tok-bench-") as tmp:
        work = Path(args.work_dir or tmp)
        work.mkdir(parents=True, exist_ok=True)
        t0 = time.perf_counter()
        lines = make_corpus(int(args.mb * 1e6))
        corpus = work / "corpus.txt"
        corpus.write_text("\n".join(lines) + "\n", encoding="utf-8")
        print(f"corpus: {len(lines)} texts, {corpus.stat().st_size / 1e6:.2f} MB ({time.perf_counter() - t0:.1f} s)",
              flush=True)
        files = {}
        for name, train, vocab in (("bpe", train_bpe, args.bpe_vocab), ("unigram", train_unigram, args.unigram_vocab)):
            t0 = time.perf_counter()
            files[name] = train(lines, work / f"{name}.json", vocab)
            print(f"trained {name} ({vocab} pieces asked) in {time.perf_counter() - t0:.1f} s", flush=True)

        rows = []
        for name, path in files.items():
            ours_ids, ref_ids = work / f"{name}.ours.ids", work / f"{name}.ref.ids"
            ours = run_json([str(exe), str(path), str(corpus), "--repeat", str(args.repeat), "--batch-size",
                             str(BATCH), "--ids-out", str(ours_ids)])
            ref = run_json([sys.executable, __file__, "--repeat", str(args.repeat), "--reference", str(path),
                            str(corpus), str(ref_ids)], env=ref_env)
            same, first = same_ids(ours_ids, ref_ids)
            rows.append((name, ours, ref, same, first))

    print()
    print(f"single-threaded, MB/s of UTF-8 input, best of {args.repeat}; batches of {BATCH} texts; "
          f"ratio = ours / tokenizers")
    head = (f"{'tokenizer':<9} | {'mode':<12} | {'ours MB/s':>9} | {'tokenizers MB/s':>15} | {'ratio':>5} | "
            f"{'same ids':>8}")
    print(head)
    print("-" * len(head))
    for name, ours, ref, same, first in rows:
        for mode in ("encode", "encode_batch"):
            o, r = ours[f"{mode}_mb_s"], ref[f"{mode}_mb_s"]
            print(f"{name:<9} | {mode:<12} | {o:>9.2f} | {r:>15.2f} | {o / r:>5.2f} | {same * 100:>7.2f}%")
        if first is not None:
            print(f"  {name}: ids differ first on text {first + 1}")
    print()
    for name, ours, ref, _, _ in rows:
        print(f"{name}: {ours['texts']} texts, {ours['bytes'] / 1e6:.2f} MB, {ours['tokens']} tokens "
              f"(reference {ref['tokens']}); load {ours['load_ms']:.0f} ms ours, {ref['load_ms']:.0f} ms reference")
    return 0 if all(same == 1.0 for _, _, _, same, _ in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
