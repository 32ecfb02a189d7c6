#!/usr/bin/env python3
"""Benchmarks of the native embedder and reranker against the `transformers`
reference on the same random weights and the same thread count, as a table.

Stages full-size random models in a work folder (ModernBERT: 768 hidden, 22
layers, 12 heads, 1152 intermediate, 262144-entry vocabulary; XLM-RoBERTa
large: 1024 hidden, 24 layers, 16 heads, 4096 intermediate) with word-level
tokenizers whose words are one token each, so every text has an exact token
count. Then:
- embedding: batches of 1, 8 and 32 texts of 32, 128 and 512 tokens: median
  seconds per call, texts/s and tokens/s, ours and the reference's (tokenising,
  the forward pass, first-token pooling and normalisation for both);
- reranking 30 pairs of 128 tokens: median latency of each;
- open time and resident memory after open (ours), against the f32 weight size.
The two sides run in alternating rounds (--rounds), each side keeping its
fastest round, since a shared machine's slow spells would otherwise fall on
one side only.

Needs torch, transformers and tokenizers (requirements-test.txt).
Usage: python3 bench/native_models.py [--build-dir DIR] [--work DIR] [--repeats N] [--rounds N]
"""
import argparse
import json
import os
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

from bench_tools import ROOT, build, run_json, save_random_modernbert

EMBED_CASES = [(b, t) for t in (32, 128, 512) for b in (1, 8, 32)]
RERANK_PAIRS, RERANK_TOKENS, RERANK_QUERY_WORDS = 30, 128, 20


def physical_cores():
    cores = set()
    for cpu in os.sched_getaffinity(0):
        base = Path(f"/sys/devices/system/cpu/cpu{cpu}/topology")
        try:
            cores.add(((base / "physical_package_id").read_text().strip(), (base / "core_id").read_text().strip()))
        except OSError:
            return len(os.sched_getaffinity(0))
    return max(len(cores), 1)


WORDS = [f"w{i}" for i in range(4000)]


def word_tokenizer(path, specials, cls, sep, doubled_sep):
    from tokenizers import Tokenizer, models, pre_tokenizers, processors

    vocab = {s: i for i, s in enumerate(specials)}
    for w in WORDS:
        vocab[w] = len(vocab)
    tok = Tokenizer(models.WordLevel(vocab, unk_token=specials[0]))
    tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    tok.add_special_tokens(specials)
    pair = f"{cls} $A {sep} {sep} $B {sep}" if doubled_sep else f"{cls} $A {sep} $B {sep}"
    tok.post_processor = processors.TemplateProcessing(
        single=f"{cls} $A {sep}", pair=pair, special_tokens=[(cls, vocab[cls]), (sep, vocab[sep])])
    tok.save(str(path))


def stage(work: Path):
    """Writes both model folders once; later runs reuse them."""
    import torch
    import transformers

    torch.manual_seed(0)
    emb, rer = work / "embedder", work / "reranker"
    if not (emb / "model.safetensors").exists():
        emb.mkdir(parents=True, exist_ok=True)
        word_tokenizer(emb / "tokenizer.json", ["[UNK]", "[CLS]", "[SEP]", "[PAD]", "[MASK]"], "[CLS]", "[SEP]", False)
        save_random_modernbert(emb, 262144)
    if not (rer / "model.safetensors").exists():
        rer.mkdir(parents=True, exist_ok=True)
        word_tokenizer(rer / "tokenizer.json", ["<s>", "<pad>", "</s>", "<unk>"], "<s>", "</s>", True)
        cfg = transformers.XLMRobertaConfig(
            vocab_size=250002, hidden_size=1024, num_hidden_layers=24, num_attention_heads=16,
            intermediate_size=4096, max_position_embeddings=514, type_vocab_size=1, layer_norm_eps=1e-5,
            pad_token_id=1, bos_token_id=0, eos_token_id=2, num_labels=1)
        transformers.XLMRobertaForSequenceClassification(cfg).eval().save_pretrained(rer)
    return emb, rer


def texts(count, tokens, rng, specials=2):
    return [" ".join(rng.choice(WORDS) for _ in range(tokens - specials)) for _ in range(count)]


def cases(seed=1):
    rng = random.Random(seed)
    embed = [{"name": f"{b}x{t}", "texts": texts(b, t, rng)} for b, t in EMBED_CASES]
    query = texts(1, RERANK_QUERY_WORDS, rng, specials=0)[0]
    rerank = [{"name": f"{RERANK_PAIRS}x{RERANK_TOKENS}", "query": query,
               "texts": texts(RERANK_PAIRS, RERANK_TOKENS - RERANK_QUERY_WORDS, rng, specials=4)}]
    return embed, rerank


def f32_bytes(weights: Path):
    """Size of the weights as 32-bit floats, from the safetensors header."""
    with open(weights, "rb") as f:
        n = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(n))
    total = 0
    for name, info in header.items():
        if name != "__metadata__":
            count = 1
            for d in info["shape"]:
                count *= d
            total += 4 * count
    return total


