#!/usr/bin/env python3
"""Ingest throughput against chromadb on the same chunk texts, the same model
weights and the same thread count, in alternating rounds.

Stages a random-weight ModernBERT (22 layers, 768 wide, 12 heads, 1152
intermediate) saved locally with `transformers`, with a byte-level BPE
tokenizer like ModernBERT's trained here on the Markdown itself. Markdown
documents come from .md files under the given folders (by default the Python
installation's and /usr/share/doc), in sorted order. Each round:

- quorvel: opens a "sqlite://" store with the model as its embedder and
  ingests every document, one after another (chunking with the model's
  tokenizer, embedding chunks and section summaries, one write per
  document); its chunk texts are read back from the store;
- chromadb: a PersistentClient collection is fed those same chunk texts in
  batches of 32, each embedded with the same weights through `transformers`
  (first-token pooling, normalised, as the engine's embedder), with ids and
  metadata.

Only chunks are counted on both sides: the section summaries quorvel also
embeds are extra work chromadb does not do. Each side keeps its fastest
round; the ratio is quorvel's chunks/s over chromadb's.

chromadb is a benchmark-only dependency (requirements-bench.txt); give the
interpreter that has it with --peer-python when it is not this one.
Usage: python bench/peer_ingest.py [--docs 200] [--rounds 3] [--threads N] [--work DIR]
       [--peer-python PATH] [--markdown DIR ...]
"""
import argparse
import json
import os
import sqlite3
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

from bench_tools import ROOT, save_random_modernbert

sys.path.insert(0, str(ROOT / "bench"))

from chunker_tokenizer import markdown_files  # noqa: E402
from native_models import physical_cores  # noqa: E402


def stage(work: Path, corpus):
    """The model folder, written once: config.json, tokenizer.json, model.safetensors."""
    import torch
    from tokenizers import AddedToken, Tokenizer, models, normalizers, pre_tokenizers, processors, trainers

    d = work / "embedder"
    if (d / "model.safetensors").exists():
        return d
    d.mkdir(parents=True, exist_ok=True)
    tok = Tokenizer(models.BPE())
    tok.normalizer = normalizers.NFC()
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    specials = ["[UNK]", "[CLS]", "[SEP]", "[PAD]"]
    tok.train_from_iterator(corpus, trainers.BpeTrainer(vocab_size=50_000, special_tokens=specials,
                                                        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                                        show_progress=False))
    tok.add_special_tokens([AddedToken("[MASK]", lstrip=True, special=True)])
    tok.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]", pair="[CLS] $A [SEP] $B:1 [SEP]:1", special_tokens=[("[CLS]", 1), ("[SEP]", 2)])
    tok.save(str(d / "tokenizer.json"))
    torch.manual_seed(0)
    save_random_modernbert(d, tok.get_vocab_size())
    return d


# ------------------------------------------------------------------ sides


def run_quorvel(model: Path, docs: Path, out: Path):
    """One round in this process: prints seconds and chunk count as JSON."""
    import asyncio

    import quorvel

    os.environ["QUORVEL_EMBEDDER_DIR"] = str(model)
    texts = json.loads(docs.read_text())
    db = out / "quorvel.db"

    async def go():
        q = await quorvel.Quorvel.open(f"sqlite://{db}")
        view = quorvel.quorvel_scoped(q, quorvel.Scope("bench"))
        t0 = time.perf_counter()
        for i, text in enumerate(texts):
            await view.ingest(quorvel.EpisodeBuilder(f"doc-{i}.md", text))
        return time.perf_counter() - t0

    seconds = asyncio.run(go())
    con = sqlite3.connect(db)
    rows = con.execute("SELECT key, value FROM quorvel_kv WHERE sys_to IS NULL ORDER BY rowid")
    key = lambda k: k if isinstance(k, bytes) else k.encode()  # noqa: E731
    chunks = [json.loads(v)["text"] for k, v in rows if b":chunk:" in key(k)]
    (out / "chunks.json").write_text(json.dumps(chunks))
    print(json.dumps({"seconds": seconds, "chunks": len(chunks)}))