def reference(mode, folder, plan_path, threads, repeats):
    """Runs in its own process (see main) and prints one JSON line."""
    import resource

    import torch
    import transformers
    from tokenizers import Tokenizer

    torch.set_num_threads(threads)
    plan = json.loads(Path(plan_path).read_text())
    t0 = time.perf_counter()
    if mode == "embed":
        model = transformers.ModernBertModel.from_pretrained(folder).eval()
        pad = "[PAD]"
    else:
        model = transformers.XLMRobertaForSequenceClassification.from_pretrained(folder).eval()
        pad = "<pad>"
    tok = Tokenizer.from_file(str(Path(folder) / "tokenizer.json"))
    tok.enable_padding(pad_id=tok.token_to_id(pad), pad_token=pad)
    tok.enable_truncation(max_length=8192 if mode == "embed" else 512)
    open_s = time.perf_counter() - t0

    def run(case):
        with torch.inference_mode():
            if mode == "embed":
                enc = tok.encode_batch(case["texts"])
                ids = torch.tensor([e.ids for e in enc])
                mask = torch.tensor([e.attention_mask for e in enc])
                first = model(input_ids=ids, attention_mask=mask).last_hidden_state[:, 0]
                return torch.nn.functional.normalize(first, dim=-1)
            enc = tok.encode_batch([(case["query"], t) for t in case["texts"]])
            logits = model(input_ids=torch.tensor([e.ids for e in enc]),
                           attention_mask=torch.tensor([e.attention_mask for e in enc])).logits
            return torch.sigmoid(logits[:, 0]).sort(descending=True, stable=True)

    out = {}
    for case in plan["cases"]:
        run(case)
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            run(case)
            times.append(time.perf_counter() - t0)
        out[case["name"]] = statistics.median(times)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"open_s": open_s, "cases": out, "peak_rss": rss}))


def fastest(rounds):
    """The first round's figures, with each time the fastest of all rounds."""
    best = dict(rounds[0], cases=dict(rounds[0]["cases"]))
    for r in rounds[1:]:
        best["open_s"] = min(best["open_s"], r["open_s"])
        for name, t in r["cases"].items():
            best["cases"][name] = min(best["cases"][name], t)
    return best


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--reference":
        _, _, mode, folder, plan, threads, repeats = sys.argv
        reference(mode, folder, plan, int(threads), int(repeats))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build" / "bench-native"))
    ap.add_argument("--work", default=str(Path(tempfile.gettempdir()) / "quorvel-native-bench"))
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()

    exe = build(Path(args.build_dir), "native_models_bench")
    emb, rer = stage(Path(args.work))
    threads = physical_cores()
    embed_cases, rerank_cases = cases()
    results = {}
    for mode, folder, plan_cases in (("embed", emb, embed_cases), ("rerank", rer, rerank_cases)):
        plan = Path(args.work) / f"{mode}_plan.json"
        plan.write_text(json.dumps({"dir": str(folder), "repeats": args.repeats, "cases": plan_cases}))
        # Rounds alternate between the two sides so that a slow spell of a
        # shared machine does not fall on one side only; each side keeps its
        # fastest round.
        rounds = []
        for _ in range(max(args.rounds, 1)):
            ours = run_json([str(exe), mode, str(plan)])
            ref = run_json([sys.executable, __file__, "--reference", mode, str(folder), str(plan), str(threads),
                            str(args.repeats)])
            rounds.append((ours, ref))
        results[mode] = (fastest([o for o, _ in rounds]), fastest([r for _, r in rounds]),
                         f32_bytes(folder / "model.safetensors"))

    print(f"threads: {threads} (physical cores), ours and reference alike; median of {args.repeats} runs, "
          f"fastest of {max(args.rounds, 1)} alternating rounds\n")
    print(f"{'embedding':<10} {'ours s':>9} {'ref s':>9} {'ours texts/s':>13} {'ours tok/s':>11} "
          f"{'ref texts/s':>12} {'ref tok/s':>10} {'speed-up':>9}")
    ours, ref, _ = results["embed"]
    for b, t in EMBED_CASES:
        name = f"{b}x{t}"
        o, r = ours["cases"][name], ref["cases"][name]
        print(f"{name:<10} {o:>9.4f} {r:>9.4f} {b / o:>13.1f} {b * t / o:>11.0f} {b / r:>12.1f} "
              f"{b * t / r:>10.0f} {r / o:>8.2f}x")
    ours, ref, _ = results["rerank"]
    name = f"{RERANK_PAIRS}x{RERANK_TOKENS}"
    o, r = ours["cases"][name], ref["cases"][name]
    print(f"\nreranking {name} pairs: ours {o:.3f} s, reference {r:.3f} s, speed-up {r / o:.2f}x")
    print(f"\n{'open':<10} {'ours s':>8} {'ref s':>8} {'f32 weights':>12} {'ours RSS after open':>20} {'ratio':>6}")
    for mode in ("embed", "rerank"):
        ours, ref, size = results[mode]
        print(f"{mode:<10} {ours['open_s']:>8.2f} {ref['open_s']:>8.2f} {size / 2**20:>10.0f} M "
              f"{ours['peak_rss_after_open'] / 2**20:>18.0f} M {ours['peak_rss_after_open'] / size:>6.2f}")


if __name__ == "__main__":
    main()