def run_chromadb(model: Path, chunks_file: Path, out: Path, threads: int):
    import chromadb
    import torch
    import transformers
    from tokenizers import Tokenizer

    torch.set_num_threads(threads)
    chunks = json.loads(chunks_file.read_text())
    net = transformers.ModernBertModel.from_pretrained(model).eval()
    tok = Tokenizer.from_file(str(model / "tokenizer.json"))
    tok.enable_padding(pad_id=3, pad_token="[PAD]")
    tok.enable_truncation(max_length=8192)
    client = chromadb.PersistentClient(path=str(out / "chroma"))
    coll = client.create_collection("chunks", metadata={"hnsw:space": "cosine"})
    t0 = time.perf_counter()
    for start in range(0, len(chunks), 32):
        batch = chunks[start:start + 32]
        enc = tok.encode_batch(batch)
        ids = torch.tensor([e.ids for e in enc])
        mask = torch.tensor([e.attention_mask for e in enc])
        with torch.inference_mode():
            first = net(input_ids=ids, attention_mask=mask).last_hidden_state[:, 0]
        vectors = torch.nn.functional.normalize(first, dim=-1)
        coll.add(ids=[f"c{start + i}" for i in range(len(batch))], embeddings=vectors.numpy(), documents=batch,
                 metadatas=[{"offset": start + i} for i in range(len(batch))])
    seconds = time.perf_counter() - t0
    print(json.dumps({"seconds": seconds, "chunks": coll.count()}))


def side(cmd, env):
    res = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if res.returncode != 0:
        sys.exit(f"{cmd[1:4]} failed:\n{res.stdout}\n{res.stderr[-5000:]}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=physical_cores())
    ap.add_argument("--work", default=None)
    ap.add_argument("--peer-python", default=sys.executable)
    ap.add_argument("--markdown", nargs="*", default=[sysconfig.get_paths()["purelib"], sys.prefix, "/usr/share/doc"])
    ap.add_argument("--side", choices=["quorvel", "chromadb"], help=argparse.SUPPRESS)
    ap.add_argument("--args", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.side == "quorvel":
        run_quorvel(*(Path(a) for a in args.args))
        return 0
    if args.side == "chromadb":
        run_chromadb(*(Path(a) for a in args.args), args.threads)
        return 0

    files = [t for t in markdown_files(args.markdown) if len(t.encode("utf-8")) <= 64_000][: args.docs]
    work = Path(args.work or tempfile.mkdtemp(prefix="quorvel-peer-"))
    work.mkdir(parents=True, exist_ok=True)
    model = stage(work, files)
    docs = work / "docs.json"
    docs.write_text(json.dumps(files))
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads), RAYON_NUM_THREADS=str(args.threads),
               TOKENIZERS_PARALLELISM="true", ANONYMIZED_TELEMETRY="False")
    me = str(Path(__file__).resolve())
    best = {"quorvel": None, "chromadb": None}
    for r in range(args.rounds):
        out = work / f"round{r}"
        subprocess.run(["rm", "-rf", str(out)], check=True)
        out.mkdir()
        q = side([sys.executable, me, "--side", "quorvel", "--args", str(model), str(docs), str(out)], env)
        c = side([args.peer_python, me, "--side", "chromadb", "--threads", str(args.threads), "--args", str(model),
                  str(out / "chunks.json"), str(out)], env)
        assert c["chunks"] == q["chunks"], (q, c)
        for name, res in (("quorvel", q), ("chromadb", c)):
            rate = res["chunks"] / res["seconds"]
            print(f"round {r + 1}: {name:<8} {res['chunks']} chunks in {res['seconds']:.1f} s = {rate:.2f} chunks/s",
                  flush=True)
            best[name] = max(best[name] or 0, rate)
        subprocess.run(["rm", "-rf", str(out)], check=True)

    size = sum(len(t.encode("utf-8")) for t in files)
    print(f"\n{len(files)} Markdown documents ({size / 1e6:.2f} MB), {args.threads} threads, "
          f"22-layer 768-wide random ModernBERT, best of {args.rounds} alternating rounds")
    print(f"{'side':<9} | {'chunks/s':>8}")
    print("-" * 20)
    for name in ("quorvel", "chromadb"):
        print(f"{name:<9} | {best[name]:>8.2f}")
    print(f"ratio quorvel / chromadb: {best['quorvel'] / best['chromadb']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
